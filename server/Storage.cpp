/*
 * Maps backslash-separated server paths onto a storage folder and carries out file commands there:
 * listings, single-entry lookups, delete, move, make folder, set times, set the run bit, and
 * uploads. Each command resolves its path through Resolve. Resolve splits the path, refuses "."
 * and "..", slashes, NULs and invalid UTF-8, checks the area and depth allowed for reading or
 * changing, refuses upload temporary names, and requires the canonical result to stay inside the
 * home or share it names. Listings are fixed-size find records, either built in memory or written
 * to a spool file whose bytes are charged to a shared TListingSpool. An upload writes to a
 * temporary file beside its target, and Commit renames that file over the target. Delete, Move,
 * SetWriteTime and Commit all take the process-wide NamesMutex.
 */
#include "server/Storage.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "common/TextCodec.h"
#include "platform/WinTypes.h"

namespace zelvo::server {
namespace fs = std::filesystem;
namespace {

std::optional<std::vector<std::string>> SplitServerPath(std::string_view aPath) {
  if (!IsValidUtf8(aPath)) return std::nullopt;
  std::vector<std::string> FParts;
  size_t FStart = 0;
  // FStart may equal the size so that the text after the last backslash is taken; find's npos is
  // clamped to the size.
  while (FStart <= aPath.size()) {
    const size_t FEnd = std::min(aPath.find('\\', FStart), aPath.size());
    const std::string_view FPart = aPath.substr(FStart, FEnd - FStart);
    FStart = FEnd + 1;
    // Doubled, leading or trailing backslashes produce empty parts, which are skipped, so
    // "\home\\c\" gives home, c.
    if (FPart.empty()) continue;
    if (FPart == "." || FPart == ".." ||
        FPart.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos)
      return std::nullopt;
    FParts.emplace_back(FPart);
  }
  return FParts;
}

// Read: anything below "home" or "share". Change: strictly below a user's own root.
bool Allowed(const std::vector<std::string>& aParts, TAccess aAccess) {
  // An empty list, from an empty path or one made only of backslashes, allows nothing.
  if (aParts.empty()) return false;
  if (aAccess == TAccess::Read) return aParts[0] == "home" || aParts[0] == "share";
  return aParts[0] == "home" && aParts.size() >= 4;
}

bool InsideFolder(const fs::path& aPath, const fs::path& aFolder) {
  std::error_code FError;
  // weakly_canonical resolves links in the existing part of a path, so a link out of a home gives
  // a relative path starting with "..". A path equal to the root gives "." and passes.
  // lexically_relative gives an empty result when no relative path exists, and that fails.
  const fs::path FReal = fs::weakly_canonical(aPath, FError);
  if (FError) return false;
  const fs::path FRoot = fs::weakly_canonical(aFolder, FError);
  if (FError) return false;
  const auto FRelative = FReal.lexically_relative(FRoot);
  return !FRelative.empty() && *FRelative.begin() != "..";
}

// The root a path names: a user's home, a class's share, else the area ("home", "share").
fs::path RootOf(const fs::path& aStorage, const std::vector<std::string>& aParts) {
  // A home path is rooted at home, class and user, and a share path at share and class. Shorter
  // paths stop at what they have: "home\c" gives storage/home/c.
  const size_t FDepth = aParts[0] == "home" ? 3 : 2;
  fs::path FRoot = aStorage;
  for (size_t i = 0; i < std::min(FDepth, aParts.size()); ++i)
    FRoot /= aParts[i];
  return FRoot;
}

WIN32_FIND_DATAW FindDataOf(const std::u16string& aName, const struct stat& aStat) {
  WIN32_FIND_DATAW FData;
  // Only two attributes occur: folder or archive.
  FData.dwFileAttributes =
      S_ISDIR(aStat.st_mode) ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_ARCHIVE;
  // The permission bits are carried alongside kRecordModeMark in this field.
  FData.dwReserved0 = kRecordModeMark | (aStat.st_mode & 07777);
  // ftCreationTime takes st_ctim, the inode's last status change.
  FData.ftCreationTime = FileTimeFromTimespec(aStat.st_ctim);
  FData.ftLastAccessTime = FileTimeFromTimespec(aStat.st_atim);
  FData.ftLastWriteTime = FileTimeFromTimespec(aStat.st_mtim);
  // Folders report size 0. A file's 64-bit size is split into its high and low 32-bit halves.
  const auto FSize = S_ISDIR(aStat.st_mode) ? 0 : static_cast<uint64_t>(aStat.st_size);
  FData.nFileSizeHigh = static_cast<uint32_t>(FSize >> 32);
  FData.nFileSizeLow = static_cast<uint32_t>(FSize);
  SetFieldText(FData.cFileName, aName);
  return FData;
}

void AppendRecord(std::string& aReply, const WIN32_FIND_DATAW& aData) {
  const auto FBytes = EncodeFindData(aData);
  aReply.append(FBytes.begin(), FBytes.end());
}

// One entry's record, unless it is one that a listing does not show (names the protocol cannot
// carry, uploads under way, links and other special files); false when nothing was appended.
bool AppendListed(std::string& aReply, const fs::path& aPath) {
  const std::string FName = aPath.filename().string();
  struct stat FStat {};
  // lstat rather than stat, so a link is seen as a link and left out rather than followed.
  if (FName.starts_with(TUpload::kTempPrefix) || !IsValidUtf8(FName) ||
      ::lstat(aPath.c_str(), &FStat) != 0 || !(S_ISDIR(FStat.st_mode) || S_ISREG(FStat.st_mode)))
    return false;
  const std::u16string FWideName = Utf8ToUtf16(FName);
  // Names of MAX_PATH UTF-16 units or more would not fit cFileName with its terminator, so they
  // are left out.
  if (FWideName.size() >= MAX_PATH) return false;
  AppendRecord(aReply, FindDataOf(FWideName, FStat));
  return true;
}

bool WriteAll(int aFd, std::string_view aBytes) {
  while (!aBytes.empty()) {
    const ssize_t FWritten = ::write(aFd, aBytes.data(), aBytes.size());
    // Writes interrupted by a signal are retried, and partial writes continue with the rest; a
    // zero write or any other error fails.
    if (FWritten < 0 && errno == EINTR) continue;
    if (FWritten <= 0) return false;
    aBytes.remove_prefix(static_cast<size_t>(FWritten));
  }
  return true;
}

bool SameAsciiName(std::string_view aLeft, std::string_view aRight) {
  // Only A to Z are folded; other bytes must be equal. Names of different lengths never match.
  return std::ranges::equal(aLeft, aRight, [](char aA, char aB) {
    const auto FFold = [](char aC) { return aC >= 'A' && aC <= 'Z' ? char(aC - 'A' + 'a') : aC; };
    return FFold(aA) == FFold(aB);
  });
}

fs::path SystemTemporaryFolder() {
  std::error_code FError;
  const fs::path FTemp = fs::temp_directory_path(FError);
  // "/tmp" is used when the library cannot name a temporary folder.
  return FError ? fs::path("/tmp") : FTemp;
}

// Puts a rename in aPath's folder on the disk. File systems that cannot sync a folder say EINVAL;
// their renames are as safe as they get.
bool SyncFolder(const fs::path& aPath) {
  const int FFd = ::open(aPath.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (FFd < 0) return false;
  const bool FSynced = ::fsync(FFd) == 0 || errno == EINVAL;
  // errno is saved before close and restored after it, so the caller sees fsync's error.
  const int FError = errno;
  ::close(FFd);
  errno = FError;
  return FSynced;
}

} // namespace

// A single function-local mutex, created on first use and shared by every TStorage and TUpload in
// the process.
std::mutex& NamesMutex() {
  static std::mutex FLock;
  return FLock;
}

std::vector<std::string> TStorage::SplitPath(std::string_view aServerPath) {
  // An invalid path and an empty one both give an empty list.
  return SplitServerPath(aServerPath).value_or(std::vector<std::string>{});
}

TStorage::TStorage(fs::path aFolder)
    : FFolder(fs::weakly_canonical(aFolder)),
      FSpool(std::make_shared<TListingSpool>(SystemTemporaryFolder(), TListingSpool::kDefaultMax)) {
}

std::optional<fs::path> TStorage::Resolve(std::string_view aServerPath, TAccess aAccess) const {
  const auto FParts = SplitServerPath(aServerPath);
  if (!FParts || !Allowed(*FParts, aAccess)) return std::nullopt;
  // The server's own uploads under way are nobody's to read, write or move.
  if (std::ranges::any_of(*FParts, [](const std::string& aPart) {
        // Every part is checked, so a folder with the prefix hides everything under it as well.
        return aPart.starts_with(TUpload::kTempPrefix);
      }))
    return std::nullopt;
  fs::path FPath = FFolder;
  for (const auto& FPart : *FParts)
    FPath /= FPart;
  // This runs after the name checks, so a link can never lead outside the root the path names.
  if (!InsideFolder(FPath, RootOf(FFolder, *FParts))) return std::nullopt;
  return FPath;
}

std::optional<TPlace> TStorage::PlaceOf(std::string_view aServerPath) {
  const auto FParts = SplitServerPath(aServerPath);
  if (!FParts || FParts->empty()) return std::nullopt;
  // PlaceOf only says where a path lies and checks no access. "share\c\x" gives class c's share
  // with an empty user; "home\c" gives nothing.
  if ((*FParts)[0] == "home" && FParts->size() >= 3)
    return TPlace{false, (*FParts)[1], (*FParts)[2]};
  if ((*FParts)[0] == "share" && FParts->size() >= 2) return TPlace{true, (*FParts)[1], ""};
  return std::nullopt;
}

std::optional<std::string> TStorage::List(std::string_view aPattern) const {
  // A pattern ending in "\*" lists a folder; any other names one entry.
  if (!aPattern.ends_with("\\*")) return Entry(aPattern);
  std::string FReply;
  if (!ListFolder(aPattern, [&](std::string& aRecords) {
        FReply += aRecords;
        return true;
      }))
    return std::nullopt;
  return FReply;
}

bool TStorage::ListFolder(std::string_view aPattern,
                          const std::function<bool(std::string&)>& aFlush) const {
  // The two-character "\*" is cut off, and the folder must resolve for reading and be a folder.
  const auto FFolderPath = Resolve(aPattern.substr(0, aPattern.size() - 2), TAccess::Read);
  struct stat FStat {};
  if (!FFolderPath || ::stat(FFolderPath->c_str(), &FStat) != 0 || !S_ISDIR(FStat.st_mode))
    return false;
  std::string FRecords;
  // The "." and ".." records come first, and both carry the listed folder's own stat.
  AppendRecord(FRecords, FindDataOf(u".", FStat));
  AppendRecord(FRecords, FindDataOf(u"..", FStat));
  std::error_code FError;
  // An error opening or reading the folder ends the loop, but the records gathered so far are
  // still flushed.
  for (const auto& FEntry : fs::directory_iterator(*FFolderPath, FError)) {
    AppendListed(FRecords, FEntry.path());
    // Records go out in pieces of at least kListPiece bytes. A false from aFlush aborts the
    // listing, and the last flush may be short or even empty.
    if (FRecords.size() >= kListPiece) {
      if (!aFlush(FRecords)) return false;
      FRecords.clear();
    }
  }
  return aFlush(FRecords);
}

TStorage::TListingFile::~TListingFile() {
  if (FFd >= 0) ::close(FFd);
  // Gives back every byte this file charged to the spool.
  FSpool->Give(FTaken);
}

bool TStorage::TListingFile::Take(int64_t aSize) {
  // FTaken grows only by what the spool granted, so the destructor returns exactly that amount.
  if (!FSpool->Take(aSize)) return false;
  FTaken += aSize;
  return true;
}

std::unique_ptr<TStorage::TListingFile> TStorage::ListToFile(std::string_view aPattern) const {
  auto FFile = std::make_unique<TListingFile>(FSpool);
  if (!aPattern.ends_with("\\*")) {
    // One entry: small, but sent the same way.
    const auto FReply = Entry(aPattern);
    if (!FReply) return nullptr;
    return WriteListing(*FReply, std::move(FFile));
  }
  FFile->FFd = FSpool->Open();
  if (FFile->FFd < 0) return nullptr;
  const bool FListed = ListFolder(aPattern, [&](std::string& aRecords) {
    // Each piece is charged to the spool before it is written; a refusal ends the listing with
    // nullptr.
    if (!FFile->Take(static_cast<int64_t>(aRecords.size()))) return false;
    FFile->FSize += aRecords.size();
    // The limit allows kMaxListed entries plus the "." and ".." records.
    if (FFile->FSize > (kMaxListed + 2) * kFindDataSize) {
      FFile->FTooMany = true;
      return false;
    }
    return WriteAll(FFile->FFd, aRecords);
  });
  if (FFile->FTooMany) {
    // A listing that is too long comes back as a file of size 0 with FTooMany set, not as nullptr,
    // so callers can tell it from a failure.
    FFile->FSize = 0;
    return FFile;
  }
  return FListed ? std::move(FFile) : nullptr;
}

std::unique_ptr<TStorage::TListingFile>
TStorage::WriteListing(const std::string& aRecords, std::unique_ptr<TListingFile> aFile) const {
  // The bytes are charged before the spool file is opened; a refusal returns nullptr.
  if (!aFile->Take(static_cast<int64_t>(aRecords.size()))) return nullptr;
  aFile->FFd = FSpool->Open();
  if (aFile->FFd < 0 || !WriteAll(aFile->FFd, aRecords)) return nullptr;
  aFile->FSize = aRecords.size();
  return aFile;
}

std::optional<std::string> TStorage::Entry(std::string_view aFullName) const {
  const auto FSlash = aFullName.rfind('\\');
  // A name with no backslash has no folder part and finds nothing.
  if (FSlash == std::string_view::npos) return std::nullopt;
  const std::string FName(aFullName.substr(FSlash + 1));
  const auto FFolderPath = Resolve(aFullName.substr(0, FSlash), TAccess::Read);
  struct stat FStat {};
  // The name part may hold no wildcard or slash and may not be "." or "..". The folder part must
  // resolve for reading and be a folder.
  if (FName.empty() || FName.find_first_of("*?/") != std::string::npos || FName == "." ||
      FName == ".." || !FFolderPath || ::stat(FFolderPath->c_str(), &FStat) != 0 ||
      !S_ISDIR(FStat.st_mode))
    return std::nullopt;
  std::string FReply;
  // Names match as on the client: the exact name first, else one that differs in ASCII case.
  if (AppendListed(FReply, *FFolderPath / FName)) return FReply;
  std::error_code FError;
  for (const auto& FEntry : fs::directory_iterator(*FFolderPath, FError))
    if (SameAsciiName(FEntry.path().filename().string(), FName) &&
        AppendListed(FReply, FEntry.path()))
      break;
  // When no name matches, the reply is an empty string rather than nullopt: the folder exists but
  // the entry does not.
  return FReply;
}

std::optional<TServerVersion> TStorage::VersionOf(const fs::path& aPath) {
  struct stat FStat {};
  // stat follows links; only a regular file has a version.
  if (::stat(aPath.c_str(), &FStat) != 0 || !S_ISREG(FStat.st_mode)) return std::nullopt;
  return VersionOf(FStat);
}

TServerVersion TStorage::VersionOf(const struct stat& aStat) {
  // A version is the file's size together with its modification time as a FILETIME.
  return TServerVersion{aStat.st_size, FileTimeFromTimespec(aStat.st_mtim)};
}

bool TStorage::Delete(std::string_view aServerPath) const {
  const auto FPath = Resolve(aServerPath, TAccess::Change);
  if (!FPath) return false;
  struct stat FStat {};
  // The type check and the removal happen under the names mutex, so a commit's check and rename
  // cannot run between them.
  const std::lock_guard FNames(NamesMutex());
  if (::lstat(FPath->c_str(), &FStat) != 0) return false;
  // FKeep sees a regular file before it is unlinked. A folder goes through rmdir, so a folder that
  // is not empty fails.
  if (FKeep && S_ISREG(FStat.st_mode)) FKeep(*FPath);
  return (S_ISDIR(FStat.st_mode) ? ::rmdir(FPath->c_str()) : ::unlink(FPath->c_str())) == 0;
}

bool TStorage::Move(std::string_view aFromTo) const {
  // "from|to" is split at the first bar, and both sides must resolve for changing.
  const auto FBar = aFromTo.find('|');
  if (FBar == std::string_view::npos) return false;
  const auto FFrom = Resolve(aFromTo.substr(0, FBar), TAccess::Change);
  const auto FTo = Resolve(aFromTo.substr(FBar + 1), TAccess::Change);
  if (!FFrom || !FTo) return false;
  struct stat FFromStat {};
  struct stat FToStat {};
  const std::lock_guard FNames(NamesMutex());
  if (::lstat(FFrom->c_str(), &FFromStat) != 0) return false;
  // A folder never replaces anything; a file replaces only a file.
  const bool FReplaces = ::lstat(FTo->c_str(), &FToStat) == 0 && *FFrom != *FTo;
  if (FReplaces && (S_ISDIR(FFromStat.st_mode) || S_ISDIR(FToStat.st_mode))) return false;
  // FKeep gets the file that is about to be replaced. Moving a path onto itself counts as no
  // replacement.
  if (FKeep && FReplaces && S_ISREG(FToStat.st_mode)) FKeep(*FTo);
  return ::rename(FFrom->c_str(), FTo->c_str()) == 0;
}

bool TStorage::MakeDirectory(std::string_view aServerPath) const {
  const auto FPath = Resolve(aServerPath, TAccess::Change);
  // mkdir fails when the name exists or its parent is missing.
  return FPath && ::mkdir(FPath->c_str(), 0700) == 0;
}

bool TStorage::SetWriteTime(std::string_view aServerPath, int64_t aTime,
                            std::optional<TServerVersion>& aFile) const {
  auto FPath = Resolve(aServerPath, TAccess::Change);
  // A home's root takes a time too, though nothing may rename or remove it.
  if (const auto FPlace = PlaceOf(aServerPath);
      !FPath && FPlace && !FPlace->FShare && SplitPath(aServerPath).size() == 3)
    FPath = Resolve(aServerPath, TAccess::Read);
  if (!FPath) return false;
  // UTIME_OMIT keeps the access time. AT_SYMLINK_NOFOLLOW sets the time on a link itself, not on
  // its target.
  const timespec FTimes[2] = {{0, UTIME_OMIT}, TimespecFromFileTime(FileTimeFromInt(aTime))};
  // Under the names lock: a checked upload's look at its target and its rename stay one step.
  std::lock_guard FGuard(NamesMutex());
  struct stat FStat {};
  if (::utimensat(AT_FDCWD, FPath->c_str(), FTimes, AT_SYMLINK_NOFOLLOW) != 0 ||
      ::lstat(FPath->c_str(), &FStat) != 0)
    return false;
  aFile.reset();
  // The version is taken from the stat after the change; a folder leaves aFile empty.
  if (S_ISREG(FStat.st_mode)) aFile = VersionOf(FStat);
  return true;
}

bool TStorage::SetExecutable(std::string_view aServerPath, bool aRun) const {
  const auto FPath = Resolve(aServerPath, TAccess::Change);
  struct stat FStat {};
  if (!FPath || ::lstat(FPath->c_str(), &FStat) != 0 || !S_ISREG(FStat.st_mode)) return false;
  // Only the owner's bits are set: 0700 to allow running and 0600 to forbid it.
  return ::chmod(FPath->c_str(), aRun ? 0700 : 0600) == 0;
}

void TStorage::EnsureRoots(std::string_view aClass, std::string_view aUser) const {
  std::error_code FIgnored;
  for (const fs::path& FRoot : {FFolder / "home" / aClass / aUser, FFolder / "share" / aClass}) {
    // create_directories returns true only when it made the last folder, so folders that already
    // existed keep their permissions. Errors are ignored.
    if (fs::create_directories(FRoot, FIgnored))
      fs::permissions(FRoot, fs::perms::owner_all, FIgnored);
  }
}

int TStorage::RemoveLeftoverUploads() const {
  int FRemoved = 0;
  std::error_code FError;
  // The walk covers the whole storage folder and stops at the first iteration error; the count
  // returned is the number of files removed.
  for (auto FAt = fs::recursive_directory_iterator(FFolder, FError);
       !FError && FAt != fs::recursive_directory_iterator(); FAt.increment(FError)) {
    if (FAt->is_regular_file(FError) &&
        FAt->path().filename().string().starts_with(TUpload::kTempPrefix)) {
      std::error_code FIgnored;
      FRemoved += fs::remove(FAt->path(), FIgnored) ? 1 : 0;
    }
  }
  return FRemoved;
}

std::optional<TUpload> TUpload::Begin(const fs::path& aTarget) {
  struct stat FStat {};
  // The target's folder must exist. The target must be absent or a regular file; lstat means a
  // link in its place is refused.
  if (::stat(aTarget.parent_path().c_str(), &FStat) != 0 || !S_ISDIR(FStat.st_mode)) return {};
  if (::lstat(aTarget.c_str(), &FStat) == 0 && !S_ISREG(FStat.st_mode)) return {};
  std::string FTemplate = (aTarget.parent_path() / (std::string(kTempPrefix) + "XXXXXX")).string();
  // mkostemp fills in the XXXXXX in place, so FTemplate then holds the temporary file's name. That
  // file lies in the target's folder, so the later rename stays on one file system.
  const int FFd = ::mkostemp(FTemplate.data(), O_CLOEXEC);
  if (FFd < 0) return {};
  ::fchmod(FFd, 0600);
  return TUpload(FFd, FTemplate, aTarget);
}

TUpload::TUpload(int aFd, fs::path aTemp, fs::path aTarget)
    : FFd(aFd), FTemp(std::move(aTemp)), FTarget(std::move(aTarget)) {}

// The source gets -1, so its destructor neither closes nor unlinks anything.
TUpload::TUpload(TUpload&& aOther) noexcept
    : FFd(std::exchange(aOther.FFd, -1)), FTemp(std::move(aOther.FTemp)),
      FTarget(std::move(aOther.FTarget)) {}

// Only an upload never committed still has a descriptor; its temporary file is removed here.
TUpload::~TUpload() {
  if (FFd < 0) return;
  ::close(FFd);
  ::unlink(FTemp.c_str());
}

bool TUpload::Write(const void* aData, size_t aCount) {
  const auto* FBytes = static_cast<const char*>(aData);
  while (aCount > 0) {
    const ssize_t FDone = ::write(FFd, FBytes, aCount);
    // A failed or zero write returns false and leaves the temporary file for the destructor to
    // remove.
    if (FDone <= 0) return false;
    FBytes += FDone;
    aCount -= static_cast<size_t>(FDone);
  }
  return true;
}

TUpload::TCommitResult
TUpload::Commit(const std::optional<TPutCondition>& aIf, std::optional<TServerVersion>& aNow,
                const std::function<void(const std::filesystem::path&)>& aKeep) {
  // An upload already committed or failed has FFd -1 and cannot commit again.
  if (FFd < 0) return TCommitResult::Failed;
  // The OK tells the student the file is safe: its bytes are on the disk before the rename puts
  // it in place, and the rename is on the disk before the OK.
  bool FOk = ::fsync(FFd) == 0 && ::close(std::exchange(FFd, -1)) == 0;
  if (FOk) {
    const std::lock_guard FNames(NamesMutex());
    // With a condition, the target's current version is compared with the expected one. A missing
    // target gives nullopt, which matches a condition expecting no file. aNow reports what was
    // found.
    if (aIf) {
      struct stat FStat {};
      aNow.reset();
      if (::lstat(FTarget.c_str(), &FStat) == 0) aNow = TStorage::VersionOf(FStat);
      if (aNow && !S_ISREG(FStat.st_mode)) {
        errno = EISDIR; // a folder or link took the name: nothing to compare, nothing stored
        FOk = false;
      } else if (aNow != aIf->FVersion) {
        ::unlink(FTemp.c_str());
        return TCommitResult::Changed;
      }
    }
    if (FOk && aKeep) aKeep(FTarget);
    // A new version keeps whether the file may be run.
    if (struct stat FOld{}; FOk && ::lstat(FTarget.c_str(), &FOld) == 0 && S_ISREG(FOld.st_mode))
      ::chmod(FTemp.c_str(), FOld.st_mode & 0700);
    // The rename replaces the target in one step, so readers see either the old version or the new
    // one.
    FOk = FOk && ::rename(FTemp.c_str(), FTarget.c_str()) == 0;
  }
  // The folder sync puts the rename itself on the disk before Stored is returned.
  if (FOk && SyncFolder(FTarget)) return TCommitResult::Stored;
  const int FError = errno; // the caller tells a full disk from other failures
  // FFd is still open only when fsync failed, because the close was then skipped.
  if (FFd >= 0) ::close(std::exchange(FFd, -1));
  ::unlink(FTemp.c_str());
  errno = FError;
  return TCommitResult::Failed;
}

bool TUpload::Commit() {
  std::optional<TServerVersion> FNow;
  // An unconditional commit that succeeds only when the result is Stored.
  return Commit(std::nullopt, FNow) == TCommitResult::Stored;
}

} // namespace zelvo::server
