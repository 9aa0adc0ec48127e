#include "tree/RangeBudget.h"

#include <algorithm>

#include "tree/ContentFetch.h"

namespace zelvo {

void TRangeBudget::SetLimit(int64_t aLimit) {
  {
    std::lock_guard FGuard(FLock);
    FLimit = aLimit;
  }
  FGiven.notify_all();
}

int64_t TRangeBudget::Limit() const {
  std::lock_guard FGuard(FLock);
  return FLimit;
}

int64_t TRangeBudget::Held() const {
  std::lock_guard FGuard(FLock);
  return FHeld;
}

bool TRangeBudget::Take(int64_t aBytes) {
  std::lock_guard FGuard(FLock);
  if (aBytes > FLimit - FHeld) return false;
  FHeld += aBytes;
  return true;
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
  FGiven.wait_until(FGuard, aUntil, [&] { return FGivings != FSeen; });
}

} // namespace zelvo
