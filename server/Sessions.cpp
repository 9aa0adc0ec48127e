/*
 * Keeps login sessions in a map keyed by holder, class and user, and mirrors each one into the
 * accounts database so that a restarted server reloads it. It also counts failed logins to pause
 * or slow further attempts. The constructor reloads the stored sessions. Open makes room for a new
 * session and stores it. Use and UseClass renew sessions through RenewLocked, which writes a
 * renewal at most once per kStoreEvery and looks for the database row every kCheckEvery. End,
 * EndOthers and ProofFailed remove sessions from both the map and the database. For logins, a
 * caller asks TLoginThrottle::Paused before an attempt and reports the outcome through Failed or
 * Succeeded. Methods named Locked expect their class's FLock to be held.
 */
#include "server/Sessions.h"

#include <algorithm>
#include <sodium.h>

namespace zelvo::server {
namespace {

// RenewLocked writes a session's last use to the database only when its last write is at least
// this old, so a busy session costs at most one write a minute.
constexpr std::chrono::minutes kStoreEvery{1};
constexpr std::string_view kTokenPrefix = "token ";
// NewToken hex-encodes these bytes into 64 characters, which is the only length that TokenHolder
// accepts.
constexpr size_t kTokenBytes = 32;

// sodium_bin2hex needs room for a terminating NUL, which pop_back then removes; 32 bytes use a
// 65-character buffer and give 64 lowercase hex digits.
std::string Hex(const unsigned char* aBytes, size_t aCount) {
  std::string FHex(aCount * 2 + 1, '\0');
  sodium_bin2hex(FHex.data(), FHex.size(), aBytes, aCount);
  FHex.pop_back();
  return FHex;
}

// Whole seconds since the clock's epoch, with any fraction truncated; the stored FUsedSeconds are
// read back in this same form.
int64_t SecondsOf(TWallClock::time_point aTime) {
  return std::chrono::duration_cast<std::chrono::seconds>(aTime.time_since_epoch()).count();
}

} // namespace

TSessions::TSessions(TAccounts& aAccounts, std::chrono::milliseconds aIdle)
    : FAccounts(aAccounts), FIdle(aIdle) {
  const auto FNow = TWallClock::now();
  for (const auto& FStored : FAccounts.Sessions()) {
    const TWallClock::time_point FUsed{std::chrono::seconds(FStored.FUsedSeconds)};
    // A stored session idle for less than FIdle comes back with its stored use as both FUsed and
    // FStored, and with FChecked set to now; an older one loses its row. For example, with a
    // 30-minute idle time, a session used 10 minutes ago returns and one used 40 minutes ago is
    // dropped. A token holder's row keeps no address, so its address comes back empty.
    if (FNow - FUsed < FIdle)
      FSessions[{FStored.FAddress, FStored.FClass, FStored.FUser}] = {
          FStored.FAddress.starts_with(kTokenPrefix) ? std::string() : FStored.FAddress, FUsed,
          FUsed, FNow};
    else
      FAccounts.DropSession(FStored.FAddress, FStored.FClass, FStored.FUser);
  }
}

std::string TSessions::NewToken() {
  unsigned char FBytes[kTokenBytes];
  randombytes_buf(FBytes, sizeof FBytes);
  return Hex(FBytes, sizeof FBytes);
}

std::string TSessions::TokenHolder(std::string_view aToken) {
  // Only exactly 64 lowercase hex digits, the form NewToken makes, pass this check. Uppercase or
  // any other length yields the empty holder, which Open ignores.
  if (aToken.size() != kTokenBytes * 2 || !std::all_of(aToken.begin(), aToken.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
      }))
    return {};
  unsigned char FHash[crypto_hash_sha256_BYTES];
  // The hash is taken over the hex text itself, not over the decoded bytes, so a holder can be
  // recomputed from the token string alone.
  crypto_hash_sha256(FHash, reinterpret_cast<const unsigned char*>(aToken.data()), aToken.size());
  return std::string(kTokenPrefix) + Hex(FHash, sizeof FHash);
}

void TSessions::Open(const std::string& aHolder, const std::string& aClass,
                     const std::string& aUser, const std::string& aAddress) {
  // An empty holder, such as TokenHolder's answer to a malformed token, never opens a session.
  if (aHolder.empty()) return;
  const auto FNow = TWallClock::now();
  std::lock_guard FGuard(FLock);
  // After this call the user has at most kMostPerUser - 1 live token sessions, so the new one
  // keeps the count within kMostPerUser.
  MakeRoomLocked(aClass, aUser, FNow);
  // A login under an existing key overwrites the entry, which resets its times and its count of
  // wrong proofs.
  FSessions[{aHolder, aClass, aUser}] = {aAddress, FNow, FNow, FNow};
  // Under the lock: an ending of the user's sessions meanwhile never leaves this row behind it.
  FAccounts.StoreSession(aHolder, aClass, aUser, SecondsOf(FNow));
}

