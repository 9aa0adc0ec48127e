// zelvo-server: the reference server of the cloud disk.
//
//   zelvo-server init DIR [--demo]          create a data folder (with demo classes and files)
//                                           and its TLS key; prints the key's fingerprint
//   zelvo-server show-key DIR [--cert FILE] the fingerprint clients pin (ServerKey=)
//   zelvo-server add-user DIR CLASS NAME [--reset]   add a student (--reset: change an existing
//                                                   one's password); password on standard input
//   zelvo-server set-password DIR CLASS NAME         change a password; their sessions end
//   zelvo-server remove-user DIR CLASS NAME [--delete-files]
//   zelvo-server list-users DIR [CLASS]              "class student" per line, with the quota and
//                                                   the use of a student who has one
//   zelvo-server set-quota DIR CLASS [NAME] SIZE     a class's quota for each of its students, or
//                                                   one student's own (SIZE like 500M, 2G; "none"
//                                                   removes it)
//   zelvo-server share-add DIR CLASS FILE... [--to FOLDER]   copy files into a class share
//   zelvo-server recount DIR                         the server serving DIR here counts every
//                                                   student's use again (files changed by hand)
// The administration commands work while the data folder is served, and say what they did.
//   zelvo-server serve DIR [--listen A] [--port N] [--idle-timeout MS] [--max-connections N]
//                          [--max-connections-per-address N] [--min-upload-rate KIB]
//                          [--session-idle-hours H] [--hash-threads N] [--open-access]
//                          [--no-ranges] [--no-checked-saves] [--no-attributes]
//                          [--default-quota SIZE]
//                          [--reserve 5%|SIZE] [--keep-days 30]
//                          [--spool DIR] [--spool-max SIZE] [--cert FILE --key FILE]
//                          [--allow-plain] [--keep-idle MS]
//   zelvo-server trash DIR CLASS NAME                a student's kept versions, newest first
//   zelvo-server restore DIR CLASS NAME PATH         the newest kept version of PATH (in the home)
//                                                   put back, beside a newer file if one is there
// The server speaks TLS 1.3 with the data folder's key (made at init, or at the first serve of a
// folder made before keys were) or the campus's certificate given with --cert and --key; plain
// text only with --allow-plain, for clients that cannot speak TLS.
// Everything the server makes is readable by its own user only (umask 077). One data folder is
// served by one process at a time (TServeLock): a second "serve" of it exits with status 1.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

#include "common/TextCodec.h"
#include "common/Utils.h"
#include "server/DataFolder.h"
#include "server/DiskReserve.h"
#include "server/Housekeeping.h"
#include "server/LogText.h"
#include "server/Quotas.h"
#include "server/Server.h"
#include "server/ServerKey.h"
#include "server/Sessions.h"
#include "server/Trash.h"

