#include "tests/support/RawPeer.h"

#include <algorithm>

namespace zelvo::test {
namespace {

// A loaded server may take a while to answer a handshake: the wait is for a fault.
constexpr int32_t kConnectTimeOut = 60000;

} // namespace

TRawPeer::TRawPeer(uint16_t aPort, const std::string& aSource, bool aTls) {
  FSocket.LeaveFrom(aSource);
  std::string FKey;
  FConnected = FSocket.Connect("127.0.0.1", aPort, kConnectTimeOut) &&
               (!aTls || FSocket.StartTls("", kConnectTimeOut, FKey));
}

bool TRawPeer::Send(const std::string& aBytes) {
  return FConnected && FSocket.SendAll(aBytes.data(), aBytes.size(), kConnectTimeOut);
}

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
  return Receive(std::string::npos, aTimeOutMs, aEnd);
}

std::string TRawPeer::Exchange(uint16_t aPort, const std::string& aLine, const std::string& aSource,
                               const std::string& aBody, bool aTls) {
  TRawPeer FPeer(aPort, aSource, aTls);
  if (!FPeer.Send(aLine + "\r\n" + aBody)) return {};
  return FPeer.ReceiveAll();
}

std::string CountedBlock(const std::string& aData) {
  const auto FCount = static_cast<uint32_t>(aData.size());
  const char FHeader[4] = {static_cast<char>(FCount >> 24), static_cast<char>(FCount >> 16),
                           static_cast<char>(FCount >> 8), static_cast<char>(FCount)};
  return std::string(FHeader, 4) + aData;
}

bool LogIn(uint16_t aPort, const std::string& aClass, const std::string& aUser,
           const std::string& aSource, const std::string& aPassword) {
  // A LOGIN is granted when it names the home (a refusal is empty, or one "refused" line).
  const std::string FReply =
      TRawPeer::Exchange(aPort, "LOGIN " + aClass + " " + aUser + " " + aPassword, aSource);
  return FReply.find("\\home\\") != std::string::npos;
}

} // namespace zelvo::test
