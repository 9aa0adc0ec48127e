#include "tests/support/RawPeer.h"

#include <algorithm>
#include <map>
#include <mutex>

namespace zelvo::test {
namespace {

// A loaded server may take a while to answer a handshake: the wait is for a fault.
constexpr int32_t kConnectTimeOut = 60000;

// Tests may log in from several threads at once, so every access to Tokens takes this lock.
std::mutex TokensLock;                                          // guards Tokens
std::map<std::pair<uint16_t, std::string>, std::string> Tokens; // port and source: the token

} // namespace

// The source address is bound before connecting. If the connect or the TLS start fails, FConnected
// stays false and Send refuses. The key StartTls reports into FKey is not used.
TRawPeer::TRawPeer(uint16_t aPort, const std::string& aSource, bool aTls) {
  FSocket.LeaveFrom(aSource);
  std::string FKey;
  FConnected = FSocket.Connect("127.0.0.1", aPort, kConnectTimeOut) &&
               (!aTls || FSocket.StartTls("", kConnectTimeOut, FKey));
}

bool TRawPeer::Send(const std::string& aBytes) {
  return FConnected && FSocket.SendAll(aBytes.data(), aBytes.size(), kConnectTimeOut);
}

// Each request asks only for the bytes still missing, so no more than aCount is read. aTimeOutMs
// bounds each wait separately, not the whole call. Any status other than Data or TimedOut counts
// as Closed.
std::string TRawPeer::Receive(size_t aCount, int aTimeOutMs, TPeerEnd* aEnd) {
  std::string FData;
  char FBuffer[65536];
  while (FData.size() < aCount) {
    size_t FGot = 0;
    switch (FSocket.Receive(FBuffer, std::min(sizeof FBuffer, aCount - FData.size()), FGot,
                            aTimeOutMs)) {
    case TReceiveStatus::Data:
      FData.append(FBuffer, FGot);
      continue;
    case TReceiveStatus::TimedOut:
      if (aEnd) *aEnd = TPeerEnd::TimedOut;
      return FData;
    default:
      if (aEnd) *aEnd = TPeerEnd::Closed;
      return FData;
    }
  }
  return FData;
}

std::string TRawPeer::ReceiveAll(int aTimeOutMs, TPeerEnd* aEnd) {
  // With npos as the count the loop only stops at a timeout or a close.
  return Receive(std::string::npos, aTimeOutMs, aEnd);
}

std::string TRawPeer::Exchange(uint16_t aPort, const std::string& aLine, const std::string& aSource,
                               const std::string& aBody, bool aTls) {
  // TLS exchanges take the stored token from this port and source; plain ones send none.
  if (aTls) return ExchangeAs(aPort, SessionOf(aPort, aSource), aLine, aSource, aBody);
  TRawPeer FPeer(aPort, aSource, false);
  // A failed send gives the same empty string as an empty reply.
  if (!FPeer.Send(aLine + "\r\n" + aBody)) return {};
  return FPeer.ReceiveAll();
}

std::string TRawPeer::SessionLine(uint16_t aPort, const std::string& aSource) {
  const std::string FToken = SessionOf(aPort, aSource);
  return FToken.empty() ? "" : "SESSION " + FToken + "\r\n";
}

std::string TRawPeer::ExchangeAs(uint16_t aPort, const std::string& aToken,
                                 const std::string& aLine, const std::string& aSource,
                                 const std::string& aBody) {
  TRawPeer FPeer(aPort, aSource, true);
  const std::string FTokenLine = aToken.empty() ? "" : "SESSION " + aToken + "\r\n";
  if (!FPeer.Send(FTokenLine + aLine + "\r\n" + aBody)) return {};
  return FPeer.ReceiveAll();
}

std::string SessionOf(uint16_t aPort, const std::string& aSource) {
  std::lock_guard FGuard(TokensLock);
  const auto FAt = Tokens.find({aPort, aSource});
  return FAt == Tokens.end() ? std::string() : FAt->second;
}

std::string TokenIn(const std::string& aReply) {
  const size_t FAt = aReply.find("\r\nSESSION ");
  if (FAt == std::string::npos) return {};
  // Skips the ten characters of "\r\nSESSION ": "OK\r\nSESSION ab12\r\n" gives "ab12". With no CR
  // LF after the token, the rest of the reply is taken.
  const size_t FStart = FAt + 10;
  return aReply.substr(FStart, aReply.find("\r\n", FStart) - FStart);
}

std::string ConfirmationIn(const std::string& aReply) {
  // The reply starts with 4 count bytes and a 3-byte byte-order mark, so 7 bytes or fewer carry no
  // text. Zero bytes means a plain close.
  if (aReply.size() <= 4 + 3) return aReply.empty() ? "<closed>" : "<empty>";
  std::string FText = aReply.substr(4 + 3); // count, byte-order mark
  return FText.substr(0, FText.find("\r\n"));
}

std::string CountedBlock(const std::string& aData) {
  // Five data bytes give the header 00 00 00 05.
  const auto FCount = static_cast<uint32_t>(aData.size());
  const char FHeader[4] = {static_cast<char>(FCount >> 24), static_cast<char>(FCount >> 16),
                           static_cast<char>(FCount >> 8), static_cast<char>(FCount)};
  return std::string(FHeader, 4) + aData;
}

bool LogIn(uint16_t aPort, const std::string& aClass, const std::string& aUser,
           const std::string& aSource, const std::string& aPassword) {
  // A LOGIN is granted when it names the home (a refusal is empty, or one "refused" line).
  const std::string FReply =
      TRawPeer::ExchangeAs(aPort, "", "LOGIN " + aClass + " " + aUser + " " + aPassword, aSource);
  // The grant is recognised by the home path in the reply.
  if (FReply.find("\\home\\") == std::string::npos) return false;
  std::lock_guard FGuard(TokensLock);
  // Replaces any earlier token for this port and source, and stores an empty one when the reply
  // carried none.
  Tokens[{aPort, aSource}] = TokenIn(FReply);
  return true;
}

} // namespace zelvo::test
