/*
 * Runs a loopback TCP listener on a background thread and hands each accepted socket to the script
 * through a TFakeConnection, whose reads and writes poll in short steps so they give up once the
 * server's stop flag is set. The constructor binds first (port 0 lets the kernel choose, and the
 * chosen port is written back into FPort), marks that name plain-only in the client trust, then
 * starts Run. Every complete line a script reads goes through Record into a mutex-guarded list,
 * and each finished connection raises a count that WaitHandled waits on. The free functions at the
 * end build the count prefixes that protocol blocks start with.
 */
#include "tests/support/FakeServer.h"

#include "protocol/ServerTrust.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>

namespace zelvo::test {
namespace {

// Each wait lasts at most 50 ms before the stop flag is checked again, so a blocked accept, read
// or send notices FStopping within about that long.
constexpr int kPollStep = 50;

// aPort is taken in host order and, after bind, overwritten from getsockname, so a request for
// port 0 comes back as the port actually bound. SO_REUSEADDR lets a fixed port be bound again
// while an earlier socket on it is still in TIME_WAIT.
int ListenOn(const std::string& aAddress, uint16_t& aPort) {
  const int FFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int FOne = 1;
  ::setsockopt(FFd, SOL_SOCKET, SO_REUSEADDR, &FOne, sizeof FOne);
  sockaddr_in FAddress{};
  FAddress.sin_family = AF_INET;
  FAddress.sin_port = htons(aPort);
  ::inet_pton(AF_INET, aAddress.c_str(), &FAddress.sin_addr);
  if (::bind(FFd, reinterpret_cast<sockaddr*>(&FAddress), sizeof FAddress) != 0 ||
      ::listen(FFd, 16) != 0)
    throw std::runtime_error("fake server cannot listen");
  socklen_t FLength = sizeof FAddress;
  ::getsockname(FFd, reinterpret_cast<sockaddr*>(&FAddress), &FLength);
  aPort = ntohs(FAddress.sin_port);
  return FFd;
}

// True once poll reports the descriptor readable, which covers both data and an end of stream
// (recv then returns 0); false only after aStopping is set.
bool Readable(int aFd, const std::atomic<bool>& aStopping) {
  pollfd FPoll{aFd, POLLIN, 0};
  while (!aStopping) {
    if (::poll(&FPoll, 1, kPollStep) > 0) return true;
  }
  return false;
}

} // namespace

// Bytes past the CR LF stay in FPending for the next call or for ReadBytes: with "PUT a\r\nxyz"
// buffered, this returns "PUT a" and leaves "xyz". Only complete lines are recorded.
std::string TFakeConnection::ReadLine() {
  for (;;) {
    if (const auto FEnd = FPending.find("\r\n"); FEnd != std::string::npos) {
      std::string FLine = FPending.substr(0, FEnd);
      FPending.erase(0, FEnd + 2);
      FServer.Record(FLine);
      return FLine;
    }
    char FBuffer[4096];
    // On stop the buffered partial line is kept and nothing is recorded.
    if (!Readable(FFd, FServer.FStopping)) return {};
    const ssize_t FGot = ::recv(FFd, FBuffer, sizeof FBuffer, 0);
    // On close or error the unterminated remainder is handed back unrecorded, and the buffer is
    // left empty.
    if (FGot <= 0) return std::exchange(FPending, {});
    FPending.append(FBuffer, static_cast<size_t>(FGot));
  }
}

// Returns exactly aCount bytes unless the peer closes or the server stops first, in which case it
// returns what there is; surplus bytes stay buffered.
std::string TFakeConnection::ReadBytes(size_t aCount) {
  while (FPending.size() < aCount) {
    char FBuffer[65536];
    if (!Readable(FFd, FServer.FStopping)) break;
    const ssize_t FGot = ::recv(FFd, FBuffer, sizeof FBuffer, 0);
    if (FGot <= 0) break;
    FPending.append(FBuffer, static_cast<size_t>(FGot));
  }
  std::string FResult = FPending.substr(0, aCount);
  FPending.erase(0, FResult.size());
  return FResult;
}

// MSG_NOSIGNAL turns a write to a closed peer into an error instead of SIGPIPE, and MSG_DONTWAIT
// with the poll means no single send blocks past a stop check.
bool TFakeConnection::Send(std::string_view aBytes) {
  while (!aBytes.empty()) {
    // A peer that stops reading must not hold the server's stop.
    pollfd FPoll{FFd, POLLOUT, 0};
    if (FServer.FStopping) return false;
    // A poll timeout or error only loops back to the stop check.
    if (::poll(&FPoll, 1, kPollStep) <= 0) continue;
    const ssize_t FSent = ::send(FFd, aBytes.data(), aBytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (FSent < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (FSent <= 0) return false;
    aBytes.remove_prefix(static_cast<size_t>(FSent));
  }
  return true;
}

std::string TFakeConnection::Stall() {
  std::string FResult = std::exchange(FPending, {});
  char FBuffer[65536];
  while (Readable(FFd, FServer.FStopping)) {
    const ssize_t FGot = ::recv(FFd, FBuffer, sizeof FBuffer, 0);
    if (FGot <= 0) break;
    FResult.append(FBuffer, static_cast<size_t>(FGot));
  }
  return FResult;
}

std::string TFakeConnection::PeerAddress() const {
  sockaddr_in FPeer{};
  socklen_t FSize = sizeof FPeer;
  char FText[INET_ADDRSTRLEN] = {};
  if (::getpeername(FFd, reinterpret_cast<sockaddr*>(&FPeer), &FSize) != 0 ||
      !::inet_ntop(AF_INET, &FPeer.sin_addr, FText, sizeof FText))
    return {};
  return FText;
}

// A zero linger time makes the close that Serve does after the script send a reset and discard
// unsent data; this call itself does not close the socket.
void TFakeConnection::Reset() {
  const linger FLinger{1, 0};
  ::setsockopt(FFd, SOL_SOCKET, SO_LINGER, &FLinger, sizeof FLinger);
}

TFakeServer::TFakeServer(TScript aScript, const std::string& aAddress, uint16_t aPort,
                         bool aConcurrent)
    : FScript(std::move(aScript)), FPort(aPort), FConcurrent(aConcurrent) {
  // The trust name is built from FPort, so the listener must be bound before it.
  FListenFd = ListenOn(aAddress, FPort);
  // A scripted peer speaks the plain protocol only.
  FName = TServerTrust::ServerName(aAddress, FPort);
  ServerTrust().SetPlainUse(FName, TPlainUse::Only);
  // The thread starts last, once the listener and FName that Run and the destructor use are set.
  FThread = std::thread([this] { Run(); });
}

// Setting FStopping ends Run's accept loop within one poll step, and the join comes before the
// close so Run never polls a closed descriptor.
TFakeServer::~TFakeServer() {
  FStopping = true;
  FThread.join();
  ::close(FListenFd);
  ServerTrust().Forget(FName);
}

void TFakeServer::Run() {
  while (Readable(FListenFd, FStopping)) {
    const int FFd = ::accept4(FListenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (FFd < 0) continue;
    // Counts accepted connections as they arrive, before their script runs; FHandled counts the
    // finished ones.
    ++FConnections;
    if (FConcurrent)
      FConnectionThreads.emplace_back([this, FFd] { Serve(FFd); });
    else
      Serve(FFd);
  }
  // Connection threads are joined only once the accept loop has ended, so after a stop.
  for (auto& FThread : FConnectionThreads)
    FThread.join();
}

void TFakeServer::Serve(int aFd) {
  TFakeConnection FConnection(aFd, *this);
  FScript(FConnection);
  ::close(aFd);
  {
    std::lock_guard FGuard(FLock);
    ++FHandled;
  }
  // The count changes under the lock and the notification follows after it, so a waiter woken by
  // it sees the new count.
  FHandledChanged.notify_all();
}

void TFakeServer::Record(std::string aLine) {
  std::lock_guard FGuard(FLock);
  FRequests.push_back(std::move(aLine));
}

bool TFakeServer::WaitHandled(int aCount, std::chrono::milliseconds aDeadline) {
  std::unique_lock FGuard(FLock);
  // The predicate form returns at once when aCount was already reached before the call, and it
  // also covers spurious wakeups.
  return FHandledChanged.wait_for(FGuard, aDeadline, [&] { return FHandled >= aCount; });
}

std::vector<std::string> TFakeServer::Requests() const {
  std::lock_guard FGuard(FLock);
  return FRequests;
}

TFakeServer::TScript TFakeServer::Reply(std::string aBytes) {
  return [aBytes](TFakeConnection& aConnection) {
    // Reading the line first records it as a request; the connection closes when Serve gets
    // control back after the script.
    aConnection.ReadLine();
    aConnection.Send(aBytes);
  };
}

TFakeServer::TScript TFakeServer::Silent() {
  return [](TFakeConnection& aConnection) {
    aConnection.ReadLine();
    aConnection.Stall();
  };
}

// Binds port 0 to learn a free port, then closes the socket, so nothing is listening on the port
// returned.
uint16_t ClosedPort() {
  uint16_t FPort = 0;
  ::close(ListenOn("127.0.0.1", FPort));
  return FPort;
}

// Big-endian: 258 gives bytes 00 00 01 02, and a negative count goes out in two's complement, so
// -1 gives FF FF FF FF.
std::string BlockCount(int32_t aCount) {
  const auto FValue = static_cast<uint32_t>(aCount);
  return {static_cast<char>(FValue >> 24), static_cast<char>(FValue >> 16),
          static_cast<char>(FValue >> 8), static_cast<char>(FValue)};
}

// Little-endian: 258 gives bytes 02 01 00 00.
std::string ListingCount(uint32_t aCount) {
  return {static_cast<char>(aCount), static_cast<char>(aCount >> 8),
          static_cast<char>(aCount >> 16), static_cast<char>(aCount >> 24)};
}

// "abc" gives 00 00 00 03 followed by the three bytes.
std::string Block(std::string_view aData) {
  return BlockCount(static_cast<int32_t>(aData.size())) + std::string(aData);
}

} // namespace zelvo::test
