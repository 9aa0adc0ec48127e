/*
 * Runs two background jobs on one jthread: a prune on a fixed period and a recount whenever
 * AskRecount raises a flag. The thread sleeps on the condition variable until the next prune time,
 * a recount request, or the stop that the jthread's destructor sends. Each job runs with the lock
 * released, and a job that throws is reported on stderr and tried again at its next turn.
 */
#include "server/Housekeeping.h"

#include <exception>
#include <iostream>
#include <utility>

namespace zelvo::server {

THousekeeping::THousekeeping(std::chrono::milliseconds aPruneEvery, std::function<void()> aPrune,
                             std::function<void()> aRecount)
    : FPruneEvery(aPruneEvery), FPrune(std::move(aPrune)), FRecount(std::move(aRecount)),
      FThread([this](std::stop_token aStop) { Run(std::move(aStop)); }) {}

void THousekeeping::AskRecount() {
  {
    std::lock_guard FGuard(FLock);
    FRecountAsked = true;
  }
  // Notifying after the guard is released spares the woken thread an immediate block on the lock
  // this thread still holds.
  FWake.notify_all();
}

// A job that fails (a database or disk error) is said and tried again at its next turn; it never
// ends the server.
void THousekeeping::RunJob(const char* aName, const std::function<void()>& aJob) {
  try {
    aJob();
  } catch (const std::exception& aError) {
    std::cerr << "zelvo-server: " << aName << " failed: " << aError.what() << std::endl;
  }
}

void THousekeeping::Run(std::stop_token aStop) {
  auto FNextPrune = std::chrono::steady_clock::now() + FPruneEvery;
  std::unique_lock FGuard(FLock);
  for (;;) {
    // This returns on any of three events: a stop request, a raised flag, or the deadline passing.
    FWake.wait_until(FGuard, aStop, FNextPrune, [&] { return FRecountAsked; });
    if (aStop.stop_requested()) return;
    const bool FRecountNow = std::exchange(FRecountAsked, false);
    // The jobs run unlocked so AskRecount never waits for a long walk; an ask arriving meanwhile
    // raises the flag again and earns exactly one more recount.
    FGuard.unlock();
    if (FRecountNow && FRecount) RunJob("recount", FRecount);
    if (std::chrono::steady_clock::now() >= FNextPrune) {
      if (FPrune) RunJob("trash pruning", FPrune);
      // The next prune is timed from the end of this one, so a slow prune shifts the schedule
      // instead of queueing turns.
      FNextPrune = std::chrono::steady_clock::now() + FPruneEvery;
    }
    FGuard.lock();
  }
}

} // namespace zelvo::server
