// The students' trash: what a DELETE, a MOVE over a file or an upload that replaces a file takes
// away from a home is kept for a while, so a student (or the administrator) can bring it back.
//
// Kept versions live in "storage/trash/<class>/<user>/", outside every root a request reaches.
// Each is a hard link to the old file (no copy: the server never changes a stored file in place,
// it replaces it whole) named "<id>", with "<id>.path" beside it holding its path in the home
// ("\作业\a.txt"). Ids begin with the time in milliseconds, so they sort by age. Versions older
// than the keep time are dropped whenever the student's trash changes or is listed, at start and
// then hourly (serve's housekeeping);
// kept versions are not counted against the quota, but a student with a quota keeps at most that
// much in the trash (the oldest go first). On a nearly full disk (DiskReserve.h's Roomy) nothing is
// kept: a deletion must make room there. A restore puts a version back at its path, or beside a
// file that took that name since ("<name> (restored <date time>)<ext>"): it never overwrites.
//
// Keep runs under the storage's names lock (Storage.h), which Restore takes itself. Thread-safe:
// no state besides the folder and the settings; the names lock orders changes of names.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace zelvo::server {

class TTrash {
public:
  // A student's cap in bytes (0: none).
  using TCapOf = std::function<int64_t(const std::string& aClass, const std::string& aUser)>;
  // aKeep: how long versions stay (seconds::max(): none dropped for age, as the administrator's
  // commands look; zero: nothing is kept).
  // aRoomy: whether the disk has room for kept versions now (none: always).
  TTrash(std::filesystem::path aStorage, std::chrono::seconds aKeep, TCapOf aCapOf = {},
         std::function<bool()> aRoomy = {});

  // Keeps the file aLocal, in a home below the storage folder, before it is removed or replaced.
  // The caller holds the names lock. Anything but a file in a home is left alone.
  void Keep(const std::filesystem::path& aLocal) const;

  struct TItem {
    std::string FId;
    std::string FPath; // in the home: "\作业\a.txt"
    int64_t FSize = 0;
    std::chrono::system_clock::time_point FWhen;
  };
  // The student's kept versions, newest first.
  std::vector<TItem> List(const std::string& aClass, const std::string& aUser) const;
  // Puts version aId back; its path in the home as restored (beside a newer file when one took
  // its name), or none when there is no such version or it could not be restored.
  std::optional<std::string> Restore(const std::string& aClass, const std::string& aUser,
                                     const std::string& aId) const;
  // The newest kept version of aPath (in the home), as Restore does.
  std::optional<std::string> RestoreNewest(const std::string& aClass, const std::string& aUser,
                                           const std::string& aPath) const;
  // Drops what is older than the keep time in every student's trash, taking the names lock for
  // one student's trash at a time (uploads and moves wait for one folder at most).
  void Prune() const;

private:
  std::filesystem::path FolderOf(const std::string& aClass, const std::string& aUser) const;
  std::vector<TItem> ItemsOf(const std::filesystem::path& aFolder) const;
  void PruneFolder(const std::filesystem::path& aFolder, int64_t aCap) const;
  std::optional<std::string> RestoreLocked(const std::string& aClass, const std::string& aUser,
                                           const TItem& aItem) const;

  std::filesystem::path FStorage;
  std::chrono::seconds FKeep;
  TCapOf FCapOf;
  std::function<bool()> FRoomy;
};

// A time as the trash shows it: "yyyy-MM-dd hh:mm:ss", local time.
std::string TrashTimeText(std::chrono::system_clock::time_point aWhen);

} // namespace zelvo::server
