/*
 * Keeps the home files that are removed or replaced as hard links in a per-student trash folder,
 * each beside an "<id>.path" note holding its backslash path in the home, and puts them back on
 * request. Keep writes the note and the link and then prunes. ItemsOf reads the notes back into
 * items sorted newest first, and PruneFolder, List and both restores build on that list. List,
 * Prune and both restores take the names lock themselves, while Keep and RestoreLocked rely on the
 * caller holding it, so a version is not pruned while it is being restored.
 */
#include "server/Trash.h"

#include <algorithm>
#include <atomic>
#include <ctime>
#include <fstream>
#include <mutex>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "server/Storage.h"

namespace zelvo::server {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kPathSuffix = ".path";

// An id is a 13-digit zero-padded millisecond count, a dash and a six-digit counter, so comparing
// ids as strings orders them by time, and the counter separates ids taken in the same millisecond.
// Example: 42 ms and counter 7 give "0000000000042-000007".
std::string NewId() {
  static std::atomic<uint32_t> FCounter{0};
  const auto FMillis = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
  char FId[48];
  std::snprintf(FId, sizeof FId, "%013lld-%06u", static_cast<long long>(FMillis),
                static_cast<unsigned>(++FCounter % 1000000));
  return FId;
}

// strtoll stops at the dash, so only the millisecond prefix of the id is read back.
std::chrono::system_clock::time_point WhenOf(const std::string& aId) {
  return std::chrono::system_clock::time_point(
      std::chrono::milliseconds(std::strtoll(aId.c_str(), nullptr, 10)));
}

// Builds the path one component at a time. Only the folders this call creates are set to
// owner-only; existing ones keep their mode, and errors are ignored.
void MakeFolders(const fs::path& aFolder) {
  std::error_code FError;
  fs::path FPath;
  for (const auto& FPart : aFolder) {
    FPath /= FPart;
    if (fs::create_directory(FPath, FError)) fs::permissions(FPath, fs::perms::owner_all, FError);
  }
}

// "<stem> (restored <date time>)<ext>" beside aTarget, with a number when even that is taken.
fs::path BesideName(const fs::path& aTarget) {
  std::string FWhen = TrashTimeText(std::chrono::system_clock::now());
  // Colons become dots, so "a.txt" is tried as "a (restored yyyy-MM-dd hh.mm.ss).txt", then as
  // "... 2).txt", "... 3).txt" and so on while each name is taken.
  std::replace(FWhen.begin(), FWhen.end(), ':', '.');
  const std::string FStem = aTarget.stem().string();
  const std::string FExt = aTarget.extension().string();
  for (int i = 1;; ++i) {
    const std::string FNumber = i == 1 ? "" : " " + std::to_string(i);
    fs::path FBeside =
        aTarget.parent_path() / (FStem + " (restored " + FWhen + FNumber + ")" + FExt);
    std::error_code FError;
    // symlink_status makes even a dangling link count as a taken name.
    if (!fs::exists(fs::symlink_status(FBeside, FError))) return FBeside;
  }
}

} // namespace

std::string TrashTimeText(std::chrono::system_clock::time_point aWhen) {
  const std::time_t FSeconds = std::chrono::system_clock::to_time_t(aWhen);
  std::tm FLocal{};
  localtime_r(&FSeconds, &FLocal);
  char FText[32];
  std::strftime(FText, sizeof FText, "%Y-%m-%d %H:%M:%S", &FLocal);
  return FText;
}

TTrash::TTrash(fs::path aStorage, std::chrono::seconds aKeep, TCapOf aCapOf,
               std::function<bool()> aRoomy)
    : FStorage(std::move(aStorage)), FKeep(aKeep), FCapOf(std::move(aCapOf)),
      FRoomy(std::move(aRoomy)) {}

fs::path TTrash::FolderOf(const std::string& aClass, const std::string& aUser) const {
  return FStorage / "trash" / aClass / aUser;
}

