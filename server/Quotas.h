// The students' quotas: how much each may keep in their home, and how much they keep there.
//
// A student's limit is their own (set-quota CLASS NAME SIZE), else their class's (set-quota CLASS
// SIZE), else the server's default (serve --default-quota; 0: none). Limits are read from the
// accounts database at each upload, so set-quota applies to a running server at once.
//
// Use is the sum of the sizes of the files in the home, counted the first time this run needs it
// and then kept up to date by the changes the server makes: an upload reserves its size before
// its first byte is stored (so uploads at once cannot pass the limit together), a stored one
// turns it into use less the file it replaced, a deletion or a replacing move gives the room
// back. A move between two homes (two students at one machine) has both counted again, and so
// does a student's login (soon after it is answered, on the housekeeping thread), so files
// changed by hand in the storage folder count from the student's next login, or at once after
// "zelvo-server recount".
//
// Thread-safe: FLock guards FCounts; every walk of a home runs outside it, so a big home never
// holds up another student's upload (a change landing during a walk may be counted twice or not
// at all, until the next count). Database failures raise std::runtime_error.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "server/Accounts.h"
#include "server/Storage.h"

namespace zelvo::server {

// The sum of the sizes of the files below aHome, uploads under way left out.
int64_t HomeUse(const std::filesystem::path& aHome);

class TQuotas {
public:
  TQuotas(TAccounts& aAccounts, const TStorage& aStorage, int64_t aDefault)
      : FAccounts(aAccounts), FStorage(aStorage), FDefault(aDefault) {}

  struct TUse {
    int64_t FLimit = 0; // 0: none
    int64_t FUsed = 0;
  };
  // (Nothing counted, and no use told, for a student without a limit.)
  TUse UseOf(const std::string& aClass, const std::string& aUser);
  // The student's limit (0: none).
  int64_t LimitOf(const std::string& aClass, const std::string& aUser);

  // Room held for one upload until it is stored (Stored) or dropped (the destructor).
  class TReservation {
  public:
    TReservation(TQuotas& aQuotas, TPlace aPlace, int64_t aSize)
        : FQuotas(&aQuotas), FPlace(std::move(aPlace)), FSize(aSize) {}
    TReservation(TReservation&& aOther) noexcept
        : FQuotas(std::exchange(aOther.FQuotas, nullptr)), FPlace(std::move(aOther.FPlace)),
          FSize(aOther.FSize) {}
    TReservation(const TReservation&) = delete;
    TReservation& operator=(const TReservation&) = delete;
    TReservation& operator=(TReservation&&) = delete;
    ~TReservation();
    // The upload is in place, replacing a file of aReplaced bytes (0: none).
    void Stored(int64_t aReplaced);

  private:
    TQuotas* FQuotas;
    TPlace FPlace;
    int64_t FSize;
  };
  // Room for aSize bytes replacing a file of aReplaced bytes in aPlace's home; none, with
  // aRefusal the refusal text, when it would pass the student's limit.
  std::optional<TReservation> Reserve(const TPlace& aPlace, int64_t aSize, int64_t aReplaced,
                                      std::string& aRefusal);
  // A file of aSize bytes left aPlace's home.
  void Removed(const TPlace& aPlace, int64_t aSize);
  // aPlace's home is counted again (when this run counted it already).
  void Recount(const TPlace& aPlace);
  // The same on the thread aWake wakes (RecountStale), so a login never waits for the walk of a
  // big home; at once when no thread was set (SetRecountThread).
  void RecountSoon(const TPlace& aPlace);
  // Every home this run counted, soon ("zelvo-server recount").
  void RecountAllSoon();
  // Counts the homes asked for by RecountSoon, one after another; run by the thread aWake wakes.
  void RecountStale();
  void SetRecountThread(std::function<void()> aWake) { FWake = std::move(aWake); }

private:
  struct TCount {
    int64_t FUsed = 0;
    int64_t FReserved = 0;
  };
  using TKey = std::pair<std::string, std::string>; // class, user
  TCount& CountLocked(const TKey& aKey);            // counts the home when this run has not yet
  // Counts the home when this run has not yet, outside the lock (before CountLocked).
  void EnsureCounted(const TKey& aKey);

  TAccounts& FAccounts;
  const TStorage& FStorage;
  const int64_t FDefault;
  std::mutex FLock; // guards FCounts and FStale
  std::map<TKey, TCount> FCounts;
  std::set<TKey> FStale; // homes to count again (RecountSoon)
  std::function<void()> FWake;
};

} // namespace zelvo::server
