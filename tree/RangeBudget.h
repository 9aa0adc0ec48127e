// The room every sparse fetch's blocks share: what the cache's bound leaves beside the rest of
// the cache ("others", as the facade counts it). A fetch takes room for each block it asks for
// and gives it back when it drops its blocks or ends; one whose blocks became the whole content
// settles its room instead, which stays taken until the facade's next count of the cache folder
// has it among the others (Unsettle). When the room is taken, a fetch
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
  // The cache's bound, set once before any use (none: unlimited).
  void SetBound(int64_t aBound);
  // The rest of the cache takes aOthers now.
  void SetOthers(int64_t aOthers);
  // The same, only when aOthers fits beside what the fetches take; checked and set at once, so
  // no block can take that room in between.
  bool Admit(int64_t aOthers);
  // Whether aOthers would fit beside what the fetches take (aWithHeld false: beside what is
  // settled only).
  bool Fits(int64_t aOthers, bool aWithHeld = true) const;
  int64_t Limit() const; // the whole room: the bound less the others
  int64_t Free() const;  // what is not taken of it
  int64_t Taken() const; // held and settled
  // aBytes more, when they fit.
  bool Take(int64_t aBytes);
  void Give(int64_t aBytes);
  // aBytes held are the content of a file now: taken until Unsettle.
  void Settle(int64_t aBytes);
  int64_t Settled() const;
  // A count of the cache folder now has the bytes settled before it began (aBytes).
  void Unsettle(int64_t aBytes);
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
  int64_t FBound = std::numeric_limits<int64_t>::max();
  int64_t FOthers = 0;
  int64_t FHeld = 0;
  int64_t FSettled = 0;
  uint64_t FGivings = 0; // how many times room was given back
  std::vector<std::weak_ptr<TContentFetch>> FFetches;
};

} // namespace zelvo
