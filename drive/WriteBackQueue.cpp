#include "drive/WriteBackQueue.h"

#include <algorithm>
#include <iostream>
#include <set>
#include <utility>

#include "common/TextCodec.h"
#include "drive/TransferObserver.h"
#include "platform/WinError.h"
#include "protocol/ServerVersion.h"

namespace zelvo {

TTryOutcome OutcomeOf(TCommandResult aResult, std::u16string_view aText) {
  switch (aResult) {
  case TCommandResult::Done:
    return {TTryKind::Sent, u"OK"};
  case TCommandResult::Full: // the disk, or the student's quota: room may come
    return {TTryKind::Full, std::u16string(aText.empty() ? kDiskFullRefusal : aText)};
  case TCommandResult::Refused:
    // A lost login says nothing of the change: the next login sends it.
    if (aText == kNoSessionRefusal) return {TTryKind::NoSession, std::u16string(aText)};
    return {TTryKind::Refused, aText.empty() ? u"refused" : std::u16string(aText)};
  case TCommandResult::Changed: // the rounds of conflict copies ran out: later, from the start
  case TCommandResult::Failed:
    break;
  }
  return {TTryKind::NotNow, aText.empty() ? u"not delivered" : std::u16string(aText)};
}

uint32_t RoomErrorOf(uint32_t aError, std::u16string_view aRefusal) {
  return aError == ERROR_DISK_FULL && aRefusal.starts_with(kQuotaRefusalStart)
             ? ERROR_DISK_QUOTA_EXCEEDED
             : aError;
}

TWriteBackQueue::TWriteBackQueue(std::u16string aServer, int32_t aPort, std::u16string aRoot,
                                 TPendingJournal& aJournal, TTry aTry, TGiveUp aGiveUp)
    : FServer(std::move(aServer)), FPort(aPort), FRoot(std::move(aRoot)), FJournal(aJournal),
      FTry(std::move(aTry)), FGiveUp(std::move(aGiveUp)) {}

std::vector<TPendingEntry> TWriteBackQueue::Waiting() const {
  return FJournal.EntriesBelow(FServer, FPort, FRoot);
}

void TWriteBackQueue::Postpone(TSchedule& aSchedule, TClock::time_point aNow) {
  aSchedule.FNext = aNow + aSchedule.FDelay;
  aSchedule.FDelay = std::min<TClock::duration>(aSchedule.FDelay * 2, kLastDelay);
}

TWriteBackQueue::TClock::time_point TWriteBackQueue::RunDue(TClock::time_point aNow) {
  std::lock_guard FGuard(FLock);
  const auto FEntries = Waiting();
  std::set<uint64_t> FItems;
  for (const auto& FEntry : FEntries)
    FItems.insert(FEntry.FItem);
  std::erase_if(FSchedule, [&](const auto& aItem) { return !FItems.contains(aItem.first); });
  auto FNextDue = TClock::time_point::max();
  std::optional<TClock::time_point> FServerBack; // set once the server did not answer
  for (const auto& FEntry : FEntries) {
    TSchedule& FItem = FSchedule[FEntry.FItem];
    if (FItem.FNext == TClock::time_point{}) FItem.FNext = aNow; // new: due at once
    if (FServerBack && FItem.FNext <= aNow) FItem.FNext = *FServerBack;
    if (FItem.FNext > aNow) {
      FNextDue = std::min(FNextDue, FItem.FNext);
      continue;
    }
    const TTryOutcome FOutcome = FTry(FEntry);
    Settle(FEntry, FOutcome, FItem, aNow);
    // Settle may have ended the entry's schedule (FItem is gone then).
    const auto FAfter = FSchedule.find(FEntry.FItem);
    if (FAfter == FSchedule.end()) continue;
    // The server that did not answer, or lost the session, refuses the rest of the round too.
    if (FOutcome.FKind == TTryKind::NotNow || FOutcome.FKind == TTryKind::NoSession)
      FServerBack = FAfter->second.FNext;
    FNextDue = std::min(FNextDue, FAfter->second.FNext);
  }
  return FNextDue;
}

void TWriteBackQueue::Settle(const TPendingEntry& aEntry, const TTryOutcome& aOutcome,
                             TSchedule& aSchedule, TClock::time_point aNow) {
  // The try may have sent it, or a close may have replaced it meanwhile: the journal says.
  auto FNow = FJournal.Find(aEntry.FItem);
  if (aOutcome.FKind == TTryKind::Sent) FSessionLostTold = false; // a later loss is news again
  if (!FNow) {
    FSchedule.erase(aEntry.FItem);
    return;
  }
  switch (aOutcome.FKind) {
  case TTryKind::Sent:
    aSchedule = {aNow + kFirstDelay, kFirstDelay}; // a newer change of it waits
    return;
  case TTryKind::Held:
    aSchedule.FNext = aNow + kFirstDelay;
    return;
  default:
    Postpone(aSchedule, aNow);
    break;
  }
  if (!RecordFailedTry(*FNow, aOutcome)) return;
  if (FGiveUp(*FNow, aOutcome)) {
    FSchedule.erase(aEntry.FItem);
    return;
  }
  FJournal.Add(*FNow); // still here: its count and outcome stand for the next run too
  aSchedule.FNext = aNow + kLastDelay;
}

bool TWriteBackQueue::RecordFailedTry(TPendingEntry& aNow, const TTryOutcome& aOutcome) {
  if (aOutcome.FKind == TTryKind::Refused) ++aNow.FRefusals;
  aNow.FLastOutcome = aOutcome.FText;
  Transfers().RetryFailed(aNow.FFullName, aOutcome.FText);
  if (aOutcome.FKind == TTryKind::NoSession && !std::exchange(FSessionLostTold, true))
    Transfers().SessionLost();
  if (aOutcome.FKind == TTryKind::Refused && aNow.FRefusals >= kMaxRefusals) return true;
  FJournal.Add(aNow); // a failed write keeps the count in memory: the next try writes it
  return false;
}

void TWriteBackQueue::Start() {
  FThread = std::jthread([this](std::stop_token aStop) { Loop(aStop); });
}

void TWriteBackQueue::Stop() {
  FThread.request_stop();
  if (FThread.joinable()) FThread.join();
}

void TWriteBackQueue::Loop(std::stop_token aStop) {
  while (!aStop.stop_requested()) {
    auto FNext = TClock::now() + kFirstDelay; // new entries are looked for this often
    try {
      FNext = std::min(FNext, RunDue(TClock::now()));
    } catch (const std::exception& aError) {
      std::cerr << "zelvo: sending pending changes: " << aError.what() << std::endl;
    }
    std::unique_lock FWait(FWaitLock);
    FWake.wait_until(FWait, aStop, FNext, [] { return false; });
  }
}

} // namespace zelvo
