// Connections kept open between exchanges with a server that keeps them.
//
// A server that says so at login (ServerVersion.h's kKeepLine) keeps a TLS connection that opened
// with the line "KEEP" for one request after another: every reply's end is given by its count, and
// a reply that ends with the close ends the connection. After an exchange whose reply was read
// whole, TYunClient gives its connection here, and the next exchange with the same server (host,
// port and the address it leaves from) takes it instead of connecting and shaking hands again.
//
// At most kMaxIdle connections per server wait here, the last given taken first. One that waited
// kIdleTime is closed (the server waits longer, so the close is the client's and never meets a
// request on its way); one whose server sent anything meanwhile (its close, most often) is closed
// when it would be taken, and the next is tried. What a connection carries between exchanges is
// nothing but the TLS link: every request names its session itself.
//
// Threads: any. One lock guards the waiting connections; sockets are closed outside it. A thread
// of the pool's own closes connections that waited too long; it starts with the first one given.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

#include "platform/TcpSocket.h"

namespace zelvo {

class TConnectionPool {
public:
  // The one pool of the process (never destroyed: exchanges may run until it ends).
  static TConnectionPool& Shared();

  // A waiting connection to aServer, quiet since it was given; none when there is none.
  std::optional<TTcpSocket> Take(const std::string& aServer);
  // Keeps aSocket for aServer's next exchange, or closes it when kMaxIdle wait already.
  void Give(const std::string& aServer, TTcpSocket aSocket);
  // The connections waiting for aServer.
  size_t Waiting(const std::string& aServer) const;
  // The name of a server's connections: its host, its port and the address they leave from.
  static std::string Key(const std::string& aHost, uint16_t aPort, const std::string& aLeaveFrom);

  static constexpr size_t kMaxIdle = 4;
  static constexpr std::chrono::seconds kIdleTime{60};

private:
  using TClock = std::chrono::steady_clock;
  struct TWaiting {
    std::string FServer;
    TTcpSocket FSocket;
    TClock::time_point FSince;
  };

  TConnectionPool() = default;
  void CloseExpired();

  mutable std::mutex FLock; // guards FWaiting and FReaping
  std::condition_variable FGiven;
  std::deque<TWaiting> FWaiting; // the oldest first
  bool FReaping = false;
};

} // namespace zelvo
