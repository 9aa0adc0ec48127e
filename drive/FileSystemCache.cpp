// The facade's side of the cache's bound: what the cache folder takes on the disk, the clean
// content dropped to stay under the bound (least recently used first), and the room a download
// or a write must find before it may grow the cache; and listings forgotten when nothing looks at
// them, so that their memory goes back.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <malloc.h>
#include <set>
#include <sys/stat.h>
#include <unordered_set>
#include <utility>

#include "common/TextCodec.h"
#include "common/Utils.h"
#include "drive/FileSystem.h"
#include "drive/TransferObserver.h"

namespace zelvo {

int64_t TFileSystem::CacheUsedLocked() const {
  int64_t FUsed = 0;
  std::set<std::filesystem::path> FSparse;
  for (const auto& FFile : FRangeBudget->SparseFiles())
    FSparse.insert(Utf16ToUtf8(FFile));
  std::error_code FError;
  for (const auto& FEntry :
       std::filesystem::directory_iterator(Utf16ToUtf8(FConfig->FCacheDir), FError)) {
    if (FSparse.contains(FEntry.path())) continue;
    struct stat FStat {};
    // What the disk gives the file: a part file of scattered ranges takes only those.
    if (::lstat(FEntry.path().c_str(), &FStat) == 0 && S_ISREG(FStat.st_mode))
      FUsed += static_cast<int64_t>(FStat.st_blocks) * 512;
  }
  return FUsed;
}

int64_t TFileSystem::DownloadsDueLocked() {
  int64_t FDue = 0;
  std::lock_guard FGuard(FFetchersLock);
  for (const auto& [FFetch, FThread] : FFetchers)
    FDue += FFetch->Remaining();
  return FDue;
}

void TFileSystem::TouchLocked(uint32_t aNodeHandle) {
  if (const auto FAt = FRecentAt.find(aNodeHandle); FAt != FRecentAt.end())
    FRecent.erase(FAt->second);
  FRecentAt[aNodeHandle] = FRecent.insert(FRecent.end(), aNodeHandle);
}

bool TFileSystem::EvictableLocked(const TFileInfo& aNode) const {
  // Fetched, or written here and stored since: the server has these very bytes.
  const bool FServers = aNode.Content() == TContent::Fetched ||
                        (aNode.Content() == TContent::Local && aNode.OnServer());
  return !aNode.IsDir() && FServers && aNode.Sync() == TSync::Clean && !aNode.Uploading() &&
         aNode.FetchIs(nullptr) && !HasOpensLocked(aNode.Handle());
}

void TFileSystem::CountUseLocked(std::chrono::milliseconds aAge) {
  const auto FNow = std::chrono::steady_clock::now();
  if (FNow - FCountedAt < aAge) return;
  // Files whose blocks became their whole content before this count are in it from now on.
  const int64_t FSettled = FRangeBudget->Settled();
  FUsedEstimate = CacheUsedLocked() + DownloadsDueLocked();
  FRangeBudget->Unsettle(FSettled);
  FCountedAt = FNow;
}

bool TFileSystem::MakeRoomLocked(int64_t aRoom, bool aForRanges) {
  const int64_t FBound = FConfig->FCacheMax;
  if (FBound <= 0) return true;
  // Counted from the disk now and then, not at every close: a folder of many files takes a
  // while to go through, and the tree waits meanwhile.
  CountUseLocked(kCountEvery);
  if (!FRangeBudget->Fits(FUsedEstimate + aRoom, !aForRanges)) CountUseLocked(kCountAgainWhenFull);
  int64_t FUsed = FUsedEstimate;
  // Room for the sparse fetches is theirs to share: the blocks they hold count only for others.
  const auto FShort = [&] { return !FRangeBudget->Fits(FUsed + aRoom, !aForRanges); };
  for (auto FAt = FRecent.begin(); FShort() && FAt != FRecent.end();) {
    TFileInfo* FNode = TFileInfo::FindNodeByHandle(*FAt);
    // A download that ended after its last reader went is taken now: it is the file's content.
    if (FNode != nullptr) FNode->FinishFetch();
    if (FNode != nullptr && !EvictableLocked(*FNode)) {
      ++FAt; // open, changed or being fetched: stays, and keeps its place
      continue;
    }
    if (FNode != nullptr) {
      struct stat FStat {};
      if (::stat(Utf16ToUtf8(FNode->CacheFileName()).c_str(), &FStat) == 0)
        FUsed -= static_cast<int64_t>(FStat.st_blocks) * 512;
      FNode->DropCachedContent(); // read again from the server when it is next needed
    }
    FRecentAt.erase(*FAt);
    FAt = FRecent.erase(FAt);
  }
  // Blocks of big files nobody reads right now come next: they are fetched again when read.
  if (!aForRanges && FShort()) FRangeBudget->ShedOthers(nullptr);
  FUsedEstimate = FUsed;
  UseChangedLocked();
  return !FShort();
}

void TFileSystem::UseChangedLocked() {
  const int64_t FBound = FConfig->FCacheMax;
  if (FBound <= 0) return;
  FRangeBudget->SetOthers(FUsedEstimate);
  const int64_t FUse = FUsedEstimate + FRangeBudget->Taken();
  // Apart, so a use that wavers about one edge is not told at every write.
  const bool FWasNear = FUseTold >= 0;
  const bool FNear = FWasNear ? FUse * 5 >= FBound * 4 : FUse * 10 >= FBound * 9;
  if (FNear == FWasNear && (!FNear || std::abs(FUse - FUseTold) * 50 < FBound)) return;
  FUseTold = FNear ? FUse : -1;
  Transfers().CacheUse(FUse, FBound, FNear);
}

bool TFileSystem::TakeRoomLocked(int64_t aBytes) {
  // Checked and taken at once: no block of a sparse fetch takes that room in between.
  if (!FRangeBudget->Admit(FUsedEstimate + aBytes)) return false;
  FUsedEstimate += aBytes; // counted again from the disk when it comes near the bound
  UseChangedLocked();
  return true;
}

bool TFileSystem::RoomToWriteLocked(int64_t aGrowth) {
  if (FConfig->FCacheMax <= 0 || aGrowth <= 0) return true;
  return TakeRoomLocked(aGrowth) || (MakeRoomLocked(aGrowth) && TakeRoomLocked(aGrowth));
}

bool TFileSystem::RoomForDownloadLocked(TFileInfo& aNode, TContentFetch& aFetch) {
  if (FConfig->FCacheMax <= 0) return true;
  if (MakeRoomLocked(aNode.Size()) && TakeRoomLocked(aNode.Size()))
    return true; // its room is taken from now on
  // A file bigger than the room: a server that serves ranges gives the blocks being read (their
  // room bounded by what is left); any other download could only pass the bound.
  if (aFetch.Ranged()) return false;
  aFetch.Abandon();
  std::cerr << "zelvo: " << Utf16ToUtf8(aNode.FullName()) << " (" << ByteSizeText(aNode.Size())
            << ") does not fit in the cache's bound of " << ByteSizeText(FConfig->FCacheMax)
            << " beside what it holds (--cache-max)" << std::endl;
  return false;
}

void TFileSystem::ShareRangeRoomLocked(const std::shared_ptr<TContentFetch>& aFetch) {
  if (FConfig->FCacheMax <= 0) return; // no bound: nothing to share
  // Clean files make room for the read-ahead of ranges, before the room is shared.
  MakeRoomLocked(TContentFetch::kMostReadAhead, true);
  FRangeBudget->Join(aFetch); // from now on its part file is the budget's to count
  aFetch->ShareRoom(FRangeBudget);
}

bool TFileSystem::KeepsKernelPages(uint32_t aOpenHandle) {
  const auto FGuard = Lock();
  TFileInfo* FNode = TFileInfo::FindNodeByHandle(OpenInfoToFileInfo(aOpenHandle));
  if (FNode == nullptr || FNode->IsDir() || !FNode->FetchesFromServer()) return false;
  const TServerVersion FNow{FNode->Size(), FNode->LastWriteTime()};
  return std::exchange(FNode->Item().FPagesOf, FNow) == FNow;
}

void TFileSystem::AfterLastCloseLocked(TFileInfo& aNode) {
  // A whole download no one reads any more (a "head" of a big file) is stopped when much of it
  // is left: it was only ever for its readers, and a clean file is fetched again when it is next
  // read. One nearly done ends, and is the content the next open finds.
  aNode.FinishFetch();
  if (!aNode.IsDir() && aNode.Sync() == TSync::Clean && aNode.DownloadLeft() > kUnreadDownload)
    aNode.DropCachedContent();
  // Without a bound nothing is ever dropped: no order of use is kept either.
  if (FConfig->FCacheMax <= 0) return;
  if (!aNode.IsDir()) TouchLocked(aNode.Handle());
  MakeRoomLocked(0);
}

size_t TFileSystem::ForgetUnusedListings() {
  size_t FForgotten = 0;
  {
    const auto FGuard = Lock();
    // A rename carried out at a close needs its target's listing, which nothing looks at
    // meanwhile: none is forgotten while one waits.
    std::unordered_set<uint32_t> FOpen;
    for (const auto& [FHandle, FRecord] : FOpenDic) {
      const TFileInfo* FNode = TFileInfo::FindNodeByHandle(FRecord->hFileInfo);
      if (FNode && FNode->RenameOnClose()) return 0;
      FOpen.insert(FRecord->hFileInfo);
    }
    const auto FUnusedSince =
        std::chrono::steady_clock::now() - std::chrono::seconds(FConfig->FForgetSeconds);
    // The open nodes looked up once: a big listing asks for each of its entries.
    const auto FIsOpen = [&](const TFileInfo& aNode) { return FOpen.contains(aNode.Handle()); };
    for (const auto& FRootNode : FRoot)
      if (FRootNode && FRootNode->Child())
        FForgotten += FRootNode->Child()->ForgetListings(FUnusedSince, FIsOpen);
  }
  // A listing's nodes are many small blocks: without this the process keeps them all.
  if (FForgotten > 0) ::malloc_trim(0);
  return FForgotten;
}

void TFileSystem::StartForgetting() {
  const auto FPeriod =
      std::clamp<std::chrono::seconds>(std::chrono::seconds(FConfig->FForgetSeconds / 4),
                                       std::chrono::seconds(1), std::chrono::seconds(60));
  FForgetter = std::jthread([this, FPeriod](std::stop_token aStop) {
    for (;;) {
      {
        std::unique_lock FWait(FForgetWaitLock);
        FForgetWake.wait_for(FWait, aStop, FPeriod, [] { return false; });
      }
      if (aStop.stop_requested()) return;
      ForgetUnusedListings();
    }
  });
}

} // namespace zelvo
