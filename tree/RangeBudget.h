// The room every sparse fetch's blocks share: what the cache's bound leaves beside the rest of
// the cache. A fetch takes room for each block it asks for and gives it back when it drops its
// blocks or ends (its content then counts as the cache's own). When the room is taken, a fetch
// first drops its own blocks, then has the other fetches that nobody is reading from drop theirs,
// then waits a while for a busy one to give some back; so readers of several big files at once
// stay under the bound together.
//
// Thread-safe: FLock guards the fields; it is taken under a fetch's own lock (Take, Give), never
// the other way round: ShedOthers calls into fetches with no lock of its own held.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace zelvo {

class TContentFetch;

class TRangeBudget {
public:
  // The room, as the facade last counted the cache (no bound: unlimited).
  void SetLimit(int64_t aLimit);
  int64_t Limit() const;
  int64_t Held() const;
  // aBytes more, when they fit.
  bool Take(int64_t aBytes);
  void Give(int64_t aBytes);
  // aFetch shares this room from now on.
  void Join(const std::shared_ptr<TContentFetch>& aFetch);
  // The fetches other than aExcept that nobody reads from or writes into drop their blocks.
  void ShedOthers(const TContentFetch* aExcept);
  // The part files of the fetches whose blocks this accounts for now (sparse, not ended): the
  // cache's own count leaves them out.
  std::vector<std::u16string> SparseFiles() const;
  // Waits until room was given back since this was called, or until aUntil.
  void WaitForRoom(std::chrono::steady_clock::time_point aUntil);

private:
  mutable std::mutex FLock; // guards the fields below
  std::condition_variable FGiven;
  int64_t FLimit = std::numeric_limits<int64_t>::max();
  int64_t FHeld = 0;
  uint64_t FGivings = 0; // how many times room was given back
  std::vector<std::weak_ptr<TContentFetch>> FFetches;
};

} // namespace zelvo