void TSessions::MakeRoomLocked(const std::string& aClass, const std::string& aUser,
                               TWallClock::time_point aNow) {
  // These iterators stay valid while other entries are erased, because erasing from a std::map
  // invalidates only the erased element.
  std::vector<std::map<TKey, TSession>::iterator> FTheirs;
  for (auto FAt = FSessions.begin(); FAt != FSessions.end();) {
    const auto& [FHolder, FClass, FUser] = FAt->first;
    // Expired sessions of every user are swept here, not only aUser's.
    if (aNow - FAt->second.FUsed >= FIdle) {
      FAccounts.DropSession(FHolder, FClass, FUser);
      FAt = FSessions.erase(FAt);
      continue;
    }
    // Address sessions are never counted or evicted here; only holders starting with the token
    // prefix are.
    if (FClass == aClass && FUser == aUser && FHolder.starts_with(kTokenPrefix))
      FTheirs.push_back(FAt);
    ++FAt;
  }
  if (static_cast<int>(FTheirs.size()) < kMostPerUser) return;
  std::sort(FTheirs.begin(), FTheirs.end(), [](const auto& aLeft, const auto& aRight) {
    return aLeft->second.FUsed < aRight->second.FUsed;
  });
  // Evicts the oldest size - (kMostPerUser - 1) entries. With 16 live token sessions only index 0
  // goes, and the new login brings the count back to 16.
  for (size_t i = 0; i + kMostPerUser - 1 < FTheirs.size(); ++i) {
    FAccounts.DropSession(std::get<0>(FTheirs[i]->first), aClass, aUser);
    FSessions.erase(FTheirs[i]);
  }
}

bool TSessions::ProofFailed(const std::string& aHolder, const std::string& aClass,
                            const std::string& aUser) {
  std::lock_guard FGuard(FLock);
  const auto FAt = FSessions.find({aHolder, aClass, aUser});
  if (FAt == FSessions.end()) return true;
  // Wrong proofs 1 to kProofTries - 1 return false. The kProofTries-th removes the session from
  // the map and the database and returns true. A session that is missing also returns true.
  if (++FAt->second.FWrongProofs < kProofTries) return false;
  FSessions.erase(FAt);
  FAccounts.DropSession(aHolder, aClass, aUser);
  return true;
}

bool TSessions::RenewLocked(std::map<TKey, TSession>::iterator aAt, TWallClock::time_point aNow) {
  const auto& [FHolder, FClass, FUser] = aAt->first;
  // Expiry is checked before anything else, so an expired session is dropped from both places and
  // never renewed.
  if (aNow - aAt->second.FUsed >= FIdle) {
    FAccounts.DropSession(FHolder, FClass, FUser);
    FSessions.erase(aAt);
    return false;
  }
  // An administrator's password change removed the row: before a renewal could write it back.
  if (aNow - aAt->second.FChecked >= kCheckEvery) {
    // A row can be gone for up to kCheckEvery before this notices it. Only the map entry is erased
    // here, because the row is already absent.
    if (!FAccounts.HasSession(FHolder, FClass, FUser)) {
      FSessions.erase(aAt);
      return false;
    }
    aAt->second.FChecked = aNow;
  }
  aAt->second.FUsed = aNow;
  // FUsed moves on every use but reaches the database at most once per kStoreEvery, so a reloaded
  // session may look up to a minute older than it was.
  if (aNow - aAt->second.FStored >= kStoreEvery) {
    aAt->second.FStored = aNow;
    FAccounts.StoreSession(FHolder, FClass, FUser, SecondsOf(aNow));
  }
  return true;
}

bool TSessions::Use(const std::string& aHolder, const std::string& aClass, const std::string& aUser,
                    const std::string& aAddress) {
  std::lock_guard FGuard(FLock);
  const auto FAt = FSessions.find({aHolder, aClass, aUser});
  if (FAt == FSessions.end() || !RenewLocked(FAt, TWallClock::now())) return false;
  // This runs only when RenewLocked returned true; on false, RenewLocked has already erased FAt.
  if (!aAddress.empty()) FAt->second.FAddress = aAddress;
  return true;
}

