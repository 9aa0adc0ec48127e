/*
 * Carries out TYunClient's exchanges. Every operation runs through Retried, whose lambda calls
 * ConnectAndSend, reads the reply through a reader that pulls bytes from the private Receive
 * override, and ends in Kept, which gives a wholly read TLS connection to the pool. Receive and
 * Send both add to FMoved and are bounded by PaceLimit, so the pace and the deadline cover both
 * directions. ConnectAndSend resets the per-exchange flags; Connect, Receive and Send set them.
 * Retried reads FStale to decide on one more run, with FFresh set so that the run opens a new
 * connection.
 */
#include "protocol/YunClientUnit.h"

#include <algorithm>
#include <array>
#include <limits>

#include "common/TextCodec.h"
#include "protocol/Commands.h"
#include "protocol/ConnectionPool.h"
#include "protocol/ServerTrust.h"

namespace zelvo {

// Only the low 16 bits of the port survive, so 65537 becomes port 1; the one time-out serves as
// both the connect and the read limit.
TYunClient::TYunClient(std::u16string aServerHost, int32_t aServerPort, int32_t aTimeOut,
                       bool aConfirms, std::shared_ptr<TExchangeGroup> aGroup, std::string aSession,
                       bool aKeep)
    : FHost(std::move(aServerHost)), FPort(static_cast<uint16_t>(aServerPort & 0xFFFF)),
      FConnectTimeOut(aTimeOut), FReadTimeOut(aTimeOut), FConfirms(aConfirms),
      FGroup(std::move(aGroup)), FSession(std::move(aSession)), FKeep(aKeep) {}

std::string TYunClient::PoolKey() const {
  return TConnectionPool::Key(Utf16ToUtf8(FHost), FPort, FLeaveFrom);
}

template <typename TExchange>
auto TYunClient::Retried(TExchange aExchange) {
  // A first attempt may take a pooled connection; only the retry below is forced onto a new one.
  FFresh = false;
  auto FResult = aExchange();
  // A cancelled group never earns a retry, even when the kept connection went stale.
  if (!FStale || FSocket.Cancelled()) return FResult;
  // The server closed the kept connection before the request reached it.
  FSocket.Close();
  // Clears what the first attempt recorded, so that the texts, fault and deadline belong to the
  // retry. With FFresh set the retry cannot reuse a connection, so FReused and FStale stay false
  // and there is never a third run.
  FFresh = true;
  FFault = TReplyFault::None;
  FRefusal.clear();
  FConfirmation.clear();
  FDeadline = TClock::time_point::max();
  return aExchange();
}

bool TYunClient::Kept(bool aWhole) {
  // Only a whole reply qualifies, on a TLS connection the server agreed to keep, where no receive
  // ended otherwise than with data. The local address is applied to FSocket again after its
  // connection has moved to the pool.
  if (aWhole && FKeep && FTls && !FEnded && FSocket.IsOpen()) {
    TConnectionPool::Shared().Give(PoolKey(), std::move(FSocket));
    FSocket.LeaveFrom(FLeaveFrom);
  }
  return aWhole;
}

bool TYunClient::ConnectAndSend(const std::u16string& aCmd) {
  // FStarted starts the pace clock. FMoved and the flags start at zero for each attempt.
  FStarted = TClock::now();
  FMoved = 0;
  FReused = FAnswered = FEnded = FStale = FTls = false;
  if (FHost.empty() || FPort == 0) return false;
  // A line break inside the text would end the request early and start another one.
  if (aCmd.find_first_of(u"\r\n") != std::u16string::npos) return false;
  if (FGroup && FGroup->Cancelled()) return false;
  FSocket.Close(); // an earlier operation's, when it was not kept
  // The pool is asked only when the server keeps connections and this is not a retry.
  if (auto FKept = FKeep && !FFresh ? TConnectionPool::Shared().Take(PoolKey()) : std::nullopt) {
    FSocket = std::move(*FKept);
    FReused = true;
  }
  if (FGroup) FSocket.WatchCancel(FGroup->CancelFd());
  if (!FReused && !Connect()) return false;
  // Read from the socket in both cases, so a pooled connection reports its own TLS state.
  FTls = FSocket.Secure();
  std::string FLine = EncodeRequestLine(aCmd);
  // One send: the token and the request travel in one record.
  if (FTls && !FSession.empty())
    FLine.insert(0, Utf16ToUtf8(kSessionLineStart) + FSession + "\r\n");
  // Inserted after the session line, so the bytes go out as "KEEP", the session line, then the
  // request. A reused connection already opened with KEEP.
  if (FTls && FKeep && !FReused) FLine.insert(0, std::string(kKeepRequest));
  return Send(FLine.data(), FLine.size());
}

bool TYunClient::Connect() {
  const std::string FHostText = Utf16ToUtf8(FHost);
  const std::string FServer = TServerTrust::ServerName(FHostText, FPort);
  auto& FTrust = ServerTrust();
  const TPlainUse FUse = FTrust.PlainUse(FServer);
  const bool FTlsKnown = FTrust.SpeaksTls(FServer);
  if (!FSocket.Connect(FHostText, FPort, FConnectTimeOut)) return false;
  // Plain text without any TLS attempt applies only to a server never seen speaking TLS, and only
  // when the settings require plain text or allow it for a server already known to be plain.
  if (!FTlsKnown &&
      (FUse == TPlainUse::Only || (FUse == TPlainUse::IfNoTls && FTrust.KnownPlain(FServer))))
    return true;
  std::string FKey;
  if (FSocket.StartTls(FHostText, FConnectTimeOut, FKey)) {
    if (FTrust.Accept(FServer, FKey, FSocket.ChainTrusted())) return true;
    // A handshake that worked but showed an unaccepted key ends here, with no fallback to plain
    // text.
    FKeyRefused = true;
    FSocket.Close();
    return false;
  }
  FSocket.Close();
  // Asked again: another exchange may have met the server's key since.
  if (FUse != TPlainUse::IfNoTls || FTlsKnown || FTrust.SpeaksTls(FServer) || FSocket.Cancelled())
    return false;
  // A server that never offered TLS, where the settings allow plain text.
  if (!FSocket.Connect(FHostText, FPort, FConnectTimeOut)) return false;
  // Recorded so that a later Connect under IfNoTls goes plain at once, through the check above.
  FTrust.SpokePlain(FServer);
  return true;
}

// With a 5000 ms read time-out the reply must be complete 15 s from now. With 0 or -1 there is no
// deadline beyond the pace.
void TYunClient::LimitWholeReply() {
  if (FReadTimeOut > 0)
    FDeadline = TClock::now() + kWholeReplyTimeOuts * std::chrono::milliseconds(FReadTimeOut);
}

TYunClient::TClock::time_point TYunClient::PaceLimit(int64_t aMoved) const {
  // Example: after 102400 bytes, 102400 * 1000 / 4096 = 25000 ms, plus the 10 s grace, gives 35 s
  // after FStarted. Whichever of this and the deadline comes first wins.
  const auto FPaced = FStarted + kRateGrace + std::chrono::milliseconds(aMoved * 1000 / kRateFloor);
  return std::min(FPaced, FDeadline);
}

// The wait for the next piece is the read time-out, or what is left of the exchange's pace or
// deadline when that is shorter.
TReceiveStatus TYunClient::Receive(void* aBuffer, size_t aCapacity, size_t& aGot) {
  aGot = 0;
  // Rounded up, so that a fraction of a millisecond left still allows a 1 ms wait instead of
  // reporting a time-out.
  const auto FLeft =
      std::chrono::ceil<std::chrono::milliseconds>(PaceLimit(FMoved) - TClock::now()).count();
  if (FLeft <= 0) return TReceiveStatus::TimedOut;
  const auto FWait = static_cast<int32_t>(
      FReadTimeOut > 0 ? std::min<int64_t>(FLeft, FReadTimeOut)
                       : std::min<int64_t>(FLeft, std::numeric_limits<int32_t>::max()));
  const TReceiveStatus FStatus = FSocket.Receive(aBuffer, aCapacity, aGot, FWait);
  FMoved += static_cast<int64_t>(aGot);
  if (FStatus == TReceiveStatus::Data) {
    FAnswered = true;
  } else {
    // Any end other than data marks the connection as spent, which keeps Kept from pooling it.
    FEnded = true;
    // A change the server may have carried out before it died is not sent again: only an
    // orderly close without a word (an idle connection the server ended) says it never read it.
    FStale = FReused && !FAnswered &&
             (FStatus == TReceiveStatus::Closed ||
              (!FChangeCommand && FStatus != TReceiveStatus::TimedOut));
  }
  return FStatus;
}

bool TYunClient::Send(const void* aData, size_t aCount) {
  if (!FSocket.SendAll(aData, aCount, FReadTimeOut,
                       PaceLimit(FMoved + static_cast<int64_t>(aCount)))) {
    // A failed send on a kept connection means the server may never have read the request, so
    // Retried may run the exchange again.
    FStale = FReused;
    return false;
  }
  FMoved += static_cast<int64_t>(aCount);
  return true;
}

// Returns true only when the reader reported no fault, so its result can go straight into Kept.
bool TYunClient::Failed(TReplyFault aFault) {
  FFault = aFault;
  return aFault == TReplyFault::None;
}

TCommandResult TYunClient::Command(const std::u16string& aCmd) {
  // Set for the whole operation, including a retry, so that Receive marks stale only an orderly
  // close.
  FChangeCommand = true;
  const TCommandResult FResult = Retried([&] {
    if (!ConnectAndSend(aCmd)) return TCommandResult::Failed;
    FSocket.ShutdownSend();
    return Confirmed();
  });
  FChangeCommand = false;
  return FResult;
}

TCommandResult TYunClient::Confirmed() {
  const TConfirmationReply FReply = ReadConfirmation(*this);
  // Only a text confirmation counts as a reply read whole; any other kind leaves the connection
  // out of the pool.
  Kept(FReply.FKind == TConfirmationReply::TKind::Text);
  return JudgeConfirmation(FReply, FConfirms, FConfirmation, FRefusal);
}

bool TYunClient::DoCommand(const std::u16string& aCmd) {
  return Command(aCmd) == TCommandResult::Done;
}

bool TYunClient::ReceiveListing(const std::u16string& aCmd, TStream& aRecords) {
  return Retried([&] {
    if (!ConnectAndSend(aCmd)) return false;
    LimitWholeReply();
    return Kept(Failed(ReadListing(*this, aRecords)));
  });
}

bool TYunClient::DoCommand(const std::u16string& aCmd, std::vector<uint8_t>& aBuf) {
  // Grows as bytes arrive: an announced count that never comes reserves nothing.
  TMemoryStream FData;
  if (!ReceiveListing(aCmd, FData)) return false;
  // Grown when too short, never shortened, so bytes beyond the count keep their old values.
  if (aBuf.size() < FData.Data().size()) aBuf.resize(FData.Data().size());
  std::copy(FData.Data().begin(), FData.Data().end(), aBuf.begin());
  return true;
}

bool TYunClient::DoCommand(const std::u16string& aCmd, TStream& aStream,
                           const TBlockBounds& aBounds) {
  // Captured once, so that a retry rewinds the stream and overwrites what the failed attempt
  // wrote.
  const int64_t FFrom = aStream.GetPosition();
  return Retried([&] {
    aStream.SetPosition(FFrom);
    return ConnectAndSend(aCmd) && Kept(Failed(ReadBlock(*this, aStream, aBounds)));
  });
}

bool TYunClient::DoCommand(const std::u16string& aCmd, TStringList& aList) {
  return Retried([&] {
    // Declared inside the lambda, so a retry starts from an empty buffer; aList is assigned only
    // after a good read.
    TMemoryStream FReply;
    if (!ConnectAndSend(aCmd)) return false;
    LimitWholeReply();
    if (!Kept(Failed(ReadBlock(*this, FReply, kTextBounds)))) return false;
    aList = SplitTextLines(DecodeTextReply(FReply.Text()));
    return true;
  });
}

bool TYunClient::DoCommand(const std::u16string& aCmd, std::u16string& aBuf) {
  return Retried([&] { return ReadLineReply(aCmd, aBuf); });
}

bool TYunClient::ReadLineReply(const std::u16string& aCmd, std::u16string& aBuf) {
  if (!ConnectAndSend(aCmd)) return false;
  LimitWholeReply();
  std::string FLine;
  // Reads one byte at a time so that nothing past the line end is consumed.
  while (!FLine.ends_with("\r\n")) {
    // Up to kMaxLineBytes + 3 bytes can be read before giving up; the check after the loop applies
    // the exact bound to the text without CR LF.
    if (FLine.size() > kMaxLineBytes + 2) return false;
    char FByte = 0;
    size_t FGot = 0;
    switch (Receive(&FByte, 1, FGot)) {
    case TReceiveStatus::Data:
      FLine += FByte;
      break;
    // Any time-out, the pace and deadline included, counts as a reply of empty text.
    case TReceiveStatus::TimedOut:
      aBuf.clear();
      return true;
    default:
      return false;
    }
  }
  FLine.resize(FLine.size() - 2);
  if (FLine.size() > kMaxLineBytes) return false;
  aBuf = Utf8ToUtf16(FLine);
  return true;
}

TCommandResult TYunClient::Put(TStream& aStream, const std::u16string& aFileName,
                               const std::optional<TPutCondition>& aIf) {
  const int64_t FSize = aStream.GetSize();
  // The count is a signed 32-bit number: nothing larger can be announced.
  if (FSize > std::numeric_limits<int32_t>::max()) return TCommandResult::Failed;
  const std::u16string FRequest =
      aIf ? PutIfRequest(Utf8ToUtf16(ConditionText(*aIf)), aFileName) : PutRequest(aFileName);
  // The request is built before Retried, so both attempts send the same line and condition.
  return Retried([&] {
    if (!ConnectAndSend(FRequest) || !SendContent(aStream, FSize)) return TCommandResult::Failed;
    FSocket.ShutdownSend();
    return Confirmed();
  });
}

bool TYunClient::SendContent(TStream& aStream, int64_t aSize) {
  // Each attempt sends from the stream's start, so a retry resends the whole content.
  aStream.SetPosition(0);
  const auto FHeader = EncodeBlockCount(static_cast<int32_t>(aSize));
  if (!Send(FHeader.data(), FHeader.size())) return false;
  std::array<uint8_t, kPieceSize> FPiece;
  for (int64_t FLeft = aSize; FLeft > 0;) {
    const int64_t FGot = aStream.Read(FPiece.data(), std::min(FLeft, kPieceSize));
    // A stream that yields fewer bytes than its size fails the exchange instead of sending a short
    // block.
    if (FGot <= 0 || !Send(FPiece.data(), static_cast<size_t>(FGot))) return false;
    FLeft -= FGot;
  }
  return true;
}

bool TYunClient::PutFile(TStream& aStream, const std::u16string& aFileName) {
  return Put(aStream, aFileName) == TCommandResult::Done;
}

bool TYunClient::GetFile(TStream& aStream, const std::u16string& aFileName, int64_t aListedSize) {
  aStream.SetPosition(0);
  return DoCommand(GetRequest(aFileName), aStream, DownloadBounds(aListedSize));
}

} // namespace zelvo
