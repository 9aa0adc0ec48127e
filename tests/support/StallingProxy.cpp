/*
 * Forwards TCP bytes between loopback clients and a server port while tests flip its switches.
 * Each accepted client gets its own server connection and two Pump threads, one per direction,
 * which share a TLink so the request side can mark the answer for a reset or a command delay. The
 * destructor joins every thread before it closes any descriptor.
 */
#include "tests/support/StallingProxy.h"

#include "protocol/ServerTrust.h"

#include <algorithm>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <string_view>
#include <sys/socket.h>
#include <unistd.h>

namespace zelvo::test {
namespace {

// Waits up to 50 ms for aFd to become readable, so stop and stall flags are seen promptly.
bool Readable(int aFd) {
  pollfd FPoll{aFd, POLLIN, 0};
  return ::poll(&FPoll, 1, 50) > 0;
}

int ConnectTo(uint16_t aPort) {
  const int FFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in FAddress{};
  FAddress.sin_family = AF_INET;
  FAddress.sin_port = htons(aPort);
  FAddress.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(FFd, reinterpret_cast<sockaddr*>(&FAddress), sizeof FAddress) != 0) {
    ::close(FFd);
    return -1;
  }
  return FFd;
}

} // namespace

TStallingProxy::TStallingProxy(uint16_t aServerPort) : FServerPort(aServerPort) {
  // FAddress is zeroed, so bind takes a free port chosen by the kernel, which getsockname reads
  // back into FPort before the acceptor starts; Port() is therefore usable once the constructor
  // returns.
  FListenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in FAddress{};
  FAddress.sin_family = AF_INET;
  FAddress.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t FLength = sizeof FAddress;
  ::bind(FListenFd, reinterpret_cast<sockaddr*>(&FAddress), sizeof FAddress);
  ::listen(FListenFd, 64);
  ::getsockname(FListenFd, reinterpret_cast<sockaddr*>(&FAddress), &FLength);
  FPort = ntohs(FAddress.sin_port);
  FAcceptor = std::thread([this] { Accept(); });
}

TStallingProxy::~TStallingProxy() {
  // Each loop sees FStopping within about 50 ms through Readable; the acceptor is joined first so
  // FPumps gets no new thread while it is walked below.
  FStopping = true;
  FAcceptor.join();
  // Joined without the lock: a pump still carrying a connection takes it for each piece.
  for (auto& FPump : FPumps)
    FPump.join();
  std::lock_guard FGuard(FLock);
  for (const int FFd : FFds)
    ::close(FFd);
  ::close(FListenFd);
  // The key seen through the proxy is the server's; the port goes to someone else next.
  ServerTrust().Forget(TServerTrust::ServerName("127.0.0.1", FPort));
}