bool TSessions::UseClass(const std::string& aHolder, const std::string& aClass,
                         const std::string& aAddress) {
  std::lock_guard FGuard(FLock);
  const auto FNow = TWallClock::now();
  bool FLive = false;
  // The sessions of one holder and class lie together in the map's order.
  for (auto FAt = FSessions.lower_bound({aHolder, aClass, std::string()});
       FAt != FSessions.end() && std::get<0>(FAt->first) == aHolder &&
       std::get<1>(FAt->first) == aClass;) {
    // The next iterator is taken before renewing, because RenewLocked may erase FAt.
    const auto FNext = std::next(FAt);
    if (RenewLocked(FAt, FNow)) {
      FLive = true;
      if (!aAddress.empty()) FAt->second.FAddress = aAddress;
    }
    FAt = FNext;
  }
  return FLive;
}

bool TSessions::HasAt(const std::string& aAddress) {
  std::lock_guard FGuard(FLock);
  const auto FNow = TWallClock::now();
  // The first loop covers address sessions, whose holder is the address itself; the empty class
  // and user make lower_bound start at that address's first key. Both loops judge liveness by
  // FUsed alone and erase nothing.
  for (auto FAt = FSessions.lower_bound({aAddress, std::string(), std::string()});
       FAt != FSessions.end() && std::get<0>(FAt->first) == aAddress; ++FAt)
    if (FNow - FAt->second.FUsed < FIdle) return true;
  // Token sessions lie together in the map's order, after their prefix.
  for (auto FAt = FSessions.lower_bound({std::string(kTokenPrefix), std::string(), std::string()});
       FAt != FSessions.end() && std::get<0>(FAt->first).starts_with(kTokenPrefix); ++FAt)
    if (FAt->second.FAddress == aAddress && FNow - FAt->second.FUsed < FIdle) return true;
  return false;
}

bool TSessions::End(const std::string& aHolder, const std::string& aClass,
                    const std::string& aUser) {
  {
    std::lock_guard FGuard(FLock);
    // Only the map entry is erased under the lock; the database row is dropped after the lock is
    // released.
    if (FSessions.erase({aHolder, aClass, aUser}) == 0) return false;
  }
  FAccounts.DropSession(aHolder, aClass, aUser);
  return true;
}

void TSessions::EndOthers(const std::string& aClass, const std::string& aUser,
                          const std::string& aKeptHolder) {
  std::vector<std::string> FEnded;
  {
    std::lock_guard FGuard(FLock);
    std::erase_if(FSessions, [&](const auto& aEntry) {
      const auto& [FHolder, FClass, FUser] = aEntry.first;
      if (FClass != aClass || FUser != aUser || FHolder == aKeptHolder) return false;
      // Address sessions of the user end here as well as token sessions; only aKeptHolder's
      // session stays.
      FEnded.push_back(FHolder);
      return true;
    });
  }
  // The rows are dropped after the lock is released, one call per ended holder.
  for (const auto& FHolder : FEnded)
    FAccounts.DropSession(FHolder, aClass, aUser);
}

namespace {

// Key of a user's count at one address: user key K and address A give "ua K|A".
std::string AtAddress(const std::string& aUserKey, const std::string& aAddress) {
  return "ua " + aUserKey + "|" + aAddress;
}

} // namespace

void TLoginThrottle::DropOldFailures(TCount& aCount, TClock::time_point aNow) {
  // Failures are appended in time order, so popping from the front until one falls inside kWindow
  // leaves exactly those of the last minute.
  while (!aCount.FFailures.empty() && aNow - aCount.FFailures.front() >= kWindow)
    aCount.FFailures.pop_front();
}

bool TLoginThrottle::TrustedLocked(const std::string& aAddress, const std::string& aUserKey,
                                   TClock::time_point aNow) const {
  const auto FAt = FSucceeded.find({aUserKey, aAddress});
  // Trust holds while this user's last success from this address is younger than FTrusted.
  return FAt != FSucceeded.end() && aNow - FAt->second < FTrusted;
}

bool TLoginThrottle::AttackedLocked(const std::string& aUserKey, TClock::time_point aNow) {
  // The user's count across all addresses never pauses anyone; it only marks the user as attacked.
  // Pruning it is why this method is not const.
  const auto FAt = FCounts.find("u " + aUserKey);
  if (FAt == FCounts.end()) return false;
  DropOldFailures(FAt->second, aNow);
  return static_cast<int>(FAt->second.FFailures.size()) >= kFailures;
}

