// The write-back queue: the one owner of a session's pending changes (the journal's entries of
// one server, host and port, below the student's own root), which it sends again until each has
// arrived or is given up.
//
// Rules, per entry:
//   - one try at a time, entries one after another (one server, one sender);
//   - a try that did not reach the server ("not now": unreachable, time-out, busy) waits 0.5 s,
//     doubling to 60 s, and is tried without limit; the entries after it in that round wait
//     for the next round (the server does not answer);
//   - refusals by kind (OutcomeOf): one that says nothing of the change itself passes and waits
//     like "not now", never counted: "no session" (the server lost this student's login; it
//     holds back the round too, and the student is told once, SessionLost, to log in again:
//     the change is sent after that login), "disk full" or the student's quota (no room);
//   - a refusal of the change itself (no such folder, a name or path the server cannot take)
//     counts; at the third the change is given up: TGiveUp keeps its content for the student
//     elsewhere and takes it out of the journal; a count below that waits like "not now";
//   - a file open here is sent by its own close: it is looked at again after 0.5 s;
//   - the count and the last outcome are kept in the journal, so a restart does not start over.
// The sender (TTry) does one send with whatever locks it needs and takes the entry out of the
// journal when it arrived; the queue itself holds no lock of the tree.
//
// Threads: RunDue from one thread at a time (the queue's own, or a test's); Start runs it on a
// thread of the queue's own until Stop (or destruction). FLock guards FSchedule and
// FSessionLostTold.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "protocol/ReplyReader.h"
#include "tree/PendingJournal.h"

namespace zelvo {

// What one try of a pending change came to.
enum class TTryKind {
  Sent,      // the server has it (or nothing is left to send)
  NotNow,    // not delivered: the server did not answer, or was busy
  NoSession, // refused: the server lost this student's session (sent after the next login)
  Full,      // refused: the server has no room (its disk, the student's quota)
  Refused,   // the server refused the change itself: counts toward giving it up
  Held       // open here: its close sends it
};

struct TTryOutcome {
  TTryKind FKind = TTryKind::NotNow;
  std::u16string FText; // as the server or the exchange put it, for the journal and the student
  // The sender's change count of the content it tried (none: sent without one); handed back to
  // TGiveUp, which must not give up a content written after the try.
  std::optional<uint64_t> FChange;
};

// The outcome of one exchange of a try, with the server's refusal text (empty when none): the
// one place that tells a refusal of the change from one that passes.
TTryOutcome OutcomeOf(TCommandResult aResult, std::u16string_view aText);
// The code a failed save reports (aError, from the tree) told apart by the server's refusal: the
// student's quota (EDQUOT at the close) rather than a full disk (ENOSPC). Both keep the change.
uint32_t RoomErrorOf(uint32_t aError, std::u16string_view aRefusal);

class TWriteBackQueue {
public:
  using TClock = std::chrono::steady_clock;
  using TTry = std::function<TTryOutcome(const TPendingEntry&)>;
  // Gives a change up (its last outcome filled in) after the try aLast; false when its content
  // could not be kept elsewhere: then it stays in the journal and is tried again after the
  // longest wait.
  using TGiveUp = std::function<bool(const TPendingEntry&, const TTryOutcome& aLast)>;

  static constexpr std::chrono::milliseconds kFirstDelay{500};
  static constexpr std::chrono::seconds kLastDelay{60};
  static constexpr int kMaxRefusals = 3;

  TWriteBackQueue(std::u16string aServer, int32_t aPort, std::u16string aRoot,
                  TPendingJournal& aJournal, TTry aTry, TGiveUp aGiveUp);
  TWriteBackQueue(const TWriteBackQueue&) = delete;
  TWriteBackQueue& operator=(const TWriteBackQueue&) = delete;
  ~TWriteBackQueue() { Stop(); }

  // One round: tries each entry that is due at aNow. Gives when the next one is due
  // (TClock::time_point::max() when none waits).
  TClock::time_point RunDue(TClock::time_point aNow);
  // The changes of this session that wait.
  std::vector<TPendingEntry> Waiting() const;

  void Start();
  void Stop();

private:
  struct TSchedule {
    TClock::time_point FNext{};
    TClock::duration FDelay = kFirstDelay;
  };
  void Loop(std::stop_token aStop);
  // After a try: the entry's next time, its count, or its end.
  void Settle(const TPendingEntry& aEntry, const TTryOutcome& aOutcome, TSchedule& aSchedule,
              TClock::time_point aNow);
  static void Postpone(TSchedule& aSchedule, TClock::time_point aNow);
  // The entry's journal line after a try that did not send it; true when it is to be given up.
  bool RecordFailedTry(TPendingEntry& aNow, const TTryOutcome& aOutcome);

  const std::u16string FServer;
  const int32_t FPort;
  const std::u16string FRoot;
  TPendingJournal& FJournal;
  const TTry FTry;
  const TGiveUp FGiveUp;
  std::mutex FLock;                        // guards FSchedule and FSessionLostTold
  std::map<uint64_t, TSchedule> FSchedule; // by cache item id
  bool FSessionLostTold = false;           // since the last change the server took
  std::mutex FWaitLock;                    // only for FWake's waits
  std::condition_variable_any FWake;
  std::jthread FThread; // last: stopped and joined before the rest goes
};

} // namespace zelvo
