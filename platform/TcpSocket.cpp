#include "platform/TcpSocket.h"

#include <arpa/inet.h>
#include <array>
#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <memory>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>

#include "platform/TlsKey.h"
#include "platform/TlsThread.h"

namespace zelvo {
namespace {

int PollTimeout(int32_t aTimeOut) {
  return aTimeOut > 0 ? aTimeOut : -1;
}

// The socket's events, unless the cancel descriptor (when there is one) is readable first.
bool WaitFor(int aFd, int aCancelFd, short aEvents, int32_t aTimeOut) {
  std::array<pollfd, 2> FPoll{{{aFd, aEvents, 0}, {aCancelFd, POLLIN, 0}}};
  const nfds_t FCount = aCancelFd >= 0 ? 2 : 1;
  for (;;) {
    const int FReady = ::poll(FPoll.data(), FCount, PollTimeout(aTimeOut));
    if (FReady < 0 && errno == EINTR) continue;
    if (FReady <= 0 || (FCount == 2 && FPoll[1].revents != 0)) return false;
    return FPoll[0].revents != 0;
  }
}

struct TAddrInfoDeleter {
  void operator()(addrinfo* aInfo) const { ::freeaddrinfo(aInfo); }
};

bool Resolve(const std::string& aHost, uint16_t aPort, sockaddr_in& aAddress) {
  addrinfo FHints{};
  FHints.ai_family = AF_INET;
  FHints.ai_socktype = SOCK_STREAM;
  addrinfo* FRaw = nullptr;
  if (::getaddrinfo(aHost.c_str(), nullptr, &FHints, &FRaw) != 0 || FRaw == nullptr) return false;
  std::unique_ptr<addrinfo, TAddrInfoDeleter> FInfo(FRaw);
  aAddress = *reinterpret_cast<const sockaddr_in*>(FInfo->ai_addr);
  aAddress.sin_port = htons(aPort);
  return true;
}

bool SetBlocking(int aFd, bool aBlocking) {
  const int FFlags = ::fcntl(aFd, F_GETFL);
  if (FFlags < 0) return false;
  return ::fcntl(aFd, F_SETFL, aBlocking ? FFlags & ~O_NONBLOCK : FFlags | O_NONBLOCK) == 0;
}

// A non-blocking connect watched by poll, so the time-out holds whatever the system's own is.
bool BindLocal(int aFd, const std::string& aAddress) {
  if (aAddress.empty()) return true;
  sockaddr_in FLocal{};
  FLocal.sin_family = AF_INET;
  return ::inet_pton(AF_INET, aAddress.c_str(), &FLocal.sin_addr) == 1 &&
         ::bind(aFd, reinterpret_cast<const sockaddr*>(&FLocal), sizeof FLocal) == 0;
}

bool ConnectWithin(int aFd, int aCancelFd, const sockaddr_in& aAddress, int32_t aTimeOut) {
  if (!SetBlocking(aFd, false)) return false;
  if (::connect(aFd, reinterpret_cast<const sockaddr*>(&aAddress), sizeof aAddress) != 0) {
    int FError = errno;
    if (FError != EINPROGRESS || !WaitFor(aFd, aCancelFd, POLLOUT, aTimeOut)) return false;
    socklen_t FLength = sizeof FError;
    if (::getsockopt(aFd, SOL_SOCKET, SO_ERROR, &FError, &FLength) != 0 || FError != 0)
      return false;
  }
  return SetBlocking(aFd, true);
}

// OpenSSL's own socket BIO writes without MSG_NOSIGNAL. Its writes (records, alerts, the
// close_notify) go through this one instead, so a peer that went away is a failed call, never a
// SIGPIPE, and no call pays for holding the signal back. Reads keep the socket BIO.
int WriteNoSignal(BIO* aBio, const char* aData, size_t aCount, size_t* aWritten) {
  BIO_clear_retry_flags(aBio);
  const int FFd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(aBio)));
  for (;;) {
    const ssize_t FSent = ::send(FFd, aData, aCount, MSG_NOSIGNAL);
    if (FSent >= 0) {
      *aWritten = static_cast<size_t>(FSent);
      return 1;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_write(aBio);
    return 0;
  }
}

long ControlNoSignal(BIO*, int aCommand, long, void*) {
  return aCommand == BIO_CTRL_FLUSH ? 1 : 0; // every write went to the socket already
}

int CreateNoSignal(BIO* aBio) {
  BIO_set_init(aBio, 1);
  return 1;
}

// Made once, thread-safely, and never freed; null when OpenSSL could not make it.
const BIO_METHOD* NoSignalMethod() {
  static BIO_METHOD* const FMethod = [] {
    BIO_METHOD* FNew =
        BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "socket send without SIGPIPE");
    if (FNew != nullptr && (BIO_meth_set_write_ex(FNew, WriteNoSignal) != 1 ||
                            BIO_meth_set_ctrl(FNew, ControlNoSignal) != 1 ||
                            BIO_meth_set_create(FNew, CreateNoSignal) != 1)) {
      BIO_meth_free(FNew);
      FNew = nullptr;
    }
    return FNew;
  }();
  return FMethod;
}

