#include "protocol/ConnectionPool.h"

#include <algorithm>
#include <system_error>
#include <thread>
#include <vector>

namespace zelvo {

TConnectionPool& TConnectionPool::Shared() {
  static auto* const FPool = new TConnectionPool;
  return *FPool;
}

std::optional<TTcpSocket> TConnectionPool::Take(const std::string& aServer) {
  std::vector<TTcpSocket> FStale; // closed after the lock is let go
  std::unique_lock FGuard(FLock);
  for (auto FAt = FWaiting.end(); FAt != FWaiting.begin();) {
    --FAt;
    if (FAt->FServer != aServer) continue;
    TTcpSocket FSocket = std::move(FAt->FSocket);
    FAt = FWaiting.erase(FAt);
    if (FSocket.Quiet()) {
      FGuard.unlock();
      return FSocket;
    }
    FStale.push_back(std::move(FSocket));
  }
  return std::nullopt;
}

void TConnectionPool::Give(const std::string& aServer, TTcpSocket aSocket) {
  aSocket.WatchCancel(-1); // the exchange's group may end before the next takes it
  std::lock_guard FGuard(FLock);
  if (std::count_if(FWaiting.begin(), FWaiting.end(), [&](const TWaiting& a) {
        return a.FServer == aServer;
      }) >= static_cast<std::ptrdiff_t>(kMaxIdle))
    return; // aSocket closes as the call ends, after the lock is let go
  // The reaper sleeps until the oldest is due, and one given now is due after it: only a reaper
  // that waits for any connection at all needs waking (not once an exchange).
  const bool FWasEmpty = FWaiting.empty();
  FWaiting.push_back({aServer, std::move(aSocket), TClock::now()});
  if (!FReaping) {
    try {
      std::thread([this] { CloseExpired(); }).detach();
      FReaping = true;
    } catch (const std::system_error&) {
      // No thread now: the next connection given tries again; Take drops stale ones meanwhile.
    }
  }
  if (FWasEmpty) FGiven.notify_one();
}

std::string TConnectionPool::Key(const std::string& aHost, uint16_t aPort,
                                 const std::string& aLeaveFrom) {
  return aHost + ":" + std::to_string(aPort) + " from " + aLeaveFrom;
}

size_t TConnectionPool::Waiting(const std::string& aServer) const {
  std::lock_guard FGuard(FLock);
  return static_cast<size_t>(std::count_if(
      FWaiting.begin(), FWaiting.end(), [&](const TWaiting& a) { return a.FServer == aServer; }));
}

void TConnectionPool::CloseExpired() {
  std::unique_lock FGuard(FLock);
  for (;;) {
    if (FWaiting.empty()) {
      FGiven.wait(FGuard);
      continue;
    }
    const auto FDue = FWaiting.front().FSince + kIdleTime;
    if (TClock::now() < FDue) {
      FGiven.wait_until(FGuard, FDue);
      continue;
    }
    // The oldest first: the front is always the next to expire.
    TTcpSocket FOld = std::move(FWaiting.front().FSocket);
    FWaiting.pop_front();
    FGuard.unlock();
    FOld.Close();
    FGuard.lock();
  }
}

} // namespace zelvo
