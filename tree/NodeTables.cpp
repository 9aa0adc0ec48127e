/*
 * Keeps nodes findable two ways: by handle, in pages of 256 slots that a hash map finds by handle
 * divided by 256, and by name within one listing, through a flat open-addressed table with linear
 * probing. The registry takes its own mutex on each call; the name table relies on its caller's
 * lock. The name table grows before each insert that would pass three quarters full, and erasing
 * shifts later entries back so no probe run is broken.
 */
#include "tree/NodeTables.h"

#include "tree/FileSysUnit.h"
#include "tree/Mask.h"

namespace zelvo {

void TNodeRegistry::Insert(uint32_t aHandle, TFileInfo* aNode) {
  std::lock_guard FGuard(FLock);
  // Handle 700, for example, goes to page 2, slot 188.
  auto& FPage = FPages[aHandle / kPageSlots];
  if (!FPage) FPage = std::make_unique<TPage>();
  TFileInfo*& FSlot = FPage->FSlots[aHandle % kPageSlots];
  // Overwriting a filled slot does not count it twice, so Erase can drop the page when FUsed
  // reaches zero.
  if (FSlot == nullptr) ++FPage->FUsed;
  FSlot = aNode;
}

void TNodeRegistry::Erase(uint32_t aHandle) {
  std::lock_guard FGuard(FLock);
  const auto FPage = FPages.find(aHandle / kPageSlots);
  if (FPage == FPages.end()) return;
  TFileInfo*& FSlot = FPage->second->FSlots[aHandle % kPageSlots];
  if (FSlot == nullptr) return;
  FSlot = nullptr;
  if (--FPage->second->FUsed == 0) FPages.erase(FPage);
}

TFileInfo* TNodeRegistry::Find(uint32_t aHandle) const {
  std::lock_guard FGuard(FLock);
  const auto FPage = FPages.find(aHandle / kPageSlots);
  return FPage == FPages.end() ? nullptr : FPage->second->FSlots[aHandle % kPageSlots];
}

size_t TNameTable::Home(std::u16string_view aName) const {
  return FoldedNameHash(aName) & (FSlots.size() - 1);
}

size_t TNameTable::SlotOf(std::u16string_view aName) const {
  const size_t FMask = FSlots.size() - 1;
  size_t FAt = Home(aName);
  // The probe always ends, since the table is never full.
  while (FSlots[FAt] != nullptr && !SameNameAscii(FSlots[FAt]->FileName(), aName))
    FAt = (FAt + 1) & FMask;
  return FAt;
}

TFileInfo* TNameTable::Find(std::u16string_view aName) const {
  // An empty table has no slots, so SlotOf's mask would be meaningless.
  return FSlots.empty() ? nullptr : FSlots[SlotOf(aName)];
}

TFileInfo* TNameTable::Insert(TFileInfo* aNode) {
  // With 8 slots, six entries fit; adding a seventh gives 28 > 24 and doubles the table first.
  if ((FCount + 1) * 4 > FSlots.size() * 3) Grow();
  TFileInfo*& FSlot = FSlots[SlotOf(aNode->FileName())];
  if (FSlot != nullptr) return FSlot;
  FSlot = aNode;
  ++FCount;
  return aNode;
}

void TNameTable::Erase(const TFileInfo* aNode) {
  if (FSlots.empty()) return;
  const size_t FMask = FSlots.size() - 1;
  size_t FFree = SlotOf(aNode->FileName());
  if (FSlots[FFree] != aNode) return;
  FSlots[FFree] = nullptr;
  --FCount;
  // The run after the freed slot closes up: an entry moves back when its home does not lie
  // between the free slot and where it is now, or a search for it would stop at the gap.
  for (size_t FAt = (FFree + 1) & FMask; FSlots[FAt] != nullptr; FAt = (FAt + 1) & FMask) {
    const size_t FHome = Home(FSlots[FAt]->FileName());
    // With 8 slots, free 6 and FAt 1, a home of 7 lies in the gap and stays; a home of 5 does not,
    // so the entry moves to 6.
    const bool FHomeInGap =
        FFree <= FAt ? (FFree < FHome && FHome <= FAt) : (FFree < FHome || FHome <= FAt);
    if (FHomeInGap) continue;
    FSlots[FFree] = FSlots[FAt];
    FSlots[FAt] = nullptr;
    FFree = FAt;
  }
}

void TNameTable::Grow() {
  // The first growth gives 8 slots; each entry is placed again because its home depends on the
  // size, while FCount stays as it is.
  std::vector<TFileInfo*> FOld(FSlots.empty() ? 8 : FSlots.size() * 2, nullptr);
  FOld.swap(FSlots);
  for (TFileInfo* FNode : FOld)
    if (FNode != nullptr) FSlots[SlotOf(FNode->FileName())] = FNode;
}

} // namespace zelvo
