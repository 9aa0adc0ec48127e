// The facade's side of pending changes: the write-back queue's tries and give-ups, the changes
// of earlier runs at login.
#include <algorithm>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <set>

#include "common/LocalFolders.h"
#include "common/TextCodec.h"
#include "drive/FileSystem.h"
#include "drive/TransferObserver.h"
#include "platform/TcpSocket.h"
#include "protocol/Commands.h"
#include "protocol/YunClientUnit.h"

namespace zelvo {
namespace {

// "\root\\a\b" -> "\a\b": the drive path of a full name below aRoot.
std::u16string DrivePathOf(const std::u16string& aFullName, const std::u16string& aRoot) {
  return aFullName.substr(aRoot.size() + 1);
}

// "<folder>\<conflict name of the last part>" for this user, now (aNumber from the second on).
std::u16string ConflictPath(const std::u16string& aFullName, const std::u16string& aStudent,
                            int aNumber = 1) {
  const auto FSlash = aFullName.rfind(u'\\');
  const std::time_t FNow = std::time(nullptr);
  std::tm FLocal{};
  ::localtime_r(&FNow, &FLocal);
  return aFullName.substr(0, FSlash + 1) +
         ConflictName(std::u16string_view(aFullName).substr(FSlash + 1), aStudent, FLocal, aNumber);
}

void Forget(const TPendingEntry& aEntry) {
  PendingChanges().Remove(aEntry.FItem);
  std::error_code FIgnored;
  std::filesystem::remove(Utf16ToUtf8(aEntry.FCacheFile), FIgnored);
}

// An entry whose content file is gone (removed by hand) has nothing left to send: it is dropped
// instead of failing every attempt, or the login that adopts it.
bool ForgetIfGone(const TPendingEntry& aEntry) {
  std::error_code FIgnored;
  if (std::filesystem::exists(Utf16ToUtf8(aEntry.FCacheFile), FIgnored)) return false;
  std::cerr << "zelvo: the pending change of " << Utf16ToUtf8(aEntry.FFullName)
            << " lost its content file and is dropped" << std::endl;
  PendingChanges().Remove(aEntry.FItem);
  return true;
}

// The outcome of a failed send through the tree, from the code it left (ReportedResult's) and
// the job that ended (none sent: its handle is 0).
TTryOutcome OutcomeOfError(uint32_t aError, const TUploadJob& aSent) {
  if (aError == ERROR_DISK_QUOTA_EXCEEDED) aError = ERROR_DISK_FULL; // the quota: no room either
  // A full disk the server did not speak of is this computer's: the cache could not take it.
  if (aError == ERROR_DISK_FULL && aSent.FOutcome.empty())
    return {TTryKind::Full, u"not sent (this computer's disk is full)"};
  TTryOutcome FOutcome = OutcomeOf(aError == ERROR_ACCESS_DENIED ? TCommandResult::Refused
                                   : aError == ERROR_DISK_FULL   ? TCommandResult::Full
                                                                 : TCommandResult::Failed,
                                   aSent.FOutcome);
  if (aSent.FHandle != 0) FOutcome.FChange = aSent.FChange;
  return FOutcome;
}

// A path element made of the server's name: never a separator, never "." or "..".
std::filesystem::path SafeFolderName(const std::u16string& aServer) {
  std::string FName = Utf16ToUtf8(aServer);
  std::replace(FName.begin(), FName.end(), '/', '_');
  if (FName.empty() || FName == "." || FName == "..") FName = "_" + FName;
  return FName;
}

// aPath itself when nothing is there yet, else "<stem> (n)<ext>" for the first free n.
std::filesystem::path FreePath(const std::filesystem::path& aPath) {
  std::error_code FIgnored;
  std::filesystem::path FFree = aPath;
  for (int FNumber = 2; std::filesystem::exists(FFree, FIgnored); ++FNumber)
    FFree = aPath.parent_path() / (aPath.stem().string() + " (" + std::to_string(FNumber) + ")" +
                                   aPath.extension().string());
  return FFree;
}

} // namespace

std::filesystem::path TFileSystem::RecoveryPathOf(const std::u16string& aFullName) const {
  // Parts that would leave a folder are dropped.
  std::filesystem::path FPath =
      std::filesystem::path(Utf16ToUtf8(FRecovery)) / SafeFolderName(FConfig->FServer);
  const std::u16string FDrivePath = DrivePathOf(aFullName, FOwnRoot);
  for (size_t FAt = 0; FAt <= FDrivePath.size();) {
    const size_t FEnd = std::min(FDrivePath.find(u'\\', FAt), FDrivePath.size());
    const std::u16string FPart = FDrivePath.substr(FAt, FEnd - FAt);
    if (!FPart.empty() && FPart != u"." && FPart != u"..") FPath /= Utf16ToUtf8(FPart);
    FAt = FEnd + 1;
  }
  return FPath;
}

TCommandResult TFileSystem::PutJournalled(const TPendingEntry& aEntry, std::u16string& aText) {
  TUploadJob FJob{0, aEntry.FFullName, aEntry.FCacheFile, 0};
  if (FRemote->ChecksSaves()) {
    // The server compares when it stores it: with the version this content was made from, or,
    // for content made here, with no file at all (one there now is another computer's, or this
    // very content, whose confirmation the journal lost).
    FJob.FIf = TPutCondition{aEntry.FBase};
  } else if (aEntry.FBase) {
    std::optional<TServerVersion> FNow;
    if (!FRemote->AskVersion(FJob.FFullName, FNow)) return TCommandResult::Failed;
    // Saved elsewhere since this content was made: it goes beside that version.
    if (FNow && *FNow != *aEntry.FBase)
      FJob.FFullName = ConflictPath(FJob.FFullName, FConfig->FStudent);
  }
  TCommandResult FResult = FJob.Send(*FRemote);
  for (int FRound = 1; FResult == TCommandResult::Changed && FRound < kSaveRounds; ++FRound) {
    if (FJob.FCurrent && ServerHoldsContent(FJob.FFullName, FJob.FCacheFile, *FJob.FCurrent))
      return TCommandResult::Done; // this very content, stored though its answer was lost
    // Beside the version saved elsewhere; under its own name when that is gone.
    if (FJob.FCurrent) FJob.FFullName = ConflictPath(aEntry.FFullName, FConfig->FStudent, FRound);
    FJob.FIf = TPutCondition{};
    FResult = FJob.Send(*FRemote);
  }
  aText = FJob.FOutcome;
  if (FResult == TCommandResult::Done && FJob.FFullName != aEntry.FFullName)
    Transfers().Conflict(aEntry.FFullName, FJob.FFullName);
  return FResult;
}

void TFileSystem::AdoptWaitingLocked() {
  if (!FQueue) return;
  for (const auto& FEntry : FQueue->Waiting())
    AdoptLocked(FEntry);
}

TTryOutcome TFileSystem::SendJournalledLocked(TLockGuard& aGuard, const TPendingEntry& aEntry) {
  // Not in the tree (its folder is gone from it, or not listed): straight from the content
  // file, the tree free meanwhile. A listing made meanwhile leaves the entry alone (its content
  // file is this send's), and a deletion made meanwhile is made again after it.
  FSendingJournalled[aEntry.FItem] = {aEntry.FFullName, false};
  aGuard.unlock();
  std::u16string FText;
  const TCommandResult FResult = PutJournalled(aEntry, FText);
  aGuard.lock();
  const bool FDeleted = FSendingJournalled[aEntry.FItem].FDeleted;
  FSendingJournalled.erase(aEntry.FItem);
  if (FResult != TCommandResult::Done) return OutcomeOf(FResult, FText);
  Forget(aEntry);
  if (FDeleted) NameCommandUnlocked(aGuard, DeleteRequest(aEntry.FFullName)); // the rm wins
  return OutcomeOf(FResult, FText);
}

TFileInfo* TFileSystem::AdoptLocked(const TPendingEntry& aEntry) {
  if (FSendingJournalled.contains(aEntry.FItem)) return nullptr; // being sent: see above
  std::u16string FLast;
  TFileInfo* FFolder = PendingFolderLocked(aEntry, FLast);
  if (FFolder == nullptr || !FFolder->FileCanMove()) return nullptr;
  TFileInfo* FNode = FFolder->ThisFindFile(FLast);
  // Already shown, or changed here since (that content is the newer one).
  if (FNode != nullptr && (FNode->ItemId() == aEntry.FItem || FNode->Sync() != TSync::Clean))
    return FNode;
  return FFolder->AdoptPendingFile(FLast, aEntry.FItem, aEntry.FCacheFile, aEntry.FBase);
}

TFileInfo* TFileSystem::PendingFolderLocked(const TPendingEntry& aEntry, std::u16string& aLast) {
  TFileInfo* FRootListing = FRoot[0] ? FRoot[0]->Child() : nullptr;
  const std::u16string FPath = DrivePathOf(aEntry.FFullName, FOwnRoot);
  // A folder along the path that is not listed holds no node, and is not listed for this.
  if (FRootListing == nullptr || FRootListing->FirstUnlisted(FPath) != nullptr) return nullptr;
  return FRootListing->GetDirectory(FPath, aLast);
}

TFileInfo* TFileSystem::PendingNodeLocked(const TPendingEntry& aEntry) {
  std::u16string FLast;
  TFileInfo* FFolder = PendingFolderLocked(aEntry, FLast);
  TFileInfo* FNode = FFolder ? FFolder->ThisFindFile(FLast) : nullptr;
  return FNode && FNode->ItemId() == aEntry.FItem ? FNode : nullptr;
}

TTryOutcome TFileSystem::TryPendingEntry(const TPendingEntry& aQueued) {
  auto FGuard = Lock();
  // The entry as it stands now: its file may have been renamed, sent or deleted since the
  // queue looked.
  const auto FNow = PendingChanges().Find(aQueued.FItem);
  if (!FNow) return {TTryKind::Sent, u"sent meanwhile"};
  const TPendingEntry& FEntry = *FNow;
  if (ForgetIfGone(FEntry)) return {TTryKind::Sent, u"content gone"};
  // Shown on the drive as soon as its folder is: a program never edits the older version.
  TFileInfo* FNode = AdoptLocked(FEntry);
  if (FNode == nullptr) return SendJournalledLocked(FGuard, FEntry);
  if (FNode->ItemId() != FEntry.FItem) {
    // Another file made here since, under that name: its content is the newer one.
    Forget(FEntry);
    return {TTryKind::Sent, u"replaced here"};
  }
  if (!FNode->Pending()) return {TTryKind::Sent, u"sent meanwhile"};
  // An open node is sent by its own close.
  if (HasOpensLocked(FNode->Handle())) return {TTryKind::Held, {}};
  TUploadJob FSent;
  if (!SendLocked(FGuard, FNode->Handle(), &FSent)) return OutcomeOfError(GetLastError(), FSent);
  Transfers().SentLater(FEntry.FFullName);
  return {TTryKind::Sent, u"OK"};
}

std::filesystem::path TFileSystem::KeepInRecovery(const std::u16string& aCacheFile,
                                                  const std::u16string& aFullName,
                                                  const char* aWhat) {
  namespace fs = std::filesystem;
  std::error_code FError;
  MakePrivateFolder(fs::path(Utf16ToUtf8(FRecovery)));
  fs::path FTarget = RecoveryPathOf(aFullName);
  fs::create_directories(FTarget.parent_path(), FError);
  FTarget = FreePath(FTarget);
  // Whole or not at all: the student never finds half a file under the name.
  fs::path FPart = FTarget;
  FPart += ".part";
  if (!FError)
    fs::copy_file(Utf16ToUtf8(aCacheFile), FPart, fs::copy_options::overwrite_existing, FError);
  if (!FError && ReplaceDurably(FPart, FTarget, FError)) return FTarget;
  std::error_code FIgnored;
  fs::remove(FPart, FIgnored);
  std::cerr << "zelvo: " << aWhat << ' ' << Utf16ToUtf8(aFullName) << " could not be kept in "
            << FTarget.string() << ": " << (FError ? FError.message() : "not written to the disk")
            << std::endl;
  return {};
}

bool TFileSystem::GiveUpPendingEntry(const TPendingEntry& aEntry, const TTryOutcome& aLast) {
  const std::filesystem::path FKept =
      KeepInRecovery(aEntry.FCacheFile, aEntry.FFullName, "the refused change of");
  if (FKept.empty()) return false;
  {
    const auto FGuard = Lock();
    // The copy ran without the lock: a write since the try is not the content refused.
    TFileInfo* FNode = PendingNodeLocked(aEntry);
    if (FNode != nullptr && FNode->Pending() && aLast.FChange != FNode->ChangeCount())
      return PendAgainLocked(*FNode, aEntry, FKept);
    PendingChanges().Remove(aEntry.FItem);
    if (FNode != nullptr && FNode->Pending()) {
      FNode->GiveUpPending();
    } else if (FNode == nullptr) {
      std::error_code FIgnored;
      std::filesystem::remove(Utf16ToUtf8(aEntry.FCacheFile), FIgnored);
    }
  }
  Transfers().Unsendable(aEntry.FFullName, Utf8ToUtf16(FKept.string()), aEntry.FLastOutcome);
  Transfers().PendingChanged(PendingCount());
  return true;
}

bool TFileSystem::PendAgainLocked(TFileInfo& aNode, const TPendingEntry& aEntry,
                                  const std::filesystem::path& aCopy) {
  // The copy may have caught the newer content half written, and the cache holds it whole.
  std::error_code FIgnored;
  std::filesystem::remove(aCopy, FIgnored);
  TPendingEntry FAgain = aEntry;
  FAgain.FRefusals = 0;
  // The newer content on the disk too (unless a close is sending it: that records it itself).
  return PendingChanges().Add(FAgain) && aNode.RecordPending();
}

bool TFileSystem::RetryPendingChanges() {
  if (!FQueue) return true;
  FQueue->RunDue(TWriteBackQueue::TClock::now());
  return FQueue->Waiting().empty();
}

std::vector<std::u16string> TFileSystem::PendingFiles() const {
  std::vector<std::u16string> FNames;
  if (!FQueue) return FNames;
  for (const auto& FEntry : FQueue->Waiting())
    FNames.push_back(DrivePathOf(FEntry.FFullName, FOwnRoot));
  return FNames;
}

size_t TFileSystem::PendingCount() const {
  return FQueue ? FQueue->Waiting().size() : 0;
}

std::vector<std::u16string> TFileSystem::UnsentOpens() {
  const auto FGuard = Lock();
  std::set<std::u16string> FNames;
  for (const auto& [FHandle, FRecord] : FOpenDic) {
    if (!FRecord->Wrote && !FRecord->Truncated) continue;
    const TFileInfo* FNode = TFileInfo::FindNodeByHandle(FRecord->hFileInfo);
    if (FNode == nullptr) continue;
    const std::u16string FFullName = FNode->FullName();
    // The shared drive is read-only: only the own drive has writers.
    if (FFullName.size() > FOwnRoot.size() && FFullName.starts_with(FOwnRoot))
      FNames.insert(DrivePathOf(FFullName, FOwnRoot));
  }
  return {FNames.begin(), FNames.end()};
}

void TFileSystem::StopRetries() {
  if (FQueue) FQueue->Stop();
}

void TFileSystem::CollectKeptLocalLocked(TFileInfo& aListing, std::vector<TFileInfo*>& aFiles) {
  for (size_t i = 0; i < aListing.Count(); ++i) {
    TFileInfo* FNode = aListing.Items(i);
    // An archive's entries are read-only: nothing in them was written here.
    if (FNode->IsDir() && FNode->Child() != nullptr && !FNode->IsArchive())
      CollectKeptLocalLocked(*FNode->Child(), aFiles);
    else if (!FNode->IsDir() && FNode->Modified() && IsKeptLocal(FNode->FileName()))
      aFiles.push_back(FNode);
  }
}

std::vector<TKeptCopy> TFileSystem::KeepLocalFiles() {
  std::vector<TKeptCopy> FCopies;
  std::vector<std::u16string> FCacheFiles;
  {
    const auto FGuard = Lock();
    std::vector<TFileInfo*> FFiles;
    if (FRoot[0] && FRoot[0]->Child()) CollectKeptLocalLocked(*FRoot[0]->Child(), FFiles);
    for (const auto& [FHandle, FNode] : FDetached)
      if (FNode->FullName().starts_with(FOwnRoot + u'\\') && FNode->Modified() &&
          IsKeptLocal(FNode->FileName()))
        FFiles.push_back(FNode.get());
    for (TFileInfo* FFile : FFiles) {
      FFile->CreateCacheStream(); // a new file never written has none yet
      FCopies.push_back({FFile->FullName(), {}});
      FCacheFiles.push_back(FFile->CacheFileName());
    }
  }
  // The drives are down: nothing writes these files while they are copied.
  for (size_t i = 0; i < FCopies.size(); ++i) {
    const auto FKept = KeepInRecovery(FCacheFiles[i], FCopies[i].FFullName, "the local file");
    FCopies[i].FKeptAt = FKept.empty() ? std::u16string() : Utf8ToUtf16(FKept.string());
    Transfers().KeptLocalCopied(FCopies[i].FFullName, FCopies[i].FKeptAt);
  }
  return FCopies;
}

void TFileSystem::CancelExchanges() {
  FRemote->CancelAll();
}

TFileSystem::~TFileSystem() {
  CancelExchanges();
}

} // namespace zelvo
