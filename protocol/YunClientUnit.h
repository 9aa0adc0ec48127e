// The client side of the command protocol.
//
// TYunClient carries one exchange per operation: create it with the host, the port and the
// time-out, call an operation, destroy it. Every operation connects first (or takes a kept
// connection, below), sends one request line, reads at most one reply and returns false on any
// failure (empty host, port 0, resolution, connect, send, time-out, early close); nothing raises,
// nothing is reported. Destruction ends the sending direction and closes the socket.
//
// A client told that the server keeps connections (aKeep: its LOGIN reply said so) opens its TLS
// connections with "KEEP" and, after a reply read whole whose end its count gave, gives the
// connection to the process's pool (ConnectionPool.h) instead of closing it; its next operation,
// or another client's with the same server, takes it from there. An operation on a kept
// connection is tried once more on a new one when the connection failed before the first byte of
// its reply in a way that says the server never read the request: the send failed, or the server
// closed in order without a word (it ended the idle connection meanwhile); a read or a PUT (whose
// save the server checks against the version it names) also after any other end but a time-out.
// Every other failure is the operation's, as on a new connection: a change command whose
// connection broke before its confirmation is not delivered (the server may have died after
// carrying it out, and sending it again would be refused as if it had not).
//
// Change commands (PUT, MKDIR, DELETE, MOVE, CHGPSW) read the server's confirmation after the
// last byte: a text reply whose first line is "OK" (done; after a PUT it may carry the stored
// version, ServerVersion.h) or a short error text (refused; "refused (busy)" and the like, which
// say "not now" rather than "never", count as not delivered). What a close without a reply means
// depends on the server: one that announced at login that it confirms changes
// (aConfirms) has not carried the command out, so it is a failure; for an older server,
// an orderly close after the whole request was sent counts as delivered. A reset is a failure
// either way (the server died, or refused the connection unread). No answer within the read
// time-out is a failure. Waiting for the answer also makes commands sent one after another take
// effect in that order (a PUT before the MOVE of the same file). Sending has the same time-out
// as reading, so a server that stops reading fails the exchange instead of holding it forever.
// A command text holding CR or LF is never sent (the server would read another request): the
// exchange fails at once.
//
// Beyond each wait's time-out, a whole exchange is held to a pace: once a grace of 10 s has
// passed, it fails as soon as its average rate (bytes sent and received since the connect) falls
// below 4 KiB/s, so a server dribbling a byte now and then cannot hold a reader, a listing or the
// mount for ever; a real transfer on a slow campus link (64 KiB/s is normal there) is far above
// it. A text reply or listing (LOGIN, GLIST, ULIST, LIST) also ends within three read time-outs.
// What a reply may carry is bounded (ReplyReader.h). A client given an exchange group ends at
// once when the group is cancelled.
// The connection is TLS unless the settings allow plain text for the server and it never offered
// TLS (ServerTrust.h); a server key that is not trusted fails the exchange before the request
// line is sent (KeyRefused), so no password and no file byte reaches a stranger. A client given
// a login's session token sends it on a line of its own before the request line, on TLS only
// (ServerVersion.h's kSessionLineStart): a token never crosses in clear.
// An object belongs to the thread that made it; it has no locks.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/Streams.h"
#include "platform/TcpSocket.h"
#include "protocol/ExchangeGroup.h"
#include "protocol/ReplyReader.h"
#include "protocol/ServerVersion.h"
#include "protocol/WireFormat.h"

namespace zelvo {

class TYunClient final : private TByteSource {
public:
  // Keeps the low 16 bits of aServerPort; aTimeOut (ms) is both the connect and the read
  // time-out, 0 or -1 meaning no limit of our own. aConfirms: the server confirms every change
  // it carried out (it said so at login). aSession: the login's session token (LoginReply.h),
  // empty for none. Makes no connection.
  TYunClient(std::u16string aServerHost, int32_t aServerPort, int32_t aTimeOut,
             bool aConfirms = false, std::shared_ptr<TExchangeGroup> aGroup = {},
             std::string aSession = {}, bool aKeep = false);
  TYunClient(const TYunClient&) = delete;
  TYunClient& operator=(const TYunClient&) = delete;
  ~TYunClient() override = default;

  // The local IPv4 address the connection leaves from (a machine with several; load tools that
  // play many campus computers); empty, the default, lets the system choose.
  void LeaveFrom(const std::string& aAddress) {
    FLeaveFrom = aAddress;
    FSocket.LeaveFrom(aAddress);
  }