void TStallingProxy::Accept() {
  while (!FStopping) {
    if (!Readable(FListenFd)) continue;
    const int FClient = ::accept4(FListenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (FClient < 0) continue;
    ++FAccepted;
    if (FClosing) {
      ::close(FClient);
      continue;
    }
    const int FServer = ConnectTo(FServerPort);
    std::lock_guard FGuard(FLock);
    // The client is recorded even when the server is unreachable, so BreakAll and the destructor
    // still cover it.
    FFds.push_back(FClient);
    if (FServer < 0) {
      ::shutdown(FClient, SHUT_RDWR);
      continue;
    }
    FFds.push_back(FServer);
    TLink* FLink = FLinks.emplace_back(std::make_unique<TLink>()).get();
    FPumps.emplace_back(
        [this, FClient, FServer, FLink] { Pump(FClient, FServer, FLink, nullptr); });
    FPumps.emplace_back(
        [this, FClient, FServer, FLink] { Pump(FServer, FClient, nullptr, FLink); });
  }
}

void TStallingProxy::BreakAll() {
  // shutdown rather than close: the pumps see recv return 0 or a failed send and end, while the
  // numbers stay valid until the destructor closes them.
  std::lock_guard FGuard(FLock);
  for (const int FFd : FFds)
    ::shutdown(FFd, SHUT_RDWR);
}

std::string TStallingProxy::Captured() const {
  std::lock_guard FGuard(FLock);
  return FCaptured;
}

int TStallingProxy::Requests(const std::string& aCommand) const {
  std::lock_guard FGuard(FLock);
  return static_cast<int>(std::count(FRequests.begin(), FRequests.end(), aCommand));
}

// aUpstream: this pump carries the client's request; aDownstream: the server's answer.

void TStallingProxy::Pump(int aFrom, int aTo, TLink* aUpstream, TLink* aDownstream) {
  // Only a connection's first chunk is inspected for the command word, the delayed command and a
  // PUT to reset, and only an answer's first chunk waits for Delay and the command delay.
  char FBuffer[16384];
  bool FFirst = true;
  const auto FStart = std::chrono::steady_clock::now();
  int64_t FCarried = 0;
  while (!FStopping) {
    if (FStalled || !Readable(aFrom)) continue;
    const ssize_t FGot = ::recv(aFrom, FBuffer, sizeof FBuffer, 0);
    if (FGot <= 0) break;
    if (aUpstream && FFirst) {
      const std::string_view FLine(FBuffer, static_cast<size_t>(FGot));
      std::lock_guard FGuard(FLock);
      // The word ends at the first space, or is the whole chunk when it has none.
      FRequests.emplace_back(FLine.substr(0, FLine.find(' ')));
      aUpstream->FDelayed = !FDelayedCommand.empty() && FLine.starts_with(FDelayedCommand);
    }
    // Sleeps until the bytes carried so far would have gone at FRate, so the first chunk goes at
    // once; at 1000 bytes per second with 16384 carried, the next chunk waits until 16.384 s after
    // the pump started.
    if (const int64_t FRate = aDownstream ? FPace.load() : FRequestPace.load(); FRate > 0)
      std::this_thread::sleep_until(FStart +
                                    std::chrono::microseconds(FCarried * 1'000'000 / FRate));
    FCarried += FGot;
    const std::string_view FSent(FBuffer, static_cast<size_t>(FGot));
    {
      std::lock_guard FGuard(FLock);
      FCaptured += FSent;
    }
    // fetch_sub can go below 0: with 2 left, the next two PUTs see 2 and 1 and are marked, the
    // third sees 0 and is not.
    if (aUpstream && FFirst && (FSent.starts_with("PUT ") || FSent.starts_with("PUTIF ")) &&
        FResetsLeft.fetch_sub(1) > 0)
      aUpstream->FReset = true;
    if (aDownstream && FFirst) std::this_thread::sleep_for(FDelay.load());
    if (aDownstream && FFirst && aDownstream->FDelayed) {
      std::unique_lock FGuard(FLock);
      const auto FHold = FCommandDelay;
      FGuard.unlock();
      std::this_thread::sleep_for(FHold);
    }
    FFirst = false;
    if (aDownstream && aDownstream->FReset) {
      // As a server dying right after the upload: the client's connection is reset.
      sockaddr FUnspecified{};
      // On Linux, connect with AF_UNSPEC aborts a TCP connection with a reset, so the server's
      // answer is never forwarded.
      FUnspecified.sa_family = AF_UNSPEC;
      ::connect(aTo, &FUnspecified, sizeof FUnspecified);
      return;
    }
    // Loops over partial sends; MSG_NOSIGNAL makes a vanished peer a failed send rather than a
    // SIGPIPE.
    for (ssize_t FSent = 0; FSent < FGot;) {
      const ssize_t FNow =
          ::send(aTo, FBuffer + FSent, static_cast<size_t>(FGot - FSent), MSG_NOSIGNAL);
      if (FNow <= 0) return;
      FSent += FNow;
    }
  }
  ::shutdown(aTo, SHUT_WR);
}

} // namespace zelvo::test
