// Where a folder's listing waits while it is sent: unnamed files (closed, they are gone) in a
// folder outside the storage folder, the system's temporary folder unless "serve --spool" names
// another. Listing a big folder therefore never takes the room the students' files, the accounts
// database and its sessions need.
//
// All listings at once hold at most a bound (serve --spool-max; by default room for two listings
// of the most entries a folder may have), and a piece that would pass it, or that the folder's
// disk cannot spare (aDiskAllows), refuses its listing, which the client asks for again.
//
// Thread-safe: the bytes held are atomic; the folder and the bound are set once.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>

namespace zelvo::server {

class TListingSpool {
public:
  // aDiskAllows: whether the folder's disk may take aSize more bytes (none: always).
  TListingSpool(std::filesystem::path aFolder, int64_t aMax,
                std::function<bool(int64_t)> aDiskAllows = {})
      : FFolder(std::move(aFolder)), FMax(aMax), FDiskAllows(std::move(aDiskAllows)) {}
  TListingSpool(const TListingSpool&) = delete;
  TListingSpool& operator=(const TListingSpool&) = delete;

  static constexpr int64_t kDefaultMax = int64_t{1200} << 20;

  const std::filesystem::path& Folder() const { return FFolder; }
  int64_t Max() const { return FMax; }
  // A new unnamed file in the folder, read and write; -1 when none can be made.
  int Open() const;
  // Room for aSize more bytes of one listing, held until Give; false when it would pass the
  // bound or the disk cannot spare it.
  bool Take(int64_t aSize);
  void Give(int64_t aSize) { FHeld -= aSize; }
  int64_t Held() const { return FHeld.load(); }

private:
  const std::filesystem::path FFolder;
  const int64_t FMax;
  const std::function<bool(int64_t)> FDiskAllows;
  std::atomic<int64_t> FHeld{0};
};

} // namespace zelvo::server
