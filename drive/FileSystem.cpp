/*
 * Implements Windows-style file calls over the remote trees: opens, closes, seeks, reads, writes,
 * flushes, sizes, information queries, deletions, moves and folder creation. Each public Yun
 * method takes the reentrant lock, finds the root's listing, and turns an open handle into a node
 * through FOpenDic, falling back to FDetached for files deleted while open. The Wrote and
 * Truncated flags of each open decide whether a flush or a close uploads; the close carries out a
 * pending move first. Deletions and new folders mark their node busy, send the command with the
 * lock released, then find the node again by handle and wake FUploadEnded's waiters. Failures go
 * to the last-error slot, with Fail and FailureCode giving the facade's own codes.
 */
#include "drive/FileSystem.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iostream>

#include "common/LocalFolders.h"
#include "common/TextCodec.h"
#include "drive/TransferObserver.h"
#include "platform/LastError.h"
#include "protocol/Commands.h"
#include "tree/ZipArchive.h"

namespace zelvo {

// CreateOpenInfo pre-increments the counter, so the first open handle is 1001, far from the 0 that
// OpenInfoToFileInfo returns for an unknown open.
std::atomic<uint32_t> OpenHandleCounter{1000};
TFileSystem* FileSystem = nullptr;

// A value outside the four enumerators falls through the switch to ERROR_INVALID_PARAMETER.
uint32_t FailureCode(TFacadeFailure aFailure) {
  switch (aFailure) {
  case TFacadeFailure::UnknownHandle:
    return ERROR_INVALID_HANDLE;
  case TFacadeFailure::BadRoot:
  case TFacadeFailure::PathMissing:
    return ERROR_PATH_NOT_FOUND;
  case TFacadeFailure::IsFolder:
    return ERROR_ACCESS_DENIED;
  }
  return ERROR_INVALID_PARAMETER;
}

namespace {

// Sets the code and hands back aResult unchanged, so a failure path is one expression, as in
// return Fail(TFacadeFailure::BadRoot, INVALID_HANDLE_VALUE).
template <typename TResult>
TResult Fail(TFacadeFailure aFailure, TResult aResult) {
  SetLastError(FailureCode(aFailure));
  return aResult;
}

} // namespace

TFileSystem::TFileSystem(const TMountConfig& aConfig, const std::u16string& Root0,
                         const std::u16string& Root1, std::shared_ptr<TRemote> aRemote)
    : FConfig(std::make_shared<const TMountConfig>(aConfig)),
      FRemote(aRemote ? std::move(aRemote) : ServerRemote(aConfig)), FOwnRoot(Root0),
      FRecovery(aConfig.FRecovery.empty() ? RecoveryFolderFor(UserPlacesFromEnvironment())
                                          : aConfig.FRecovery) {
  // With FCacheMax at 0 or below, SetBound is not called at all.
  if (FConfig->FCacheMax > 0) FRangeBudget->SetBound(FConfig->FCacheMax);
  // One folder record with an empty name serves as the template for both roots.
  WIN32_FIND_DATAW FRecord = MakeFindData(u"", true);
  // Pointers to the two arguments, indexed like FRoot, so an empty path leaves its FRoot slot null
  // and every later Root() call on it fails with BadRoot.
  const std::u16string* FPaths[] = {&Root0, &Root1};
  for (size_t i = 0; i < FRoot.size(); ++i) {
    if (FPaths[i]->empty()) continue;
    FRoot[i] = std::make_unique<TFileInfo>(FRecord, *FPaths[i]);
    FRoot[i]->SetConfig(FConfig);
  }
  // A non-empty returned path names where the journal's unusable lines were set aside; the
  // remaining entries stay for the queue.
  const auto FSetAside = PendingChanges().Open(FConfig->FCacheDir);
  if (!FSetAside.empty()) {
    std::cerr << "zelvo: the pending-changes journal held lines that are never used (malformed, "
                 "or naming a file outside the cache folder); it was kept as "
              << FSetAside.string() << std::endl;
    Transfers().JournalSetAside(Utf8ToUtf16(FSetAside.string()));
  }
  // Only the own root (index 0) gets a write-back queue; its two callbacks capture this, so the
  // queue must not outlive the facade.
  if (FRoot[0])
    FQueue = std::make_unique<TWriteBackQueue>(
        FConfig->FServer, FConfig->FPort, FOwnRoot, PendingChanges(),
        [this](const TPendingEntry& aEntry) { return TryPendingEntry(aEntry); },
        [this](const TPendingEntry& aEntry, const TTryOutcome& aLast) {
          return GiveUpPendingEntry(aEntry, aLast);
        });
  // One round of the changes earlier runs left, before the listings, which then show them.
  if (FQueue) FQueue->RunDue(TWriteBackQueue::TClock::now());
  // Nothing serves yet: the roots are listed here (one that fails is listed at the next request).
  for (const auto& FRootNode : FRoot) {
    // Reset for each root, since StartListing reports through it.
    bool FStarted = false;
    if (!FRootNode) continue;
    // A null load means no listing is started for this root; a started one runs here, on this
    // thread, because no request can arrive yet.
    if (const auto FLoad = FRootNode->StartListing(FRemote, FStarted)) {
      FLoad->Run();
      FRootNode->FinishListing();
    }
  }
  // Runs after the listings, because AdoptLocked finds an entry's node only in a folder that is
  // already listed.
  AdoptWaitingLocked();
  // The queue's thread starts only after the first round and the adoption, so its tries meet the
  // adopted nodes in the tree.
  if (FQueue) FQueue->Start();
  if (FConfig->FForgetSeconds > 0) StartForgetting();
}

// The record starts at position 0 with Wrote and Truncated false; the creating call sets Truncated
// afterwards when it applies.
uint32_t TFileSystem::CreateOpenInfo(uint32_t aFileInfo) {
  const uint32_t FHandle = ++OpenHandleCounter;
  FOpenDic[FHandle] = std::make_unique<TSysOpenInfo>(TSysOpenInfo{aFileInfo, FHandle, 0});
  return FHandle;
}

void TFileSystem::CloseOpenInfo(uint32_t aOpenInfo) {
  // Read before the erase: once the record is gone, OpenInfoToFileInfo would give 0.
  const uint32_t FNodeHandle = OpenInfoToFileInfo(aOpenInfo);
  FOpenDic.erase(aOpenInfo);
  // Only the last open of a node settles it; a false SettleAfterLastOpen lets AfterLastCloseLocked
  // stop an unread download and trim the cache.
  if (!HasOpensLocked(FNodeHandle))
    if (TFileInfo* FNode = TFileInfo::FindNodeByHandle(FNodeHandle)) {
      // One the server no longer has goes with it (destroyed here), and nothing is left to do.
      if (!FNode->SettleAfterLastOpen()) AfterLastCloseLocked(*FNode);
    }
  // A file deleted while open keeps its content until this last open goes, then drops it and
  // leaves FDetached.
  if (FDetached.contains(FNodeHandle) && !HasOpensLocked(FNodeHandle)) {
    FDetached[FNodeHandle]->DropCachedContent();
    FDetached.erase(FNodeHandle);
  }
}

bool TFileSystem::HasOpensLocked(uint32_t aNodeHandle) const {
  // A linear scan over every open of both drives, so its cost grows with the number of opens.
  return std::any_of(FOpenDic.begin(), FOpenDic.end(),
                     [&](const auto& aEntry) { return aEntry.second->hFileInfo == aNodeHandle; });
}

TSysOpenInfo* TFileSystem::RecordLocked(uint32_t hFile) {
  const auto FFound = FOpenDic.find(hFile);
  return FFound == FOpenDic.end() ? nullptr : FFound->second.get();
}

uint32_t TFileSystem::OpenInfoToFileInfo(uint32_t aOpenInfo) const {
  const auto FFound = FOpenDic.find(aOpenInfo);
  return FFound == FOpenDic.end() ? 0 : FFound->second->hFileInfo;
}

// An unknown handle gives position 0; the failure is reported by the ResolveLocked call that
// follows, not here.
int64_t TFileSystem::GetPosition(uint32_t aOpenInfo) const {
  const auto FFound = FOpenDic.find(aOpenInfo);
  return FFound == FOpenDic.end() ? 0 : FFound->second->Position;
}

TFileInfo* TFileSystem::Root(int RootIndex) const {
  // Any index other than 0 or 1 gives null, exactly as a root whose path was empty does.
  return RootIndex == 0 || RootIndex == 1 ? FRoot[static_cast<size_t>(RootIndex)].get() : nullptr;
}

TFileInfo* TFileSystem::RootListing(int RootIndex) {
  TFileInfo* FRootNode = Root(RootIndex);
  // A null root fails with BadRoot, which callers see as ERROR_PATH_NOT_FOUND; GetChild fetches
  // the listing when needed.
  return FRootNode ? FRootNode->GetChild() : Fail(TFacadeFailure::BadRoot, nullptr);
}

TFileInfo* TFileSystem::FolderOfLocked(int RootIndex, LPCWSTR aPath, std::u16string& aLast) {
  TFileInfo* FListing = RootListing(RootIndex);
  if (FListing == nullptr) return nullptr;
  return FListing->GetDirectory(aPath, aLast); // null with why: missing, or not listed
}

// Needs the root's listing even for a detached node, so a bad root fails before the detached map
// is consulted.
TFileInfo* TFileSystem::ResolveLocked(int RootIndex, uint32_t hFile) {
  TFileInfo* FListing = RootListing(RootIndex);
  if (FListing == nullptr) return nullptr;
  const uint32_t FNodeHandle = OpenInfoToFileInfo(hFile);
  TFileInfo* FNode = FListing->FindFileByHandle(FNodeHandle);
  // The live tree is searched first; only a node no longer in it is looked for among the files
  // deleted while open.
  if (FNode == nullptr && FDetached.contains(FNodeHandle)) FNode = FDetached[FNodeHandle].get();
  // An open whose node is neither in the tree nor detached leaves ERROR_INVALID_HANDLE.
  return FNode ? FNode : Fail(TFacadeFailure::UnknownHandle, nullptr);
}

TFileInfo* TFileSystem::ResolveFileLocked(int RootIndex, uint32_t hFile) {
  TFileInfo* FNode = ResolveLocked(RootIndex, hFile);
  // Content operations refuse folders with ERROR_ACCESS_DENIED.
  if (FNode && FNode->IsDir()) return Fail(TFacadeFailure::IsFolder, nullptr);
  return FNode;
}

uint32_t TFileSystem::YunCreateFileW(int RootIndex, LPCWSTR lpFileName, uint32_t, uint32_t, void*,
                                     uint32_t dwCreationDisposition, uint32_t, void*) {
  const auto FGuard = Lock();
  TFileInfo* FRootNode = Root(RootIndex);
  if (FRootNode == nullptr) return Fail(TFacadeFailure::BadRoot, INVALID_HANDLE_VALUE);
  const std::u16string FName(lpFileName);
  uint32_t FNodeHandle = FRootNode->Handle();
  // "\" opens the root node itself, with no listing lookup and no change flags.
  if (FName != u"\\") {
    std::u16string FLast;
    TFileInfo* FListing = FolderOfLocked(RootIndex, lpFileName, FLast);
    if (FListing == nullptr) return INVALID_HANDLE_VALUE;
    if (dwCreationDisposition < CREATE_NEW || dwCreationDisposition > TRUNCATE_EXISTING)
      SetLastError(ERROR_INVALID_PARAMETER);
    // Checked before CreateOpenFile, which may create the name; whether it existed decides
    // Truncated below.
    const bool FExisted = FListing->ThisFindFile(FLast) != nullptr;
    FNodeHandle = FListing->CreateOpenFile(FLast, dwCreationDisposition);
    if (FNodeHandle == kInvalidNodeHandle) {
      // This code from CreateOpenFile marks a refusal inside a zip folder, which the observer is
      // told with the full path.
      if (GetLastError() == ERROR_PRIVILEGE_NOT_HELD)
        Transfers().ArchiveRefused(FListing->FullName() + u'\\' + FLast);
      return INVALID_HANDLE_VALUE;
    }
    const uint32_t FOpen = CreateOpenInfo(FNodeHandle);
    // The student opening the file again asks for it again, even right after a failed fetch.
    if (TFileInfo* FNode = TFileInfo::FindNodeByHandle(FNodeHandle)) FNode->ForgetFetchFailure();
    // A new or emptied file is this open's change, sent when it closes.
    FOpenDic[FOpen]->Truncated = dwCreationDisposition == CREATE_ALWAYS ||
                                 dwCreationDisposition == TRUNCATE_EXISTING || !FExisted;
    return FOpen;
  }
  return CreateOpenInfo(FNodeHandle);
}

bool TFileSystem::YunCloseHandle(int RootIndex, uint32_t Handle, bool DeleteOnClose) {
  auto FGuard = Lock();
  const uint32_t FNodeHandle = OpenInfoToFileInfo(Handle);
  // The record goes whatever the closing work does, exceptions included.
  struct TForget {
    TFileSystem& FOwner;
    uint32_t FHandle;
    ~TForget() { FOwner.CloseOpenInfo(FHandle); }
  } FForget{*this, Handle};
  TFileInfo* FRootNode = Root(RootIndex);
  // A file deleted while open has nothing to carry out: it is gone from the server too.
  // Nor has one deleted by the request it was opened for (rmdir, unlink).
  if (FRootNode == nullptr || FNodeHandle == 0 || FNodeHandle == FRootNode->Handle() ||
      !FRootNode->Child() || FDetached.contains(FNodeHandle) ||
      FRootNode->Child()->FindFileByHandle(FNodeHandle) == nullptr)
    return true;
  if (DeleteOnClose) return true; // the deletion follows; a pending move stays
  const TSysOpenInfo* FRecord = RecordLocked(Handle);
  // A missing record counts as unchanged, so such a close only carries out a pending move.
  const bool FChanged = FRecord && (FRecord->Wrote || FRecord->Truncated);
  // The move first (after any upload of the node under way), then this open's upload.
  const bool FMoved = CarryOutMoveLocked(FGuard, FNodeHandle);
  if (!FChanged) return FMoved;
  // Kept before SendLocked, which may overwrite the slot; when the move failed too, its code is
  // the one the caller sees.
  const uint32_t FMoveError = GetLastError();
  if (SendLocked(FGuard, FNodeHandle)) return FMoved;
  TellSaveFailedLocked(FNodeHandle);
  if (!FMoved) SetLastError(FMoveError);
  return false;
}
uint32_t TFileSystem::YunGetFileAttributesW(int RootIndex, LPCWSTR aFileName) {
  const auto FGuard = Lock();
  const std::u16string FName(aFileName);
  // The root answers as a folder without consulting its listing.
  if (FName == u"\\") return FILE_ATTRIBUTE_DIRECTORY;
  TFileInfo* FListing = RootListing(RootIndex);
  if (FListing == nullptr) return INVALID_FILE_ATTRIBUTES;
  const uint32_t FAttributes = FListing->GetFileAttributesW(FName);
  // Whatever code the tree left is replaced, so a missing name always reads as
  // ERROR_FILE_NOT_FOUND here.
  if (FAttributes == INVALID_FILE_ATTRIBUTES) SetLastError(ERROR_FILE_NOT_FOUND);
  return FAttributes;
}

bool TFileSystem::YunFindFiles(int RootIndex, LPCWSTR aFileName, std::vector<uint8_t>& Buf) {
  const auto FGuard = Lock();
  TFileInfo* FListing = RootListing(RootIndex);
  // A bad or missing root returns false with the BadRoot code already set by RootListing.
  if (FListing == nullptr) return false;
  return FListing->FindFile(std::u16string_view(aFileName), Buf);
}

bool TFileSystem::YunFindFiles(int RootIndex, LPCWSTR aFileName,
                               const std::function<void(const TFileInfo&)>& aEach) {
  const auto FGuard = Lock();
  TFileInfo* FListing = RootListing(RootIndex);
  // The same root check as the buffer overload; aEach runs with the lock held.
  if (FListing == nullptr) return false;
  return FListing->FindFile(std::u16string_view(aFileName), aEach);
}

uint32_t TFileSystem::YunSetFilePointerEx(int RootIndex, uint32_t hFile, int64_t liDistanceToMove,
                                          int64_t* lpNewFilePointer, uint32_t dwMoveMethod) {
  const auto FGuard = Lock();
  const auto FFound = FOpenDic.find(hFile);
  if (FFound == FOpenDic.end()) return Fail(TFacadeFailure::UnknownHandle, WIN_FALSE);
  TSysOpenInfo& FRecord = *FFound->second;
  int64_t FNew = 0;
  switch (dwMoveMethod) {
  case FILE_BEGIN:
    FNew = liDistanceToMove;
    break;
  case FILE_CURRENT:
    // Example: position 10 and distance -4 give 6.
    FNew = FRecord.Position + liDistanceToMove;
    break;
  case FILE_END: {
    // Only FILE_END needs the node, for its size: size 100 and distance -10 give 90.
    TFileInfo* FNode = ResolveLocked(RootIndex, hFile);
    if (FNode == nullptr) return WIN_FALSE;
    FNew = FNode->Size() + liDistanceToMove;
    break;
  }
  default:
    SetLastError(ERROR_INVALID_PARAMETER);
    return WIN_FALSE;
  }
  if (FNew >= 0) {
    FRecord.Position = FNew;
    if (lpNewFilePointer) *lpNewFilePointer = FNew;
  }
  return WIN_TRUE;
}

bool TFileSystem::YunSetEndOfFile(int RootIndex, uint32_t hFile) {
  const auto FGuard = Lock();
  // The open's position is the new length: at position 50 the file is cut, or grown, to 50 bytes.
  const int64_t FLength = GetPosition(hFile);
  TFileInfo* FNode = ResolveFileLocked(RootIndex, hFile);
  if (FNode == nullptr || !FNode->SetSize(FLength)) return false;
  // A resize counts as this open's change, sent at fsync(2) or at the close.
  RecordLocked(hFile)->Truncated = true;
  return true;
}

uint32_t TFileSystem::YunReadFile(int RootIndex, uint32_t hFile, void* Buffer,
                                  uint32_t nNumberOfBytesToRead, uint32_t* lpNumberOfBytesRead) {
  const auto FGuard = Lock();
  // Reads at the open's position; the position is not advanced here.
  const int64_t FOffset = GetPosition(hFile);
  TFileInfo* FNode = ResolveFileLocked(RootIndex, hFile);
  return Truth(FNode != nullptr &&
               FNode->Read(Buffer, nNumberOfBytesToRead, *lpNumberOfBytesRead, FOffset));
}
uint32_t TFileSystem::YunWriteFile(int RootIndex, uint32_t hFile, const void* Buffer,
                                   uint32_t nNumberOfBytesToWrite, uint32_t* lpNumberOfBytesWritten,
                                   void*) {
  const auto FGuard = Lock();
  const int64_t FOffset = GetPosition(hFile);
  TFileInfo* FNode = ResolveFileLocked(RootIndex, hFile);
  if (FNode == nullptr) return WIN_FALSE;
  // No room under the cache's bound: nothing of the write is taken, so what was written before
  // stays whole and is sent at the close.
  if (!RoomToWriteLocked(FOffset + int64_t{nNumberOfBytesToWrite} - FNode->Size())) {
    *lpNumberOfBytesWritten = 0;
    SetLastError(ERROR_DISK_FULL);
    return WIN_FALSE;
  }
  const bool FOk = FNode->Write(Buffer, nNumberOfBytesToWrite, *lpNumberOfBytesWritten, FOffset);
  // A failed write changed the content too (in part): the close must report it.
  RecordLocked(hFile)->Wrote = true;
  return Truth(FOk);
}

uint32_t TFileSystem::YunFlushFileBuffers(int RootIndex, uint32_t hFile, bool aWrittenOnly) {
  auto FGuard = Lock();
  // Checked first so an unknown handle fails with ERROR_INVALID_HANDLE rather than succeeding
  // below.
  TSysOpenInfo* FRecord = RecordLocked(hFile);
  if (FRecord == nullptr) return Fail(TFacadeFailure::UnknownHandle, WIN_FALSE);
  TFileInfo* FNode = ResolveLocked(RootIndex, hFile);
  // Folders, detached files and opens whose node cannot be found succeed with nothing to send.
  if (FNode == nullptr || FNode->IsDir() || FDetached.contains(FRecord->hFileInfo)) return WIN_TRUE;
  const uint32_t FNodeHandle = FNode->Handle();
  if (!CarryOutMoveLocked(FGuard, FNodeHandle)) return WIN_FALSE;
  // Looked up again because CarryOutMoveLocked may release the lock, during which this open can be
  // closed and its record freed.
  FRecord = RecordLocked(hFile);
  if (FRecord == nullptr || (!FRecord->Wrote && !FRecord->Truncated)) return WIN_TRUE;
  // A creation or emptying that no write followed is sent at the release, after the last
  // descriptor: it is recorded now, so that close(2) returning means a crash of this process
  // keeps it; written, not synced (the release follows, and a failed upload there syncs it).
  if (!FRecord->Wrote && aWrittenOnly) return Truth(FNode->RecordPending(TDurability::Written));
  // Cleared before the send: writes during it set them again for the next close.
  FRecord->Wrote = FRecord->Truncated = false;
  const bool FSent = SendLocked(FGuard, FNodeHandle);
  if (!FSent) TellSaveFailedLocked(FNodeHandle);
  // The node is found again by handle, as the send released the lock.
  FNode = TFileInfo::FindNodeByHandle(FNodeHandle);
  // A failed upload is pending now: the retries send it, not this open's release again.
  if (!FSent && (FRecord = RecordLocked(hFile)) && FNode && !FNode->Pending())
    FRecord->Wrote = true;
  return Truth(FSent);
}

uint32_t TFileSystem::YunGetFileSize(int RootIndex, uint32_t hFile, uint32_t* lpFileSizeHigh) {
  const auto FGuard = Lock();
  TFileInfo* FNode = ResolveFileLocked(RootIndex, hFile);
  if (FNode == nullptr) return 0;
  const auto FSize = static_cast<uint64_t>(FNode->Size());
  // Example: a size of 0x100000005 gives high half 1 and low half 5.
  if (lpFileSizeHigh) *lpFileSizeHigh = static_cast<uint32_t>(FSize >> 32);
  SetLastError(ERROR_SUCCESS); // tells a size whose low half is 0xFFFFFFFF from a failure
  return static_cast<uint32_t>(FSize);
}

bool TFileSystem::YunGetFileSizeEx(int RootIndex, uint32_t hFile, int64_t* fileSize) {
  const auto FGuard = Lock();
  // *fileSize is written only when the handle names a file.
  if (TFileInfo* FNode = ResolveFileLocked(RootIndex, hFile)) *fileSize = FNode->Size();
  return true;
}

namespace {

void FillInformation(const TFileInfo& aNode, BY_HANDLE_FILE_INFORMATION* lpFileInformation) {
  const auto FSize = static_cast<uint64_t>(aNode.Size());
  lpFileInformation->dwFileAttributes = aNode.FileAttributes();
  lpFileInformation->ftCreationTime = aNode.CreationTime();
  lpFileInformation->ftLastAccessTime = aNode.LastAccessTime();
  lpFileInformation->ftLastWriteTime = aNode.LastWriteTime();
  lpFileInformation->dwVolumeSerialNumber = 0;
  lpFileInformation->nFileSizeHigh = static_cast<uint32_t>(FSize >> 32);
  lpFileInformation->nFileSizeLow = static_cast<uint32_t>(FSize);
  // The volume serial, link count and high file index are given as zero.
  lpFileInformation->nNumberOfLinks = 0;
  lpFileInformation->nFileIndexHigh = 0;
}

} // namespace

uint32_t TFileSystem::YunGetFileInformationByHandle(int RootIndex, uint32_t hFile,
                                                    BY_HANDLE_FILE_INFORMATION* lpFileInformation) {
  const auto FGuard = Lock();
  TFileInfo* FRootNode = Root(RootIndex);
  if (FRootNode == nullptr) return Fail(TFacadeFailure::BadRoot, WIN_FALSE);
  // The root's own open is answered from the root node, without its listing being fetched.
  TFileInfo* FNode = OpenInfoToFileInfo(hFile) == FRootNode->Handle()
                         ? FRootNode
                         : ResolveLocked(RootIndex, hFile);
  if (FNode == nullptr) return WIN_FALSE;
  FillInformation(*FNode, lpFileInformation);
  return WIN_TRUE;
}

uint32_t TFileSystem::YunGetFileInformationByName(int RootIndex, LPCWSTR aFileName,
                                                  BY_HANDLE_FILE_INFORMATION* lpFileInformation) {
  const auto FGuard = Lock();
  TFileInfo* FRootNode = Root(RootIndex);
  if (FRootNode == nullptr) return Fail(TFacadeFailure::BadRoot, WIN_FALSE);
  TFileInfo* FNode = FRootNode;
  // "\" names the root node; any other path is looked up in its folder's listing.
  if (std::u16string_view(aFileName) != u"\\") {
    std::u16string FLast;
    TFileInfo* FFolder = FolderOfLocked(RootIndex, aFileName, FLast);
    if (FFolder == nullptr) return WIN_FALSE;
    FNode = FFolder->ThisFindFile(FLast);
    if (FNode == nullptr) {
      SetLastError(ERROR_FILE_NOT_FOUND);
      return WIN_FALSE;
    }
  }
  FillInformation(*FNode, lpFileInformation);
  return WIN_TRUE;
}

bool TFileSystem::YunInArchive(int RootIndex, LPCWSTR aPath) {
  const auto FGuard = Lock();
  std::u16string FLast;
  TFileInfo* FFolder = FolderOfLocked(RootIndex, aPath, FLast);
  // A folder that cannot move its files is a zip folder; a path whose folder is missing gives
  // false.
  return FFolder != nullptr && !FFolder->FileCanMove();
}

bool TFileSystem::RemoveArchiveEntryLocked(TFileInfo& aListing, const std::u16string& aLast) {
  std::unique_ptr<TFileInfo> FRemoved;
  // Null means aLast's folder is no archive, and nothing was removed.
  const TFileInfo* FArchive = aListing.RemoveArchiveEntry(aLast, FRemoved);
  if (FArchive == nullptr) return false;
  // Each removal resets the archive's timer, so the restore counts from its last entry's removal.
  FArchivesEmptying[FArchive->Handle()] = std::chrono::steady_clock::now();
  // An entry still open stays readable through its opens, as a deleted file does.
  if (FRemoved && !FRemoved->IsDir() && HasOpensLocked(FRemoved->Handle()))
    FDetached[FRemoved->Handle()] = std::move(FRemoved);
  return true;
}

void TFileSystem::RestoreArchivesLocked() {
  const auto FNow = std::chrono::steady_clock::now();
  // Erasing returns the next iterator, so entries can go during the walk.
  for (auto FAt = FArchivesEmptying.begin(); FAt != FArchivesEmptying.end();) {
    TFileInfo* FArchive = TFileInfo::FindNodeByHandle(FAt->first);
    if (FArchive == nullptr) { // removed: done
      FAt = FArchivesEmptying.erase(FAt);
    } else if (FNow - FAt->second >= kArchiveRestore &&
               FArchive->RestoreArchiveFolder(OpenNodes())) {
      std::cerr << "zelvo: " << Utf16ToUtf8(FArchive->FullName())
                << ": entries of a zip folder go only with the whole archive; they are back"
                << std::endl;
      FAt = FArchivesEmptying.erase(FAt);
    } else {
      ++FAt;
    }
  }
}

bool TFileSystem::YunDeleteFile(int RootIndex, LPCWSTR FileName) {
  auto FGuard = Lock();
  {
    std::u16string FLast;
    TFileInfo* FFolder = FolderOfLocked(RootIndex, FileName, FLast);
    // Zip entries go from the view only, with no DELETE sent and no wait for uploads.
    if (FFolder != nullptr && !FFolder->FileCanMove())
      return RemoveArchiveEntryLocked(*FFolder, FLast);
  }
  // A node being sent is deleted after its PUT.
  TFileInfo* FNode = nullptr;
  // The lambda finds the path again on each round, since the wait releases the lock and the tree
  // may change meanwhile.
  if (!UntilIdleLocked(FGuard, [&] {
        std::u16string FLast;
        TFileInfo* FFolder = FolderOfLocked(RootIndex, FileName, FLast);
        return FFolder != nullptr && (FNode = FFolder->BeginDelete(FLast)) != nullptr;
      }))
    return false;
  // The node is busy meanwhile, so it is still there afterwards.
  const uint32_t FNodeHandle = FNode->Handle();
  // Only a node the server has gets a DELETE; the command is sent with the lock released.
  const TCommandResult FResult = FNode->OnServer()
                                     ? NameCommandUnlocked(FGuard, DeleteRequest(FNode->FullName()))
                                     : TCommandResult::Done; // the server never had it
  std::unique_ptr<TFileInfo> FRemoved;
  const bool FDone =
      TFileInfo::EndDelete(TFileInfo::FindNodeByHandle(FNodeHandle), FResult, FRemoved);
  // Woken whatever the outcome, so moves and deletions held up behind this one try again.
  FUploadEnded.notify_all();
  if (!FDone) return false;
  // A pending change of it (or below it) sent from its content file right now is deleted again
  // once that send ends: the deletion came later.
  if (FRemoved)
    for (auto& [FItem, FSend] : FSendingJournalled)
      if (FSend.FFullName == FRemoved->FullName() ||
          FSend.FFullName.starts_with(FRemoved->FullName() + u'\\'))
        FSend.FDeleted = true;
  // Still open elsewhere: usable through those opens until the last one closes.
  if (FRemoved && !FRemoved->IsDir() && HasOpensLocked(FRemoved->Handle())) {
    FDetached[FRemoved->Handle()] = std::move(FRemoved);
    return true;
  }
  // Deleted with no opens left: the file's cached content goes at once; a folder has none to drop.
  if (FRemoved && !FRemoved->IsDir()) FRemoved->DropCachedContent();
  return true;
}

bool TFileSystem::YunMoveFile(int RootIndex, uint32_t hFile, LPCWSTR Filename, LPCWSTR NewFileName,
                              bool ReplaceIfExisting) {
  const auto FGuard = Lock();
  TFileInfo* FNode = ResolveLocked(RootIndex, hFile);
  if (FNode == nullptr) return false;
  // Nothing is sent here: the rename is recorded on the node and carried out by its flush or close
  // through CarryOutMoveLocked.
  FNode->SetRenameOnClose({Filename, NewFileName, ReplaceIfExisting}, RootListing(RootIndex));
  return true;
}

bool TFileSystem::YunCreateDirectoryW(int RootIndex, LPCWSTR aFileName) {
  auto FGuard = Lock();
  std::u16string FLast;
  TFileInfo* FFolder = FolderOfLocked(RootIndex, aFileName, FLast);
  // A missing folder, or a name that cannot be made, fails with the code the tree left.
  TFileInfo* FNew = FFolder ? FFolder->BeginCreateDirectory(FLast) : nullptr;
  if (FNew == nullptr) return false;
  // The new folder is busy meanwhile, so it is still there afterwards.
  const uint32_t FNodeHandle = FNew->Handle();
  const TCommandResult FResult = CommandUnlocked(FGuard, MkdirRequest(FNew->FullName()));
  // Found again by handle, as the MKDIR ran with the lock released; EndCreateDirectory decides
  // whether the new folder stays.
  const bool FMade =
      TFileInfo::EndCreateDirectory(TFileInfo::FindNodeByHandle(FNodeHandle), FResult);
  FUploadEnded.notify_all();
  return FMade;
}
} // namespace zelvo
