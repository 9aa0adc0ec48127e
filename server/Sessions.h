// What the server knows of who may do what: file commands carry no password.
//
// A session belongs to a holder: a session token (over TLS) or an address (plain text).
// - Token sessions: a LOGIN over TLS opens a session under a new random token (256 bits) that
//   the reply carries; later TLS connections present it on a line of their own before the
//   request (kSessionWord). The server keeps only its SHA-256 (TokenHolder), so a copy of the
//   database opens nothing. Two students on one computer or behind one NAT address each reach
//   only their own sessions' files.
// - Address sessions: a LOGIN in plain text opens a session of that class and user at the
//   address it came from, for plain-text connections from there (older clients).
// A session lasts while it is used (every allowed command renews it) and ends after the idle
// time. Requests of a holder reach only the homes of its sessions' users and (reads only) their
// classes' shares; CHGPSW needs a session of its user. Sessions are kept in the accounts database
// as well (a token's hash in place of an address), so a restarted server still knows them; a
// renewal is written at most once a minute. A session ends early when its holder logs out
// (LOGOUT), when the user changes the password (every other session of theirs), or when an
// administrator sets it or removes the user (every session: the database row goes, and a live
// session finds its row gone within kCheckEvery).
//
// Login throttle: failed LOGINs are counted per address and per user at an address; five within
// a minute pause further attempts from that address (or for that user there) for a time that
// doubles with each pause (30 s, then 1 min, ... up to an hour). Failures for a user across all
// addresses only slow attempts down: while there were five within a minute, that user's attempts
// from addresses without a recent success go at most once a second. An address where the user
// logged in within the trusted time (the session idle time) is never held back for that user,
// so nobody elsewhere can lock a student out. A success ends the counts of that address.
//
// Thread-safe: each class has one mutex over its tables (FLock).
#pragma once

#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>

#include "server/Accounts.h"

namespace zelvo::server {

using TWallClock = std::chrono::system_clock;

class TSessions {
public:
  TSessions(TAccounts& aAccounts, std::chrono::milliseconds aIdle);

  // aAddress: where the login came from (the holder itself for an address session).
  void Open(const std::string& aHolder, const std::string& aClass, const std::string& aUser,
            const std::string& aAddress);
  // Whether aUser of aClass has a live session of aHolder; renews it, and takes aAddress (when
  // given) as where it is used from. An empty holder has none.
  bool Use(const std::string& aHolder, const std::string& aClass, const std::string& aUser,
           const std::string& aAddress = {});
  // Whether any user of aClass has a live session of aHolder; renews it.
  bool UseClass(const std::string& aHolder, const std::string& aClass,
                const std::string& aAddress = {});
  // Whether any user has a live session opened from aAddress (nothing renewed).
  bool HasAt(const std::string& aAddress);
  // Ends the session of aUser held by aHolder; whether there was one.
  bool End(const std::string& aHolder, const std::string& aClass, const std::string& aUser);
  // Counts a wrong old password given in aHolder's session of aUser; the kProofTries-th ends the
  // session (true then), so a login left open gives a guesser a few tries, not a dictionary.
  bool ProofFailed(const std::string& aHolder, const std::string& aClass, const std::string& aUser);
  // Ends every session of aUser except aKeptHolder's (empty: none kept).
  void EndOthers(const std::string& aClass, const std::string& aUser,
                 const std::string& aKeptHolder);

  // A new session token: 64 hex digits of a random 256-bit number.
  static std::string NewToken();
  // The holder of a token's sessions: "token " and its SHA-256 in hex; empty when aToken is no
  // token (64 hex digits).
  static std::string TokenHolder(std::string_view aToken);

  static constexpr std::chrono::seconds kCheckEvery{5};
  static constexpr int kProofTries = 5;
  // A user's token sessions at most: a new login ends the one used least recently beyond it (a
  // student logging in again and again never fills the server's memory).
  static constexpr int kMostPerUser = 16;
  // What a TLS request's line of its own before the request line starts with, the token after.
  static constexpr std::string_view kSessionWord = "SESSION ";

private:
  using TKey = std::tuple<std::string, std::string, std::string>; // holder, class, user
  struct TSession {
    std::string FAddress; // where it was last used from (unknown for a token's after a restart)
    TWallClock::time_point FUsed;
    TWallClock::time_point FStored;  // when FUsed was last written to the database
    TWallClock::time_point FChecked; // when its row was last found in the database
    int FWrongProofs = 0;
  };
  // Drops expired sessions, and aUser's token sessions used least recently beyond
  // kMostPerUser - 1, before a new one of theirs is opened. FLock held.
  void MakeRoomLocked(const std::string& aClass, const std::string& aUser,
                      TWallClock::time_point aNow);
  // Renews FAt, or drops it when it has expired; whether it was live. FLock held.
  bool RenewLocked(std::map<TKey, TSession>::iterator aAt, TWallClock::time_point aNow);

  TAccounts& FAccounts;
  const std::chrono::milliseconds FIdle;
  std::mutex FLock; // guards FSessions
  std::map<TKey, TSession> FSessions;
};

class TLoginThrottle {
public:
  using TClock = std::chrono::steady_clock;

  explicit TLoginThrottle(std::chrono::milliseconds aTrusted = std::chrono::hours(12))
      : FTrusted(aTrusted) {}

  // How long this attempt must still wait; zero when it may go on (it then counts as the user's
  // attempt of this second).
  std::chrono::seconds Paused(const std::string& aAddress, const std::string& aUserKey,
                              TClock::time_point aNow);
  // Counts a failure; returns the pause it started (zero when none).
  std::chrono::seconds Failed(const std::string& aAddress, const std::string& aUserKey,
                              TClock::time_point aNow);
  void Succeeded(const std::string& aAddress, const std::string& aUserKey, TClock::time_point aNow);
  // How many counts and successes it keeps (what a flood of names costs it).
  size_t Kept();

  static constexpr int kFailures = 5;
  static constexpr std::chrono::seconds kWindow{60};
  static constexpr std::chrono::seconds kFirstPause{30};
  static constexpr std::chrono::seconds kLongestPause{3600};
  static constexpr std::chrono::seconds kUserPace{1}; // one attempt per user while attacked

private:
  struct TCount {
    std::deque<TClock::time_point> FFailures; // within the last kWindow
    TClock::time_point FPausedUntil{};
    int FPauses = 0;
    TClock::time_point FLastAttempt{}; // a user's: the last attempt let through while attacked
  };
  // Counts a failure; with aPauses, five in the window start a pause (returned).
  std::chrono::seconds FailedLocked(TCount& aCount, TClock::time_point aNow, bool aPauses = true);
  static void DropOldFailures(TCount& aCount, TClock::time_point aNow); // outside kWindow
  bool AttackedLocked(const std::string& aUserKey, TClock::time_point aNow);
  bool TrustedLocked(const std::string& aAddress, const std::string& aUserKey,
                     TClock::time_point aNow) const;
  void ForgetStaleLocked(TClock::time_point aNow);

  const std::chrono::milliseconds FTrusted;
  std::mutex FLock; // guards FCounts and FSucceeded
  // "a " + address, "ua " + class/user + "|" + address, or "u " + class/user.
  std::map<std::string, TCount> FCounts;
  // When a user (class/user) last logged in from an address.
  std::map<std::pair<std::string, std::string>, TClock::time_point> FSucceeded;
};

} // namespace zelvo::server
