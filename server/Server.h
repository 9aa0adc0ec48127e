// The network side of the reference server: an acceptor, a pool of threads and one connection
// object per client, each carrying one request, or, over TLS, one after another when the client
// asks for that.
//
// One port takes TLS 1.3 and plain text: a connection whose first byte opens a TLS handshake is
// TLS, any other is plain and is refused (with a reason, to a change command) unless the options
// allow plain text; a plain LOGIN is logged as such. A TLS connection ends with a close_notify, so
// its client tells a whole reply from a cut one.
//
// A TLS client that opens with the line "KEEP" (kKeepRequest; the LOGIN reply's kKeepLine tells
// clients the server takes it) has its connection kept after each reply whose end its count gives
// (a block, a listing, a file under 2 GiB, a range, a confirmation): the next request, with its
// own session line, may follow on it. A reply that ends with the close (a refusal by close, a file
// sent "until close", a reply cut short, an upload without a count) still ends the connection, so
// the client never takes what follows for an answer. A kept connection waits FKeepIdle for its
// next request and is then closed; at most a quarter of the connections in all and of an
// address's share wait so at once (past that a connection ends after its reply), so waiting
// connections never take the slots working ones need.
//
// Every wait for the client (the request line, upload data, room to send) has a deadline: the TLS
// handshake, then the request line, must each come within kFirstLineTime, a connection idle for
// longer is closed, and an upload must also keep a minimum average rate after its first seconds or
// it is cut and dropped. Request lines are capped; the number of connections at once is bounded in
// all and per address (a connection past either bound is refused), so one address never takes every
// slot, and a quarter of them is kept for addresses with a session, so strangers never take every
// slot a logged-in student needs. A refused connection's request line is still read for a moment,
// so that a change command hears "refused (busy)" (or "refused (too many connections from this
// address)") instead of a close its client could take for success; a bounded number of such
// refusals run at once, past it the connection is closed unread. Each connection runs on its own
// strand, so a slow or broken client holds up nobody else; LOGIN and CHGPSW, which hash passwords,
// run on a small pool of their own, so a login flood leaves the other commands fast; one that
// waited there longer than kLongestHashWait is turned away unchecked. SIGINT and SIGTERM stop the
// server: the acceptor closes and unfinished uploads are discarded; SIGHUP is handed to OnHangUp's
// callback. One line per request goes to stderr: time, peer, command, "argument", outcome, bytes;
// each field is cut at 512 bytes ("…(<length> bytes)" follows), and control characters, the quote,
// and the characters that break or reorder lines (U+0085, U+2028, U+2029, U+202A-U+202E,
// U+2066-U+2069) and bytes that are not UTF-8 are escaped as their bytes ("\x0A"), so no request
// can forge or hide a line, and a request logs little more than itself. An address past its share
// of lines (TLogBudget) has the rest of its requests counted instead, one line per interval, so a
// flood cannot fill the disk with log. A failed upload logs the bytes that arrived of it.
#pragma once

#include <asio.hpp>
#include <asio/ssl.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "server/LogText.h"
#include "server/RequestHandler.h"

namespace zelvo::server {

struct TServerOptions {
  std::string FListen = "127.0.0.1";
  uint16_t FPort = 8783;
  std::chrono::milliseconds FIdleTimeOut{30000};
  int FMaxConnections = 256;
  int FMaxConnectionsPerAddress = 32;
  int FThreads = 4;
  int FHashThreads = 0;                 // password checks at once; 0: half the cores
  int64_t FMinUploadRate = 64 * 1024;   // bytes per second, on average
  std::chrono::seconds FUploadGrace{5}; // before the rate counts
  std::string FCertificate;             // PEM files of the TLS certificate (chain) and its key
  std::string FKey;
  bool FAllowPlain = false; // plain-text clients are served too (else refused with a reason)
  // How long a kept connection waits for its next request: longer than a client keeps an idle
  // one, so the client is the one that closes it.
  std::chrono::milliseconds FKeepIdle{75000};
};

inline constexpr size_t kMaxRequestLine = 64 * 1024;
// The request line must arrive this soon after the connect, or after the TLS handshake, which has
// as long (or within the idle time-out when that is shorter).
inline constexpr std::chrono::seconds kFirstLineTime{5};
// A LOGIN or CHGPSW that waited this long for a password check is turned away unchecked: its
// client (which waits about 12 s) has given up, and a morning's storm drains instead of hashing
// for nobody.
inline constexpr std::chrono::seconds kLongestHashWait{10};
// One slot in kReservedShare is kept for addresses that have a session.
inline constexpr int kReservedShare = 4;

// The line of password checks. One that could not start within 3/4 of kLongestHashWait, at the
// pace checks have been taking, is turned away at once: in a morning's storm the line stays short
// and those in it are served in time, instead of every one waiting out the bound. Lock-free; the
// estimate is approximate by design.
class THashLine {
public:
  explicit THashLine(size_t aThreads) : FThreads(static_cast<int64_t>(aThreads)) {}
  bool Join();                // false: turned away
  void Left() { --FWaiting; } // a thread took it
  void Took(std::chrono::steady_clock::duration aTook);

private:
  const int64_t FThreads;
  std::atomic<int64_t> FWaiting{0};
  std::atomic<int64_t> FMicros{100'000}; // a moving average of recent checks
};

class TServer {
public:
  TServer(TServerOptions aOptions, TRequestHandler& aHandler); // binds and listens
  uint16_t Port() const { return FAcceptor.local_endpoint().port(); }
  void Run(); // until SIGINT or SIGTERM
  // Called (on a thread of the server's) at each SIGHUP while Run runs; set before Run.
  void OnHangUp(std::function<void()> aHangUp) { FHangUp = std::move(aHangUp); }