void TTrash::Keep(const fs::path& aLocal) const {
  struct stat FStat {};
  // Nothing is kept when the keep time is zero or less, for anything lstat does not show as a
  // regular file (a link is not followed), or when the disk is not roomy.
  if (FKeep.count() <= 0 || ::lstat(aLocal.c_str(), &FStat) != 0 || !S_ISREG(FStat.st_mode) ||
      (FRoomy && !FRoomy()))
    return;
  // Example: "<storage>/home/c1/u1/作业/a.txt" gives the parts c1, u1, 作业 and a.txt, the note text
  // "\作业\a.txt" and the folder "<storage>/trash/c1/u1".
  const fs::path FRelative = aLocal.lexically_relative(FStorage / "home");
  std::vector<std::string> FParts;
  for (const auto& FPart : FRelative)
    FParts.push_back(FPart.string());
  // Fewer than three parts is a class or user folder itself, and a leading ".." means a path
  // outside the homes.
  if (FParts.size() < 3 || FParts[0] == "..") return;
  std::string FPath;
  for (size_t i = 2; i < FParts.size(); ++i)
    FPath += "\\" + FParts[i];
  const fs::path FFolder = FolderOf(FParts[0], FParts[1]);
  MakeFolders(FFolder);
  const std::string FId = NewId();
  const fs::path FNote = FFolder / (FId + std::string(kPathSuffix));
  // The note is written before the link, and a failed link removes it again, so no note is left
  // without its version.
  std::ofstream(FNote, std::ios::binary) << FPath;
  // Best effort: a version that cannot be kept must not stop the student's change.
  if (::link(aLocal.c_str(), (FFolder / FId).c_str()) != 0) {
    std::error_code FIgnored;
    fs::remove(FNote, FIgnored);
    return;
  }
  // Pruning right after the keep applies the student's cap with the new version counted first.
  PruneFolder(FFolder, FCapOf ? FCapOf(FParts[0], FParts[1]) : 0);
}

std::vector<TTrash::TItem> TTrash::ItemsOf(const fs::path& aFolder) const {
  std::vector<TItem> FItems;
  std::error_code FError;
  for (const auto& FEntry : fs::directory_iterator(aFolder, FError)) {
    const std::string FName = FEntry.path().filename().string();
    // Only notes are walked. A note whose version is missing or is not a regular file is skipped,
    // and a folder that cannot be read yields an empty list.
    if (!FName.ends_with(kPathSuffix)) continue;
    TItem FItem;
    FItem.FId = FName.substr(0, FName.size() - kPathSuffix.size());
    struct stat FStat {};
    if (::lstat((aFolder / FItem.FId).c_str(), &FStat) != 0 || !S_ISREG(FStat.st_mode)) continue;
    std::ostringstream FText;
    FText << std::ifstream(FEntry.path(), std::ios::binary).rdbuf();
    FItem.FPath = FText.str();
    FItem.FSize = FStat.st_size;
    FItem.FWhen = WhenOf(FItem.FId);
    FItems.push_back(std::move(FItem));
  }
  // A descending id order is newest first, which PruneFolder's cap and RestoreNewest's first match
  // both depend on.
  std::sort(FItems.begin(), FItems.end(),
            [](const TItem& a, const TItem& b) { return a.FId > b.FId; });
  return FItems;
}

void TTrash::PruneFolder(const fs::path& aFolder, int64_t aCap) const {
  // seconds::max() means no age limit; the time point minimum is used because now minus the
  // maximum would not fit.
  const auto FOldest = FKeep == std::chrono::seconds::max()
                           ? std::chrono::system_clock::time_point::min()
                           : std::chrono::system_clock::now() - FKeep;
  int64_t FKept = 0;
  for (const auto& FItem : ItemsOf(aFolder)) { // newest first
    FKept += FItem.FSize;
    // Sizes add up from the newest down, dropped versions included, so once the total passes the
    // cap every older version goes too. Example: a cap of 10 MB and sizes of 4, 5 and 3 MB give
    // totals of 4, 9 and 12, so only the oldest is dropped.
    if (FItem.FWhen >= FOldest && (aCap <= 0 || FKept <= aCap)) continue;
    std::error_code FIgnored;
    fs::remove(aFolder / FItem.FId, FIgnored);
    fs::remove(aFolder / (FItem.FId + std::string(kPathSuffix)), FIgnored);
  }
}