// The TLS connection's BIOs on aFd: reads by the socket BIO, writes by the one above.
bool AttachSocket(SSL* aTls, int aFd) {
  const BIO_METHOD* FMethod = NoSignalMethod();
  if (FMethod == nullptr) return false;
  BIO* FRead = BIO_new_socket(aFd, BIO_NOCLOSE);
  BIO* FWrite = BIO_new(FMethod);
  if (FRead == nullptr || FWrite == nullptr) {
    BIO_free(FRead);
    BIO_free(FWrite);
    return false;
  }
  BIO_set_data(FWrite, reinterpret_cast<void*>(static_cast<intptr_t>(aFd)));
  SSL_set_bio(aTls, FRead, FWrite); // the connection owns both now
  return true;
}

constexpr size_t kReadAhead = 256 << 10;

// One client context for the process: TLS 1.3 only. The chain is checked against the system's CA
// store but never ends the handshake: the caller judges the key (ChainTrusted is one of its
// reasons). Made once, thread-safely, and never freed.
SSL_CTX* ClientContext() {
  static SSL_CTX* const FContext = [] {
    SSL_CTX* FNew = SSL_CTX_new(TLS_client_method());
    if (FNew == nullptr) return FNew;
    SSL_CTX_set_min_proto_version(FNew, TLS1_3_VERSION);
    SSL_CTX_set_verify(FNew, SSL_VERIFY_NONE, nullptr);
    SSL_CTX_set_default_verify_paths(FNew);
    SSL_CTX_set_mode(FNew, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // One receive takes every record that has come (up to kReadAhead), not one record's header
    // and body in two: a long reply costs a system call for many records.
    SSL_CTX_set_read_ahead(FNew, 1);
    SSL_CTX_set_default_read_buffer_len(FNew, kReadAhead);
    return FNew;
  }();
  return FContext;
}

bool IsAddress(const std::string& aHost) {
  in_addr FAddress{};
  return ::inet_pton(AF_INET, aHost.c_str(), &FAddress) == 1;
}

// What is left of aTimeOut from aStart, as a wait (-1: no limit; 0: none left).
int32_t Left(std::chrono::steady_clock::time_point aStart, int32_t aTimeOut) {
  using namespace std::chrono;
  if (aTimeOut <= 0) return -1;
  const auto FLeft = aTimeOut - duration_cast<milliseconds>(steady_clock::now() - aStart).count();
  return FLeft > 0 ? static_cast<int32_t>(FLeft) : 0;
}

bool ExpectHost(SSL* aTls, const std::string& aHost) {
  if (!IsAddress(aHost)) return SSL_set1_host(aTls, aHost.c_str()) == 1;
  return X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(aTls), aHost.c_str()) == 1;
}

} // namespace

void EndThreadTls() {
  OPENSSL_thread_stop();
}

bool TTcpSocket::ChainTrusted() const {
  return FTls && SSL_get_verify_result(FTls.get()) == X509_V_OK;
}

void TTcpSocket::TTlsDeleter::operator()(SSL* aTls) const {
  SSL_free(aTls);
}

TTcpSocket::TTcpSocket(TTcpSocket&& aOther) noexcept
    : FFd(std::exchange(aOther.FFd, -1)), FCancelFd(aOther.FCancelFd),
      FLocalAddress(std::move(aOther.FLocalAddress)), FTls(std::move(aOther.FTls)) {}

TTcpSocket& TTcpSocket::operator=(TTcpSocket&& aOther) noexcept {
  if (this != &aOther) {
    Close();
    FFd = std::exchange(aOther.FFd, -1);
    FCancelFd = aOther.FCancelFd;
    FLocalAddress = std::move(aOther.FLocalAddress);
    FTls = std::move(aOther.FTls);
  }
  return *this;
}

