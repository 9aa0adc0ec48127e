// The disk's reserve: the last part of the storage folder's disk, which uploads never take, so a
// full server still logs students in (the accounts database and its sessions live on that disk),
// lists their folders and logs its requests.
//
// An upload holds room for its announced size before its first byte is stored, and keeps it
// until it ends, so uploads at once cannot pass the reserve together (what it wrote so far counts
// twice meanwhile: the error is on the reserve's side); one that would leave less
// than the reserve free is refused ("refused (disk full)", which clients retry). A listing's spool
// may use the first half of the reserve, never the rest: the database keeps the last half.
//
// The reserve is a share of the disk ("5%") or a size ("2G"); by default the smaller of 5% and
// 2 GiB. Thread-safe: the held room is atomic, the disk is asked (statvfs) at each check.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>

namespace zelvo::server {

class TDiskReserve {
public:
  struct TDisk {
    int64_t FFree = 0; // what an unprivileged writer may still use
    int64_t FSize = 0;
  };
  using TLook = std::function<std::optional<TDisk>()>;

  // aReserve: "5%", "2G" (ParseByteSize), or empty for the default; none when it is
  // neither.
  static std::optional<TDiskReserve> Make(std::string_view aReserve, std::filesystem::path aFolder);
  // aLook tells the disk's state (tests give it a disk of their own).
  TDiskReserve(std::string_view aReserve, TLook aLook);
  TDiskReserve(TDiskReserve&& aOther) noexcept
      : FPercent(aOther.FPercent), FBytes(aOther.FBytes), FLook(std::move(aOther.FLook)) {}

  // Room held for one upload until the object ends.
  class THold {
  public:
    THold(TDiskReserve& aReserve, int64_t aSize) : FReserve(&aReserve), FSize(aSize) {}
    THold(THold&& aOther) noexcept
        : FReserve(std::exchange(aOther.FReserve, nullptr)), FSize(aOther.FSize) {}
    THold(const THold&) = delete;
    THold& operator=(const THold&) = delete;
    THold& operator=(THold&&) = delete;
    ~THold() {
      if (FReserve) FReserve->FHeld -= FSize;
    }

  private:
    TDiskReserve* FReserve;
    int64_t FSize;
  };
  // None when aSize more bytes would leave less than the reserve free.
  std::optional<THold> Hold(int64_t aSize);
  // Whether a listing's spool may write aSize more bytes.
  bool MaySpool(int64_t aSize) const;
  // Whether the disk has room to spare: twice the reserve free, beyond what uploads hold. The
  // trash keeps versions only then, so on a nearly full disk a deletion makes room.
  bool Roomy() const;
  // The reserve on the disk as it is now, in bytes.
  int64_t Bytes() const;

private:
  int64_t BytesOf(const TDisk& aDisk) const;
  double FPercent = -1; // of the disk's size; below 0: FBytes, or the default when that is below 0
  int64_t FBytes = -1;
  TLook FLook;
  std::atomic<int64_t> FHeld{0};
};

} // namespace zelvo::server