std::vector<TTrash::TItem> TTrash::List(const std::string& aClass, const std::string& aUser) const {
  const fs::path FFolder = FolderOf(aClass, aUser);
  {
    // Pruning before the listing keeps versions already due to go out of what the student sees.
    const std::lock_guard FNames(NamesMutex());
    PruneFolder(FFolder, FCapOf ? FCapOf(aClass, aUser) : 0);
  }
  return ItemsOf(FFolder);
}

void TTrash::Prune() const {
  std::error_code FError;
  for (const auto& FClass : fs::directory_iterator(FStorage / "trash", FError))
    for (const auto& FUser : fs::directory_iterator(FClass.path(), FError)) {
      // The cap is read from the database before the lock: changes of names never wait on it.
      const int64_t FCap =
          FCapOf ? FCapOf(FClass.path().filename().string(), FUser.path().filename().string()) : 0;
      const std::lock_guard FNames(NamesMutex());
      PruneFolder(FUser.path(), FCap);
    }
}

std::optional<std::string> TTrash::RestoreLocked(const std::string& aClass,
                                                 const std::string& aUser,
                                                 const TItem& aItem) const {
  const fs::path FHome = FStorage / "home" / aClass / aUser;
  fs::path FTarget = FHome;
  // A path that SplitPath refuses, or one with no parts, leaves the target at the home itself,
  // which the next line refuses.
  for (const auto& FPart : TStorage::SplitPath(aItem.FPath))
    FTarget /= FPart;
  if (FTarget == FHome) return std::nullopt;
  MakeFolders(FTarget.parent_path());
  std::error_code FError;
  // An existing name, even a dangling link, sends the version beside it, so a restore never
  // overwrites.
  if (fs::exists(fs::symlink_status(FTarget, FError))) FTarget = BesideName(FTarget);
  const fs::path FFolder = FolderOf(aClass, aUser);
  // A folder of that name on the way, or a link: nothing is restored through it.
  if (!fs::is_directory(fs::symlink_status(FTarget.parent_path(), FError)) ||
      ::rename((FFolder / aItem.FId).c_str(), FTarget.c_str()) != 0)
    return std::nullopt;
  // The note goes only after the rename has succeeded, so a failed restore leaves the version
  // listed.
  fs::remove(FFolder / (aItem.FId + std::string(kPathSuffix)), FError);
  std::string FPath;
  // The reply is rebuilt from the final target, so it names the beside name when one was chosen.
  for (const auto& FPart : FTarget.lexically_relative(FHome))
    FPath += "\\" + FPart.string();
  return FPath;
}

std::optional<std::string> TTrash::Restore(const std::string& aClass, const std::string& aUser,
                                           const std::string& aId) const {
  const std::lock_guard FNames(NamesMutex());
  // The lookup and the restore share one hold of the names lock, so a prune cannot drop the
  // version in between.
  for (const auto& FItem : ItemsOf(FolderOf(aClass, aUser)))
    if (FItem.FId == aId) return RestoreLocked(aClass, aUser, FItem);
  return std::nullopt;
}

std::optional<std::string> TTrash::RestoreNewest(const std::string& aClass,
                                                 const std::string& aUser,
                                                 const std::string& aPath) const {
  std::string FPath;
  // Normalizes aPath into the "\part\part" form of the notes, so "作业\a.txt" and "\作业\a.txt" match
  // the same versions; the first match in the newest-first list is the newest.
  for (const auto& FPart : TStorage::SplitPath(aPath))
    FPath += "\\" + FPart;
  const std::lock_guard FNames(NamesMutex());
  for (const auto& FItem : ItemsOf(FolderOf(aClass, aUser))) // newest first
    if (FItem.FPath == FPath) return RestoreLocked(aClass, aUser, FItem);
  return std::nullopt;
}

} // namespace zelvo::server