bool TTcpSocket::StartTls(const std::string& aServerName, int32_t aTimeOut,
                          std::string& aFingerprint) {
  aFingerprint.clear();
  const auto FStart = std::chrono::steady_clock::now();
  if (FFd < 0 || ClientContext() == nullptr || !SetBlocking(FFd, false)) return false;
  // A request is several records (line, count, data): Nagle would hold all but the first.
  const int FOn = 1;
  ::setsockopt(FFd, IPPROTO_TCP, TCP_NODELAY, &FOn, sizeof FOn);
  FTls.reset(SSL_new(ClientContext()));
  if (!FTls || !AttachSocket(FTls.get(), FFd)) return false;
  if (!aServerName.empty() && !IsAddress(aServerName))
    SSL_set_tlsext_host_name(FTls.get(), aServerName.c_str());
  // The chain counts only for the host asked for (a name, or an address in the certificate).
  if (!aServerName.empty() && !ExpectHost(FTls.get(), aServerName)) return false;
  for (;;) {
    ERR_clear_error();
    const int FResult = SSL_connect(FTls.get());
    if (FResult == 1) break;
    const int32_t FWait = Left(FStart, aTimeOut);
    if (FWait == 0 || !WaitForTls(FResult, FWait)) return false;
  }
  aFingerprint = KeyFingerprint(SSL_get0_peer_certificate(FTls.get()));
  return !aFingerprint.empty();
}

bool TTcpSocket::WaitForTls(int aResult, int32_t aTimeOut) const {
  switch (SSL_get_error(FTls.get(), aResult)) {
  case SSL_ERROR_WANT_READ:
    return WaitFor(POLLIN, aTimeOut);
  case SSL_ERROR_WANT_WRITE:
    return WaitFor(POLLOUT, aTimeOut);
  default:
    return false;
  }
}

TTcpSocket::~TTcpSocket() {
  Close();
}

bool TTcpSocket::Connect(const std::string& aHost, uint16_t aPort, int32_t aTimeOut) {
  Close();
  sockaddr_in FAddress{};
  if (!Resolve(aHost, aPort, FAddress)) return false;
  FFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (FFd >= 0 && BindLocal(FFd, FLocalAddress) &&
      ConnectWithin(FFd, FCancelFd, FAddress, aTimeOut))
    return true;
  Close();
  return false;
}

bool TTcpSocket::WaitFor(short aEvents, int32_t aTimeOut) const {
  return zelvo::WaitFor(FFd, FCancelFd, aEvents, aTimeOut);
}

bool TTcpSocket::SendAll(const void* aData, size_t aCount, int32_t aTimeOut) {
  return SendAll(aData, aCount, aTimeOut, std::chrono::steady_clock::time_point::max());
}

