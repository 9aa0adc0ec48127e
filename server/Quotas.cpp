#include "server/Quotas.h"

#include "common/Utils.h"

#include <cctype>
#include <charconv>
#include <cstdio>
#include <vector>

namespace zelvo::server {
namespace fs = std::filesystem;

int64_t HomeUse(const fs::path& aHome) {
  int64_t FSum = 0;
  std::error_code FError;
  for (fs::recursive_directory_iterator FAt(aHome, FError), FEnd; !FError && FAt != FEnd;
       FAt.increment(FError)) {
    if (FAt->path().filename().string().starts_with(TUpload::kTempPrefix)) continue;
    std::error_code FStatError;
    if (FAt->is_regular_file(FStatError) && !FAt->is_symlink(FStatError))
      FSum += static_cast<int64_t>(FAt->file_size(FStatError));
  }
  return FSum;
}

int64_t TQuotas::LimitOf(const std::string& aClass, const std::string& aUser) {
  if (const auto FOwn = FAccounts.Quota(aClass, aUser)) return *FOwn;
  if (const auto FClass = FAccounts.Quota(aClass, "")) return *FClass;
  return FDefault;
}

TQuotas::TCount& TQuotas::CountLocked(const TKey& aKey) {
  const auto [FAt, FNew] = FCounts.try_emplace(aKey);
  if (FNew) FAt->second.FUsed = HomeUse(FStorage.Folder() / "home" / aKey.first / aKey.second);
  return FAt->second;
}

void TQuotas::EnsureCounted(const TKey& aKey) {
  {
    std::lock_guard FGuard(FLock);
    if (FCounts.contains(aKey)) return;
  }
  // The walk runs outside the lock: a home of a million files never holds up other students.
  const int64_t FUsed = HomeUse(FStorage.Folder() / "home" / aKey.first / aKey.second);
  std::lock_guard FGuard(FLock);
  if (const auto [FAt, FNew] = FCounts.try_emplace(aKey); FNew) FAt->second.FUsed = FUsed;
}

TQuotas::TUse TQuotas::UseOf(const std::string& aClass, const std::string& aUser) {
  const int64_t FLimit = LimitOf(aClass, aUser);
  if (FLimit <= 0) return {}; // nobody asks what a student without a limit keeps
  EnsureCounted({aClass, aUser});
  std::lock_guard FGuard(FLock);
  return {FLimit, CountLocked({aClass, aUser}).FUsed};
}

std::optional<TQuotas::TReservation> TQuotas::Reserve(const TPlace& aPlace, int64_t aSize,
                                                      int64_t aReplaced, std::string& aRefusal) {
  const int64_t FLimit = LimitOf(aPlace.FClass, aPlace.FUser);
  EnsureCounted({aPlace.FClass, aPlace.FUser});
  std::lock_guard FGuard(FLock);
  TCount& FCount = CountLocked({aPlace.FClass, aPlace.FUser});
  // A save that shrinks a file always goes: it is how a student over the limit makes room.
  if (FLimit > 0 && aSize > aReplaced &&
      FCount.FUsed + FCount.FReserved + aSize - aReplaced > FLimit) {
    aRefusal = "refused (quota of " + ByteSizeText(FLimit) + " reached)";
    return std::nullopt;
  }
  FCount.FReserved += aSize;
  return TReservation(*this, aPlace, aSize);
}

TQuotas::TReservation::~TReservation() {
  if (FQuotas == nullptr) return;
  std::lock_guard FGuard(FQuotas->FLock);
  FQuotas->CountLocked({FPlace.FClass, FPlace.FUser}).FReserved -= FSize;
}

void TQuotas::TReservation::Stored(int64_t aReplaced) {
  TQuotas* FOwner = std::exchange(FQuotas, nullptr);
  if (FOwner == nullptr) return;
  std::lock_guard FGuard(FOwner->FLock);
  TCount& FCount = FOwner->CountLocked({FPlace.FClass, FPlace.FUser});
  FCount.FReserved -= FSize;
  FCount.FUsed += FSize - aReplaced;
}

void TQuotas::Removed(const TPlace& aPlace, int64_t aSize) {
  std::lock_guard FGuard(FLock);
  const auto FAt = FCounts.find({aPlace.FClass, aPlace.FUser});
  if (FAt != FCounts.end()) FAt->second.FUsed -= aSize;
}

void TQuotas::RecountSoon(const TPlace& aPlace) {
  if (!FWake) return Recount(aPlace);
  {
    std::lock_guard FGuard(FLock);
    FStale.insert({aPlace.FClass, aPlace.FUser});
  }
  FWake();
}

void TQuotas::RecountAllSoon() {
  {
    std::lock_guard FGuard(FLock);
    for (const auto& FEntry : FCounts)
      FStale.insert(FEntry.first);
  }
  if (FWake) FWake();
}

void TQuotas::RecountStale() {
  for (;;) {
    TKey FKey;
    {
      std::lock_guard FGuard(FLock);
      if (FStale.empty()) return;
      FKey = FStale.extract(FStale.begin()).value();
    }
    Recount({false, FKey.first, FKey.second});
  }
}

void TQuotas::Recount(const TPlace& aPlace) {
  // The walk runs outside the lock: other students' uploads never wait for it. A change that
  // lands meanwhile may be counted twice or not at all, until the next count.
  const int64_t FUsed = HomeUse(FStorage.Folder() / "home" / aPlace.FClass / aPlace.FUser);
  std::lock_guard FGuard(FLock);
  const auto FAt = FCounts.find({aPlace.FClass, aPlace.FUser});
  // Uploads under way keep their reservations.
  if (FAt != FCounts.end()) FAt->second.FUsed = FUsed;
}

} // namespace zelvo::server
