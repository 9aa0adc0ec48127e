// The server's housekeeping beside its requests, on one thread of its own: the students' trash is
// pruned every so often (versions past the keep time go even when nobody deletes or lists
// anything), and the homes a login or "zelvo-server recount" (SIGHUP) asked for are counted
// again when asked (AskRecount). Each job runs alone, never on a request's thread.
//
// Thread-safe: FLock guards FRecountAsked; the thread ends (and is joined) with the object.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>

namespace zelvo::server {

class THousekeeping {
public:
  THousekeeping(std::chrono::milliseconds aPruneEvery, std::function<void()> aPrune,
                std::function<void()> aRecount);
  THousekeeping(const THousekeeping&) = delete;
  THousekeeping& operator=(const THousekeeping&) = delete;

  static constexpr std::chrono::hours kPruneEvery{1};

  // Every counted home is counted again, soon (asks while one runs make one more).
  void AskRecount();

private:
  void Run(std::stop_token aStop);
  static void RunJob(const char* aName, const std::function<void()>& aJob);

  const std::chrono::milliseconds FPruneEvery;
  const std::function<void()> FPrune;
  const std::function<void()> FRecount;
  std::mutex FLock;
  std::condition_variable_any FWake;
  bool FRecountAsked = false;
  std::jthread FThread; // last: it starts once everything above is made
};

} // namespace zelvo::server