  // Sends the request line and reads the confirmation; true when done.
  bool DoCommand(const std::u16string& aCmd);
  TCommandResult Command(const std::u16string& aCmd);
  // Reads a listing block; its data is copied to the start of aBuf, which is enlarged to the
  // count when shorter and never shortened. A count of 0 or below leaves aBuf as it was.
  bool DoCommand(const std::u16string& aCmd, std::vector<uint8_t>& aBuf);
  // The same listing block written to aRecords as it arrives (nothing written for a count of 0
  // or below), so a big folder never needs its whole reply in memory.
  bool ReceiveListing(const std::u16string& aCmd, TStream& aRecords);
  // Reads a size-prefixed block into aStream at its position, within aBounds; afterwards the
  // stream ends with the last byte received, whether the read succeeded or not.
  bool DoCommand(const std::u16string& aCmd, TStream& aStream,
                 const TBlockBounds& aBounds = DownloadBounds(-1));
  // Reads a text reply (at most kMaxTextReply bytes); on success aList holds its lines, on
  // failure it is untouched.
  bool DoCommand(const std::u16string& aCmd, TStringList& aList);
  // Reads one CR LF terminated UTF-8 line (at most 16,384 bytes). A read time-out gives true
  // with an empty text.
  bool DoCommand(const std::u16string& aCmd, std::u16string& aBuf);

  // "PUT " + aFileName, then the whole stream as a size-prefixed block; true when done.
  bool PutFile(TStream& aStream, const std::u16string& aFileName);
  // aIf: a save the server checks (PUTIF, to a server that announced it); Changed when it found
  // another version, which RefusalText then names (ParseChangedRefusal).
  TCommandResult Put(TStream& aStream, const std::u16string& aFileName,
                     const std::optional<TPutCondition>& aIf = std::nullopt);
  // The server's error text after a refusal.
  const std::u16string& RefusalText() const { return FRefusal; }
  // The first line of the server's "OK" after a confirmed change (empty when none came).
  const std::u16string& ConfirmationLine() const { return FConfirmation; }
  // "GET " + aFileName; aStream ends up holding exactly the received content. aListedSize: the
  // size the file's listing gave (-1 when none), which bounds what is read (ReplyReader.h).
  bool GetFile(TStream& aStream, const std::u16string& aFileName, int64_t aListedSize = -1);
  // After a failed exchange: the reply broke its bounds (the server's answer is invalid, not
  // missing).
  bool InvalidReply() const { return FFault == TReplyFault::Oversized; }
  // After a failed exchange: the server showed a key that is not trusted (ServerTrust().Refusal
  // tells which).
  bool KeyRefused() const { return FKeyRefused; }
  // The last connection was TLS.
  bool Encrypted() const { return FTls; }
  // The last operation ran on a connection an earlier exchange had used (kept).
  bool Reused() const { return FReused; }

  static constexpr int64_t kPieceSize = 32768; // what one send carries
  static constexpr size_t kMaxLineBytes = 16384;
  // The pace every exchange keeps (see above).
  static constexpr int64_t kRateFloor = 4096; // bytes per second
  static constexpr std::chrono::seconds kRateGrace{10};
  static constexpr int kWholeReplyTimeOuts = 3;

private:
  using TClock = std::chrono::steady_clock;

  bool ConnectAndSend(const std::u16string& aCmd);
  // Runs aExchange (one operation's connect, send and read); runs it again on a new connection
  // when it failed on a kept one before a byte of the reply came.
  template <typename TExchange>
  auto Retried(TExchange aExchange);
  // After a reply read whole (aWhole): the connection goes to the pool when kept. Returns aWhole.
  bool Kept(bool aWhole);
  // A change's confirmation, read and judged.
  TCommandResult Confirmed();
  bool ReadLineReply(const std::u16string& aCmd, std::u16string& aBuf);
  // The size-prefixed block of a PUT, from the stream's start.
  bool SendContent(TStream& aStream, int64_t aSize);
  // The pool's name of this client's server.
  std::string PoolKey() const;
  // TLS or plain text, as ServerTrust allows.
  bool Connect();
  // The reply must be whole within kWholeReplyTimeOuts time-outs of now.
  void LimitWholeReply();
  TReceiveStatus Receive(void* aBuffer, size_t aCapacity, size_t& aGot) override;
  bool Send(const void* aData, size_t aCount);
  // When the exchange would fall below its pace with aMoved bytes moved, or pass its deadline.
  TClock::time_point PaceLimit(int64_t aMoved) const;
  bool Failed(TReplyFault aFault);

  std::u16string FHost;
  uint16_t FPort;
  int32_t FConnectTimeOut;
  int32_t FReadTimeOut;
  TTcpSocket FSocket;
  std::u16string FRefusal;
  std::u16string FConfirmation;
  bool FConfirms = false;
  std::shared_ptr<TExchangeGroup> FGroup;
  std::string FSession;
  std::string FLeaveFrom;
  bool FKeep = false;
  bool FReused = false;        // this exchange's connection came from the pool
  bool FFresh = false;         // this exchange must not take one (a retry)
  bool FAnswered = false;      // a byte of the reply arrived
  bool FEnded = false;         // a receive ended otherwise than with data: the connection is spent
  bool FStale = false;         // a kept connection failed before its reply began
  bool FChangeCommand = false; // MKDIR, DELETE, MOVE and the like: sent again only when unread
  bool FTls = false;
  TClock::time_point FStarted{};
  TClock::time_point FDeadline = TClock::time_point::max();
  int64_t FMoved = 0; // bytes sent and received
  TReplyFault FFault = TReplyFault::None;
  bool FKeyRefused = false;
};

} // namespace zelvo