namespace zelvo::server {
namespace {

std::string HostName() {
  char FName[256] = {};
  return ::gethostname(FName, sizeof FName - 1) == 0 ? FName : "?";
}

void PrintFingerprint(const std::filesystem::path& aCertificate) {
  std::cout << "server key fingerprint (SHA-256): " << ServerKeyFingerprint(aCertificate)
            << "\nclients trust it with ServerKey= in their setup.ini (see the README)\n";
}

// The data folder's own key, made when it has none.
void EnsureKey(const std::string& aFolder) {
  if (EnsureServerKey(aFolder)) {
    std::cout << "made the TLS key and certificate in "
              << DefaultKeyFiles(aFolder).FKey.parent_path().string() << '\n';
    PrintFingerprint(DefaultKeyFiles(aFolder).FCertificate);
  }
}

int Init(const std::string& aFolder, bool aDemo) {
  InitDataFolder(aFolder);
  EnsureKey(aFolder);
  if (aDemo) {
    TAccounts FAccounts(DatabasePath(aFolder).string());
    AddDemoData(FAccounts, TStorage(StoragePath(aFolder)));
    std::cout << "demo data added; every demo student's password is " << kDemoPassword << '\n';
  }
  return 0;
}

bool NamesUsable(const std::string& aClass, const std::string& aUser) {
  for (const auto& [FName, FIsClass] : {std::pair{aClass, true}, std::pair{aUser, false}}) {
    if (const auto FProblem = NameProblem(FName, FIsClass); !FProblem.empty()) {
      std::cerr << "zelvo-server: \"" << FName << "\": " << FProblem << '\n';
      return false;
    }
  }
  return true;
}

// The first line of standard input; none (with a message) when it is too short to keep out a
// classmate's guesses.
std::optional<std::string> ReadPassword() {
  std::string FPassword;
  std::getline(std::cin, FPassword);
  if (!FPassword.empty() && FPassword.back() == '\r') FPassword.pop_back();
  if (Utf8ToUtf16(FPassword).size() < kMinPasswordLength) {
    std::cerr << "zelvo-server: the password (first line of standard input) needs at least "
              << kMinPasswordLength << " characters\n";
    return std::nullopt;
  }
  return FPassword;
}

struct TUserArgs {
  std::string FFolder;
  std::string FClass;
  std::string FUser;
};

// add-user (aReset: --reset) and set-password (aMustExist).
int SetUser(const TUserArgs& aArgs, bool aReset, bool aMustExist) {
  if (!NamesUsable(aArgs.FClass, aArgs.FUser)) return 1;
  const auto FPassword = ReadPassword();
  if (!FPassword) return 1;
  InitDataFolder(aArgs.FFolder);
  TAccounts FAccounts(DatabasePath(aArgs.FFolder).string());
  const std::string FWho = aArgs.FClass + " " + aArgs.FUser;
  const bool FExists = FAccounts.HasUser(aArgs.FClass, aArgs.FUser);
  if (FExists && !aReset) {
    std::cerr << "zelvo-server: " << FWho << " exists already; nothing changed (add-user --reset "
              << "or set-password changes a password)\n";
    return 1;
  }
  if (!FExists && aMustExist) {
    std::cerr << "zelvo-server: there is no " << FWho << " (add-user adds one)\n";
    return 1;
  }
  if (!FAccounts.HasClass(aArgs.FClass))
    std::cout << "class " << aArgs.FClass << " does not exist yet: it is created\n";
  FAccounts.SetPassword(aArgs.FClass, aArgs.FUser, *FPassword);
  TStorage(StoragePath(aArgs.FFolder)).EnsureRoots(aArgs.FClass, aArgs.FUser);
  if (FExists)
    std::cout << "password of " << FWho << " changed; their sessions end\n";
  else
    std::cout << "added " << FWho << '\n';
  return 0;
}

bool IsDataFolder(const std::string& aFolder) {
  if (std::filesystem::exists(DatabasePath(aFolder))) return true;
  std::cerr << "zelvo-server: " << aFolder << " is not a data folder (run init first)\n";
  return false;
}

int RemoveUser(const TUserArgs& aArgs, bool aDeleteFiles) {
  // The names become the path of what --delete-files deletes.
  if (!NamesUsable(aArgs.FClass, aArgs.FUser) || !IsDataFolder(aArgs.FFolder)) return 1;
  TAccounts FAccounts(DatabasePath(aArgs.FFolder).string());
  const std::string FWho = aArgs.FClass + " " + aArgs.FUser;
  if (!FAccounts.RemoveUser(aArgs.FClass, aArgs.FUser)) {
    std::cerr << "zelvo-server: there is no " << FWho << '\n';
    return 1;
  }
  const auto FHome = StoragePath(aArgs.FFolder) / "home" / aArgs.FClass / aArgs.FUser;
  std::cout << "removed " << FWho << "; their sessions end\n";
  if (aDeleteFiles) {
    std::filesystem::remove_all(FHome);
    std::filesystem::remove_all(StoragePath(aArgs.FFolder) / "trash" / aArgs.FClass / aArgs.FUser);
    std::cout << "deleted their files and their trash\n";
  } else {
    std::cout << "their files stay in " << FHome.string() << '\n';
  }
  return 0;
}

int ListUsers(const std::string& aFolder, const std::string& aClass) {
  if (!IsDataFolder(aFolder)) return 1;
  TAccounts FAccounts(DatabasePath(aFolder).string());
  if (!aClass.empty() && !FAccounts.HasClass(aClass)) {
    std::cerr << "zelvo-server: there is no class " << aClass << '\n';
    return 1;
  }
  const auto FClasses = aClass.empty() ? FAccounts.Classes() : std::vector<std::string>{aClass};
  // The default of "serve --default-quota" is not known here: a limit shown is one set-quota set.
  const TStorage FStorage(StoragePath(aFolder));
  TQuotas FQuotas(FAccounts, FStorage, 0);
  for (const auto& FClass : FClasses) {
    const auto FUsers = FAccounts.Users(FClass);
    if (FUsers.empty()) std::cout << FClass << '\n';
    for (const auto& FUser : FUsers) {
      std::cout << FClass << ' ' << FUser;
      if (const auto FUse = FQuotas.UseOf(FClass, FUser); FUse.FLimit > 0)
        std::cout << " (quota " << ByteSizeText(FUse.FLimit) << ", " << ByteSizeText(FUse.FUsed)
                  << " used)";
      std::cout << '\n';
    }
  }
  return 0;
}

// "set-quota DIR CLASS [NAME] SIZE": aArgs holds CLASS, [NAME,] SIZE.
int SetQuota(const std::string& aFolder, const std::vector<std::string>& aArgs) {
  if (!IsDataFolder(aFolder)) return 1;
  const std::string& FClass = aArgs.front();
  const std::string FUser = aArgs.size() == 3 ? aArgs[1] : std::string();
  const std::string& FSizeText = aArgs.back();
  const auto FSize = ParseByteSize(FSizeText);
  if (!FSize && FSizeText != "none") {
    std::cerr << "zelvo-server: " << FSizeText << ": a size like 500M or 2G is wanted, or none\n";
    return 1;
  }
  TAccounts FAccounts(DatabasePath(aFolder).string());
  if (!FAccounts.HasClass(FClass) || (!FUser.empty() && !FAccounts.HasUser(FClass, FUser))) {
    std::cerr << "zelvo-server: there is no " << FClass << (FUser.empty() ? "" : " " + FUser)
              << " (list-users lists them)\n";
    return 1;
  }
  FAccounts.SetQuota(FClass, FUser, FSize && *FSize > 0 ? FSize : std::nullopt);
  const std::string FWhom = FUser.empty() ? "each student of " + FClass : FClass + " " + FUser;
  if (FSize && *FSize > 0)
    std::cout << "quota of " << FWhom << ": " << ByteSizeText(*FSize) << '\n';
  else
    std::cout << "no quota of its own for " << FWhom << '\n';
  return 0;
}

int ShareAdd(const std::string& aFolder, const std::string& aClass,
             const std::vector<std::filesystem::path>& aFiles, const std::filesystem::path& aTo) {
  if (!IsDataFolder(aFolder)) return 1;
  if (!TAccounts(DatabasePath(aFolder).string()).HasClass(aClass)) {
    std::cerr << "zelvo-server: there is no class " << aClass << " (list-users lists them)\n";
    return 1;
  }
  AddToShare(aFolder, aClass, aFiles, aTo,
             [](const std::string& aLine) { std::cout << aLine << '\n'; });
  return 0;
}

// "recount": the server serving aFolder on this machine counts every student's use again.
int Recount(const std::string& aFolder) {
  if (!IsDataFolder(aFolder)) return 1;
  std::string FHolder;
  const auto FPid = TServeLock::Holder(aFolder, FHolder);
  if (!FPid) {
    std::cout << "no server serves " << aFolder
              << "; each student's use is counted when one does\n";
    return 0;
  }
  const std::string FHere = "pid " + std::to_string(*FPid) + " on " + HostName() + ",";
  if (*FPid == 0 || !FHolder.starts_with(FHere)) {
    std::cerr << "zelvo-server: " << aFolder << " is served from another machine ("
              << EscapedText(FHolder, 512) << "); run recount there\n";
    return 1;
  }
  if (::kill(*FPid, SIGHUP) != 0) {
    std::cerr << "zelvo-server: cannot reach the server (pid " << *FPid
              << "): " << std::strerror(errno) << '\n';
    return 1;
  }
  std::cout << "the server (pid " << *FPid << ") counts every student's use again\n";
  return 0;
}

// "trash" (aPath empty) and "restore".
int Trash(const TUserArgs& aArgs, const std::string& aPath, bool aRestore) {
  if (!NamesUsable(aArgs.FClass, aArgs.FUser) || !IsDataFolder(aArgs.FFolder)) return 1;
  // The keep time and the cap are the server's business: nothing is dropped from here.
  const TTrash FTrash(StoragePath(aArgs.FFolder), std::chrono::seconds::max());
  if (!aRestore) {
    for (const auto& FItem : FTrash.List(aArgs.FClass, aArgs.FUser))
      std::cout << TrashTimeText(FItem.FWhen) << "  " << ByteSizeText(FItem.FSize) << "  "
                << EscapedText(FItem.FPath, 4096) << '\n';
    return 0;
  }
  // The path as the student's drive shows it ("/作业/a.txt") or as the server does.
  std::string FPath = aPath;
  std::replace(FPath.begin(), FPath.end(), '/', '\\');
  const auto FRestored = FTrash.RestoreNewest(aArgs.FClass, aArgs.FUser, FPath);
  if (!FRestored) {
    std::cerr << "zelvo-server: " << aArgs.FClass << " " << aArgs.FUser
              << " has no kept version of " << EscapedText(aPath, 4096) << " (trash lists them)\n";
    return 1;
  }
  std::cout << "restored " << EscapedText(*FRestored, 4096) << '\n';
  return 0;
}

struct TGuardOptions {
  bool FOpenAccess = false;
  bool FNoRanges = false;
  bool FNoCheckedSaves = false;
  bool FNoAttributes = false;
  double FSessionIdleHours = 12;
  std::string FDefaultQuota = "0";
  std::string FReserve; // empty: the default
  double FKeepDays = 30;
  std::string FSpool; // empty: the system's temporary folder
  std::string FSpoolMax;
};

// The listing spool of "serve": its folder must be outside the storage folder; on the storage's
// own disk it keeps to the first half of the reserve, elsewhere it leaves that disk a reserve
// of the default size.
std::shared_ptr<TListingSpool> MakeSpool(const TGuardOptions& aGuard, const std::string& aFolder,
                                         TDiskReserve& aReserve) {
  namespace fs = std::filesystem;
  std::error_code FError;
  const fs::path FSpool = fs::weakly_canonical(
      aGuard.FSpool.empty() ? fs::temp_directory_path(FError) : fs::path(aGuard.FSpool), FError);
  const auto FMax = aGuard.FSpoolMax.empty() ? std::optional(TListingSpool::kDefaultMax)
                                             : ParseByteSize(aGuard.FSpoolMax);
  const fs::path FStorage = fs::weakly_canonical(StoragePath(aFolder));
  struct stat FSpoolStat {
  }, FStorageStat{};
  if (FError || ::stat(FSpool.c_str(), &FSpoolStat) != 0 || !S_ISDIR(FSpoolStat.st_mode) ||
      ::stat(FStorage.c_str(), &FStorageStat) != 0 ||
      std::mismatch(FStorage.begin(), FStorage.end(), FSpool.begin(), FSpool.end()).first ==
          FStorage.end()) {
    std::cerr << "zelvo-server: --spool " << FSpool.string()
              << ": an existing folder outside the storage folder is wanted\n";
    return nullptr;
  }
  if (!FMax || *FMax <= 0) {
    std::cerr << "zelvo-server: --spool-max " << aGuard.FSpoolMax
              << ": a size like 512M or 2G is wanted\n";
    return nullptr;
  }
  if (FSpoolStat.st_dev == FStorageStat.st_dev)
    return std::make_shared<TListingSpool>(
        FSpool, *FMax, [&aReserve](int64_t aSize) { return aReserve.MaySpool(aSize); });
  auto FOwn = std::make_shared<TDiskReserve>(*TDiskReserve::Make("", FSpool));
  return std::make_shared<TListingSpool>(FSpool, *FMax,
                                         [FOwn](int64_t aSize) { return FOwn->MaySpool(aSize); });
}

int ShowKey(const std::string& aFolder, const std::string& aCertificate) {
  if (aCertificate.empty() && !IsDataFolder(aFolder)) return 1;
  PrintFingerprint(aCertificate.empty() ? DefaultKeyFiles(aFolder).FCertificate
                                        : std::filesystem::path(aCertificate));
  return 0;
}

int Serve(const std::string& aFolder, TServerOptions aOptions, const TGuardOptions& aGuard) {
  if (!IsDataFolder(aFolder)) return 1;
  const auto FDefaultQuota = ParseByteSize(aGuard.FDefaultQuota);
  if (!FDefaultQuota) {
    std::cerr << "zelvo-server: --default-quota " << aGuard.FDefaultQuota
              << ": a size like 500M or 2G is wanted (0: none)\n";
    return 1;
  }
  if (aOptions.FCertificate.empty() != aOptions.FKey.empty()) {
    std::cerr << "zelvo-server: --cert and --key go together\n";
    return 1;
  }
  if (aOptions.FAllowPlain)
    std::cerr << "zelvo-server: plain text allowed: passwords and files of clients without TLS "
                 "cross the network in clear\n";
  // Before anything is cleaned up: the uploads left behind may be another live server's.
  std::string FHolder;
  const auto FLock = TServeLock::Take(aFolder, FHolder);
  if (!FLock) {
    std::cerr << "zelvo-server: " << aFolder << " is served already"
              << (FHolder.empty() ? std::string() : " (" + FHolder + ")")
              << "; one data folder has one server at a time\n";
    return 1;
  }
  // Under the lock: two first starts never make a key each.
  if (aOptions.FCertificate.empty()) {
    EnsureKey(aFolder);
    aOptions.FCertificate = DefaultKeyFiles(aFolder).FCertificate.string();
    aOptions.FKey = DefaultKeyFiles(aFolder).FKey.string();
  }
  auto FReserve = TDiskReserve::Make(aGuard.FReserve, StoragePath(aFolder));
  if (!FReserve) {
    std::cerr << "zelvo-server: --reserve " << aGuard.FReserve
              << ": a share of the disk (5%) or a size (2G) is wanted\n";
    return 1;
  }
  TAccounts FAccounts(DatabasePath(aFolder).string());
  TStorage FStorage(StoragePath(aFolder));
  const auto FSpool = MakeSpool(aGuard, aFolder, *FReserve);
  if (!FSpool) return 1;
  FStorage.UseSpool(FSpool);
  if (const int FLeft = FStorage.RemoveLeftoverUploads())
    std::cerr << "zelvo-server: removed " << FLeft
              << " incomplete uploads left by an earlier run\n";
  std::optional<TSessions> FSessions;
  const std::chrono::milliseconds FIdle(
      static_cast<int64_t>(aGuard.FSessionIdleHours * 3600 * 1000));
  if (aGuard.FOpenAccess)
    std::cerr << "zelvo-server: open access: every address reaches every file (no sessions)\n";
  else
    FSessions.emplace(FAccounts, FIdle);
  // An address where a student logged in stays trusted for that student as long as a session.
  TLoginThrottle FThrottle(FIdle);
  TRequestHandler FHandler(FStorage, FAccounts, FSessions ? &*FSessions : nullptr, FThrottle);
  FHandler.ServeRanges(!aGuard.FNoRanges);
  FHandler.CheckSaves(!aGuard.FNoCheckedSaves);
  FHandler.ServeAttributes(!aGuard.FNoAttributes);
  FHandler.KeepConnections(aOptions.FKeepIdle.count() > 0);
  TQuotas FQuotas(FAccounts, FStorage, *FDefaultQuota);
  FHandler.KeepQuotas(&FQuotas);
  FHandler.KeepReserve(&*FReserve);
  // A student's trash holds at most their quota; the administrator's default counts too.
  // A century or more keeps versions for good (and stays clear of the clock's range).
  const bool FForGood = aGuard.FKeepDays >= 36500;
  const auto FKeep = FForGood
                         ? std::chrono::milliseconds::max()
                         : std::chrono::milliseconds(std::llround(aGuard.FKeepDays * 86'400'000));
  const TTrash FTrash(
      StoragePath(aFolder),
      FForGood ? std::chrono::seconds::max() : std::chrono::ceil<std::chrono::seconds>(FKeep),
      [&](const std::string& aClass, const std::string& aUser) {
        return FQuotas.LimitOf(aClass, aUser);
      },
      [&] { return FReserve->Roomy(); });
  if (aGuard.FKeepDays > 0) {
    FTrash.Prune();
    FStorage.KeepRemoved([&](const std::filesystem::path& aFile) { FTrash.Keep(aFile); });
    FHandler.KeepTrash(&FTrash);
  }
  // Pruned a few times within the keep time, at most hourly.
  const auto FPruneEvery =
      FKeep.count() == 0
          ? THousekeeping::kPruneEvery
          : std::clamp<std::chrono::milliseconds>(FKeep / 4, std::chrono::milliseconds(1000),
                                                  THousekeeping::kPruneEvery);
  THousekeeping FHousekeeping(
      FPruneEvery,
      [&] {
        if (FKeep.count() > 0) FTrash.Prune();
      },
      [&] { FQuotas.RecountStale(); });
  FQuotas.SetRecountThread([&] { FHousekeeping.AskRecount(); });
  auto FServer = std::make_unique<TServer>(std::move(aOptions), FHandler);
  FServer->OnHangUp([&] { FQuotas.RecountAllSoon(); });
  const std::string FWhere = FServer->Options().FListen + ':' + std::to_string(FServer->Port());
  FLock->Describe("pid " + std::to_string(::getpid()) + " on " + HostName() + ", listening on " +
                  FWhere);
  std::cout << "listening on " << FWhere << std::endl;
  FServer->Run();
  // A recount asked while the rest winds down is no reason to die.
  FServer.reset();
  std::signal(SIGHUP, SIG_IGN);
  FLock->Describe("pid " + std::to_string(::getpid()) + " on " + HostName() + ", stopping");
  std::cout << "stopped" << std::endl;
  return 0;
}

} // namespace
} // namespace zelvo::server