  // Used by connections.
  TRequestHandler& Handler() { return FHandler; }
  const TServerOptions& Options() const { return FOptions; }
  std::atomic<int>& ActiveConnections() { return FActive; }
  asio::thread_pool& HashPool() { return FHashPool; }
  asio::ssl::context& TlsContext() { return FTlsContext; }
  THashLine& HashLine() { return FHashLine; }
  // A connection from aAddress begins (false: that address has its share already) or ends.
  bool Enter(const std::string& aAddress);
  void Left(const std::string& aAddress);
  // A kept connection of aAddress begins to wait for its next request (false: too many wait
  // already, in all or of the address, so it ends instead) or ends its wait.
  bool Rest(const std::string& aAddress);
  void Woke(const std::string& aAddress);
  // aAddress: the peer's address, whose share of lines this takes; aPeer: with its port.
  void Log(const std::string& aAddress, const std::string& aPeer, const std::string& aCommand,
           const std::string& aArgument, const std::string& aOutcome, uint64_t aBytes);

private:
  // TLS 1.3 with the options' certificate and key; raises std::runtime_error naming a file that
  // cannot be used.
  static asio::ssl::context MakeTlsContext(const TServerOptions& aOptions);
  asio::awaitable<void> Accept();
  void WaitForHangUp();
  // Writes the counts of held lines whose interval ended, every second until the server stops.
  asio::awaitable<void> SummariseHeldLines();
  void WriteLineLocked(const std::string& aPeer, const std::string& aCommand,
                       const std::string& aArgument, const std::string& aOutcome, uint64_t aBytes);
  void WriteSummariesLocked(bool aAll);
  // A connection past a bound: answered (change commands) and closed; not counted as active.
  void Refuse(asio::ip::tcp::socket aSocket, const std::string& aAddress,
              const std::string& aOutcome);
  asio::awaitable<void> AnswerRefused(asio::ip::tcp::socket aAccepted, std::string aAddress,
                                      std::string aOutcome);
  static constexpr int kMaxRefusing = 64;
  static constexpr std::chrono::seconds kRefusalWait{2};

  TServerOptions FOptions;
  TRequestHandler& FHandler;
  // Before the context: connections still queued in it leave these when it is destroyed.
  std::atomic<int> FActive{0};
  std::atomic<int> FRefusing{0}; // refused connections still being answered
  std::mutex FAddressLock;       // guards FPerAddress, FRestingPerAddress and FResting
  std::map<std::string, int> FPerAddress;
  std::map<std::string, int> FRestingPerAddress; // kept connections waiting for a request
  int FResting = 0;
  size_t FHashThreads;
  THashLine FHashLine;
  asio::ssl::context FTlsContext; // read-only once made: shared by every connection
  asio::io_context FContext;
  // After the context, so it goes first: password checks still queued in it at the end hold
  // work of the context's strands, which must outlive them.
  asio::thread_pool FHashPool; // stopped and joined when Run ends
  asio::ip::tcp::acceptor FAcceptor;
  asio::signal_set FSignals;
  asio::signal_set FHangUps;
  std::function<void()> FHangUp;
  std::mutex FLogLock; // guards writes to stderr and FLogBudget
  TLogBudget FLogBudget;
};

} // namespace zelvo::server
