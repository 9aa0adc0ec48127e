/*
 * Lays out and fills the server's data folder: its paths, its first creation, demo accounts with
 * sample files, the copy of teachers' files into a class share, and the single-server lock on
 * serve.lock. AddToShare checks aTo and the sources, then opens the storage folder and walks or
 * makes share/<class>/<aTo> one folder at a time through TShareCopy::Folder. Each source then goes
 * to TShareCopy::Any, which recurses into folders and hands each file to TShareCopy::File to be
 * written under a temporary name and renamed. TServeLock keeps one open descriptor whose POSIX
 * record lock lasts as long as the object.
 */
#include "server/DataFolder.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "common/TextCodec.h"
#include "server/LogText.h"
#include "server/ZipWriter.h"

namespace zelvo::server {
namespace fs = std::filesystem;
namespace {

// Makes the missing parent folders and truncates any old file; the stream is checked only after
// writing, so a failed open and a failed write raise the same error.
void WriteFile(const fs::path& aPath, const std::string& aContent) {
  fs::create_directories(aPath.parent_path());
  std::ofstream FFile(aPath, std::ios::binary | std::ios::trunc);
  FFile << aContent;
  if (!FFile) throw std::runtime_error("cannot write " + aPath.string());
}

// Fills aSize bytes from a 32-bit xorshift sequence with a fixed start, taking the low 8 bits of
// the state for each byte, so every run writes the same bytes.
std::string PatternBytes(size_t aSize) {
  std::string FData(aSize, '\0');
  uint32_t FState = 2463534242u;
  for (auto& FByte : FData) {
    FState ^= FState << 13;
    FState ^= FState >> 17;
    FState ^= FState << 5;
    FByte = static_cast<char>(FState);
  }
  return FData;
}

struct TDemoClass {
  std::string FName;
  std::vector<std::string> FStudents;
};

// A function-local static, built once on the first call; C++ makes that first initialisation
// thread-safe.
const std::vector<TDemoClass>& DemoClasses() {
  static const std::vector<TDemoClass> FClasses = {
      {"一年级一班", {"张三", "李四", "王五"}},
      {"一年级二班", {"赵六", "孙七"}},
      {"教师组", {"陈老师", "Teacher"}},
  };
  return FClasses;
}

// WriteFile makes the nested folders itself, so the order of these writes does not matter; the
// .bin file is 4 * 1024 * 1024 = 4194304 bytes.
void AddHomeFiles(const fs::path& aHome, const std::string& aUser) {
  WriteFile(aHome / "欢迎使用.txt",
            "你好，" + aUser + "！这是你的云盘空间。\nWelcome to your cloud disk.\n");
  WriteFile(aHome / "作业" / "第一周" / "数学.txt", "1 + 1 = 2\n");
  WriteFile(aHome / "作业" / "第一周" / "语文.txt", "床前明月光，疑是地上霜。\n");
  WriteFile(aHome / "作业" / "notes.txt", "plain ASCII notes\n");
  WriteFile(aHome / "资料" / "大文件.bin", PatternBytes(4 * 1024 * 1024));
  WriteFile(aHome / "照片集.zip", MakeZip({{"相册/", "", false},
                                           {"相册/春游.txt", "春游照片说明\n"},
                                           {"相册/秋游/合影.txt", std::string(5000, 'x')},
                                           {"readme.txt", "stored entry\n", false}}));
}

void AddShareFiles(const fs::path& aShare, const std::string& aClass) {
  WriteFile(aShare / "课程表.txt", aClass + " 课程表\n周一 语文\n周二 数学\n");
  WriteFile(aShare / "课件" / "第一章.txt", "第一章 绪论\n");
  WriteFile(aShare / "课件.zip",
            MakeZip({{"课件/第二章.txt", "第二章\n"}, {"说明.txt", "只读\n"}}));
}

// A descriptor closed with the object.
struct TFd {
  // -1 means nothing to close. Moving leaves the source at -1, and move assignment swaps, so the
  // descriptor it held dies with the temporary it was swapped into (in AddToShare, the previous
  // folder's descriptor closes at the end of the assigning statement).
  explicit TFd(int aFd) : FFd(aFd) {}
  TFd(TFd&& aOther) noexcept : FFd(std::exchange(aOther.FFd, -1)) {}
  TFd(const TFd&) = delete;
  TFd& operator=(const TFd&) = delete;
  TFd& operator=(TFd&& aOther) noexcept {
    std::swap(FFd, aOther.FFd);
    return *this;
  }
  ~TFd() {
    if (FFd >= 0) ::close(FFd);
  }
  int FFd;
};

// A path as the administrator's terminal shows it: no control bytes, nothing that is not UTF-8.
std::string Shown(const fs::path& aPath) {
  return EscapedText(aPath.string(), 4096);
}

// Takes the error number as an argument, so the caller passes errno before another call can change
// it.
[[noreturn]] void Fail(const std::string& aWhat, const fs::path& aPath, int aError) {
  throw std::runtime_error(aWhat + " " + Shown(aPath) + ": " + std::strerror(aError));
}

// Names a drive can show: UTF-8 without control characters (they cannot travel in a request).
bool ShowableName(const std::string& aName) {
  return IsValidUtf8(aName) && std::none_of(aName.begin(), aName.end(), [](char c) {
           return static_cast<unsigned char>(c) < 0x20;
         });
}

// The copy of teachers' files into a share, by descriptors: the source is read and the target
// written one name at a time relative to an open folder, and never through a symbolic link (a
// link in the teacher's folder is skipped; one in the share stops the copy), so nothing outside
// the sources is read, nothing outside the share is written, and no loop can be followed.
struct TShareCopy {
  // Both members are references, so the TShareCopy must not outlive the stat and the report
  // callback it was built from; AddToShare keeps both alive for the whole copy.
  const struct stat& FOwner;
  const std::function<void(const std::string&)>& FReport;

