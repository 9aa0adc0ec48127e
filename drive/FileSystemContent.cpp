// The facade's side of content and listings fetched without the lock: a file's download (whole
// or by range), zip folders built from their archive, reads that wait only for their bytes, and
// the listings of folders, first and refreshed.
#include <filesystem>

#include "common/TextCodec.h"
#include "drive/FileSystem.h"
#include "drive/TransferObserver.h"
#include "platform/LastError.h"
#include "tree/ZipArchive.h"

namespace zelvo {

std::shared_ptr<TContentFetch> TFileSystem::FetchLocked(TFileInfo& aNode, bool aWhole) {
  bool FStarted = false;
  auto FFetch = aNode.StartFetch(FRemote, FStarted);
  if (FStarted && FFetch->Ranged()) ShareRangeRoomLocked(FFetch);
  if (!FFetch || (FFetch->Ranged() && !aWhole)) return FFetch;
  // Its room is found once, by the read that begins it.
  if (FFetch->Done() || FFetch->WholeBegun() || !RoomForDownloadLocked(aNode, *FFetch) ||
      !FFetch->BeginWhole())
    return FFetch;
  TTransfer FTransfer{NewTransferId(), TTransfer::TDirection::Download, aNode.FullName(), 0,
                      aNode.Size()};
  std::lock_guard FGuard(FFetchersLock);
  FFetchers.remove_if([](const auto& aFetcher) { return aFetcher.first->Done(); });
  FFetchers.emplace_back(FFetch, std::jthread([FFetch, FTransfer](std::stop_token aStop) mutable {
                           Transfers().TransferStarted(FTransfer);
                           TProgressPace FPace;
                           FFetch->Run(aStop, [&](int64_t aDone, int64_t aTotal) {
                             FTransfer.FDone = aDone;
                             if (aTotal >= 0) FTransfer.FTotal = aTotal;
                             if (FPace.Due()) Transfers().TransferProgress(FTransfer);
                           });
                           Transfers().TransferEnded(FTransfer, FFetch->Succeeded());
                         }));
  return FFetch;
}

bool TFileSystem::PrepareArchive(TLockGuard& aGuard, TFileInfo& aArchive) {
  const uint32_t FHandle = aArchive.Handle();
  if (const auto FSparse = FetchLocked(aArchive, false); FSparse && FSparse->Ranged())
    return BuildRangedArchive(aGuard, FHandle, FSparse, aArchive.Size());
  if (const auto FFetch = FetchLocked(aArchive)) {
    aGuard.unlock(); // the archive's content comes without the lock, like a file's
    FFetch->WaitForEnd();
    aGuard.lock();
  }
  TFileInfo* FNode = TFileInfo::FindNodeByHandle(FHandle);
  if (FNode == nullptr) return false;
  FNode->FinishFetch();
  // Built from the cache file: a failed fetch leaves it unbuilt, and this request stops here.
  return FNode->GetChild() != nullptr;
}

// Only the end-of-central-directory record and the central directory are fetched, by range and
// without the lock; the entries' bytes come when they are read.
bool TFileSystem::BuildRangedArchive(TLockGuard& aGuard, uint32_t aHandle,
                                     const std::shared_ptr<TContentFetch>& aFetch, int64_t aSize) {
  aGuard.unlock();
  std::shared_ptr<TZipArchive> FArchive;
  bool FReached = true;
  try {
    FArchive = std::make_shared<TZipArchive>(
        std::make_unique<TRangeStream>(aFetch, aSize, FRangePool), true);
  } catch (const ERangeUnavailable&) {
    FReached = false;
  } catch (const std::exception&) {
    // not a zip archive: an empty folder
  }
  aGuard.lock();
  TFileInfo* FNode = TFileInfo::FindNodeByHandle(aHandle);
  if (FNode == nullptr) return false;
  FNode->FinishFetch(); // one that disagreed goes, and the listing is asked for again
  if (!FReached) return false;
  if (FNode->ArchiveNotBuilt() && FNode->FetchIs(aFetch)) FNode->BuildArchiveFolder(FArchive);
  return FNode->GetChild() != nullptr;
}

bool TFileSystem::ExtractByRangeLocked(TLockGuard& aGuard, TFileInfo*& aNode) {
  auto* FEntry = dynamic_cast<TZipFileInfo*>(aNode);
  if (FEntry == nullptr || !FEntry->ExtractsByRange()) return true;
  const uint32_t FHandle = FEntry->Handle();
  const auto FArchive = FEntry->ZipFile();
  const auto FIndex = static_cast<size_t>(FEntry->ZipIndex());
  const std::u16string FTarget = FEntry->ExtractionFile(NewTransferId());
  aGuard.unlock();
  bool FDone = false;
  try {
    TFileStream FOut(FTarget, TFileStream::TMode::Create);
    FArchive->Extract(FIndex, FOut);
    FDone = true;
  } catch (const std::exception&) {
    std::error_code FIgnored;
    std::filesystem::remove(Utf16ToUtf8(FTarget), FIgnored);
  }
  aGuard.lock();
  aNode = TFileInfo::FindNodeByHandle(FHandle);
  if (aNode == nullptr) return false;
  if (!FDone) {
    SetLastError(ERROR_UNEXP_NET_ERR); // the archive could not be read: a read error
    return false;
  }
  static_cast<TZipFileInfo*>(aNode)->AdoptExtraction(FTarget);
  return true;
}

uint32_t TFileSystem::YunReadFileAt(int RootIndex, uint32_t hFile, void* Buffer,
                                    uint32_t nNumberOfBytesToRead, int64_t aOffset,
                                    uint32_t* lpNumberOfBytesRead) {
  std::shared_ptr<TContentFetch> FFetch;
  std::shared_ptr<const TFileStream> FContent;
  int64_t FSize = 0;
  {
    auto FGuard = Lock();
    TFileInfo* FNode = ResolveFileLocked(RootIndex, hFile);
    if (FNode == nullptr || !ExtractByRangeLocked(FGuard, FNode)) return WIN_FALSE;
    // A sparse fetch gets its whole GET once reads go on sequentially from the start.
    FFetch = FetchLocked(*FNode, false);
    if (FFetch && FFetch->Ranged() &&
        FFetch->NoteRead(aOffset, aOffset + static_cast<int64_t>(nNumberOfBytesToRead)))
      FetchLocked(*FNode, true);
    if (!FFetch) FContent = FNode->PresentContent(FSize);
    if (!FFetch && !FContent)
      return Truth(FNode->Read(Buffer, nNumberOfBytesToRead, *lpNumberOfBytesRead, aOffset));
  }
  // Content that is all here is copied without the lock: readers of different files, and the
  // rest of both drives, never queue behind a copy.
  if (FContent) {
    const int64_t FWant = std::min<int64_t>(nNumberOfBytesToRead, FSize - aOffset);
    *lpNumberOfBytesRead =
        FWant > 0 ? static_cast<uint32_t>(FContent->ReadAt(Buffer, FWant, aOffset)) : 0;
    if (*lpNumberOfBytesRead == 0) SetLastError(ERROR_HANDLE_EOF);
    return Truth(*lpNumberOfBytesRead != 0);
  }
  // Only this node's readers wait here; the tree is free meanwhile.
  const int64_t FEnd = aOffset + static_cast<int64_t>(nNumberOfBytesToRead);
  TContentFetch::THold FHold;
  const bool FArrived =
      FFetch->Ranged() ? FFetch->Need(aOffset, FEnd, FRangePool, FHold) : FFetch->WaitFor(FEnd);
  auto FGuard = Lock();
  TFileInfo* FNode = ResolveFileLocked(RootIndex, hFile);
  if (FNode == nullptr) return WIN_FALSE;
  if (FArrived && FFetch->Ranged() && FFetch->WholeWanted() && FNode->FetchIs(FFetch))
    FetchLocked(*FNode, true);
  // A broken fetch fails the reads still waiting, and one that another reader has already
  // cleared away fails this one too: the next read starts a new fetch.
  if (!FArrived || (!FFetch->Succeeded() && !FNode->FetchIs(FFetch))) {
    FNode->FinishFetch();
    SetLastError(ERROR_UNEXP_NET_ERR);
    return WIN_FALSE;
  }
  if (!FNode->FetchIs(FFetch) || FFetch->Done())
    return Truth(FNode->Read(Buffer, nNumberOfBytesToRead, *lpNumberOfBytesRead, aOffset));
  // Still the node's running fetch, and the range has arrived: those bytes are final, so they
  // are copied without the lock.
  FGuard.unlock();
  *lpNumberOfBytesRead = FFetch->ReadArrived(Buffer, nNumberOfBytesToRead, aOffset);
  if (*lpNumberOfBytesRead == 0) SetLastError(ERROR_HANDLE_EOF);
  return Truth(*lpNumberOfBytesRead != 0);
}

void TFileSystem::YunPrepareListings(int RootIndex, LPCWSTR aPath, bool aArchiveItself) {
  if (const auto FGuard = Lock(); !FArchivesEmptying.empty()) RestoreArchivesLocked();
  for (;;) {
    std::shared_ptr<TListingFetch> FLoad;
    bool FStarted = false;
    uint32_t FFolder = 0;
    {
      auto FGuard = Lock();
      // The root's own listing too: one that failed at the start is asked for again here.
      TFileInfo* FRootNode = Root(RootIndex);
      TFileInfo* FListing = FRootNode ? FRootNode->Child() : nullptr;
      TFileInfo* FUnlisted = FRootNode && !FListing ? FRootNode
                             : FListing             ? FListing->FirstUnlisted(aPath, aArchiveItself)
                                                    : nullptr;
      if (FUnlisted == nullptr) {
        RefreshStaleLocked(RootIndex, aPath);
        return;
      }
      if (FUnlisted->ArchiveNotBuilt()) {
        if (!PrepareArchive(FGuard, *FUnlisted)) return;
        continue;
      }
      FLoad = FUnlisted->StartListing(FRemote, FStarted);
      if (!FLoad) return;
      FFolder = FUnlisted->Handle();
    }
    if (FStarted)
      FLoad->Run();
    else
      FLoad->Wait();
    const auto FGuard = Lock();
    TFileInfo* FNode = TFileInfo::FindNodeByHandle(FFolder);
    if (FNode == nullptr) return;
    FNode->FinishListing();
    if (FNode->Child() == nullptr) return; // failed: the request answers EIO
    AdoptWaitingLocked();                  // waiting changes of that folder show at once
  }
}

TFileInfo::TKeepTest TFileSystem::OpenNodes() const {
  return [this](const TFileInfo& aNode) { return HasOpensLocked(aNode.Handle()); };
}

void TFileSystem::RefreshStaleLocked(int RootIndex, LPCWSTR aPath) {
  if (FConfig->FRefreshSeconds <= 0) return;
  TFileInfo* FListing = RootListing(RootIndex);
  if (FListing == nullptr) return;
  std::vector<TFileInfo*> FStale;
  FListing->CollectStale(
      aPath, std::chrono::steady_clock::now() - std::chrono::seconds(FConfig->FRefreshSeconds),
      FStale);
  if (FStale.empty()) return;
  std::lock_guard FGuard(FRefreshersLock);
  FRefreshers.remove_if([](const TRefresher& aRefresher) { return aRefresher.FDone->load(); });
  for (TFileInfo* FFolder : FStale) {
    auto FLoad = FFolder->StartRefresh(FRemote);
    if (!FLoad) continue;
    auto FDone = std::make_shared<std::atomic<bool>>(false);
    FRefreshers.push_back({FDone, std::jthread([this, FLoad, FDone, FHandle = FFolder->Handle()] {
                             {
                               auto FLock = Lock();
                               RefreshLocked(FLock, FHandle, FLoad);
                             }
                             *FDone = true;
                           })});
  }
}

void TFileSystem::RefreshLocked(TLockGuard& aGuard, uint32_t aFolder,
                                const std::shared_ptr<TListingFetch>& aLoad) {
  aGuard.unlock();
  aLoad->Run();
  aGuard.lock();
  if (TFileInfo* FFolder = TFileInfo::FindNodeByHandle(aFolder))
    FFolder->FinishListing(OpenNodes());
}

void TFileSystem::YunAwaitContent(int RootIndex, uint32_t hFile) {
  std::shared_ptr<TContentFetch> FFetch;
  {
    const auto FGuard = Lock();
    TFileInfo* FNode = ResolveFileLocked(RootIndex, hFile);
    if (FNode == nullptr) return;
    FFetch = FetchLocked(*FNode);
  }
  if (FFetch) FFetch->WaitForEnd();
}

} // namespace zelvo
