#include "server/Server.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <fcntl.h>
#include <iostream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include <asio/ssl.hpp>

#include "common/TextCodec.h"
#include "protocol/RangedRead.h"
#include "protocol/ServerVersion.h"
#include "protocol/WireFormat.h"
#include "server/LogText.h"

namespace zelvo::server {
namespace {

using asio::awaitable;
using asio::use_awaitable;
using std::chrono::steady_clock;

constexpr size_t kPieceSize = 256 * 1024;
constexpr int64_t kSendPiece = 1 << 20; // one sendfile call at most
constexpr int64_t kMaxCountedSize = 0x7FFFFFFF;
// The first byte of a TLS record that opens a handshake; no request line starts with it.
constexpr unsigned char kTlsHandshake = 0x16;
// How long a TLS close waits for the client's answering close (a kept connection's: only for the
// close_notify to go out).
constexpr std::chrono::seconds kCloseWait{2};
constexpr std::chrono::milliseconds kKeptCloseWait{100};
constexpr char kPlainRefused[] = "refused (plain text: this server takes TLS only)";

// Whether the client's first byte opens a TLS handshake; false for plain text, and for a
// connection that closed or failed first (its next read says so).
awaitable<bool> OpensTls(asio::ip::tcp::socket& aSocket) {
  for (;;) {
    std::error_code FError;
    co_await aSocket.async_wait(asio::ip::tcp::socket::wait_read,
                                asio::redirect_error(use_awaitable, FError));
    if (FError) co_return false;
    unsigned char FFirst = 0;
    const ssize_t FGot = ::recv(aSocket.native_handle(), &FFirst, 1, MSG_PEEK | MSG_DONTWAIT);
    if (FGot == 1) co_return FFirst == kTlsHandshake;
    // A wake-up with nothing to read yet: wait again.
    if (FGot < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
    co_return false;
  }
}

bool IsDiskFull(int aError) {
  return aError == ENOSPC || aError == EDQUOT;
}

struct TFd {
  explicit TFd(int aFd) : FFd(aFd) {}
  TFd(TFd&& aOther) noexcept : FFd(std::exchange(aOther.FFd, -1)) {}
  TFd(const TFd&) = delete;
  TFd& operator=(const TFd&) = delete;
  ~TFd() {
    if (FFd >= 0) ::close(FFd);
  }
  int FFd;
};

// The size of the file an upload replaces (0: none).
int64_t StoredSize(const std::filesystem::path& aPath) {
  struct stat FStat {};
  return ::lstat(aPath.c_str(), &FStat) == 0 && S_ISREG(FStat.st_mode) ? FStat.st_size : 0;
}

// The first word of a request line (what names the command, whatever follows).
std::string CommandWord(std::string_view aLine) {
  return std::string(aLine.substr(0, aLine.find_first_of(" \r\n")));
}

constexpr size_t kSessionLineRoom = 128;

class TConnection : public std::enable_shared_from_this<TConnection> {
public:
  // aAddress: the peer's address, already counted by the server (Enter).
  TConnection(asio::ip::tcp::socket aSocket, TServer& aServer, std::string aAddress)
      : FSocket(std::move(aSocket)), FTimer(FSocket.get_executor()), FServer(aServer),
        FAddress(std::move(aAddress)) {
    ++FServer.ActiveConnections();
    Arm();
    std::error_code FError;
    const auto FEndpoint = FSocket.remote_endpoint(FError);
    FPeer = FError ? FAddress : FAddress + ":" + std::to_string(FEndpoint.port());
  }
  ~TConnection() {
    FServer.Left(FAddress);
    --FServer.ActiveConnections();
  }

  void Start() {
    auto FSelf = shared_from_this();
    asio::co_spawn(
        FSocket.get_executor(), [FSelf] { return FSelf->Run(); }, asio::detached);
    asio::co_spawn(
        FSocket.get_executor(), [FSelf] { return FSelf->Watch(); }, asio::detached);
  }

private:
  void Arm() { FDeadline = steady_clock::now() + FServer.Options().FIdleTimeOut; }
  // A deadline the watch takes at once, also an earlier one than it sleeps for. A later one it
  // takes when it wakes for the earlier (waking it costs a hand-over of its own, every request).
  void SetDeadline(steady_clock::time_point aDeadline) {
    FDeadline = aDeadline;
    if (aDeadline < FTimer.expiry()) FTimer.cancel();
  }

  // A kept connection's wait for its next request, counted by the server while it lasts.
  class TResting {
  public:
    TResting(TServer& aServer, const std::string& aAddress)
        : FServer(aServer), FAddress(aAddress) {}
    TResting(const TResting&) = delete;
    TResting& operator=(const TResting&) = delete;
    ~TResting() { FServer.Woke(FAddress); }

  private:
    TServer& FServer;
    const std::string& FAddress;
  };
  // An upload's next aTake bytes are due by the time the minimum average rate asks for them
  // (never before the grace has passed), and no later than their own share at that rate plus the
  // grace (a fast start banks no more credit than that, so the rate holds to the last byte), or
  // earlier when the idle time-out says so.
  void ArmUpload(uint64_t aReceived, uint64_t aTake) {
    const auto& FOptions = FServer.Options();
    const auto FAtRate = [&](uint64_t aBytes) {
      return std::chrono::milliseconds(aBytes * 1000 /
                                       static_cast<uint64_t>(FOptions.FMinUploadRate));
    };
    const auto FDue = std::min<steady_clock::time_point>(
        FUploadStart +
            std::max<steady_clock::duration>(FOptions.FUploadGrace, FAtRate(aReceived + aTake)),
        steady_clock::now() + FOptions.FUploadGrace + FAtRate(aTake));
    FDeadline = std::min(steady_clock::now() + FOptions.FIdleTimeOut, FDue);
    FUploadDue = FDeadline == FDue;
    SetDeadline(FDeadline);
  }

  awaitable<void> Watch() {
    std::error_code FError;
    while (FSocket.is_open()) {
      FTimer.expires_at(FDeadline);
      co_await FTimer.async_wait(asio::redirect_error(use_awaitable, FError));
      if (FDeadline <= steady_clock::now()) {
        FTooSlow = FUploadDue;
        FSocket.close(FError);
      }
    }
  }

  awaitable<void> Run() {
    for (bool FFirst = true; co_await Serve(FFirst); FFirst = false)
      ;
    co_await Finish();
  }

  // One request and its reply; true when the connection is kept for the next.
  awaitable<bool> Serve(bool aFirst) {
    TReplyPlan FPlan;
    std::string FCommand = "-";
    uint64_t FBytes = 0;
    FUploaded = 0;
    FTooSlow = FUploadDue = false;
    FWhole = false;
    try {
      if (aFirst)
        co_await Open();
      else if (!co_await NextRequestCame())
        co_return false; // the client closed it, or let it wait too long: no request, no line
      std::string FLine = co_await TakeLine();
      // Over TLS a login's token comes on a line of its own, the request line with it.
      std::string FHolder = FTls ? std::string() : FAddress;
      if (FTls && FLine.starts_with(TSessions::kSessionWord)) {
        FHolder =
            TSessions::TokenHolder(std::string_view(FLine).substr(TSessions::kSessionWord.size()));
        FLine = co_await TakeLine();
      }
      Arm(); // the line is in: a password check queued behind others has the idle time
      if (!FTls && !FServer.Options().FAllowPlain) {
        FPlan.FOutcome = kPlainRefused;
        FCommand = CommandWord(FLine);
        if (IsChangeCommand(FCommand)) co_await Confirm(FPlan);
      } else if (auto FRequest = ParseRequestLine(FLine)) {
        FCommand = FRequest->FCommand;
        FRequest->FAddress = FAddress;
        FRequest->FHolder = std::move(FHolder);
        FRequest->FTls = FTls.has_value();
        FPlan = co_await Handle(*FRequest);
        FWhole = FPlan.FKind != TReplyPlan::TKind::Close || FPlan.FConfirm;
        FBytes = co_await Carry(FPlan);
        if (FPlan.FConfirm) co_await Confirm(FPlan);
      } else {
        FPlan.FOutcome = "refused (not UTF-8)";
        FCommand = CommandWord(FLine);
        if (IsChangeCommand(FCommand)) co_await Confirm(FPlan);
      }
    } catch (const std::system_error& aError) {
      FWhole = false;
      FPlan.FOutcome =
          FTooSlow ? "failed (upload too slow)" : "failed (" + aError.code().message() + ")";
    } catch (const std::exception& aError) {
      FWhole = false;
      FPlan.FOutcome = std::string("failed (") + aError.what() + ")";
    }
    // A password that crossed the network in clear is worth an administrator's eye.
    if (!FTls && FCommand == "LOGIN" && FPlan.FOutcome != kPlainRefused)
      FPlan.FOutcome += ", plain text";
    // A failed upload is logged with what arrived of it.
    FServer.Log(FAddress, FPeer, FCommand, FPlan.FLogArgument, FPlan.FOutcome,
                std::max(FBytes, FUploaded));
    co_return FKeep&& FWhole&& FSocket.is_open();
  }

  // The handshake and the first request line come at once from any real client; a slot held
  // without them is cut sooner than a transfer's idle wait. Each has the time of its own: a
  // handshake slowed by a busy machine does not eat the time the line has.
  awaitable<void> Open() {
    FDeadline = steady_clock::now() + FirstLineTime();
    co_await StartTls();
    if (!FTls) co_return;
    FDeadline = steady_clock::now() + FirstLineTime();
    co_await ReadLine();
    // Taken off also when keeping is off: a client that saw it announced before a restart goes
    // on sending it.
    if (std::string_view(FBuffer).starts_with(kKeepRequest)) {
      FKeep = FServer.Options().FKeepIdle.count() > 0;
      FBuffer.erase(0, kKeepRequest.size());
    }
  }

  steady_clock::duration FirstLineTime() const {
    return std::min<steady_clock::duration>(kFirstLineTime, FServer.Options().FIdleTimeOut);
  }

  // A kept connection waits for the first byte of its next request (or takes what came already);
  // false when it may not wait (too many do), or the client closed it, or the wait ran out.
  awaitable<bool> NextRequestCame() {
    if (!FBuffer.empty()) co_return true;
    if (!FServer.Rest(FAddress)) co_return false;
    std::array<char, 4096> FPiece;
    std::error_code FError;
    size_t FGot = 0;
    {
      const TResting FResting(FServer, FAddress);
      SetDeadline(steady_clock::now() + FServer.Options().FKeepIdle);
      FGot = co_await FTls->async_read_some(asio::buffer(FPiece),
                                            asio::redirect_error(use_awaitable, FError));
    }
    if (FError || FGot == 0) co_return false;
    FBuffer.append(FPiece.data(), FGot);
    SetDeadline(steady_clock::now() + FirstLineTime());
    co_return true;
  }

  // A TLS client's first byte opens a handshake; anything else is a plain request line.
  awaitable<void> StartTls() {
    if (!co_await OpensTls(FSocket)) co_return;
    // TLS writes a reply as several records (count, data, close_notify): Nagle would hold each
    // one after the first for the client's delayed acknowledgement.
    std::error_code FIgnored;
    FSocket.set_option(asio::ip::tcp::no_delay(true), FIgnored);
    FTls.emplace(FSocket, FServer.TlsContext());
    co_await FTls->async_handshake(asio::ssl::stream_base::server, use_awaitable);
  }

  // The next request line, without its CR LF.
  awaitable<std::string> TakeLine() {
    const size_t FLength = co_await ReadLine();
    // The buffer has room for a token's line too: no request line may use it.
    if (FLength - 2 > kMaxRequestLine) throw std::system_error(asio::error::message_size);
    std::string FLine = FBuffer.substr(0, FLength - 2);
    FBuffer.erase(0, FLength);
    co_return FLine;
  }

  awaitable<size_t> ReadLine() {
    // Room for a token's line read with the request line in one piece.
    auto FTarget = asio::dynamic_buffer(FBuffer, kMaxRequestLine + 2 + kSessionLineRoom);
    if (FTls) co_return co_await asio::async_read_until(*FTls, FTarget, "\r\n", use_awaitable);
    co_return co_await asio::async_read_until(FSocket, FTarget, "\r\n", use_awaitable);
  }

  awaitable<void> ReadAll(asio::mutable_buffer aTarget) {
    if (FTls)
      co_await asio::async_read(*FTls, aTarget, use_awaitable);
    else
      co_await asio::async_read(FSocket, aTarget, use_awaitable);
  }

  awaitable<size_t> ReadSome(asio::mutable_buffer aTarget) {
    if (FTls) co_return co_await FTls->async_read_some(aTarget, use_awaitable);
    co_return co_await FSocket.async_read_some(aTarget, use_awaitable);
  }

  template <typename TBuffers>
  awaitable<void> WriteAll(const TBuffers& aBuffers) {
    if (FTls)
      co_await asio::async_write(*FTls, aBuffers, use_awaitable);
    else
      co_await asio::async_write(FSocket, aBuffers, use_awaitable);
  }

  // Password hashing runs on the server's hash pool; everything else here on the strand.
  awaitable<TReplyPlan> Handle(const TRequest& aRequest) {
    if (!HashesPassword(aRequest.FCommand)) co_return FServer.Handler().Handle(aRequest);
    auto& FLine = FServer.HashLine();
    if (!FLine.Join()) co_return Busy(aRequest);
    const auto FQueued = steady_clock::now();
    co_return co_await asio::co_spawn(
        FServer.HashPool(),
        [&]() -> awaitable<TReplyPlan> {
          FLine.Left();
          const auto FStart = steady_clock::now();
          if (FStart - FQueued > kLongestHashWait) co_return Busy(aRequest);
          TReplyPlan FPlan = FServer.Handler().Handle(aRequest);
          FLine.Took(steady_clock::now() - FStart);
          co_return FPlan;
        },
        use_awaitable);
  }

  // A request turned away unheard: a close for LOGIN (never a wrong-password answer), a refusal
  // for a change command.
  static TReplyPlan Busy(const TRequest& aRequest) {
    TReplyPlan FPlan;
    FPlan.FOutcome = "refused (busy)";
    FPlan.FConfirm = IsChangeCommand(aRequest.FCommand);
    return FPlan;
  }

  // Sends or receives what the plan says; returns the data bytes moved.
  awaitable<uint64_t> Carry(TReplyPlan& aPlan) {
    switch (aPlan.FKind) {
    case TReplyPlan::TKind::Close:
      co_return 0;
    case TReplyPlan::TKind::Block:
      co_return co_await SendBlock(aPlan.FData,
                                   EncodeBlockCount(static_cast<int32_t>(aPlan.FData.size())));
    case TReplyPlan::TKind::Listing: {
      // From its file, as the kernel copies it: a big folder never sits in memory.
      const auto FHeader = EncodeListingCount(static_cast<uint32_t>(aPlan.FListing->FSize));
      co_await Write(asio::buffer(FHeader));
      const uint64_t FSent = co_await SendFromFile(aPlan.FListing->FFd, 0,
                                                   static_cast<int64_t>(aPlan.FListing->FSize));
      if (FSent != aPlan.FListing->FSize) FWhole = false;
      co_return FSent;
    }
    case TReplyPlan::TKind::File:
      co_return co_await SendFile(aPlan);
    case TReplyPlan::TKind::Range:
      co_return co_await SendRange(aPlan);
    case TReplyPlan::TKind::Upload:
      co_return co_await ReceiveUpload(aPlan);
    }
    co_return 0;
  }

  awaitable<void> Confirm(const TReplyPlan& aPlan) {
    std::string FLine = aPlan.Succeeded() ? "OK" : aPlan.FOutcome;
    // A stored upload tells which version the server now holds: the client's base for its
    // next save.
    if (aPlan.Succeeded() && aPlan.FKind == TReplyPlan::TKind::Upload)
      if (const auto FStored = TStorage::VersionOf(aPlan.FPath)) FLine = ConfirmationText(*FStored);
    if (aPlan.Succeeded() && aPlan.FVersion) FLine = ConfirmationText(*aPlan.FVersion);
    std::vector<std::string> FLines{FLine};
    if (aPlan.Succeeded() && !aPlan.FConfirmLine.empty()) FLines.push_back(aPlan.FConfirmLine);
    const std::string FText = JoinLines(FLines);
    co_await SendBlock(FText, EncodeBlockCount(static_cast<int32_t>(FText.size())));
  }

  awaitable<void> Write(asio::const_buffer aBuffer) {
    Arm();
    co_await WriteAll(aBuffer);
  }

  awaitable<uint64_t> SendBlock(const std::string& aData, std::array<uint8_t, 4> aCount) {
    Arm();
    co_await WriteAll(std::array<asio::const_buffer, 2>{asio::buffer(aCount), asio::buffer(aData)});
    co_return aData.size();
  }

  // The plan's file, opened to be sent, and its stat; a closed one (the outcome says so) when it
  // is no longer a file that can be read.
  TFd OpenToSend(TReplyPlan& aPlan, struct stat& aStat) {
    TFd FFile(::open(aPlan.FPath.c_str(), O_RDONLY | O_CLOEXEC));
    if (FFile.FFd >= 0 && ::fstat(FFile.FFd, &aStat) == 0 && S_ISREG(aStat.st_mode)) return FFile;
    aPlan.FOutcome = "refused (cannot open)";
    FWhole = false; // the close is the answer
    return TFd(-1);
  }

  // Files of 2 GiB and more go with the count -1 and end at the close.
  awaitable<uint64_t> SendFile(TReplyPlan& aPlan) {
    struct stat FStat {};
    const TFd FFile = OpenToSend(aPlan, FStat);
    if (FFile.FFd < 0) co_return 0;
    const int64_t FSize = FStat.st_size;
    const auto FCount =
        EncodeBlockCount(FSize > kMaxCountedSize ? -1 : static_cast<int32_t>(FSize));
    if (FSize > kMaxCountedSize) FWhole = false; // its end is the close
    co_await Write(asio::buffer(FCount));
    const uint64_t FSent = co_await SendFromFile(FFile.FFd, 0, FSize);
    if (static_cast<int64_t>(FSent) != FSize) {
      aPlan.FOutcome = "failed (file changed while sent)";
      FWhole = false;
    }
    co_return FSent;
  }

  // The version and the bytes come from one open file: a file replaced meanwhile gives one
  // version's bytes, never a mix.
  awaitable<uint64_t> SendRange(TReplyPlan& aPlan) {
    struct stat FStat {};
    const TFd FFile = OpenToSend(aPlan, FStat);
    if (FFile.FFd < 0) co_return 0;
    const int64_t FLength =
        std::clamp<int64_t>(FStat.st_size - aPlan.FRange.FOffset, 0, aPlan.FRange.FLength);
    const std::string FHead = RangeReplyHead(TStorage::VersionOf(FStat));
    const auto FCount = EncodeBlockCount(static_cast<int32_t>(FHead.size() + FLength));
    co_await SendBlock(FHead, FCount);
    const uint64_t FSent = co_await SendFromFile(FFile.FFd, aPlan.FRange.FOffset, FLength);
    if (static_cast<int64_t>(FSent) != FLength) {
      aPlan.FOutcome = "failed (file changed while sent)";
      FWhole = false;
    }
    co_return FSent;
  }

  // The kernel copies aSize bytes of the file from aFrom to the socket (no pass through our
  // memory); each piece re-arms the deadline, and a full socket waits for room without holding
  // a thread. Returns the bytes sent.
  awaitable<uint64_t> SendFromFile(int aFd, int64_t aFrom, int64_t aSize) {
    if (FTls) co_return co_await SendFromFileTls(aFd, aFrom, aSize);
    FSocket.native_non_blocking(true);
    off_t FOffset = static_cast<off_t>(aFrom);
    const int64_t FEnd = aFrom + aSize;
    while (FOffset < FEnd) {
      Arm();
      const ssize_t FSent =
          ::sendfile(FSocket.native_handle(), aFd, &FOffset,
                     static_cast<size_t>(std::min<int64_t>(FEnd - FOffset, kSendPiece)));
      if (FSent > 0) continue;
      if (FSent == 0 || (errno != EAGAIN && errno != EINTR)) break; // file shrank, or peer gone
      co_await FSocket.async_wait(asio::ip::tcp::socket::wait_write, use_awaitable);
    }
    co_return static_cast<uint64_t>(FOffset - aFrom);
  }

  // Over TLS the bytes pass through our memory to be encrypted, a piece at a time.
  awaitable<uint64_t> SendFromFileTls(int aFd, int64_t aFrom, int64_t aSize) {
    std::vector<char> FPiece(kPieceSize);
    int64_t FSent = 0;
    while (FSent < aSize) {
      const ssize_t FRead = ::pread(
          aFd, FPiece.data(), static_cast<size_t>(std::min<int64_t>(aSize - FSent, kPieceSize)),
          static_cast<off_t>(aFrom + FSent));
      if (FRead <= 0) break; // the file shrank
      Arm();
      co_await WriteAll(asio::buffer(FPiece.data(), static_cast<size_t>(FRead)));
      FSent += FRead;
    }
    co_return static_cast<uint64_t>(FSent);
  }

  // Reads n bytes, taking first what the request line's read left over.
  awaitable<void> ReadExact(char* aTarget, size_t aCount, bool aArm = true) {
    const size_t FFromBuffer = std::min(aCount, FBuffer.size());
    std::copy_n(FBuffer.data(), FFromBuffer, aTarget);
    FBuffer.erase(0, FFromBuffer);
    if (FFromBuffer < aCount) {
      if (aArm) Arm();
      co_await ReadAll(asio::buffer(aTarget + FFromBuffer, aCount - FFromBuffer));
    }
  }

  // An upload's next aCount bytes; FUploaded counts them as they come, so a cut upload logs what
  // arrived of it.
  awaitable<void> ReadUploadPiece(char* aTarget, size_t aCount) {
    const size_t FFromBuffer = std::min(aCount, FBuffer.size());
    std::copy_n(FBuffer.data(), FFromBuffer, aTarget);
    FBuffer.erase(0, FFromBuffer);
    FUploaded += FFromBuffer;
    for (size_t FDone = FFromBuffer; FDone < aCount;) {
      const size_t FRead = co_await ReadSome(asio::buffer(aTarget + FDone, aCount - FDone));
      FDone += FRead;
      FUploaded += FRead;
    }
  }

  // The upload replaces the stored file only once every announced byte has arrived.
  awaitable<uint64_t> ReceiveUpload(TReplyPlan& aPlan) {
    auto FUpload = aPlan.Succeeded() ? TUpload::Begin(aPlan.FPath) : std::optional<TUpload>{};
    if (aPlan.Succeeded() && !FUpload) aPlan.FOutcome = "refused (no such folder)";
    std::array<uint8_t, 4> FHeader{};
    co_await ReadExact(reinterpret_cast<char*>(FHeader.data()), FHeader.size());
    const int32_t FCount = DecodeBlockCount(FHeader);
    if (FCount < 0) {
      aPlan.FOutcome = "refused (no length)";
      FWhole = false; // the data runs to the close
      co_return 0;
    }
    // Room under the student's quota and on the disk before the first byte is stored; a refusal
    // reads the rest.
    TUploadRoom FRoom;
    if (FUpload && !FServer.Handler().ReserveUpload(aPlan, FCount, FRoom)) FUpload.reset();
    std::vector<char> FPiece(kPieceSize);
    uint64_t FReceived = 0;
    FUploadStart = steady_clock::now();
    while (FReceived < static_cast<uint64_t>(FCount)) {
      const size_t FTake = std::min<uint64_t>(FPiece.size(), FCount - FReceived);
      ArmUpload(FReceived, FTake);
      co_await ReadUploadPiece(FPiece.data(), FTake);
      if (FUpload && !FUpload->Write(FPiece.data(), FTake)) {
        aPlan.FOutcome =
            IsDiskFull(errno) ? Utf16ToUtf8(kDiskFullRefusal) : "failed (cannot write)";
        FUpload.reset(); // the rest is read and dropped
      }
      FReceived += FTake;
    }
    if (!FUpload) co_return FReceived;
    std::optional<TServerVersion> FNow;
    const int64_t FReplaced = StoredSize(aPlan.FPath);
    const auto FKeep = [this](const std::filesystem::path& aFile) {
      FServer.Handler().Storage().KeepReplaced(aFile);
    };
    switch (FUpload->Commit(aPlan.FIf, FNow, FKeep)) {
    case TUpload::TCommitResult::Stored:
      if (FRoom.FQuota) FRoom.FQuota->Stored(FReplaced);
      break;
    case TUpload::TCommitResult::Changed:
      aPlan.FOutcome = ChangedRefusalText(FNow);
      break;
    case TUpload::TCommitResult::Failed:
      aPlan.FOutcome = IsDiskFull(errno) ? Utf16ToUtf8(kDiskFullRefusal) : "failed (cannot store)";
      break;
    }
    co_return FReceived;
  }

  // Over TLS the close is a close_notify, so the client can tell the end of a reply from a cut.
  awaitable<void> Finish() {
    std::error_code FError;
    if (FTls && FSocket.is_open()) {
      // A kept connection's client answers only when it next takes the connection from its
      // pool: the close_notify goes out, and the slot is not held waiting for the answer.
      SetDeadline(steady_clock::now() + (FKeep ? kKeptCloseWait : kCloseWait));
      co_await FTls->async_shutdown(asio::redirect_error(use_awaitable, FError));
    }
    FSocket.shutdown(asio::ip::tcp::socket::shutdown_send, FError);
    FSocket.close(FError);
    FTimer.cancel();
  }

  asio::ip::tcp::socket FSocket;
  std::optional<asio::ssl::stream<asio::ip::tcp::socket&>> FTls; // a TLS client's
  asio::steady_timer FTimer;
  steady_clock::time_point FDeadline = steady_clock::now();
  TServer& FServer;
  std::string FAddress;
  std::string FPeer;
  std::string FBuffer;
  steady_clock::time_point FUploadStart;
  uint64_t FUploaded = 0;  // an upload's bytes so far, for the log of one that fails
  bool FUploadDue = false; // the deadline is the upload's minimum rate
  bool FTooSlow = false;   // the connection was cut for it
  bool FKeep = false;      // the client asked for the connection to be kept (TLS only)
  bool FWhole = false;     // the reply went out whole and its count gave its end
};

} // namespace

asio::ssl::context TServer::MakeTlsContext(const TServerOptions& aOptions) {
  asio::ssl::context FContext(asio::ssl::context::tls_server);
  SSL_CTX_set_min_proto_version(FContext.native_handle(), TLS1_3_VERSION);
  std::error_code FError;
  FContext.use_certificate_chain_file(aOptions.FCertificate, FError);
  if (FError)
    throw std::runtime_error("cannot use the certificate " + aOptions.FCertificate + " (" +
                             FError.message() + ")");
  FContext.use_private_key_file(aOptions.FKey, asio::ssl::context::pem, FError);
  if (!FError && SSL_CTX_check_private_key(FContext.native_handle()) != 1)
    FError = std::make_error_code(std::errc::invalid_argument);
  if (FError)
    throw std::runtime_error("cannot use the key " + aOptions.FKey + " with the certificate (" +
                             FError.message() + ")");
  return FContext;
}

TServer::TServer(TServerOptions aOptions, TRequestHandler& aHandler)
    : FOptions(std::move(aOptions)), FHandler(aHandler),
      FHashThreads(FOptions.FHashThreads > 0
                       ? static_cast<size_t>(FOptions.FHashThreads)
                       : std::max(1u, std::thread::hardware_concurrency() / 2)),
      FHashLine(FHashThreads), FTlsContext(MakeTlsContext(FOptions)), FHashPool(FHashThreads),
      FAcceptor(FContext), FSignals(FContext, SIGINT, SIGTERM), FHangUps(FContext, SIGHUP) {
  const asio::ip::tcp::endpoint FEndpoint(asio::ip::make_address(FOptions.FListen), FOptions.FPort);
  FAcceptor.open(FEndpoint.protocol());
  FAcceptor.set_option(asio::ip::tcp::acceptor::reuse_address(true));
  FAcceptor.bind(FEndpoint);
  FAcceptor.listen();
}

void TServer::Run() {
  // The acceptor is touched on one strand only: the accept loop reads it while a signal closes it.
  const auto FAcceptStrand = asio::make_strand(FContext);
  FSignals.async_wait([this, FAcceptStrand](std::error_code, int) {
    asio::post(FAcceptStrand, [this] {
      std::error_code FIgnored;
      FAcceptor.close(FIgnored);
      FContext.stop();
    });
  });
  asio::co_spawn(FAcceptStrand, Accept(), asio::detached);
  WaitForHangUp();
  asio::co_spawn(FContext, SummariseHeldLines(), asio::detached);
  std::vector<std::thread> FThreads;
  for (int i = 1; i < FOptions.FThreads; ++i)
    FThreads.emplace_back([this] { FContext.run(); });
  FContext.run();
  for (auto& FThread : FThreads)
    FThread.join();
  FHashPool.stop();
  FHashPool.join();
  std::lock_guard FGuard(FLogLock);
  WriteSummariesLocked(true);
}

void TServer::WaitForHangUp() {
  FHangUps.async_wait([this](std::error_code aError, int) {
    if (aError) return; // the server stopped
    if (FHangUp) FHangUp();
    WaitForHangUp();
  });
}

awaitable<void> TServer::Accept() {
  while (FAcceptor.is_open()) {
    std::error_code FError;
    auto FSocket = co_await FAcceptor.async_accept(asio::make_strand(FContext),
                                                   asio::redirect_error(use_awaitable, FError));
    if (FError) {
      // Out of descriptors or a similar passing fault: pause instead of spinning.
      asio::steady_timer FPause(FContext, std::chrono::milliseconds(100));
      co_await FPause.async_wait(asio::redirect_error(use_awaitable, FError));
      continue;
    }
    const std::string FAddress = FSocket.remote_endpoint(FError).address().to_string();
    // A share of the slots stays for addresses with a session: strangers holding connections
    // never shut a logged-in student out.
    const int FSlots = FHandler.HasSessionAt(FAddress)
                           ? FOptions.FMaxConnections
                           : FOptions.FMaxConnections - FOptions.FMaxConnections / kReservedShare;
    if (FActive >= FSlots) {
      Refuse(std::move(FSocket), FAddress, "refused (busy)");
      continue;
    }
    if (!Enter(FAddress)) {
      Refuse(std::move(FSocket), FAddress, "refused (too many connections from this address)");
      continue;
    }
    std::make_shared<TConnection>(std::move(FSocket), *this, FAddress)->Start();
  }
}

bool THashLine::Join() {
  using namespace std::chrono;
  const int64_t FTurnIn = (FWaiting.load() + 1) * FMicros.load() / FThreads;
  if (FTurnIn > duration_cast<microseconds>(kLongestHashWait).count() * 3 / 4) return false;
  ++FWaiting;
  return true;
}

void THashLine::Took(steady_clock::duration aTook) {
  const int64_t FNow = std::chrono::duration_cast<std::chrono::microseconds>(aTook).count();
  FMicros = (FMicros.load() * 7 + FNow) / 8;
}

void TServer::Refuse(asio::ip::tcp::socket aSocket, const std::string& aAddress,
                     const std::string& aOutcome) {
  if (FRefusing >= kMaxRefusing) {
    Log(aAddress, aAddress, "-", "", aOutcome, 0);
    std::error_code FError;
    aSocket.close(FError);
    return;
  }
  ++FRefusing;
  auto FExecutor = aSocket.get_executor();
  asio::co_spawn(FExecutor, AnswerRefused(std::move(aSocket), aAddress, aOutcome), asio::detached);
}

// The whole answer is bounded by kRefusalWait: the timer closes the socket, which ends any wait.
// A TLS client hears the refusal inside TLS.
awaitable<void> TServer::AnswerRefused(asio::ip::tcp::socket aAccepted, std::string aAddress,
                                       std::string aOutcome) {
  std::string FCommand = "-";
  // Shared with the timer's handler, which may already be queued when this answer ends.
  const auto FShared = std::make_shared<asio::ip::tcp::socket>(std::move(aAccepted));
  asio::ip::tcp::socket& FSocket = *FShared;
  asio::steady_timer FTimer(FSocket.get_executor(), kRefusalWait);
  FTimer.async_wait([FShared](std::error_code aError) {
    if (!aError) FShared->close(aError);
  });
  std::error_code FError;
  const auto Checked = [&] { return asio::redirect_error(use_awaitable, FError); };
  std::optional<asio::ssl::stream<asio::ip::tcp::socket&>> FTls;
  if (co_await OpensTls(FSocket)) {
    FTls.emplace(FSocket, FTlsContext);
    co_await FTls->async_handshake(asio::ssl::stream_base::server, Checked());
  }
  std::string FBuffer;
  auto FTarget = asio::dynamic_buffer(FBuffer, kMaxRequestLine + 2 + kSessionLineRoom);
  const auto ReadLine = [&]() -> awaitable<size_t> {
    if (FTls) co_return co_await asio::async_read_until(*FTls, FTarget, "\r\n", Checked());
    co_return co_await asio::async_read_until(FSocket, FTarget, "\r\n", Checked());
  };
  // A kept connection's first line and a login's token line come first: the command is on the
  // line after them.
  for (size_t FLength = FError ? 0 : co_await ReadLine();
       !FError && FTls &&
       (std::string_view(FBuffer).starts_with(kKeepRequest) ||
        std::string_view(FBuffer).starts_with(TSessions::kSessionWord));
       FLength = co_await ReadLine())
    FBuffer.erase(0, FLength);
  // A change command hears why, so its client never takes the close for a success; the others
  // see a failed exchange, as they would for any refusal.
  if (!FError && IsChangeCommand(CommandWord(FBuffer))) {
    FCommand = CommandWord(FBuffer);
    const std::string FText = JoinLines({aOutcome});
    const auto FCount = EncodeBlockCount(static_cast<int32_t>(FText.size()));
    const std::array<asio::const_buffer, 2> FReply{asio::buffer(FCount), asio::buffer(FText)};
    if (FTls)
      co_await asio::async_write(*FTls, FReply, Checked());
    else
      co_await asio::async_write(FSocket, FReply, Checked());
  } else if (!FError) {
    FCommand = CommandWord(FBuffer);
  }
  if (FTls && !FError) co_await FTls->async_shutdown(Checked());
  Log(aAddress, aAddress, FCommand, "", aOutcome, 0);
  FSocket.shutdown(asio::ip::tcp::socket::shutdown_send, FError);
  FSocket.close(FError);
  FTimer.cancel();
  --FRefusing;
}

bool TServer::Enter(const std::string& aAddress) {
  std::lock_guard FGuard(FAddressLock);
  int& FCount = FPerAddress[aAddress];
  if (FCount >= FOptions.FMaxConnectionsPerAddress) return false;
  ++FCount;
  return true;
}

void TServer::Left(const std::string& aAddress) {
  std::lock_guard FGuard(FAddressLock);
  const auto FAt = FPerAddress.find(aAddress);
  if (FAt != FPerAddress.end() && --FAt->second <= 0) FPerAddress.erase(FAt);
}

bool TServer::Rest(const std::string& aAddress) {
  std::lock_guard FGuard(FAddressLock);
  int& FCount = FRestingPerAddress[aAddress];
  if (FCount >= std::max(1, FOptions.FMaxConnectionsPerAddress / kReservedShare) ||
      FResting >= std::max(1, FOptions.FMaxConnections / kReservedShare)) {
    if (FCount == 0) FRestingPerAddress.erase(aAddress);
    return false;
  }
  ++FCount;
  ++FResting;
  return true;
}

void TServer::Woke(const std::string& aAddress) {
  std::lock_guard FGuard(FAddressLock);
  --FResting;
  const auto FAt = FRestingPerAddress.find(aAddress);
  if (FAt != FRestingPerAddress.end() && --FAt->second <= 0) FRestingPerAddress.erase(FAt);
}

void TServer::Log(const std::string& aAddress, const std::string& aPeer,
                  const std::string& aCommand, const std::string& aArgument,
                  const std::string& aOutcome, uint64_t aBytes) {
  const bool FHasSession = FHandler.HasSessionAt(aAddress); // before the log's lock: no nesting
  std::lock_guard FGuard(FLogLock);
  WriteSummariesLocked(false);
  switch (FLogBudget.Admit(aAddress, aOutcome == "ok", FHasSession, steady_clock::now())) {
  case TLogBudget::TVerdict::Log:
    return WriteLineLocked(aPeer, aCommand, aArgument, aOutcome, aBytes);
  case TLogBudget::TVerdict::FirstHeld:
    return WriteLineLocked(aAddress, "-", "", "more requests from this address are counted", 0);
  case TLogBudget::TVerdict::Held:
    return;
  }
}

void TServer::WriteLineLocked(const std::string& aPeer, const std::string& aCommand,
                              const std::string& aArgument, const std::string& aOutcome,
                              uint64_t aBytes) {
  // The argument quoted: a path with spaces never shifts the fields after it. The line goes out
  // in one write (stderr writes each piece at once otherwise).
  const std::string FLine = LocalTimeText() + ' ' + EscapedText(aPeer) + ' ' +
                            EscapedText(aCommand) + " \"" + EscapedText(aArgument) + "\" " +
                            EscapedText(aOutcome) + ' ' + std::to_string(aBytes) + '\n';
  std::cerr.write(FLine.data(), static_cast<std::streamsize>(FLine.size()));
  std::cerr.flush();
}

void TServer::WriteSummariesLocked(bool aAll) {
  for (const auto& FHeld : FLogBudget.Due(steady_clock::now(), aAll))
    WriteLineLocked(FHeld.FAddress, "-", "",
                    "counted " + std::to_string(FHeld.FHeld) + " requests not logged (" +
                        std::to_string(FHeld.FSucceeded) + " ok)",
                    0);
}

awaitable<void> TServer::SummariseHeldLines() {
  asio::steady_timer FTimer(FContext);
  for (;;) {
    FTimer.expires_after(std::chrono::seconds(1));
    std::error_code FError;
    co_await FTimer.async_wait(asio::redirect_error(use_awaitable, FError));
    if (FError) co_return;
    std::lock_guard FGuard(FLogLock);
    WriteSummariesLocked(false);
  }
}

} // namespace zelvo::server
