/*
 * Keeps one shared byte account for sparse fetches under a mutex: the bound, the others, the bytes
 * fetches hold for blocks, and the bytes they settled as whole content. Take reserves held bytes,
 * and Settle or Give later releases them from held. Give and Unsettle raise a counter that wakes
 * WaitForRoom. Weak fetch pointers let ShedOthers and SparseFiles reach live fetches, calling them
 * only after the lock is released.
 */
#include "tree/RangeBudget.h"

#include <algorithm>

#include "tree/ContentFetch.h"

namespace zelvo {

void TRangeBudget::SetBound(int64_t aBound) {
  std::lock_guard FGuard(FLock);
  FBound = aBound;
}

void TRangeBudget::SetOthers(int64_t aOthers) {
  {
    std::lock_guard FGuard(FLock);
    FOthers = aOthers;
  }
  FGiven.notify_all();
}

bool TRangeBudget::Admit(int64_t aOthers) {
  {
    std::lock_guard FGuard(FLock);
    // The current others are left out, since aOthers replaces them: with bound 100, held 30 and
    // settled 20, any aOthers up to 50 is admitted.
    if (aOthers > FBound - FHeld - FSettled) return false;
    FOthers = aOthers;
  }
  FGiven.notify_all();
  return true;
}

bool TRangeBudget::Fits(int64_t aOthers, bool aWithHeld) const {
  std::lock_guard FGuard(FLock);
  return aOthers <= FBound - FSettled - (aWithHeld ? FHeld : 0);
}

int64_t TRangeBudget::Limit() const {
  std::lock_guard FGuard(FLock);
  // The clamp keeps the result at zero or more when the others pass the bound.
  return std::max<int64_t>(0, FBound - FOthers);
}

int64_t TRangeBudget::Free() const {
  std::lock_guard FGuard(FLock);
  // With bound 100, others 40, held 30 and settled 20, this gives 10; if the others rise to 60, it
  // gives 0 rather than -10.
  return std::max<int64_t>(0, FBound - FOthers - FHeld - FSettled);
}

int64_t TRangeBudget::Taken() const {
  std::lock_guard FGuard(FLock);
  return FHeld + FSettled;
}

bool TRangeBudget::Take(int64_t aBytes) {
  std::lock_guard FGuard(FLock);
  // A failed Take changes nothing; the caller sheds or waits and asks again.
  if (aBytes > FBound - FOthers - FHeld - FSettled) return false;
  FHeld += aBytes;
  return true;
}

void TRangeBudget::Settle(int64_t aBytes) {
  std::lock_guard FGuard(FLock);
  FHeld -= aBytes;
  FSettled += aBytes;
}

int64_t TRangeBudget::Settled() const {
  std::lock_guard FGuard(FLock);
  return FSettled;
}

void TRangeBudget::Unsettle(int64_t aBytes) {
  {
    std::lock_guard FGuard(FLock);
    // Clamped so that settled never drops below zero, even when a count reports more than is still
    // settled.
    FSettled -= std::min(aBytes, FSettled);
    ++FGivings;
  }
  FGiven.notify_all();
}

void TRangeBudget::Give(int64_t aBytes) {
  if (aBytes <= 0) return;
  {
    std::lock_guard FGuard(FLock);
    FHeld -= aBytes;
    ++FGivings;
  }
  FGiven.notify_all();
}

void TRangeBudget::Join(const std::shared_ptr<TContentFetch>& aFetch) {
  std::lock_guard FGuard(FLock);
  // Ended fetches are pruned on each join, so the list does not grow with every fetch ever made.
  std::erase_if(FFetches, [](const auto& aKnown) { return aKnown.expired(); });
  FFetches.push_back(aFetch);
}

void TRangeBudget::ShedOthers(const TContentFetch* aExcept) {
  std::vector<std::shared_ptr<TContentFetch>> FOthers;
  {
    std::lock_guard FGuard(FLock);
    for (const auto& FKnown : FFetches)
      if (auto FFetch = FKnown.lock(); FFetch && FFetch.get() != aExcept)
        FOthers.push_back(std::move(FFetch));
  }
  // Shed runs with FLock released, keeping the order where a fetch's lock is taken before FLock.
  for (const auto& FFetch : FOthers)
    FFetch->Shed();
}

std::vector<std::u16string> TRangeBudget::SparseFiles() const {
  std::vector<std::shared_ptr<TContentFetch>> FFetchesNow;
  {
    std::lock_guard FGuard(FLock);
    for (const auto& FKnown : FFetches)
      if (auto FFetch = FKnown.lock()) FFetchesNow.push_back(std::move(FFetch));
  }
  std::vector<std::u16string> FFiles;
  for (const auto& FFetch : FFetchesNow)
    if (FFetch->Sparse()) FFiles.push_back(FFetch->PartFile());
  return FFiles;
}

void TRangeBudget::WaitForRoom(std::chrono::steady_clock::time_point aUntil) {
  std::unique_lock FGuard(FLock);
  const uint64_t FSeen = FGivings;
  // Waits on the count of gives rather than on free room. SetOthers and Admit also notify without
  // raising it, so their waiters recheck and go back to waiting.
  FGiven.wait_until(FGuard, aUntil, [&] { return FGivings != FSeen; });
}

} // namespace zelvo
