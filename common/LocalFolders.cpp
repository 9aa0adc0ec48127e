/*
 * Chooses and prepares the client's folders on this computer. The XDG variables and HOME are read
 * once into TUserPlaces, and LocalFoldersFor, KnownServersFile and RecoveryFolderFor build paths
 * from them, falling back to defaults below the home folder. MakePrivateFolder and
 * PrepareSettingsFolder create folders. The Sync functions and ReplaceDurably push content and
 * names to the disk with fsync. TFolderLock holds an flock on a folder's ".lock" file.
 */
#include "common/LocalFolders.h"

#include <cstdlib>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <unistd.h>

#include "common/TextCodec.h"

namespace zelvo {

// Set by the build through ZELVO_INSTALL_BINDIR; IsInstalledFolder compares against it.
const char kInstalledProgramFolder[] = ZELVO_INSTALL_BINDIR;

namespace {

namespace fs = std::filesystem;

std::string Environment(const char* aName) {
  const char* FValue = std::getenv(aName);
  // An unset variable gives an empty text, which BaseFolder treats like a relative one.
  return FValue ? FValue : "";
}

// An XDG base folder: the variable when it holds an absolute path (relative ones are ignored,
// as the XDG rules ask), else the default below the home folder.
fs::path BaseFolder(const std::string& aVariable, const std::string& aHome, const char* aDefault) {
  if (!aVariable.empty() && aVariable.front() == '/') return aVariable;
  return fs::path(aHome) / aDefault;
}

std::u16string FolderText(const fs::path& aFolder) {
  std::u16string FText = Utf8ToUtf16(aFolder.string());
  // Adds the trailing "/" so callers can append file names directly.
  if (FText.empty() || FText.back() != u'/') FText += u'/';
  return FText;
}

} // namespace

TUserPlaces UserPlacesFromEnvironment() {
  TUserPlaces FPlaces{Environment("XDG_CONFIG_HOME"), Environment("XDG_CACHE_HOME"),
                      Environment("HOME"), Environment("XDG_DATA_HOME")};
  if (FPlaces.FHome.empty())
    if (const passwd* FAccount = ::getpwuid(::getuid())) FPlaces.FHome = FAccount->pw_dir;
  return FPlaces;
}

bool IsInstalledFolder(const fs::path& aExeDir) {
  std::error_code FError;
  const fs::path FHere = fs::weakly_canonical(aExeDir, FError);
  // weakly_canonical resolves links and "..", so a link to the program folder still matches.
  if (!FError && FHere == fs::weakly_canonical(kInstalledProgramFolder, FError)) return true;
  // Otherwise a folder this user may not write to also counts as installed.
  return ::access(aExeDir.c_str(), W_OK) != 0;
}

TLocalFolders LocalFoldersFor(const std::u16string& aExeDir, bool aInstalled,
                              const TUserPlaces& aPlaces) {
  // Beside the executable: setup.ini in its folder and the cache in "Cache/" under it.
  if (!aInstalled) return {aExeDir, aExeDir + u"Cache/", false};
  return {FolderText(BaseFolder(aPlaces.FConfigHome, aPlaces.FHome, ".config") / "zelvo"),
          FolderText(BaseFolder(aPlaces.FCacheHome, aPlaces.FHome, ".cache") / "zelvo"), true};
}

void PrepareSettingsFolder(const TLocalFolders& aFolders, const fs::path& aPreset) {
  if (!aFolders.FPerUser) return;
  const fs::path FFolder = Utf16ToUtf8(aFolders.FHome);
  MakePrivateFolder(FFolder);
  std::error_code FIgnored;
  // An existing setup.ini is never overwritten, and copy errors are left for the settings load to
  // meet.
  if (!fs::exists(FFolder / "setup.ini", FIgnored) && fs::is_regular_file(aPreset, FIgnored))
    fs::copy_file(aPreset, FFolder / "setup.ini", FIgnored);
}

bool MakePrivateFolder(const fs::path& aFolder) {
  std::error_code FError;
  fs::create_directories(aFolder, FError);
  // create_directories reports no error for a folder that already exists, so an existing folder
  // goes on to the mode check.
  if (FError) return false;
  // A folder everyone shares (/tmp, sticky) is never taken for our own: closing it would lock
  // every other user out of it.
  const auto FStatus = fs::status(aFolder, FError);
  if (FError) return false;
  if ((FStatus.permissions() & fs::perms::sticky_bit) != fs::perms::none) return true;
  // Replace sets exactly 0700, dropping every group and other bit.
  fs::permissions(aFolder, fs::perms::owner_all, fs::perm_options::replace, FError);
  return !FError;
}

fs::path KnownServersFile(const TUserPlaces& aPlaces) {
  return BaseFolder(aPlaces.FDataHome, aPlaces.FHome, ".local/share") / "zelvo" / "known-servers";
}

std::u16string RecoveryFolderFor(const TUserPlaces& aPlaces) {
  return FolderText(BaseFolder(aPlaces.FDataHome, aPlaces.FHome, ".local/share") / "zelvo" /
                    fs::path(u8"未上传"));
}

namespace {

bool SyncOne(const fs::path& aPath, int aFlags) {
  // O_CLOEXEC keeps the descriptor out of programs started meanwhile.
  const int FFd = ::open(aPath.c_str(), aFlags | O_CLOEXEC);
  if (FFd < 0) return false;
  const bool FSynced = ::fsync(FFd) == 0;
  ::close(FFd);
  return FSynced;
}

} // namespace

bool SyncFolderOf(const fs::path& aFile) {
  // A bare file name has no parent, so its folder is the current one.
  return SyncOne(aFile.has_parent_path() ? aFile.parent_path() : fs::path("."),
                 O_RDONLY | O_DIRECTORY);
}

bool SyncToDisk(const fs::path& aFile) {
  return SyncContent(aFile) && SyncFolderOf(aFile);
}

bool SyncContent(const fs::path& aFile) {
  return SyncOne(aFile, O_RDONLY);
}

bool ReplaceDurably(const fs::path& aPart, const fs::path& aTarget, std::error_code& aError) {
  aError.clear();
  // Each step runs only when the ones before succeeded. On failure before the rename, aPart stays
  // where it was.
  if (!SyncContent(aPart)) aError = std::make_error_code(std::errc::io_error);
  if (!aError) fs::rename(aPart, aTarget, aError);
  if (!aError && !SyncFolderOf(aTarget)) aError = std::make_error_code(std::errc::io_error);
  return !aError;
}

TFolderLock::TFolderLock(const fs::path& aFolder) {
  // LOCK_NB makes a held lock fail at once instead of waiting.
  FFd = ::open((aFolder / ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (FFd >= 0 && ::flock(FFd, LOCK_EX | LOCK_NB) != 0) {
    ::close(FFd);
    FFd = -1;
  }
}

TFolderLock::~TFolderLock() {
  // Closing the descriptor releases the flock; the ".lock" file itself stays.
  if (FFd >= 0) ::close(FFd);
}

} // namespace zelvo
