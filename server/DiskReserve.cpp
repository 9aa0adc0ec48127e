/*
 * Works out the disk reserve and guards it. The reserve string is parsed once into a percentage or
 * a byte count. Every check asks the disk afresh through FLook, and a disk that cannot be asked
 * never causes a refusal.
 */
#include "server/DiskReserve.h"

#include <algorithm>
#include <charconv>
#include <sys/statvfs.h>

#include "common/Utils.h"
#include "server/Quotas.h"

namespace zelvo::server {
namespace {

constexpr double kDefaultPercent = 5;
// 2 << 30 bytes = 2 GiB.
constexpr int64_t kDefaultCap = int64_t{2} << 30;

// Uses f_bavail, the space left for an unprivileged writer; a failed statvfs gives none.
std::optional<TDiskReserve::TDisk> LookAt(const std::filesystem::path& aFolder) {
  struct statvfs FStat {};
  if (::statvfs(aFolder.c_str(), &FStat) != 0) return std::nullopt;
  return TDiskReserve::TDisk{static_cast<int64_t>(FStat.f_bavail * FStat.f_frsize),
                             static_cast<int64_t>(FStat.f_blocks * FStat.f_frsize)};
}

} // namespace

std::optional<TDiskReserve> TDiskReserve::Make(std::string_view aReserve,
                                               std::filesystem::path aFolder) {
  TDiskReserve FReserve(aReserve, [FFolder = std::move(aFolder)] { return LookAt(FFolder); });
  // An empty string keeps both fields at -1, which selects the default; a non-empty string that
  // parsed to neither is refused.
  if (!aReserve.empty() && FReserve.FPercent < 0 && FReserve.FBytes < 0) return std::nullopt;
  return FReserve;
}

TDiskReserve::TDiskReserve(std::string_view aReserve, TLook aLook) : FLook(std::move(aLook)) {
  if (aReserve.ends_with('%')) {
    double FValue = -1;
    const auto FNumber = aReserve.substr(0, aReserve.size() - 1);
    const auto [FEnd, FError] =
        std::from_chars(FNumber.data(), FNumber.data() + FNumber.size(), FValue);
    // "5%" gives 5. "100%", "-1%" and "5x%" leave FPercent at -1.
    if (FError == std::errc() && FEnd == FNumber.data() + FNumber.size() && FValue >= 0 &&
        FValue < 100)
      FPercent = FValue;
  } else if (const auto FSize = ParseByteSize(aReserve)) {
    FBytes = *FSize;
  }
}

int64_t TDiskReserve::BytesOf(const TDisk& aDisk) const {
  // The default on a 100 GiB disk is min(2 GiB, 5 GiB) = 2 GiB; on a 20 GiB disk it is 1 GiB.
  if (FPercent >= 0) return static_cast<int64_t>(static_cast<double>(aDisk.FSize) * FPercent / 100);
  if (FBytes >= 0) return FBytes;
  return std::min(kDefaultCap,
                  static_cast<int64_t>(static_cast<double>(aDisk.FSize) * kDefaultPercent / 100));
}

int64_t TDiskReserve::Bytes() const {
  const auto FDisk = FLook();
  return FDisk ? BytesOf(*FDisk) : 0;
}

std::optional<TDiskReserve::THold> TDiskReserve::Hold(int64_t aSize) {
  const auto FDisk = FLook();
  // A disk that cannot be asked is no reason to refuse: the write itself will tell.
  const int64_t FHeldNow = FHeld += aSize;
  if (FDisk && FDisk->FFree - FHeldNow < BytesOf(*FDisk)) {
    FHeld -= aSize;
    return std::nullopt;
  }
  return THold(*this, aSize);
}

bool TDiskReserve::Roomy() const {
  const auto FDisk = FLook();
  return !FDisk || FDisk->FFree - FHeld.load() >= 2 * BytesOf(*FDisk);
}

bool TDiskReserve::MaySpool(int64_t aSize) const {
  const auto FDisk = FLook();
  // Unlike Hold, the room held by uploads is not subtracted here.
  return !FDisk || FDisk->FFree - aSize >= BytesOf(*FDisk) / 2;
}

} // namespace zelvo::server
