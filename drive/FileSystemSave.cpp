// The facade's saves and moves: the PUT of a changed file (checked by the server, or against the
// version asked first), a save by rename, the MOVE of a pending rename, and the change commands,
// each sent with the tree's lock released while its nodes are busy.
#include <cstring>
#include <filesystem>
#include <vector>

#include "common/TextCodec.h"
#include "drive/FileSystem.h"
#include "drive/TransferObserver.h"
#include "platform/LastError.h"
#include "protocol/Commands.h"

namespace zelvo {
namespace {

// A download compared, as it arrives, with a local file: whether every byte and the length agree.
class TSameBytes final : public TStream {
public:
  explicit TSameBytes(const TFileStream& aMine) : FMine(aMine), FMineSize(aMine.GetSize()) {}
  int64_t GetSize() const override { return FPosition; }
  bool SetSize(int64_t) override { return true; }
  bool PrepareSize(int64_t aSize) override {
    FSame = FSame && aSize == FMineSize;
    return true;
  }
  int64_t Read(void*, int64_t) override { return 0; }
  int64_t Write(const void* aBuffer, int64_t aCount) override {
    if (!FSame) return 0; // differs already: the rest need not come
    FHere.resize(static_cast<size_t>(aCount));
    FSame = FMine.ReadAt(FHere.data(), aCount, FPosition) == aCount &&
            std::memcmp(FHere.data(), aBuffer, static_cast<size_t>(aCount)) == 0;
    FPosition += aCount;
    return aCount;
  }
  bool Same() const { return FSame && FPosition == FMineSize; }

private:
  const TFileStream& FMine;
  const int64_t FMineSize;
  std::vector<char> FHere;
  bool FSame = true;
};

} // namespace

bool TFileSystem::ServerHoldsContent(const std::u16string& aFullName,
                                     const std::u16string& aCacheFile,
                                     const TServerVersion& aNow) const {
  try {
    const TFileStream FMine(aCacheFile, TFileStream::TMode::OpenRead);
    if (FMine.GetSize() != aNow.FSize) return false;
    TSameBytes FCompared(FMine);
    return FRemote->Get(aFullName, aNow.FSize, FCompared) == TGetResult::Done && FCompared.Same();
  } catch (const EFileStreamError&) {
    return false;
  }
}

bool TFileSystem::AskVersionUnlocked(TLockGuard& aGuard, const std::u16string& aFullName,
                                     std::optional<TServerVersion>& aVersion) {
  aGuard.unlock();
  const bool FAsked = FRemote->AskVersion(aFullName, aVersion);
  aGuard.lock();
  return FAsked;
}

TCommandResult TFileSystem::CheckBeforeSendLocked(TLockGuard& aGuard, TUploadJob& aJob) {
  const TFileInfo* FNode = TFileInfo::FindNodeByHandle(aJob.FHandle);
  const auto FBase = FNode ? FNode->Base() : std::nullopt;
  if (!FBase) return TCommandResult::Done; // content made here: nobody else's to overwrite
  std::optional<TServerVersion> FNow;
  // Without the server's word the save waits: it could overwrite an edit made elsewhere.
  if (!AskVersionUnlocked(aGuard, aJob.FFullName, FNow)) return TCommandResult::Failed;
  TFileInfo* FSaved = TFileInfo::FindNodeByHandle(aJob.FHandle);
  // Gone from the server: saving it again overwrites nobody's edit.
  if (FSaved == nullptr || !FNow || *FNow == *FBase) return TCommandResult::Done;
  if (FSaved->SplitConflict(FConfig->FStudent, *FNow) == nullptr) return TCommandResult::Done;
  Transfers().Conflict(aJob.FFullName, FSaved->FullName());
  aJob.FFullName = FSaved->FullName();
  return TCommandResult::Done;
}

void TFileSystem::AnnounceKeptLocalLocked(const TFileInfo& aNode) {
  if (!aNode.Modified() || !IsKeptLocal(aNode.FileName())) return;
  const std::u16string FPath = aNode.FullName();
  if (FKeptLocalTold.insert(FPath).second) Transfers().KeptLocal(FPath);
}

void TFileSystem::TellSaveFailedLocked(uint32_t aNodeHandle) {
  // Only a change the retries will send: one refused for good or broken is told otherwise.
  const uint32_t FError = GetLastError();
  if (const TFileInfo* FNode = TFileInfo::FindNodeByHandle(aNodeHandle); FNode && FNode->Pending())
    Transfers().SaveFailed(FNode->FullName());
  SetLastError(FError);
}

bool TFileSystem::SendLocked(TLockGuard& aGuard, uint32_t aNodeHandle, TUploadJob* aSent) {
  TUploadJob FJob;
  for (bool FReady = false; !FReady;) {
    TFileInfo* FNode = TFileInfo::FindNodeByHandle(aNodeHandle);
    if (FNode == nullptr) return true;
    switch (FNode->BeginUpload(FJob)) {
    case TUploadStart::Nothing:
      AnnounceKeptLocalLocked(*FNode);
      return true;
    case TUploadStart::Broken:
      return false;
    case TUploadStart::Busy:
      FUploadEnded.wait(aGuard);
      break;
    case TUploadStart::Send:
      FReady = true;
      break;
    }
  }
  // The node is busy from here to EndUpload: nothing else sends, moves or deletes it. A server
  // that checks saves compares the versions itself, when the upload is put in place.
  FJob.FChecked = FRemote->ChecksSaves();
  TCommandResult FResult =
      FJob.FChecked ? TCommandResult::Done : CheckBeforeSendLocked(aGuard, FJob);
  if (FResult == TCommandResult::Done) FResult = PutCheckedLocked(aGuard, FJob);
  if (aSent != nullptr) *aSent = FJob;
  TFileInfo* FNode = TFileInfo::FindNodeByHandle(aNodeHandle);
  const bool FOk = FNode ? FNode->EndUpload(FJob, FResult) : ReportedResult(FResult);
  if (!FOk) SetLastError(RoomErrorOf(GetLastError(), FJob.FOutcome));
  FUploadEnded.notify_all();
  // The content is there: what a program set of the file meanwhile follows it. The save stands
  // whatever the server says of that (it is told on stderr).
  if (FOk) SendAttributesLocked(aGuard, aNodeHandle);
  Transfers().PendingChanged(PendingCount());
  return FOk;
}

TCommandResult TFileSystem::PutCheckedLocked(TLockGuard& aGuard, TUploadJob& aJob) {
  TCommandResult FResult = PutUnlocked(aGuard, aJob);
  for (int FRound = 1; FResult == TCommandResult::Changed && FRound < kSaveRounds; ++FRound) {
    if (aJob.FCurrent && SameOnServerUnlocked(aGuard, aJob)) return TCommandResult::Done;
    if (!aJob.FCurrent) {
      aJob.FIf = TPutCondition{}; // gone from the server: the name is free again
    } else {
      TFileInfo* FNode = TFileInfo::FindNodeByHandle(aJob.FHandle);
      if (FNode == nullptr || FNode->SplitConflict(FConfig->FStudent, *aJob.FCurrent) == nullptr)
        return FResult;
      Transfers().Conflict(aJob.FFullName, FNode->FullName());
      aJob.FFullName = FNode->FullName();
      aJob.FIf = TPutCondition{}; // the conflict copy is a new file
    }
    FResult = PutUnlocked(aGuard, aJob);
  }
  return FResult;
}

bool TFileSystem::SameOnServerUnlocked(TLockGuard& aGuard, TUploadJob& aJob) {
  aGuard.unlock();
  const bool FSame = ServerHoldsContent(aJob.FFullName, aJob.FCacheFile, *aJob.FCurrent);
  aGuard.lock();
  if (FSame) aJob.FStored = aJob.FCurrent; // this very content, stored though its answer was lost
  return FSame;
}

TCommandResult TFileSystem::PutUnlocked(TLockGuard& aGuard, TUploadJob& aJob) {
  std::error_code FNoSize;
  TTransfer FTransfer{
      NewTransferId(), TTransfer::TDirection::Upload, aJob.FFullName, 0,
      static_cast<int64_t>(std::filesystem::file_size(Utf16ToUtf8(aJob.FCacheFile), FNoSize))};
  Transfers().TransferStarted(FTransfer);
  // The PUT holds only this node: the tree is free while it runs.
  aGuard.unlock();
  TProgressPace FPace;
  const TCommandResult FResult = aJob.Send(*FRemote, [&](int64_t aDone) {
    FTransfer.FDone = aDone;
    if (FPace.Due()) Transfers().TransferProgress(FTransfer);
  });
  aGuard.lock();
  // A server that does not confirm is asked what it stored, at once: the base of the next save.
  if (FResult == TCommandResult::Done && !aJob.FStored)
    AskVersionUnlocked(aGuard, aJob.FFullName, aJob.FStored); // unanswered: no base
  Transfers().TransferEnded(FTransfer, FResult == TCommandResult::Done);
  return FResult;
}

bool TFileSystem::CarryOutMoveLocked(TLockGuard& aGuard, uint32_t aNodeHandle) {
  TMovePlan FPlan;
  if (!UntilIdleLocked(aGuard, [&] {
        TFileInfo* FNode = TFileInfo::FindNodeByHandle(aNodeHandle);
        return FNode == nullptr || FNode->BeginPendingMove(FPlan);
      }))
    return false;
  if (FPlan.FSource == 0) return true; // none pending
  // The nodes are busy meanwhile, so they are all still there afterwards.
  TFileInfo* FSource = TFileInfo::FindNodeByHandle(FPlan.FSource);
  if (FSource->SavesByRename(FPlan)) return SaveByRenameLocked(aGuard, FPlan);
  const TCommandResult FResult =
      FPlan.FSend ? NameCommandUnlocked(aGuard, MoveRequest(FPlan.FOldFullName, FPlan.FNewFullName))
                  : TCommandResult::Done; // the server does not have it: the tree's move alone
  const bool FMoved = EndMoveLocked(FPlan, FResult);
  FUploadEnded.notify_all();
  return FMoved;
}

bool TFileSystem::EndMoveLocked(const TMovePlan& aPlan, TCommandResult aResult) {
  std::unique_ptr<TFileInfo> FReplaced;
  if (!TFileInfo::EndMove(aPlan, aResult, &FReplaced)) return false;
  // A file replaced while open stays readable through its opens, as on a local disk.
  if (FReplaced && !FReplaced->IsDir() && HasOpensLocked(FReplaced->Handle()))
    FDetached[FReplaced->Handle()] = std::move(FReplaced);
  return true;
}

bool TFileSystem::SaveByRenameLocked(TLockGuard& aGuard, TMovePlan& aPlan) {
  TUploadJob FJob;
  TFileInfo* FSource = TFileInfo::FindNodeByHandle(aPlan.FSource);
  if (FSource->BeginSaveByRename(aPlan, FJob) != TUploadStart::Send) {
    TFileInfo::EndMove(aPlan, TCommandResult::Failed); // never sent: the tree stays as it was
    FUploadEnded.notify_all();
    SetLastError(ERROR_DISK_FULL);
    return false;
  }
  FJob.FChecked = FRemote->ChecksSaves();
  TCommandResult FResult = CheckReplacedLocked(aGuard, aPlan, FJob);
  if (FResult == TCommandResult::Done) FResult = PutUnlocked(aGuard, FJob);
  for (int FRound = 1; FResult == TCommandResult::Changed && FRound < kSaveRounds; ++FRound) {
    if (FJob.FCurrent) RetargetToConflictLocked(aPlan, FJob); // saved elsewhere meanwhile
    FJob.FIf = TPutCondition{};
    FResult = PutUnlocked(aGuard, FJob);
  }
  // The old name on the server (a kept-local file someone uploaded) goes with the save.
  if (FResult == TCommandResult::Done && aPlan.FSend)
    NameCommandUnlocked(aGuard, DeleteRequest(aPlan.FOldFullName));
  const bool FMoved = EndMoveLocked(aPlan, FResult);
  // Failed: the temporary file stays where it was, with its content; done: the moved node holds
  // the server's version now.
  if (FMoved)
    if (TFileInfo* FSaved = TFileInfo::FindNodeByHandle(FJob.FHandle))
      FSaved->EndUpload(FJob, FResult);
  FUploadEnded.notify_all();
  Transfers().PendingChanged(PendingCount());
  return FMoved;
}

TCommandResult TFileSystem::CheckReplacedLocked(TLockGuard& aGuard, TMovePlan& aPlan,
                                                TUploadJob& aJob) {
  // The document the save replaces carries the version its editor opened.
  const TFileInfo* FTarget = aPlan.FTarget ? TFileInfo::FindNodeByHandle(aPlan.FTarget) : nullptr;
  const auto FBase = FTarget ? FTarget->Base() : std::nullopt;
  if (FRemote->ChecksSaves()) {
    // The server compares when it puts the upload in place: the replaced document's version,
    // or no file at all where the listing shows none.
    if (FBase || FTarget == nullptr) aJob.FIf = TPutCondition{FBase};
    return TCommandResult::Done;
  }
  if (!FBase) return TCommandResult::Done;
  std::optional<TServerVersion> FNow;
  if (!AskVersionUnlocked(aGuard, aJob.FFullName, FNow)) return TCommandResult::Failed;
  if (!FNow || *FNow == *FBase) return TCommandResult::Done;
  RetargetToConflictLocked(aPlan, aJob);
  return TCommandResult::Done;
}

void TFileSystem::RetargetToConflictLocked(TMovePlan& aPlan, TUploadJob& aJob) {
  // Saved elsewhere meanwhile: that version keeps the name, this content goes beside it.
  const std::u16string FDocument = aJob.FFullName;
  TFileInfo::RetargetMove(aPlan, aPlan.FTo->FreeConflictName(aPlan.FNewLast, FConfig->FStudent));
  aJob.FFullName = aPlan.FNewFullName;
  Transfers().Conflict(FDocument, aJob.FFullName);
}

TCommandResult TFileSystem::NameCommandUnlocked(TLockGuard& aGuard,
                                                const std::u16string& aCommand) {
  aGuard.unlock();
  // A journal that cannot be synced does not hold the command back (it says why on stderr):
  // what is at stake is an old name after a power cut, not the student's change.
  PendingChanges().Sync();
  aGuard.lock();
  return CommandUnlocked(aGuard, aCommand);
}

TCommandResult TFileSystem::CommandUnlocked(TLockGuard& aGuard, const std::u16string& aCommand,
                                            TChangeAnswer* aAnswer) {
  aGuard.unlock();
  TChangeAnswer FAnswer;
  const TCommandResult FResult = FRemote->Command(aCommand, FAnswer);
  aGuard.lock();
  if (aAnswer) *aAnswer = std::move(FAnswer);
  return FResult;
}

} // namespace zelvo
