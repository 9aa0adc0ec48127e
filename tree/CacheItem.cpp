#include "tree/CacheItem.h"

#include <cstdio>
#include <filesystem>
#include <mutex>
#include <random>

#include "common/LocalFolders.h"
#include "common/TextCodec.h"
#include "tree/ContentFetch.h"
#include "tree/MountConfig.h"
#include "tree/PendingJournal.h"

namespace zelvo {

uint64_t NewItemId() {
  static std::mutex FLock;
  static std::mt19937_64 FRandom{std::random_device{}()};
  std::lock_guard FGuard(FLock);
  uint64_t FId = 0;
  while (FId == 0)
    FId = FRandom();
  return FId;
}

std::u16string ItemFileName(const std::u16string& aCacheDir, uint64_t aId) {
  char FText[40];
  std::snprintf(FText, sizeof FText, "item-%016llx.cache", static_cast<unsigned long long>(aId));
  return aCacheDir + Utf8ToUtf16(FText);
}

TCacheItem::TCacheItem(const std::u16string& aCacheDir)
    : FId(NewItemId()), FContentFile(ItemFileName(aCacheDir, FId)) {}

TCacheItem::TCacheItem(uint64_t aId, std::u16string aContentFile)
    : FId(aId), FContentFile(std::move(aContentFile)) {}

TCacheItem::~TCacheItem() {
  CancelFetch();
}

std::u16string TCacheItem::SideFile(std::u16string_view aSuffix) const {
  const std::u16string FOwn = ItemFileName({}, FId);
  const std::u16string FFolder =
      Utf8ToUtf16(std::filesystem::path(Utf16ToUtf8(FContentFile)).parent_path().string() + "/");
  return FFolder + FOwn.substr(0, FOwn.size() - 6) + std::u16string(aSuffix);
}

const std::shared_ptr<TFileStream>& TCacheItem::OpenStream() {
  if (FStream) return FStream;
  std::error_code FIgnored;
  // Content this item holds is kept; a file of no content (a new one) starts empty.
  const bool FKeep =
      FContent != TContent::Remote && std::filesystem::exists(Utf16ToUtf8(FContentFile), FIgnored);
  FStream = std::make_shared<TFileStream>(FContentFile, FKeep ? TFileStream::TMode::OpenReadWrite
                                                              : TFileStream::TMode::Create);
  return FStream;
}

void TCacheItem::DropContent() {
  CancelFetch();
  FStream.reset();
  if (FContent != TContent::Remote) {
    std::error_code FIgnored;
    std::filesystem::remove(Utf16ToUtf8(FContentFile), FIgnored);
  }
  FContent = TContent::Remote;
}

void TCacheItem::CancelFetch() {
  if (!FFetch) return;
  FFetch->Cancel();
  FFetch.reset();
}

bool TCacheItem::RecordPending(const TMountConfig& aMount, const std::u16string& aFullName,
                               TDurability aDurability) {
  OpenStream(); // a new file that was never written has no content file yet
  // Recorded only once the content and the journal are both as far as asked: a crash after the
  // call returned must find them. The content's name reaches the disk with the journal's folder,
  // which they share.
  TPendingEntry FEntry{FId, aMount.FServer, aMount.FPort, aFullName, FContentFile, FBase};
  if (const auto FOld = PendingChanges().Find(FId)) {
    FEntry.FRefusals = FOld->FRefusals;
    FEntry.FLastOutcome = FOld->FLastOutcome;
  }
  if (aDurability == TDurability::Synced && !SyncContent(Utf16ToUtf8(FContentFile))) return false;
  if (!PendingChanges().Add(FEntry, aDurability)) return false;
  FSync = TSync::Pending;
  return true;
}

void TCacheItem::ClearPending(TDurability aDurability) {
  if (FSync != TSync::Pending) return;
  PendingChanges().Remove(FId, aDurability);
  FSync = TSync::Changed;
}

bool TCacheItem::RenamePending(const TMountConfig& aMount, const std::u16string& aNewFullName) {
  if (FSync != TSync::Pending) return true;
  if (RecordPending(aMount, aNewFullName)) return true;
  // The line still names the old path: without it the queue would send there.
  PendingChanges().Remove(FId);
  FSync = TSync::Changed;
  return false;
}

void TCacheItem::Discard() {
  if (FSync == TSync::Pending) PendingChanges().Remove(FId);
  if (FSync != TSync::Clean) FSync = TSync::Refused; // never sent, until it changes again
}

} // namespace zelvo