std::chrono::seconds TLoginThrottle::Paused(const std::string& aAddress,
                                            const std::string& aUserKey, TClock::time_point aNow) {
  std::lock_guard FGuard(FLock);
  // A trusted address skips both the address pauses and the pacing for this user.
  if (TrustedLocked(aAddress, aUserKey, aNow)) return std::chrono::seconds{0};
  std::chrono::seconds FLongest{0};
  for (const auto& FKey : {"a " + aAddress, AtAddress(aUserKey, aAddress)}) {
    const auto FAt = FCounts.find(FKey);
    if (FAt != FCounts.end() && FAt->second.FPausedUntil > aNow)
      FLongest = std::max(FLongest,
                          std::chrono::ceil<std::chrono::seconds>(FAt->second.FPausedUntil - aNow));
  }
  // Pacing applies only when no pause is running and the user is attacked.
  if (FLongest.count() > 0 || !AttackedLocked(aUserKey, aNow)) return FLongest;
  // Attempts on an attacked user from elsewhere go one a second, whoever makes them.
  auto& FLast = FCounts["u " + aUserKey].FLastAttempt;
  // Within kUserPace of the last attempt let through, the caller is told to wait a full kUserPace.
  // Otherwise this attempt becomes the one let through.
  if (aNow - FLast < kUserPace) return kUserPace;
  FLast = aNow;
  return std::chrono::seconds{0};
}

std::chrono::seconds TLoginThrottle::Failed(const std::string& aAddress,
                                            const std::string& aUserKey, TClock::time_point aNow) {
  std::lock_guard FGuard(FLock);
  // Sweeping happens only on failures, and only once a table holds 4096 entries.
  ForgetStaleLocked(aNow);
  // The user-wide count records the failure with aPauses false, so it only feeds AttackedLocked.
  FailedLocked(FCounts["u " + aUserKey], aNow, false);
  // The failure counts at the address and for the user at the address; the longer of the two
  // pauses started is returned.
  return std::max(FailedLocked(FCounts["a " + aAddress], aNow),
                  FailedLocked(FCounts[AtAddress(aUserKey, aAddress)], aNow));
}

std::chrono::seconds TLoginThrottle::FailedLocked(TCount& aCount, TClock::time_point aNow,
                                                  bool aPauses) {
  DropOldFailures(aCount, aNow);
  aCount.FFailures.push_back(aNow);
  if (!aPauses || static_cast<int>(aCount.FFailures.size()) < kFailures)
    return std::chrono::seconds{0};
  aCount.FFailures.clear();
  // The doubling is capped at a shift of 7: FPauses 0 gives 30 s, 1 gives 60 s, 6 gives 1920 s,
  // and 7 gives 3840 s, which is held to 3600 s. The cleared failures make the next five start
  // afresh.
  const auto FPause = std::min(kLongestPause, kFirstPause * (1 << std::min(aCount.FPauses, 7)));
  ++aCount.FPauses;
  aCount.FPausedUntil = aNow + FPause;
  return FPause;
}

void TLoginThrottle::Succeeded(const std::string& aAddress, const std::string& aUserKey,
                               TClock::time_point aNow) {
  std::lock_guard FGuard(FLock);
  // Erasing the counts also resets their pause counts, so doubling starts again from 30 s. The
  // user-wide count is left as it is.
  FCounts.erase("a " + aAddress);
  FCounts.erase(AtAddress(aUserKey, aAddress));
  FSucceeded[{aUserKey, aAddress}] = aNow;
}

size_t TLoginThrottle::Kept() {
  std::lock_guard FGuard(FLock);
  return FCounts.size() + FSucceeded.size();
}

// Counts with nothing recent and no pause running are dropped, so a flood of names costs no
// memory for long; an address or user that was paused keeps its count of pauses for a day.
void TLoginThrottle::ForgetStaleLocked(TClock::time_point aNow) {
  if (FSucceeded.size() >= 4096)
    std::erase_if(FSucceeded, [&](const auto& aEntry) { return aNow - aEntry.second >= FTrusted; });
  if (FCounts.size() < 4096) return;
  std::erase_if(FCounts, [&](const auto& aEntry) {
    const TCount& FCount = aEntry.second;
    // A failure is recent when the last one lies within kWindow.
    const bool FRecent = !FCount.FFailures.empty() && aNow - FCount.FFailures.back() < kWindow;
    // Never paused: nothing to keep (FPausedUntil is the clock's zero then, which is the
    // machine's boot on a steady clock, so comparing with it would keep everything for a day).
    return !FRecent && (FCount.FPauses == 0 || aNow - FCount.FPausedUntil > std::chrono::hours(24));
  });
}

} // namespace zelvo::server