  // Gives what was made to the server's user, as the server would have made it.
  void MakeServers(int aFd, mode_t aMode, const fs::path& aShown) const {
    // The owner is changed only when running as root; otherwise what was made already belongs to
    // the running user. fchmod always sets the mode, so the umask applied at creation does not
    // change the result.
    if (::geteuid() == 0 && ::fchown(aFd, FOwner.st_uid, FOwner.st_gid) != 0)
      Fail("cannot give to the server's user", aShown, errno);
    if (::fchmod(aFd, aMode) != 0) Fail("cannot set the mode of", aShown, errno);
  }

  // The folder aName in aParent, made when missing; never a link.
  TFd Folder(int aParent, const std::string& aName, const fs::path& aShown) const {
    // EEXIST is accepted, so an existing folder is reused. The open with O_NOFOLLOW then fails
    // with ELOOP if the name is a link, and with ENOTDIR if it is a file. Only a folder made here
    // gets the owner and mode; an existing one keeps its own.
    const bool FMade = ::mkdirat(aParent, aName.c_str(), 0700) == 0;
    if (!FMade && errno != EEXIST) Fail("cannot make", aShown, errno);
    TFd FFolder(::openat(aParent, aName.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (FFolder.FFd < 0) {
      if (errno == ELOOP || errno == ENOTDIR)
        throw std::runtime_error(Shown(aShown) +
                                 " is a symbolic link or not a folder: nothing is written there");
      Fail("cannot open", aShown, errno);
    }
    if (FMade) MakeServers(FFolder.FFd, 0700, aShown);
    return FFolder;
  }

  static void CopyBytes(int aFrom, int aTo, const fs::path& aShown) {
    // A 64 KiB buffer; reads and writes interrupted by signals are retried, and a short write
    // continues from where it stopped.
    std::vector<char> FBuffer(1 << 16);
    for (;;) {
      const ssize_t FRead = ::read(aFrom, FBuffer.data(), FBuffer.size());
      if (FRead < 0 && errno == EINTR) continue;
      if (FRead < 0) Fail("cannot read", aShown, errno);
      if (FRead == 0) return;
      for (ssize_t FDone = 0; FDone < FRead;) {
        const ssize_t FWritten = ::write(aTo, FBuffer.data() + FDone, FRead - FDone);
        if (FWritten < 0 && errno != EINTR) Fail("cannot write the copy of", aShown, errno);
        if (FWritten > 0) FDone += FWritten;
      }
    }
  }

  // Written beside its place under an upload's name (hidden from listings, removed by the next
  // start if left) and renamed into it; a failure removes the copy so far.
  void File(int aSource, const fs::path& aShownSource, int aTarget, const std::string& aName,
            const fs::path& aShown) const {
    // The stale temporary is unlinked first so that O_CREAT | O_EXCL can succeed. O_EXCL also
    // fails on any name already there, links included, so nothing is written through a link placed
    // at the temporary name. fsync runs before the rename so the visible file already has its
    // bytes, and the old name is checked beforehand only to choose between "replaced" and "copied"
    // in the report.
    const std::string FTemp = std::string(TUpload::kTempPrefix) + "share-" + aName;
    ::unlinkat(aTarget, FTemp.c_str(), 0); // one left by a copy that was cut off
    TFd FCopy(::openat(aTarget, FTemp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                       0600));
    if (FCopy.FFd < 0) Fail("cannot write", aShown, errno);
    try {
      CopyBytes(aSource, FCopy.FFd, aShownSource);
      MakeServers(FCopy.FFd, 0600, aShown);
      if (::fsync(FCopy.FFd) != 0) Fail("cannot write", aShown, errno);
      struct stat FOld {};
      const bool FReplaces = ::fstatat(aTarget, aName.c_str(), &FOld, AT_SYMLINK_NOFOLLOW) == 0;
      if (::renameat(aTarget, FTemp.c_str(), aTarget, aName.c_str()) != 0)
        Fail("cannot put in place", aShown, errno);
      FReport((FReplaces ? "replaced " : "copied ") + Shown(aShown));
    } catch (const std::exception& aError) {
      ::unlinkat(aTarget, FTemp.c_str(), 0);
      throw std::runtime_error(std::string(aError.what()) + " (its partial copy was removed)");
    }
  }

  // The names in a folder, sorted: the copy goes in an order the report can be read by.
  static std::vector<std::string> Names(int aFolder, const fs::path& aShown) {
    // The descriptor is duplicated because closedir closes the one fdopendir took, while the
    // caller's TFd still owns the original. Names are sorted bytewise.
    DIR* FDir = ::fdopendir(::dup(aFolder));
    if (FDir == nullptr) Fail("cannot list", aShown, errno);
    std::vector<std::string> FNames;
    while (const dirent* FEntry = ::readdir(FDir))
      if (std::string_view FName = FEntry->d_name; FName != "." && FName != "..")
        FNames.emplace_back(FName);
    ::closedir(FDir);
    std::sort(FNames.begin(), FNames.end());
    return FNames;
  }

  // The type is judged twice: first with fstatat without following, to skip links and odd names,
  // then with fstat on the opened descriptor. A name swapped for something else in between is
  // judged by what was actually opened, and O_NONBLOCK keeps the open from waiting if a FIFO
  // appeared there.
  void Any(int aSourceFolder, const std::string& aName, const fs::path& aShownSource, int aTarget,
           const fs::path& aShownTarget) const {
    const auto Skip = [&](const char* aWhy) {
      FReport("skipped " + Shown(aShownSource) + ": " + aWhy);
    };
    struct stat FStat {};
    if (::fstatat(aSourceFolder, aName.c_str(), &FStat, AT_SYMLINK_NOFOLLOW) != 0)
      Fail("cannot read", aShownSource, errno);
    if (S_ISLNK(FStat.st_mode)) return Skip("a symbolic link (links are never followed)");
    if (!ShowableName(aName)) return Skip("a drive cannot show that name");
    if (!S_ISREG(FStat.st_mode) && !S_ISDIR(FStat.st_mode))
      return Skip("neither a file nor a folder");
    // Opened without following: a name changed into a link since the look above fails here.
    TFd FSource(::openat(aSourceFolder, aName.c_str(),
                         O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK |
                             (S_ISDIR(FStat.st_mode) ? O_DIRECTORY : 0)));
    if (FSource.FFd < 0 || ::fstat(FSource.FFd, &FStat) != 0)
      Fail("cannot open", aShownSource, errno);
    if (S_ISREG(FStat.st_mode))
      return File(FSource.FFd, aShownSource, aTarget, aName, aShownTarget);
    if (!S_ISDIR(FStat.st_mode)) return Skip("neither a file nor a folder");
    // The target folder is made, or reused, before the recursion, and each child's shown source
    // and target paths are extended by its name. Since no link is followed, the depth is bounded
    // by the real folder tree.
    const TFd FFolder = Folder(aTarget, aName, aShownTarget);
    for (const auto& FName : Names(FSource.FFd, aShownSource))
      Any(FSource.FFd, FName, aShownSource / FName, FFolder.FFd, aShownTarget / FName);
  }
};

} // namespace

fs::path DatabasePath(const fs::path& aFolder) {
  return aFolder / "accounts.db";
}
fs::path StoragePath(const fs::path& aFolder) {
  return aFolder / "storage";
}

// Building the TAccounts creates the database and its tables if missing; the object ends at once,
// closing the connection.
void InitDataFolder(const fs::path& aFolder) {
  fs::create_directories(StoragePath(aFolder) / "home");
  fs::create_directories(StoragePath(aFolder) / "share");
  TAccounts FAccounts(DatabasePath(aFolder).string());
}

// The explicit length 6 puts the NUL inside the set, since a plain literal would end at it. "a/b"
// gets the blanks message; "A(1)" is refused only when aIsClass is true. An empty result means the
// name is usable.
std::string NameProblem(std::string_view aName, bool aIsClass) {
  if (aName.empty()) return "a name must not be empty";
  if (!IsValidUtf8(aName)) return "a name must be UTF-8";
  if (aName == "." || aName == "..") return "\".\" and \"..\" are not names";
  if (aName.find_first_of(std::string_view(" \t\\/|\0", 6)) != std::string_view::npos)
    return "a name must not hold blanks, \\, /, | or NUL";
  if (aIsClass && aName.find_first_of("()") != std::string_view::npos)
    return "a class name must not hold ( or )";
  return {};
}

// Each class's share files are written before its students; SetPassword creates the class and
// user, or resets an existing user's password.
void AddDemoData(TAccounts& aAccounts, const TStorage& aStorage) {
  for (const auto& FClass : DemoClasses()) {
    AddShareFiles(aStorage.Folder() / "share" / FClass.FName, FClass.FName);
    for (const auto& FStudent : FClass.FStudents) {
      aAccounts.SetPassword(FClass.FName, FStudent, kDemoPassword);
      AddHomeFiles(aStorage.Folder() / "home" / FClass.FName / FStudent, FStudent);
    }
  }
}

void AddToShare(const fs::path& aFolder, const std::string& aClass,
                const std::vector<fs::path>& aSources, const fs::path& aTo,
                const std::function<void(const std::string&)>& aReport) {
  // Every part of aTo is checked, so "课件/../x" fails at "..". A part that cannot be shown is
  // refused here, before anything is made.
  for (const auto& FPart : aTo)
    if (aTo.is_absolute() || FPart == ".." || !ShowableName(FPart.string()))
      throw std::runtime_error("--to " + Shown(aTo) +
                               ": a folder inside the share is wanted (no \"..\", not absolute)");
  std::vector<std::pair<fs::path, std::string>> FSources; // (folder, name)
  for (const auto& FSource : aSources) {
    // "dir/" names the folder itself, as cp does; the folders above the name are the
    // administrator's own path and are followed like any path typed.
    fs::path FFull = fs::absolute(FSource).lexically_normal();
    if (!FFull.has_filename()) FFull = FFull.parent_path();
    std::error_code FError;
    if (!fs::exists(fs::symlink_status(FFull, FError)) || !FFull.has_filename())
      throw std::runtime_error(Shown(FSource) + " does not exist");
    FSources.emplace_back(FFull.parent_path(), FFull.filename().string());
  }
  const fs::path FStorage = StoragePath(aFolder);
  // The storage folder is opened following links, like any path typed. Its stat supplies the owner
  // that every copied item is given.
  const TFd FStorageFd(::open(FStorage.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat FOwner {};
  if (FStorageFd.FFd < 0 || ::fstat(FStorageFd.FFd, &FOwner) != 0)
    Fail("cannot read", FStorage, errno);
  const TShareCopy FCopy{FOwner, aReport};
  fs::path FShown = FStorage / "share";
  TFd FTarget = FCopy.Folder(FStorageFd.FFd, "share", FShown);
  // The class name and aTo are walked part by part through Folder, skipping empty and "." parts.
  // For class "一年级一班" and aTo "课件", that gives share, then 一年级一班, then 课件, each checked for links.
  for (const auto& FPart : fs::path(aClass) / aTo.lexically_normal()) {
    if (FPart.empty() || FPart == ".") continue;
    FShown /= FPart;
    FTarget = FCopy.Folder(FTarget.FFd, FPart.string(), FShown);
  }
  for (const auto& [FParent, FName] : FSources) {
    // Each source's parent is opened following links, as the administrator's own path; only the
    // final name is opened without following.
    const TFd FSourceFolder(::open(FParent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (FSourceFolder.FFd < 0) Fail("cannot open", FParent, errno);
    FCopy.Any(FSourceFolder.FFd, FName, FParent / FName, FTarget.FFd, FShown / FName);
  }
}

TServeLock::~TServeLock() {
  ::close(FFd); // ends the lock
}

// F_SETLK does not wait. With l_start and l_len left at 0, the lock covers the whole file from the
// start onward. On EAGAIN or EACCES, the holder's text (at most 512 bytes, trailing newlines and
// NULs removed) is returned with a null pointer; any other error raises.
std::unique_ptr<TServeLock> TServeLock::Take(const fs::path& aFolder, std::string& aHolder) {
  const fs::path FPath = aFolder / "serve.lock";
  const int FFd = ::open(FPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (FFd < 0)
    throw std::runtime_error("cannot open " + FPath.string() + ": " + std::strerror(errno));
  struct flock FLock {};
  FLock.l_type = F_WRLCK;
  FLock.l_whence = SEEK_SET;
  if (::fcntl(FFd, F_SETLK, &FLock) == 0) return std::unique_ptr<TServeLock>(new TServeLock(FFd));
  const int FError = errno;
  if (FError == EAGAIN || FError == EACCES) {
    char FText[512];
    const ssize_t FRead = ::pread(FFd, FText, sizeof FText, 0);
    aHolder.assign(FText, FRead > 0 ? static_cast<size_t>(FRead) : 0);
    while (!aHolder.empty() && (aHolder.back() == '\n' || aHolder.back() == '\0'))
      aHolder.pop_back();
    ::close(FFd);
    return nullptr;
  }
  ::close(FFd);
  throw std::runtime_error("cannot lock " + FPath.string() + ": " + std::strerror(FError));
}

// F_GETLK reports a lock that would conflict with a write lock, or F_UNLCK when there is none. A
// lock held by this same process never conflicts, so it reads as not held. The text is read before
// closing, and a pid that is not positive becomes 0.
std::optional<pid_t> TServeLock::Holder(const fs::path& aFolder, std::string& aHolder) {
  const int FFd = ::open((aFolder / "serve.lock").c_str(), O_RDONLY | O_CLOEXEC);
  if (FFd < 0) return std::nullopt;
  struct flock FLock {};
  FLock.l_type = F_WRLCK;
  FLock.l_whence = SEEK_SET;
  const bool FHeld = ::fcntl(FFd, F_GETLK, &FLock) == 0 && FLock.l_type != F_UNLCK;
  char FText[512];
  const ssize_t FRead = ::pread(FFd, FText, sizeof FText, 0);
  ::close(FFd);
  if (!FHeld) return std::nullopt;
  aHolder.assign(FText, FRead > 0 ? static_cast<size_t>(FRead) : 0);
  while (!aHolder.empty() && (aHolder.back() == '\n' || aHolder.back() == '\0'))
    aHolder.pop_back();
  return FLock.l_pid > 0 ? FLock.l_pid : 0;
}

// Truncating first means a shorter line leaves no tail of an earlier, longer one.
void TServeLock::Describe(const std::string& aHolder) {
  const std::string FLine = aHolder + '\n';
  // Only a message depends on it: a failed write leaves the lock as it is.
  if (::ftruncate(FFd, 0) == 0) (void)!::pwrite(FFd, FLine.data(), FLine.size(), 0);
}

} // namespace zelvo::server