int main(int argc, char** argv) {
  using namespace zelvo::server;
  // A peer or a reader of our output that went away is an error result, not a reason to die.
  std::signal(SIGPIPE, SIG_IGN);
  ::umask(077); // accounts, sessions and every stored file belong to the server's user alone
  CLI::App FApp{"Zelvo cloud disk reference server"};
  FApp.require_subcommand(1);
  std::string FFolder;
  std::string FClass;
  bool FDemo = false;
  TServerOptions FOptions;
  int64_t FIdleMs = FOptions.FIdleTimeOut.count();
  int64_t FKeepMs = FOptions.FKeepIdle.count();

  auto* FInit = FApp.add_subcommand("init", "create a data folder");
  FInit->add_option("DIR", FFolder)->required();
  FInit->add_flag("--demo", FDemo, "add demo classes, students and files");

  TUserArgs FUserArgs;
  const auto AddUserArgs = [&](CLI::App* aCommand) {
    aCommand->add_option("DIR", FUserArgs.FFolder)->required();
    aCommand->add_option("CLASS", FUserArgs.FClass)->required();
    aCommand->add_option("NAME", FUserArgs.FUser)->required();
  };
  bool FReset = false;
  auto* FAdd = FApp.add_subcommand("add-user", "add a student (password from standard input)");
  AddUserArgs(FAdd);
  FAdd->add_flag("--reset", FReset, "change the password of an existing student");
  auto* FSetPassword = FApp.add_subcommand(
      "set-password", "change a student's password (from standard input); their sessions end");
  AddUserArgs(FSetPassword);
  bool FDeleteFiles = false;
  auto* FRemove = FApp.add_subcommand("remove-user", "remove a student; their files stay");
  AddUserArgs(FRemove);
  FRemove->add_flag("--delete-files", FDeleteFiles, "delete the student's own files too");
  auto* FList = FApp.add_subcommand("list-users", "classes and their students");
  FList->add_option("DIR", FFolder)->required();
  FList->add_option("CLASS", FClass);

  std::vector<std::string> FQuotaArgs;
  auto* FSetQuota = FApp.add_subcommand(
      "set-quota", "set a class's quota for each student (CLASS SIZE) or a student's (CLASS NAME "
                   "SIZE); SIZE like 500M or 2G, or none");
  FSetQuota->add_option("DIR", FFolder)->required();
  FSetQuota->add_option("ARGS", FQuotaArgs, "CLASS [NAME] SIZE")->required()->expected(2, 3);

  auto* FTrashList =
      FApp.add_subcommand("trash", "a student's deleted and replaced files kept, newest first");
  AddUserArgs(FTrashList);
  std::string FRestorePath;
  auto* FRestore = FApp.add_subcommand(
      "restore", "put back the newest kept version of PATH (in the student's home; beside a "
                 "newer file of that name)");
  AddUserArgs(FRestore);
  FRestore->add_option("PATH", FRestorePath)->required();

  std::vector<std::filesystem::path> FFiles;
  std::filesystem::path FTo;
  auto* FShareAdd = FApp.add_subcommand("share-add", "copy files and folders into a class share");
  FShareAdd->add_option("DIR", FFolder)->required();
  FShareAdd->add_option("CLASS", FClass)->required();
  FShareAdd->add_option("FILE", FFiles)->required();
  FShareAdd->add_option("--to", FTo, "a folder inside the share (made when missing)");

  auto* FRecount = FApp.add_subcommand(
      "recount", "have the server serving DIR count every student's use again (after files were "
                 "changed by hand in its storage)");
  FRecount->add_option("DIR", FFolder)->required();
  std::string FCertificate;
  auto* FShowKey = FApp.add_subcommand("show-key", "print the fingerprint of the server's key");
  FShowKey->add_option("DIR", FFolder)->required();
  FShowKey->add_option("--cert", FCertificate, "a certificate given to serve --cert instead");

  auto* FServe = FApp.add_subcommand("serve", "serve a data folder");
  FServe->add_option("DIR", FFolder)->required();
  FServe->add_option("--listen", FOptions.FListen)->capture_default_str();
  FServe->add_option("--port", FOptions.FPort, "0 picks a free port")->capture_default_str();
  FServe->add_option("--idle-timeout", FIdleMs, "ms")->capture_default_str();
  FServe
      ->add_option("--keep-idle", FKeepMs,
                   "ms a kept TLS connection waits for its next request (0: none is kept)")
      ->capture_default_str();
  FServe->add_option("--max-connections", FOptions.FMaxConnections)->capture_default_str();
  FServe->add_option("--threads", FOptions.FThreads)->capture_default_str();
  FServe
      ->add_option("--hash-threads", FOptions.FHashThreads,
                   "password checks at once (0: half the cores)")
      ->capture_default_str()
      ->check(CLI::NonNegativeNumber);
  FServe->add_option("--max-connections-per-address", FOptions.FMaxConnectionsPerAddress)
      ->capture_default_str();
  int64_t FMinRateKiB = FOptions.FMinUploadRate / 1024;
  FServe->add_option("--min-upload-rate", FMinRateKiB, "KiB/s an upload must keep on average")
      ->capture_default_str()
      ->check(CLI::PositiveNumber);
  TGuardOptions FGuard;
  FServe
      ->add_option("--session-idle-hours", FGuard.FSessionIdleHours,
                   "a login's session ends after this long unused")
      ->capture_default_str()
      ->check(CLI::PositiveNumber);
  FServe->add_flag("--no-ranges", FGuard.FNoRanges,
                   "serve files whole only (no ranged reads), as older servers do");
  FServe->add_flag("--no-checked-saves", FGuard.FNoCheckedSaves,
                   "take unchecked saves only (no PUTIF), as older servers do");
  FServe->add_flag("--no-attributes", FGuard.FNoAttributes,
                   "keep no times or modes programs set and tell no space (no SETTIME, SETMODE, "
                   "SPACE), as older servers do");
  FServe
      ->add_option("--default-quota", FGuard.FDefaultQuota,
                   "each student's quota unless set-quota set one (like 500M, 2G; 0: none)")
      ->capture_default_str();
  FServe->add_option("--reserve", FGuard.FReserve,
                     "disk space uploads never take, so logins and listings keep working: a share "
                     "(5%) or a size (2G); default the smaller of 5% and 2 GiB");
  FServe->add_option("--spool", FGuard.FSpool,
                     "folder where listings wait while they are sent (outside the data folder's "
                     "storage); default the system's temporary folder");
  FServe->add_option("--spool-max", FGuard.FSpoolMax,
                     "what all listings at once may take there (like 512M, 2G); default 1200M");
  FServe
      ->add_option("--keep-days", FGuard.FKeepDays,
                   "days deleted and replaced files stay in the students' trash (0: none kept)")
      ->capture_default_str()
      ->check(CLI::NonNegativeNumber);
  FServe->add_option("--cert", FOptions.FCertificate,
                     "certificate (PEM, chain) the campus issued; default: the data folder's");
  FServe->add_option("--key", FOptions.FKey, "the certificate's private key (PEM)");
  FServe->add_flag("--allow-plain", FOptions.FAllowPlain,
                   "serve clients without TLS too (their passwords cross the network in clear)");
  FServe->add_flag("--open-access", FGuard.FOpenAccess,
                   "no address sessions: anyone who reaches the port reaches every file");

  CLI11_PARSE(FApp, argc, argv);
  try {
    if (*FInit) return Init(FFolder, FDemo);
    if (*FAdd) return SetUser(FUserArgs, FReset, false);
    if (*FSetPassword) return SetUser(FUserArgs, true, true);
    if (*FRemove) return RemoveUser(FUserArgs, FDeleteFiles);
    if (*FList) return ListUsers(FFolder, FClass);
    if (*FShareAdd) return ShareAdd(FFolder, FClass, FFiles, FTo);
    if (*FSetQuota) return SetQuota(FFolder, FQuotaArgs);
    if (*FRecount) return Recount(FFolder);
    if (*FTrashList) return Trash(FUserArgs, "", false);
    if (*FRestore) return Trash(FUserArgs, FRestorePath, true);
    if (*FShowKey) return ShowKey(FFolder, FCertificate);
    FOptions.FIdleTimeOut = std::chrono::milliseconds(FIdleMs);
    FOptions.FKeepIdle = std::chrono::milliseconds(FKeepMs);
    FOptions.FMinUploadRate = FMinRateKiB * 1024;
    return Serve(FFolder, std::move(FOptions), FGuard);
  } catch (const std::exception& aError) {
    std::cerr << "zelvo-server: " << aError.what() << '\n';
    return 1;
  }
}
