// TCP over IPv4 for the command connection (the stand-in for Windows sockets).
//
// One object owns one socket for its whole life (RAII, move-only) and belongs to one thread.
// Time-outs are in milliseconds; 0 or any negative value means no limit of our own. No call
// raises: every outcome is a result. Sending never raises SIGPIPE, over TLS neither.
//
// A socket may watch a cancel descriptor (WatchCancel): once that becomes readable, every wait
// of the socket (connect, send, receive) ends at once as a failure, so another thread can end an
// exchange without touching the socket itself.
//
// After Connect, StartTls may turn the connection into TLS 1.3 (OpenSSL): every later send and
// receive then goes through it with the same time-outs and the same cancel descriptor. The
// handshake refuses nothing itself: it hands over the key's fingerprint (TlsKey.h) and whether
// the certificate chains to the system's CA store for the host it was asked for (ChainTrusted),
// and whether to trust it is the caller's decision, made before it sends a byte.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

typedef struct ssl_st SSL;

namespace zelvo {

enum class TReceiveStatus {
  Data,     // at least one byte arrived
  Closed,   // the peer closed its sending direction in order
  Aborted,  // connection reset, aborted or shut down (over TLS, any close but close_notify fails)
  TimedOut, // nothing arrived within the time-out
  Failed    // any other error, or the exchange was cancelled
};

class TTcpSocket {
public:
  TTcpSocket() = default;
  TTcpSocket(const TTcpSocket&) = delete;
  TTcpSocket& operator=(const TTcpSocket&) = delete;
  TTcpSocket(TTcpSocket&& aOther) noexcept;
  TTcpSocket& operator=(TTcpSocket&& aOther) noexcept;
  ~TTcpSocket();

  // A descriptor (an eventfd) whose readability cancels every wait; -1 for none. Set before
  // Connect; it must outlive the socket's use.
  void WatchCancel(int aFd) { FCancelFd = aFd; }

  // The dotted IPv4 address connections leave from; empty (the default) lets the system choose.
  // Set before Connect, which fails when the address cannot be bound.
  void LeaveFrom(std::string aAddress) { FLocalAddress = std::move(aAddress); }

  // aHost: dotted IPv4 address or a host name resolved to IPv4.
  bool Connect(const std::string& aHost, uint16_t aPort, int32_t aTimeOut);
  // The TLS handshake on the connected socket, within aTimeOut; aServerName goes in the hello
  // when it is a name (not an address). aFingerprint receives the server key's fingerprint.
  bool StartTls(const std::string& aServerName, int32_t aTimeOut, std::string& aFingerprint);
  bool Secure() const { return FTls != nullptr; }
  // After StartTls: the certificate chains to a CA of the system's store and names the host.
  bool ChainTrusted() const;
  // Sends every byte; false on an error or when no byte could be sent for aTimeOut ms.
  bool SendAll(const void* aData, size_t aCount, int32_t aTimeOut);
  // The same, also failing once aUntil has passed.
  bool SendAll(const void* aData, size_t aCount, int32_t aTimeOut,
               std::chrono::steady_clock::time_point aUntil);
  // What has come, up to aCapacity (over TLS every whole record here, not one at a time).
  TReceiveStatus Receive(void* aBuffer, size_t aCapacity, size_t& aReceived, int32_t aTimeOut);
  // Ends the sending direction: the peer sees an orderly close; receiving goes on. Over TLS it
  // does nothing: the close comes with Close (a TLS peer reads nothing after the request anyway).
  void ShutdownSend();
  // Ends the sending direction and closes the socket.
  void Close();
  bool IsOpen() const { return FFd >= 0; }
  // Open, and the peer sent nothing since the last receive: no byte, no close, no reset (a TLS
  // record that carries no data, a session ticket, is taken in passing). Never waits.
  bool Quiet();
  // Whether the cancel descriptor has fired.
  bool Cancelled() const;

private:
  // Waits for aEvents within aTimeOut; false on time-out, error or cancel.
  bool WaitFor(short aEvents, int32_t aTimeOut) const;
  // After an OpenSSL call that did not finish: waits for what it wants within aTimeOut; false
  // when it wants nothing a wait can give, or the wait failed.
  bool WaitForTls(int aResult, int32_t aTimeOut) const;
  TReceiveStatus ReceiveTls(void* aBuffer, size_t aCapacity, size_t& aReceived, int32_t aTimeOut);
  void TakeReadAhead(char* aBuffer, size_t aCapacity, size_t& aReceived);

  struct TTlsDeleter {
    void operator()(SSL* aTls) const;
  };

  int FFd = -1;
  int FCancelFd = -1;
  std::string FLocalAddress;
  std::unique_ptr<SSL, TTlsDeleter> FTls;
};

} // namespace zelvo
