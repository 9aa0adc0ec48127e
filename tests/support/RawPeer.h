// A raw protocol connection for tests, from a chosen loopback source address (127.0.0.x), so a
// test can be several machines at once. It sends whatever bytes it is given: what the client
// never sends, too. It speaks TLS (trusting any key) unless told to speak plain text; a close
// without close_notify counts as a close. A login over TLS (LogIn) is remembered per port and
// source address: later TLS exchanges from there send its session token before their line, as
// the client does (a second login from one source takes the place of the first).
#pragma once

#include <cstdint>
#include <string>

#include "platform/TcpSocket.h"

namespace zelvo::test {

enum class TPeerEnd { Closed, TimedOut };

class TRawPeer {
public:
  explicit TRawPeer(uint16_t aPort, const std::string& aSource = "127.0.0.1", bool aTls = true);
  TRawPeer(const TRawPeer&) = delete;
  TRawPeer& operator=(const TRawPeer&) = delete;
  ~TRawPeer() = default;

  bool Connected() const { return FConnected; }
  bool Send(const std::string& aBytes);
  // Up to aCount bytes (fewer when the server closes first or aTimeOutMs passes in one wait).
  std::string Receive(size_t aCount, int aTimeOutMs = 10000, TPeerEnd* aEnd = nullptr);
  // Everything until the server closes; aTimeOutMs bounds each wait.
  std::string ReceiveAll(int aTimeOutMs = 10000, TPeerEnd* aEnd = nullptr);

  // One request line (CR LF added) and aBody, then the whole reply; over TLS after the token
  // of the last login from aSource, when there was one.
  static std::string Exchange(uint16_t aPort, const std::string& aLine,
                              const std::string& aSource = "127.0.0.1",
                              const std::string& aBody = "", bool aTls = true);
  // What goes before a request line from aSource over TLS: the last login's token line ("" when
  // none).
  static std::string SessionLine(uint16_t aPort, const std::string& aSource = "127.0.0.1");
  // The same over TLS with aToken's line first (none when empty), whatever was logged in.
  static std::string ExchangeAs(uint16_t aPort, const std::string& aToken, const std::string& aLine,
                                const std::string& aSource = "127.0.0.1",
                                const std::string& aBody = "");

private:
  TTcpSocket FSocket;
  bool FConnected = false;
};

// The text reply of a change command ("OK" or the refusal), or "<closed>" for a plain close
// ("<empty>" for an empty block).
std::string ConfirmationIn(const std::string& aReply);
// A size-prefixed block (big-endian count), as PUT sends it.
std::string CountedBlock(const std::string& aData);
// LOGIN from aSource over TLS; true when the server let the user in (and so opened a session,
// whose token later exchanges from aSource send).
bool LogIn(uint16_t aPort, const std::string& aClass, const std::string& aUser,
           const std::string& aSource = "127.0.0.1", const std::string& aPassword = "zelvo123");
// The token of the last login from aSource (empty when none, or the login gave none).
std::string SessionOf(uint16_t aPort, const std::string& aSource = "127.0.0.1");
// The token a LOGIN reply carries (empty when none).
std::string TokenIn(const std::string& aReply);

} // namespace zelvo::test
