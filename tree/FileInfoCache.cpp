// File contents: the cache file of a node, its fetch and upload, reads, writes and resizes,
// the open dispositions and the closing work.
#include <algorithm>
#include <filesystem>
#include <utility>

#include "common/LocalFolders.h"
#include "common/TextCodec.h"
#include "platform/LastError.h"
#include "platform/Locale.h"
#include "platform/WinError.h"
#include "tree/ContentFetch.h"
#include "tree/FileSysUnit.h"
#include "tree/PendingJournal.h"

namespace zelvo {

bool IsKeptLocal(std::u16string_view aFileName) {
  const std::u16string FExt = LowerCaseLocale(ExtractFileExt(aFileName));
  if (FExt.empty()) return false;
  for (std::u16string_view FRest = NoUploadExtensions; !FRest.empty();) {
    const auto FEnd = std::min(FRest.find(u';'), FRest.size());
    if (FRest.substr(0, FEnd) == FExt) return true;
    FRest.remove_prefix(std::min(FEnd + 1, FRest.size()));
  }
  return false;
}

TCacheItem& TFileInfo::Item() {
  if (!FItem) FItem = std::make_unique<TCacheItem>(Config().FCacheDir);
  return *FItem;
}

void TFileInfo::TakeItem(std::unique_ptr<TCacheItem> aItem) {
  if (FItem && FItem->ContentFile() != aItem->ContentFile()) FItem->DropContent();
  FItem = std::move(aItem);
}

std::u16string TFileInfo::CacheFileName() {
  return Item().ContentFile();
}

void TFileInfo::CreateCacheStream() {
  Item().OpenStream();
}

namespace {

bool Refused(uint32_t aError) {
  SetLastError(aError);
  return false;
}

} // namespace

bool TFileInfo::EnsureContent() {
  // A fetch under way is waited for by the facade, without the lock; one still running here
  // was started since, after a failure.
  if (Fetch() && !Fetch()->Done()) return Refused(ERROR_UNEXP_NET_ERR);
  FinishFetch();
  CreateCacheStream();
  // A download that failed is not made again here: the change fails, and the next read or open
  // starts a new download without the lock.
  return ProvideContent();
}

std::shared_ptr<TContentFetch> TFileInfo::StartFetch(const std::shared_ptr<TRemote>& aRemote,
                                                     bool& aStarted) {
  aStarted = false;
  if (Fetch()) return Fetch();
  if (HasContent() || !FetchesFromServer()) return nullptr;
  // Right after a failure the same reader's retries (the kernel reads a failed page again) fail
  // at once instead of asking the server again; a new open asks again (ForgetFetchFailure).
  if (FItem && std::chrono::steady_clock::now() < FItem->FFetchFailedAt + kRefetchPause)
    return nullptr;
  TCacheItem& FOwn = Item();
  // What this fetch serves is the version a save of it replaces (a change made here keeps the
  // base it was made from).
  if (FOwn.FSync == TSync::Clean) SetBase({FSize, FLastWriteTime});
  FOwn.FFetch = std::make_shared<TContentFetch>(aRemote, FullName(), FOwn.SideFile(u".part.cache"),
                                                FSize, TServerVersion{FSize, FLastWriteTime});
  aStarted = true;
  return FOwn.FFetch;
}

void TFileInfo::FinishFetch() {
  if (!Fetch() || !Fetch()->Done()) return;
  const auto FEnded = std::move(FItem->FFetch);
  if (!FEnded->Succeeded()) {
    FEnded->Cancel(); // the part file goes; the node stays unfetched, the next read tries again
    FItem->FFetchFailedAt = std::chrono::steady_clock::now();
    // A reply that disagreed with the listing: the listing is asked for again at the next look.
    if (FEnded->Disagreed() && FParent && FParent->FExtra) FParent->FExtra->FListedAt = {};
    // A range reply said which version the server has: the next fetch asks for that one (a
    // refresh made while the file is open would leave the old one).
    if (const auto FNow = FEnded->ServerVersion(); FNow && Sync() == TSync::Clean) {
      FSize = FNow->FSize;
      FLastWriteTime = FNow->FWriteTime;
    }
    return;
  }
  // The part file becomes the cache file.
  FItem->CloseStream();
  std::error_code FError;
  std::filesystem::rename(Utf16ToUtf8(FEnded->PartFile()), Utf16ToUtf8(CacheFileName()), FError);
  if (FError) return;
  FItem->FContent = TContent::Fetched;
  CreateCacheStream();
  if (ArchiveNotBuilt()) return; // an archive takes its size once it is built
  FSize = FItem->Stream()->GetSize();
  // Bytes of a newer version than the listing knew: the version the server named for them.
  if (const auto FGot = FEnded->FetchedVersion()) FLastWriteTime = FGot->FWriteTime;
  RecordBase();
}

int64_t TFileInfo::DownloadLeft() const {
  return Fetch() ? Fetch()->Remaining() : 0;
}

void TFileInfo::ForgetFetchFailure() {
  if (FItem) FItem->FFetchFailedAt = {};
}

void TFileInfo::RecordBase() {
  SetBase({FSize, FLastWriteTime});
}

void TFileInfo::DropCachedContent() {
  if (FItem) FItem->DropContent();
  // The base stays: programs may still hold what was served before, and a save of theirs must
  // not replace the newer version unseen.
}

void TFileInfo::CancelFetch() {
  if (FItem) FItem->CancelFetch();
}

bool TFileInfo::ReadWhileFetching(void* Buffer, uint32_t BufferLength, uint32_t& ReadLength,
                                  int64_t Offset) {
  const auto FRunning = Fetch();
  bool FResult = false;
  if (const auto FRead = FRunning->ReadIfHere(Buffer, BufferLength, Offset); !FRead) {
    SetLastError(ERROR_UNEXP_NET_ERR); // not here (yet): the facade waits without the lock
  } else {
    ReadLength = *FRead;
    FResult = ReadLength != 0;
    if (!FResult) SetLastError(ERROR_HANDLE_EOF);
  }
  FinishFetch();
  return FResult;
}

void TFileInfo::MarkChanged() {
  TCacheItem& FOwn = Item();
  if (FOwn.FSync != TSync::Pending) FOwn.FSync = TSync::Changed;
  ++FOwn.FChangeCount;
  FOwn.FTimeSet = false; // written after a program set the time: the time is the write's
  FLastWriteTime = FCreationTime = UtcNowAsFileTime();
}

void TFileInfo::MarkLocalContent() {
  Item().FContent = TContent::Local; // emptied: the content is known again, broken or not
  MarkChanged();
}

std::shared_ptr<const TFileStream> TFileInfo::PresentContent(int64_t& aSize) {
  if (Fetch() || !HasContent()) return nullptr;
  CreateCacheStream();
  aSize = FSize;
  return FItem->Stream();
}

bool TFileInfo::Read(void* Buffer, uint32_t BufferLength, uint32_t& ReadLength, int64_t Offset) {
  if (Fetch()) return ReadWhileFetching(Buffer, BufferLength, ReadLength, Offset);
  if (!EnsureContent()) return false;
  if (Offset >= FSize) {
    SetLastError(ERROR_HANDLE_EOF);
    return false;
  }
  TFileStream& FContent = *FItem->Stream();
  FContent.SetPosition(Offset);
  ReadLength = static_cast<uint32_t>(FContent.Read(Buffer, BufferLength));
  if (ReadLength == 0) SetLastError(ERROR_HANDLE_EOF);
  return ReadLength != 0;
}

bool TFileInfo::Write(const void* Buffer, uint32_t BufferLength, uint32_t& WriteLength,
                      int64_t Offset) {
  if (Offset < 0 || Offset + int64_t{BufferLength} > kMaxFileSize)
    return Refused(ERROR_FILE_TOO_LARGE);
  // A node's first write completes its content first, so the upload never replaces a stored
  // file with only the written bytes.
  if (!EnsureContent()) return false;
  TFileStream& FContent = *FItem->Stream();
  FContent.SetPosition(Offset);
  WriteLength = static_cast<uint32_t>(std::max<int64_t>(0, FContent.Write(Buffer, BufferLength)));
  MarkChanged();
  if (Offset + WriteLength > FSize) FSize = Offset + WriteLength;
  // A full or failing cache disk: what the program wrote is not all there, so the node must
  // never be uploaded in part.
  if (WriteLength < BufferLength) {
    FItem->FContent = TContent::Broken;
    return Refused(ERROR_DISK_FULL);
  }
  return true;
}

bool TFileInfo::SetSize(int64_t Value) {
  if (!FileCanMove()) return Refused(ERROR_ACCESS_DENIED); // an archive entry: read-only
  if (Value < 0 || Value > kMaxFileSize) return Refused(ERROR_FILE_TOO_LARGE);
  // What a resize keeps must be the server's content.
  if (!EnsureContent()) return false;
  if (!FItem->Stream()->SetSize(Value)) return Refused(ERROR_DISK_FULL);
  if (Value != FSize) MarkChanged();
  FSize = Value;
  return true;
}

void TFileInfo::ClearFileData() {
  // What was read of it came from the server's version of its listing: a later save of this
  // file is checked against that version, however far its fetch got.
  if (Fetch() && !HasBase()) RecordBase();
  CancelFetch(); // emptied: what the server had no longer matters
  FSize = 0;
  // The content file keeps nothing of before, open or not.
  if (HasContent()) Item().OpenStream()->SetSize(0);
}

namespace {

uint32_t Refuse(uint32_t aError) {
  SetLastError(aError);
  return kInvalidNodeHandle;
}

} // namespace

uint32_t TFileInfo::CreateOpenFile(const std::u16string& aFileName,
                                   uint32_t dwCreationDisposition) {
  TFileInfo* FNode = ThisFindFile(aFileName);
  if (FNode && FNode->FIsDir) return FNode->FHandle;
  const auto FCreate = [&] {
    // A new ".zip" would be an archive folder that is never uploaded: refuse it outright.
    if (IsZipName(aFileName)) return Refuse(ERROR_PRIVILEGE_NOT_HELD);
    TFileInfo* FNew = CreateNewFileInfo(aFileName, StoredName(), false);
    FNew->MarkLocalContent(); // an empty new file is stored at close
    FNew->FOnServer = false;
    return FNew->FHandle;
  };
  const auto FEmpty = [&] {
    FNode->ClearFileData();
    FNode->MarkLocalContent(); // emptied is known, and the server must hear of it
    return FNode->FHandle;
  };
  switch (dwCreationDisposition) {
  case CREATE_NEW:
    if (FNode) return Refuse(ERROR_FILE_EXISTS);
    return FCreate();
  case CREATE_ALWAYS:
    return FNode ? FEmpty() : FCreate();
  case OPEN_EXISTING:
    if (!FNode) return Refuse(ERROR_FILE_NOT_FOUND);
    return FNode->FHandle;
  case OPEN_ALWAYS:
    if (FNode) return FNode->FHandle;
    SetLastError(ERROR_SUCCESS);
    return FCreate();
  case TRUNCATE_EXISTING:
    if (!FNode) return Refuse(ERROR_FILE_NOT_FOUND);
    return FEmpty();
  default:
    return kInvalidNodeHandle;
  }
}

bool TFileInfo::BeginPendingMove(TMovePlan& aPlan) {
  aPlan.FSource = 0;
  if (!RenameOnClose()) return true;
  const TPendingMove FPending = *std::exchange(FExtra->FRenameOnClose, std::nullopt);
  if (FExtra->FRootManager->BeginMove(FPending.FFrom, FPending.FTo, FPending.FReplace, aPlan))
    return true;
  aPlan.FSource = 0;
  if (GetLastError() == ERROR_SHARING_VIOLATION) FExtra->FRenameOnClose = FPending; // again later
  return false;
}

TUploadStart TFileInfo::BeginUpload(TUploadJob& aJob) {
  if (!Modified() || IsKeptLocal(FFileName)) return TUploadStart::Nothing;
  if (Broken()) {
    SetLastError(ERROR_DISK_FULL);
    return TUploadStart::Broken;
  }
  if (FUploading) return TUploadStart::Busy;
  CreateCacheStream(); // a new file that was never written has none yet
  FUploading = true;
  aJob = {FHandle, FullName(), CacheFileName(), ChangeCount()};
  aJob.FIf = SaveCondition();
  return TUploadStart::Send;
}

bool TFileInfo::SavesByRename(const TMovePlan& aPlan) const {
  if (FIsDir || !Modified() || IsKeptLocal(aPlan.FNewLast)) return false;
  return IsKeptLocal(FFileName) || !FOnServer || Pending();
}

TUploadStart TFileInfo::BeginSaveByRename(const TMovePlan& aPlan, TUploadJob& aJob) {
  if (Broken()) {
    SetLastError(ERROR_DISK_FULL);
    return TUploadStart::Broken;
  }
  CreateCacheStream(); // busy since BeginMove: nothing else sends it meanwhile
  aJob = {FHandle, aPlan.FNewFullName, CacheFileName(), ChangeCount()};
  return TUploadStart::Send;
}

void TFileInfo::RetargetMove(TMovePlan& aPlan, const std::u16string& aNewLast) {
  if (TFileInfo* FTarget = aPlan.FTarget ? FindNodeByHandle(aPlan.FTarget) : nullptr)
    FTarget->FUploading = false; // stays where it is: no longer replaced
  aPlan.FTarget = 0;
  aPlan.FNewLast = aNewLast;
  aPlan.FNewFullName = aPlan.FTo->StoredName() + u"\\" + aNewLast;
}

bool TFileInfo::MarkPending(TDurability aDurability) {
  return Item().RecordPending(Config(), FullName(), aDurability);
}

bool TFileInfo::RecordPending(TDurability aDurability) {
  if (!Modified() || Broken() || FUploading || IsKeptLocal(FFileName)) return true;
  CreateCacheStream(); // a new file that was never written has none yet
  if (MarkPending(aDurability)) return true;
  return Refused(ERROR_DISK_FULL);
}

void TFileInfo::GiveUpPending() {
  Item().FSync = TSync::Refused;
}

void TFileInfo::ClearPending() {
  if (FItem) FItem->ClearPending();
}

TFileInfo* TFileInfo::AdoptPendingFile(const std::u16string& aFileName, uint64_t aItem,
                                       const std::u16string& aCacheFile,
                                       const std::optional<TServerVersion>& aBase) {
  TFileInfo* FNode = ThisFindFile(aFileName);
  if (FNode != nullptr && FNode->FIsDir) return nullptr;
  if (FNode == nullptr) {
    FNode = CreateNewFileInfo(aFileName, StoredName(), false);
    FNode->FOnServer = false;
  }
  auto FAdopted = std::make_unique<TCacheItem>(aItem, aCacheFile);
  FAdopted->FContent = TContent::Local; // its file holds the content: kept as it is when opened
  FNode->TakeItem(std::move(FAdopted));
  FNode->FSize = FNode->Item().OpenStream()->GetSize();
  FNode->MarkLocalContent();
  // Checked against the version it was made from, not whatever the listing shows now.
  FNode->FItem->FBase = aBase;
  FNode->FItem->FMadeHere = !aBase;
  FNode->FItem->FSync = TSync::Pending;
  return FNode;
}

} // namespace zelvo
