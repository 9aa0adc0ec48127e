// The facade's attributes: times and the execute bit programs set, and the drive's space.
#include <cstdlib>
#include <iostream>
#include <sys/statvfs.h>

#include "common/TextCodec.h"
#include "drive/FileSystem.h"
#include "platform/LastError.h"
#include "protocol/Commands.h"

namespace zelvo {
namespace {

// A time this close to now is what an upload about to run stamps anyway.
constexpr int64_t kNowSlack = 2 * 10000000;

// kNowSlack is 2 seconds in FILETIME's 100-nanosecond ticks, so any time within 2 seconds before
// or after the current UTC time counts as now.
bool AboutNow(const FILETIME& aTime) {
  return std::llabs(FileTimeToInt(aTime) - FileTimeToInt(UtcNowAsFileTime())) <= kNowSlack;
}

// Archive entries are read-only: nothing of them can be set.
bool Settable(const TFileInfo& aNode) {
  // Only nodes fetched from the server are settable; every other node fails with
  // ERROR_PRIVILEGE_NOT_HELD.
  if (aNode.FetchesFromServer()) return true;
  SetLastError(ERROR_PRIVILEGE_NOT_HELD);
  return false;
}

} // namespace

// A nonzero handle takes precedence over the name; "\\" means the root itself; any other name is
// split into its folder and last component. A failure from FolderOfLocked is returned as null
// without setting a new error here.
TFileInfo* TFileSystem::AttributeNodeLocked(int RootIndex, LPCWSTR aFileName, uint32_t hFile) {
  if (hFile != 0) return ResolveLocked(RootIndex, hFile);
  if (std::u16string_view(aFileName) == u"\\") {
    TFileInfo* FRootNode = Root(RootIndex);
    if (FRootNode == nullptr) SetLastError(FailureCode(TFacadeFailure::BadRoot));
    return FRootNode;
  }
  std::u16string FLast;
  TFileInfo* FFolder = FolderOfLocked(RootIndex, aFileName, FLast);
  if (FFolder == nullptr) return nullptr;
  TFileInfo* FNode = FFolder->ThisFindFile(FLast);
  if (FNode == nullptr) SetLastError(ERROR_FILE_NOT_FOUND);
  return FNode;
}

bool TFileSystem::YunSetFileTime(int RootIndex, LPCWSTR aFileName, uint32_t hFile,
                                 const FILETIME* aAccess, const FILETIME* aWrite) {
  auto FGuard = Lock();
  TFileInfo* FNode = AttributeNodeLocked(RootIndex, aFileName, hFile);
  if (FNode == nullptr || !Settable(*FNode)) return false;
  // Content still to be sent is stamped by its upload: "now" is true of it anyway.
  const bool FStillToSend = FNode->Sync() != TSync::Clean || FNode->Uploading();
  // A write time is refused when the server does not keep attributes, unless the content is still
  // to be sent and the time is about now. Example: a dirty file stamped one second ahead of now is
  // accepted, but one stamped an hour ago is refused.
  if (aWrite && !FRemote->KeepsAttributes() && !(FStillToSend && AboutNow(*aWrite))) {
    SetLastError(ERROR_PRIVILEGE_NOT_HELD);
    return false;
  }
  // Saved so that a write time the server refuses can be undone.
  const FILETIME FBefore = FNode->LastWriteTime();
  FNode->SetTimes(aAccess, aWrite);
  // Here the change stays local. Clearing FTimeSet keeps SendAttributesLocked from sending it
  // later.
  if (!aWrite || !FRemote->KeepsAttributes()) {
    if (FNode->ItemId() != 0) FNode->Item().FTimeSet = false;
    return true;
  }
  const uint32_t FNodeHandle = FNode->Handle();
  // Directories have only their time sent, and directly. Files go through SendAttributesLocked,
  // which also waits for a running upload and sends any pending mode.
  if (FNode->IsDir() ? SendAttributeLocked(FGuard, FNodeHandle, true)
                     : SendAttributesLocked(FGuard, FNodeHandle))
    return true;
  // Not kept by the server: the file keeps the time it has there.
  const uint32_t FError = GetLastError();
  // The node is looked up again by handle because sending may have released the lock and the node
  // may be gone.
  if (TFileInfo* FFailed = TFileInfo::FindNodeByHandle(FNodeHandle)) {
    FFailed->SetTimes(nullptr, &FBefore);
    if (FFailed->ItemId() != 0) FFailed->Item().FTimeSet = false;
  }
  // The error from the failed send is restored, since it was captured before the rollback.
  SetLastError(FError);
  return false;
}

bool TFileSystem::YunSetExecutable(int RootIndex, LPCWSTR aFileName, uint32_t hFile, bool aRun) {
  auto FGuard = Lock();
  TFileInfo* FNode = AttributeNodeLocked(RootIndex, aFileName, hFile);
  if (FNode == nullptr || !Settable(*FNode)) return false;
  // Directories have no execute bit to change, and an unchanged bit needs no command; both count
  // as success.
  if (FNode->IsDir() || FNode->Executable() == aRun) return true;
  FNode->SetExecutable(aRun);
  if (!FRemote->KeepsAttributes()) return true; // kept for this session
  const uint32_t FNodeHandle = FNode->Handle();
  if (SendAttributesLocked(FGuard, FNodeHandle)) return true;
  const uint32_t FError = GetLastError();
  if (TFileInfo* FFailed = TFileInfo::FindNodeByHandle(FNodeHandle)) {
    // Rollback to the previous bit after the server refused or failed.
    FFailed->SetExecutable(!aRun);
    FFailed->Item().FModeSet = false;
  }
  SetLastError(FError);
  return false;
}

bool TFileSystem::SendAttributesLocked(TLockGuard& aGuard, uint32_t aNodeHandle) {
  if (!FRemote->KeepsAttributes()) return true;
  // Two passes, time first, then mode. Each pass repeats while its flag stays set, because a
  // program may set the value again during a send.
  for (const bool FTime : {true, false}) {
    for (;;) {
      // The lookup is repeated on every round because waiting or sending drops the lock.
      TFileInfo* FNode = TFileInfo::FindNodeByHandle(aNodeHandle);
      // Content still to come: sent after its upload (SendLocked).
      if (FNode == nullptr || FNode->ItemId() == 0 || !FNode->OnServer() ||
          FNode->Sync() != TSync::Clean)
        return true;
      const TCacheItem& FItem = FNode->Item();
      // A cleared flag means nothing is pending for this attribute, so the loop moves on to the
      // next pass.
      if (!(FTime ? FItem.FTimeSet : FItem.FModeSet)) break;
      if (FNode->Uploading()) {
        // After waking, the loop checks again from the start, because the upload may have sent the
        // attribute or changed the node.
        FUploadEnded.wait(aGuard); // an upload under way sends it after its own end
        continue;
      }
      if (!SendAttributeLocked(aGuard, aNodeHandle, FTime)) return false;
    }
  }
  return true;
}

bool TFileSystem::SendAttributeLocked(TLockGuard& aGuard, uint32_t aNodeHandle, bool aTime) {
  TFileInfo* FNode = TFileInfo::FindNodeByHandle(aNodeHandle);
  if (FNode == nullptr || !FNode->OnServer()) return true; // nothing there to set yet
  // The lambda looks the node up by handle on every call. It only reports success once
  // BeginAttributeCommand accepts the node or the node has disappeared.
  if (!UntilIdleLocked(aGuard,
                       [&] {
                         FNode = TFileInfo::FindNodeByHandle(aNodeHandle);
                         if (FNode == nullptr || FNode->BeginAttributeCommand()) return true;
                         SetLastError(ERROR_SHARING_VIOLATION);
                         return false;
                       }) ||
      FNode == nullptr)
    return true;
  // The values are taken while the lock is held, so the request and the later comparison use the
  // same snapshot.
  const FILETIME FSent = FNode->LastWriteTime();
  const bool FRun = FNode->Executable();
  const std::u16string FFullName = FNode->FullName();
  TChangeAnswer FAnswer;
  const TCommandResult FResult =
      CommandUnlocked(aGuard,
                      aTime ? SetTimeRequest(FileTimeToInt(FSent), FFullName)
                            : SetModeRequest(FRun ? 0755 : 0644, FFullName),
                      &FAnswer);
  FNode = TFileInfo::FindNodeByHandle(aNodeHandle);
  const bool FDone = FResult == TCommandResult::Done;
  if (FNode) {
    // Done, unless a program set it again meanwhile; failed, not tried again by itself.
    if (FNode->ItemId() != 0) {
      TCacheItem& FItem = FNode->Item();
      if (aTime)
        FItem.FTimeSet = FDone && FileTimeToInt(FNode->LastWriteTime()) != FileTimeToInt(FSent);
      else
        FItem.FModeSet = FDone && FNode->Executable() != FRun;
    }
    FNode->EndAttributeCommand(FDone ? FAnswer.FStored : std::nullopt);
  }
  // Wakes the waiters in SendAttributesLocked so they re-examine the node.
  FUploadEnded.notify_all();
  if (FDone) return true;
  std::cerr << "zelvo: " << (aTime ? "the time" : "the mode") << " of " << Utf16ToUtf8(FFullName)
            << " was not kept by the server"
            << (FAnswer.FRefusal.empty() ? std::string() : ": " + Utf16ToUtf8(FAnswer.FRefusal))
            << std::endl;
  // A refusal becomes ERROR_ACCESS_DENIED; any other result becomes a network error.
  SetLastError(FResult == TCommandResult::Refused ? ERROR_ACCESS_DENIED : ERROR_UNEXP_NET_ERR);
  return false;
}

void TFileSystem::YunGetDiskFreeSpace(int RootIndex, uint64_t& aTotal, uint64_t& aFree) {
  std::u16string FRoot;
  // Only roots 0 and 1 ask the server, and only when the server keeps attributes. Everything else
  // falls through to the local cache disk.
  if (FRemote->KeepsAttributes() && (RootIndex == 0 || RootIndex == 1)) {
    const auto FTreeGuard = Lock();
    if (const TFileInfo* FRootNode = Root(RootIndex)) FRoot = FRootNode->FullName();
  }
  if (!FRoot.empty()) {
    TSpace& FSpace = FSpaces[RootIndex];
    std::unique_lock FGuard(FSpaceLock);
    const auto FNow = std::chrono::steady_clock::now();
    if (FNow - FSpace.FAskedAt >= kSpaceAge) {
      // FAskedAt is stamped before unlocking, so concurrent callers within kSpaceAge reuse the old
      // figures. A failed query is not retried until that age passes.
      FSpace.FAskedAt = FNow;
      FGuard.unlock();
      int64_t FTotal = 0, FFree = 0;
      const bool FTold = FRemote->Space(FRoot, FTotal, FFree);
      FGuard.lock();
      if (FTold) FSpace = {static_cast<uint64_t>(FTotal), static_cast<uint64_t>(FFree), true, FNow};
    }
    if (FSpace.FKnown) {
      aTotal = FSpace.FTotal;
      aFree = FSpace.FFree;
      return;
    }
  }
  struct statvfs FDisk {};
  // Both values are zero if statvfs fails.
  aTotal = aFree = 0;
  if (::statvfs(Utf16ToUtf8(FConfig->FCacheDir).c_str(), &FDisk) != 0) return;
  // Sizes are counted in f_frsize units, widened to 64 bits before multiplying. f_bavail counts
  // only the blocks available to unprivileged users.
  aTotal = uint64_t{FDisk.f_blocks} * FDisk.f_frsize;
  aFree = uint64_t{FDisk.f_bavail} * FDisk.f_frsize;
}

} // namespace zelvo