bool TTcpSocket::SendAll(const void* aData, size_t aCount, int32_t aTimeOut,
                         std::chrono::steady_clock::time_point aUntil) {
  using namespace std::chrono;
  const auto* FBytes = static_cast<const char*>(aData);
  while (aCount > 0) {
    int32_t FWait = aTimeOut;
    if (aUntil != steady_clock::time_point::max()) {
      const auto FLeft = duration_cast<milliseconds>(aUntil - steady_clock::now()).count();
      if (FLeft <= 0) return false;
      if (FWait <= 0 || FLeft < FWait) FWait = static_cast<int32_t>(FLeft);
    }
    if (FTls) {
      size_t FWritten = 0;
      ERR_clear_error();
      const int FResult = SSL_write_ex(FTls.get(), FBytes, aCount, &FWritten);
      if (FResult != 1 && !WaitForTls(FResult, FWait)) return false;
      FBytes += FWritten;
      aCount -= FWritten;
      continue;
    }
    // A peer that stops reading fills the send buffer: wait for room, within the time-out.
    if (!WaitFor(POLLOUT, FWait)) return false;
    const ssize_t FSent = ::send(FFd, FBytes, aCount, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (FSent < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (FSent <= 0) return false;
    FBytes += FSent;
    aCount -= static_cast<size_t>(FSent);
  }
  return true;
}

TReceiveStatus TTcpSocket::Receive(void* aBuffer, size_t aCapacity, size_t& aReceived,
                                   int32_t aTimeOut) {
  aReceived = 0;
  if (FFd < 0) return TReceiveStatus::Failed;
  if (FTls) return ReceiveTls(aBuffer, aCapacity, aReceived, aTimeOut);
  if (!WaitFor(POLLIN, aTimeOut))
    return Cancelled() ? TReceiveStatus::Failed : TReceiveStatus::TimedOut;
  for (;;) {
    const ssize_t FGot = ::recv(FFd, aBuffer, aCapacity, 0);
    if (FGot > 0) {
      aReceived = static_cast<size_t>(FGot);
      return TReceiveStatus::Data;
    }
    if (FGot == 0) return TReceiveStatus::Closed;
    switch (errno) {
    case EINTR:
      continue;
    case ECONNRESET:
    case ECONNABORTED:
    case ESHUTDOWN:
    case EPIPE:
      return TReceiveStatus::Aborted;
    default:
      return TReceiveStatus::Failed;
    }
  }
}

// A close without the peer's close_notify is not an orderly end: the reply may have been cut.
TReceiveStatus TTcpSocket::ReceiveTls(void* aBuffer, size_t aCapacity, size_t& aReceived,
                                      int32_t aTimeOut) {
  const auto FStart = std::chrono::steady_clock::now();
  for (;;) {
    ERR_clear_error();
    const int FResult = SSL_read_ex(FTls.get(), aBuffer, aCapacity, &aReceived);
    if (FResult == 1) {
      TakeReadAhead(static_cast<char*>(aBuffer), aCapacity, aReceived);
      return TReceiveStatus::Data;
    }
    switch (SSL_get_error(FTls.get(), FResult)) {
    case SSL_ERROR_ZERO_RETURN:
      return TReceiveStatus::Closed;
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE: {
      const int32_t FWait = Left(FStart, aTimeOut);
      if (FWait != 0 && WaitForTls(FResult, FWait)) continue;
      return Cancelled() ? TReceiveStatus::Failed : TReceiveStatus::TimedOut;
    }
    default: // a close without close_notify among them: the reply may have been cut
      return TReceiveStatus::Failed;
    }
  }
}

// One call gives one record's bytes; the records read ahead with it join them, so a long reply
// is written on in big pieces. It stops at the first that is not whole here: whatever that
// call met (a close, an error) the next receive meets again.
void TTcpSocket::TakeReadAhead(char* aBuffer, size_t aCapacity, size_t& aReceived) {
  while (aReceived < aCapacity && SSL_has_pending(FTls.get()) == 1) {
    size_t FMore = 0;
    ERR_clear_error();
    if (SSL_read_ex(FTls.get(), aBuffer + aReceived, aCapacity - aReceived, &FMore) != 1) return;
    aReceived += FMore;
  }
}

bool TTcpSocket::Cancelled() const {
  if (FCancelFd < 0) return false;
  pollfd FPoll{FCancelFd, POLLIN, 0};
  return ::poll(&FPoll, 1, 0) > 0;
}

bool TTcpSocket::Quiet() {
  if (FFd < 0) return false;
  pollfd FPoll{FFd, POLLIN, 0};
  const int FReady = ::poll(&FPoll, 1, 0);
  if (FReady < 0 || (FReady > 0 && (FPoll.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0))
    return false;
  if (!FTls) return FReady == 0;
  // A close_notify a receive read ahead already: the server ended the connection.
  if ((SSL_get_shutdown(FTls.get()) & SSL_RECEIVED_SHUTDOWN) != 0) return false;
  // Nothing on the socket and nothing read ahead: quiet. Otherwise what came is read.
  if (FReady == 0 && SSL_has_pending(FTls.get()) == 0) return true;
  ERR_clear_error();
  char FByte = 0;
  size_t FGot = 0;
  const int FResult = SSL_read_ex(FTls.get(), &FByte, 1, &FGot);
  return FResult != 1 && SSL_get_error(FTls.get(), FResult) == SSL_ERROR_WANT_READ;
}

void TTcpSocket::ShutdownSend() {
  if (FFd >= 0 && !FTls) ::shutdown(FFd, SHUT_WR);
}

void TTcpSocket::Close() {
  if (FTls) {
    // One try at the close_notify, never a wait for the peer's.
    ERR_clear_error();
    SSL_shutdown(FTls.get());
    FTls.reset();
  }
  if (FFd < 0) return;
  ::shutdown(FFd, SHUT_WR);
  ::close(std::exchange(FFd, -1));
}

} // namespace zelvo
