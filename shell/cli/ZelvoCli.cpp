// zelvo-cli: the headless front end of the client.
//
//   zelvo-cli classes [--port N] [--timeout MS] HOSTS      class items of every server in HOSTS
//   zelvo-cli users   [--port N] [--timeout MS] HOST CLASS  the students of a class
//   zelvo-cli mount   [--port N] [--timeout MS] [--cache DIR] [--cache-max SIZE] [--refresh S]
//                     [--forget S] [--trace] [--allow-plain | --plain-only]
//                     HOST CLASS USER MOUNTDIR
//                     logs in (password: first line of standard input), mounts the own space at
//                     MOUNTDIR/Z and the shared space read-only at MOUNTDIR/Y, prints "ready",
//                     and unmounts Y then Z on SIGINT or SIGTERM
//   zelvo-cli trash   [--port N] [--timeout MS] list HOST CLASS USER
//   zelvo-cli trash   [--port N] [--timeout MS] restore HOST CLASS USER ID
//                     logs in (password: first line of standard input) and lists the student's
//                     deleted and replaced files the server keeps ("ID  time  size  path", newest
//                     first), or puts version ID back (beside a newer file of that name)
//
// Every command connects with TLS and trusts the server's key as setup.ini and the record of keys
// met first say (protocol/ServerTrust.h); --allow-plain and --plain-only allow plain text.
// Exit status 0 on a completed exchange, 1 with a one-line message on stderr otherwise.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <string_view>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <thread>

#include "common/Globals.h"
#include "common/LocalFolders.h"
#include "common/TextCodec.h"
#include "common/Utils.h"
#include "common/WindowDispatcher.h"
#include "drive/FileSystem.h"
#include "drive/TransferObserver.h"
#include "platform/Locale.h"
#include "protocol/Commands.h"
#include "protocol/GroupListThread.h"
#include "protocol/LoginReply.h"
#include "protocol/ServerTrust.h"
#include "protocol/YunClientUnit.h"
#include "shell/DriveStart.h"
#include "shell/Settings.h"

namespace zelvo {
namespace {

struct TConnectionOptions {
  int32_t FPort = kDefaultServerPort;
  int32_t FTimeOut = kDefaultClientTimeOut;
  bool FAllowPlain = false;
  bool FPlainOnly = false;
};

void AddConnectionOptions(CLI::App& aCommand, TConnectionOptions& aOptions) {
  aCommand.add_option("--port", aOptions.FPort, "TCP port of the servers")
      ->capture_default_str()
      ->check(CLI::Range(1, 65535));
  aCommand.add_option("--timeout", aOptions.FTimeOut, "connect and read time-out, ms")
      ->capture_default_str();
  aCommand.add_flag("--allow-plain", aOptions.FAllowPlain,
                    "talk plain text (not encrypted) to a server that never offered TLS");
  aCommand.add_flag("--plain-only", aOptions.FPlainOnly,
                    "talk plain text at once (a server that speaks nothing else; never one whose "
                    "key is known)");
}

// The trust of the settings (setup.ini's ServerKey and AllowPlain), the record of keys met
// first, and the options.
void LoadTrust(const TConnectionOptions& aOptions, const std::string& aHosts) {
  InitHomeDir();
  LoadServerTrust(TIniFile(HomeDir + u"setup.ini"), Utf8ToUtf16(aHosts), aOptions.FPort);
  if (aOptions.FAllowPlain || aOptions.FPlainOnly)
    ServerTrust().SetPlainUse("", aOptions.FPlainOnly ? TPlainUse::Only : TPlainUse::IfNoTls);
}

// What the trust learnt: a key recorded at the first connection, told once.
void TellNews() {
  for (const auto& FNews : ServerTrust().TakeNews())
    std::cerr << "zelvo-cli: first connection to " << FNews.substr(0, FNews.find(' '))
              << "; its key is recorded and from now on no other is trusted: "
              << FNews.substr(FNews.find(' ') + 1) << '\n';
}

void TellKeyRefused(const std::string& aHost, int32_t aPort) {
  const auto FRefusal =
      ServerTrust().Refusal(TServerTrust::ServerName(aHost, static_cast<uint16_t>(aPort)));
  if (!FRefusal) return;
  std::cerr << "zelvo-cli: server " << FRefusal->FServer << " showed another key than the one "
            << (FRefusal->FNamed ? "the settings name (ServerKey)"
                                 : "recorded at the first connection")
            << "; refused before the password was sent\n  expected: " << FRefusal->FExpected
            << "\n  shown:    " << FRefusal->FOffered
            << "\nIf the server's key really changed, the administrator puts the new one in "
               "ServerKey= of setup.ini (or removes the old line from "
            << KnownServersFile(UserPlacesFromEnvironment()).string()
            << "); otherwise someone may stand in for the server.\n";
}

void PrintLines(const TStringList& aLines) {
  for (const auto& FLine : aLines)
    std::cout << Utf16ToUtf8(FLine) << '\n';
}

// Collects the class lists as the login window does, with this thread as the window thread.
int RunClasses(const TConnectionOptions& aOptions, const std::string& aHosts) {
  LoadTrust(aOptions, aHosts);
  ServerPort = aOptions.FPort;
  ClientTimeOut = aOptions.FTimeOut;
  const auto FHosts = SplitDelimited(Utf8ToUtf16(aHosts), u'|');
  if (FHosts.empty()) {
    std::cerr << "zelvo-cli: no server given\n";
    return 1;
  }
  auto FDispatcher = std::make_shared<TWindowDispatcher>();
  TStringListStrings FGroups;
  size_t FFinished = 0;
  size_t FAnswered = 0;
  for (const auto& FHost : FHosts) {
    TGroupListThread::Create(FHost, ServerPort, FGroups, FDispatcher, [&, FHost](bool aAnswered) {
      ++FFinished;
      const std::string FHostText = Utf16ToUtf8(FHost);
      if (aAnswered)
        ++FAnswered;
      else if (ServerTrust().Refusal(
                   TServerTrust::ServerName(FHostText, static_cast<uint16_t>(ServerPort))))
        TellKeyRefused(FHostText, ServerPort);
      else
        std::cerr << "zelvo-cli: server \"" << FHostText << "\" could not be reached\n";
    });
  }
  while (FFinished < FHosts.size())
    FDispatcher->WaitAndRunPending(std::chrono::milliseconds(100));
  FDispatcher->Close();
  TellNews();
  PrintLines(FGroups.FItems);
  return FAnswered > 0 ? 0 : 1;
}

int RunUsers(const TConnectionOptions& aOptions, const std::string& aHost,
             const std::string& aClass) {
  LoadTrust(aOptions, aHost);
  TStringList FNames;
  TYunClient FClient(Utf8ToUtf16(aHost), aOptions.FPort, aOptions.FTimeOut);
  const bool FDone = FClient.DoCommand(UlistRequest(Utf8ToUtf16(aClass)), FNames);
  TellNews();
  if (FClient.KeyRefused()) {
    TellKeyRefused(aHost, aOptions.FPort);
    return 1;
  }
  if (!FDone) {
    std::cerr << "zelvo-cli: server \"" << aHost << "\" "
              << (FClient.InvalidReply() ? "sent an invalid reply" : "could not be reached")
              << '\n';
    return 1;
  }
  SortTextLocale(FNames);
  PrintLines(FNames);
  return 0;
}

struct TTrashOptions {
  std::string FAction; // "list" or "restore"
  std::string FHost;
  std::string FClass;
  std::string FUser;
  std::string FId;
};

// A path in the own root as the drive shows it: "\\作业\\a.txt" -> "/作业/a.txt".
std::string DrivePath(std::u16string_view aPath) {
  std::string FPath = Utf16ToUtf8(aPath);
  std::replace(FPath.begin(), FPath.end(), '\\', '/');
  return FPath;
}

int RunTrash(const TConnectionOptions& aOptions, const TTrashOptions& aTrash) {
  if (aTrash.FAction == "restore" && aTrash.FId.empty()) {
    std::cerr << "zelvo-cli: trash restore needs the ID that trash list shows\n";
    return 1;
  }
  std::string FPassword;
  std::getline(std::cin, FPassword);
  LoadTrust(aOptions, aTrash.FHost);
  const std::u16string FHost = Utf8ToUtf16(aTrash.FHost);
  std::string FSession; // the login's token, once it is in
  const auto Exchange = [&](const std::u16string& aCmd, TStringList& aLines) {
    TYunClient FClient(FHost, aOptions.FPort, aOptions.FTimeOut, false, {}, FSession);
    const bool FDone = FClient.DoCommand(aCmd, aLines);
    TellNews();
    if (FDone) return true;
    if (FClient.KeyRefused())
      TellKeyRefused(aTrash.FHost, aOptions.FPort);
    else
      std::cerr << "zelvo-cli: server \"" << aTrash.FHost << "\" could not be reached\n";
    return false;
  };
  TStringList FLogin;
  if (!Exchange(LoginRequest(Utf8ToUtf16(aTrash.FClass), Utf8ToUtf16(aTrash.FUser),
                             Utf8ToUtf16(FPassword)),
                FLogin))
    return 1;
  const auto FReply = ParseLoginReply(FLogin);
  if (!FReply) {
    std::cerr << Utf16ToUtf8(FLogin.size() == 1 ? FLogin[0] : std::u16string(kWrongLogin)) << '\n';
    return 1;
  }
  FSession = FReply->FSession;
  // The login ends with the command, whichever way it ends: nothing keeps its session after.
  const struct TLogOut {
    std::function<void()> FEnd;
    ~TLogOut() { FEnd(); }
  } FLogOut{[&] {
    TYunClient(FHost, aOptions.FPort, aOptions.FTimeOut, FReply->FConfirms, {}, FSession)
        .Command(LogoutRequest(Utf8ToUtf16(aTrash.FClass), Utf8ToUtf16(aTrash.FUser)));
  }};
  if (!FReply->FTrash) {
    std::cerr << "zelvo-cli: server \"" << aTrash.FHost << "\" keeps no deleted files\n";
    return 1;
  }
  TStringList FLines;
  if (aTrash.FAction == "list") {
    if (!Exchange(TrashRequest(FReply->FRoot0), FLines)) return 1;
    for (const auto& FLine : FLines) {
      auto FFields = SplitDelimited(FLine, u'\t');
      if (FFields.size() < 4) continue;
      std::cout << Utf16ToUtf8(FFields[0]) << "  " << Utf16ToUtf8(FFields[1]) << "  "
                << Utf16ToUtf8(FFields[2]) << "  " << DrivePath(FFields[3]) << '\n';
    }
    return 0;
  }
  if (!Exchange(RestoreRequest(FReply->FRoot0, Utf8ToUtf16(aTrash.FId)), FLines)) return 1;
  if (FLines.size() == 2 && FLines[0] == u"OK" && FLines[1].starts_with(FReply->FRoot0)) {
    std::cout << "restored " << DrivePath(FLines[1].substr(FReply->FRoot0.size())) << '\n';
    return 0;
  }
  std::cerr << "zelvo-cli: " << (FLines.empty() ? "no answer" : Utf16ToUtf8(FLines[0])) << '\n';
  return 1;
}

struct TMountOptions {
  std::string FCache;
  std::string FRecovery;
  int32_t FRefresh = kDefaultListRefreshSeconds;
  int32_t FForget = kDefaultListForgetSeconds;
  std::string FCacheMax;
  bool FTrace = false;
  std::string FHost;
  std::string FClass;
  std::string FUser;
  std::string FMountDir;
};

constexpr long kFuseMagic = 0x65735546;

bool Serving(const std::filesystem::path& aPath) {
  struct statfs FStat {};
  return ::statfs(aPath.c_str(), &FStat) == 0 && FStat.f_type == kFuseMagic;
}

// Waits until both drives serve; false when a mount thread ended first.
bool WaitServing(const TDrives& aDrives, const std::filesystem::path& aOwn,
                 const std::filesystem::path& aShared) {
  const auto FDeadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!(Serving(aOwn) && Serving(aShared))) {
    if (aDrives.FOwn->Finished() || aDrives.FShared->Finished() ||
        std::chrono::steady_clock::now() > FDeadline)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// What the drives tell, as stderr lines: a failed save, a change sent later, a conflict copy, a
// file kept on this computer only (and its copy at logout), a zip that cannot be made, a lost
// login.
class TStderrObserver final : public TTransferObserver {
public:
  // The program was told its save failed; the retries of the journal follow (a retry that fails
  // again is not news, one that succeeds is SentLater).
  void SaveFailed(const std::u16string& aPath) override {
    Say("save failed: " + Utf16ToUtf8(aPath) +
        " was not uploaded; the change stays on this computer and is retried");
  }
  void ArchiveRefused(const std::u16string& aPath) override {
    Say("cannot create " + Utf16ToUtf8(aPath) +
        ": zip files open as read-only folders and cannot be created on the drive");
  }
  void SentLater(const std::u16string& aPath) override { Say("sent later: " + Utf16ToUtf8(aPath)); }
  void CacheUse(int64_t aUsed, int64_t aBound, bool aNear) override {
    if (aNear)
      Say("the cache is nearly full: " + ByteSizeText(aUsed) + " of " + ByteSizeText(aBound) +
          " in use (--cache-max); content not yet uploaded stays, files read go first");
    else
      Say("the cache has room again: " + ByteSizeText(aUsed) + " of " + ByteSizeText(aBound) +
          " in use");
  }
  void Conflict(const std::u16string& aPath, const std::u16string& aCopyPath) override {
    Say(Utf16ToUtf8(aPath) +
        " was changed on the server meanwhile; this computer's version is saved beside it as " +
        Utf16ToUtf8(aCopyPath));
  }
  void KeptLocal(const std::u16string& aPath) override {
    Say(Utf16ToUtf8(aPath) + " stays on this computer only (files of its kind are never uploaded)");
  }
  void KeptLocalCopied(const std::u16string& aPath, const std::u16string& aKeptAt) override {
    if (aKeptAt.empty())
      Say(Utf16ToUtf8(aPath) + " is never uploaded and could not be kept in the recovery folder");
    else
      Say(Utf16ToUtf8(aPath) + " is never uploaded; your content is kept in " +
          Utf16ToUtf8(aKeptAt));
  }
  void SessionLost() override {
    Say("the server no longer knows this login (it expired, or the password was reset): log in "
        "again; the changes stay on this computer and are sent after the next login");
  }
  void Unsendable(const std::u16string& aPath, const std::u16string& aKeptAt,
                  const std::u16string& aWhy) override {
    Say("the server refused " + Utf16ToUtf8(aPath) + " (" + Utf16ToUtf8(aWhy) +
        "); it will not be sent again, and your content is kept in " + Utf16ToUtf8(aKeptAt));
  }
  void JournalSetAside(const std::u16string& aFile) override {
    Say("unusable lines of the pending-changes journal were set aside, never sent: " +
        Utf16ToUtf8(aFile));
  }

private:
  void Say(const std::string& aLine) {
    std::lock_guard FGuard(FLock);
    std::cerr << "zelvo: " << aLine << std::endl;
  }
  std::mutex FLock; // one line at a time
};

// A folder with a file system of its own mounted on it (a stale mount that no longer answers is
// not one: the drive start cleans those).
bool IsMountPoint(const std::filesystem::path& aPath) {
  struct stat FHere {};
  struct stat FParent {};
  return ::stat(aPath.c_str(), &FHere) == 0 && ::stat(aPath.parent_path().c_str(), &FParent) == 0 &&
         FHere.st_dev != FParent.st_dev;
}

int RunMount(const TConnectionOptions& aConnection, const TMountOptions& aOptions) {
  // Another student's drives already there stay as they are.
  for (const char* FLetter : {"Z", "Y"}) {
    const auto FPoint = std::filesystem::absolute(aOptions.FMountDir) / FLetter;
    if (IsMountPoint(FPoint)) {
      std::cerr << "zelvo-cli: " << FPoint.string()
                << " is already a mount point; unmount it first (nothing was changed)\n";
      return 1;
    }
  }
  ServerPort = aConnection.FPort;
  ClientTimeOut = aConnection.FTimeOut;
  ListRefreshSeconds = aOptions.FRefresh;
  ListForgetSeconds = aOptions.FForget;
  if (!aOptions.FCacheMax.empty()) {
    const auto FBound = ParseByteSize(aOptions.FCacheMax);
    if (!FBound) {
      std::cerr << "zelvo-cli: --cache-max takes a size such as 64M or 10G, not \""
                << aOptions.FCacheMax << "\"\n";
      return 1;
    }
    CacheMaxBytes = *FBound;
  }
  CurrentServerHost = Utf8ToUtf16(aOptions.FHost);
  LoadTrust(aConnection, aOptions.FHost);
  CacheDir = aOptions.FCache.empty()
                 ? LocalCacheDir
                 : Utf8ToUtf16(std::filesystem::absolute(aOptions.FCache).string() + "/");
  MakePrivateFolder(Utf16ToUtf8(CacheDir));
  // Two mounts on one cache folder would wipe each other's pending changes.
  const TFolderLock FCacheLock(Utf16ToUtf8(CacheDir));
  if (!FCacheLock.Held()) {
    std::cerr << "zelvo-cli: the cache folder " << Utf16ToUtf8(CacheDir)
              << " is in use by another login; give another one with --cache (nothing was "
                 "changed)\n";
    return 1;
  }
  if (!aOptions.FRecovery.empty())
    RecoveryDir = Utf8ToUtf16(std::filesystem::absolute(aOptions.FRecovery).string() + "/");
  DriveTrace = aOptions.FTrace;
  static TStderrObserver FObserver;
  SetTransferObserver(&FObserver);

  std::string FPassword;
  std::getline(std::cin, FPassword);
  std::u16string FServerTime;
  switch (LoginToServer(Utf8ToUtf16(aOptions.FClass), Utf8ToUtf16(aOptions.FUser),
                        Utf8ToUtf16(FPassword), FServerTime)) {
  case TLoginResult::Unreachable:
    std::cerr << "zelvo-cli: server \"" << aOptions.FHost << "\" could not be reached\n";
    return 1;
  case TLoginResult::Invalid:
    std::cerr << "zelvo-cli: server \"" << aOptions.FHost << "\" sent an invalid reply ("
              << Utf16ToUtf8(kInvalidReply) << ")\n";
    return 1;
  case TLoginResult::KeyRefused:
    TellKeyRefused(aOptions.FHost, aConnection.FPort);
    return 1;
  case TLoginResult::Refused:
    std::cerr << Utf16ToUtf8(kWrongLogin) << '\n';
    return 1;
  case TLoginResult::LoggedIn:
    break;
  }
  TellNews();
  if (!ServerTrust().SpeaksTls(
          TServerTrust::ServerName(aOptions.FHost, static_cast<uint16_t>(aConnection.FPort))))
    std::cerr << "zelvo-cli: the connection to " << aOptions.FHost
              << " is not encrypted (plain text): passwords and files cross the network in clear\n";

  // The signals are taken by sigwait below, never by a drive's threads.
  sigset_t FSignals;
  sigemptyset(&FSignals);
  sigaddset(&FSignals, SIGINT);
  sigaddset(&FSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &FSignals, nullptr);

  const auto FBase = std::filesystem::absolute(aOptions.FMountDir);
  const auto FOwn = FBase / "Z";
  const auto FShared = FBase / "Y";
  TDrives FDrives = MountYunDisks(Utf8ToUtf16(FOwn.string()), Utf8ToUtf16(FShared.string()));
  if (!WaitServing(FDrives, FOwn, FShared)) {
    std::cerr << "zelvo-cli: the drives could not be mounted at " << FBase.string() << '\n';
    UnmountYunDisks(FDrives);
    return 1;
  }
  if (CacheMaxBytes > 0)
    std::cerr << "zelvo-cli: the cache may take up to " << ByteSizeText(CacheMaxBytes)
              << " (--cache-max); " << ByteSizeText(FileSystem->CacheUsed()) << " in use\n";
  std::cout << "ready" << std::endl;
  int FSignal = 0;
  sigwait(&FSignals, &FSignal);
  UnmountYunDisks(FDrives);
  // The files copied to the recovery folder are told by the observer.
  for (const auto& FPath : SettlePendingChanges().FPending)
    std::cerr << "zelvo-cli: not yet on the server, sent at the next login: " << Utf16ToUtf8(FPath)
              << '\n';
  return 0;
}

} // namespace
} // namespace zelvo

int main(int argc, char** argv) {
  using namespace zelvo;
  // A mistyped command is named, not reported as a stray argument.
  if (argc > 1 && argv[1][0] != '-' && std::string_view(argv[1]) != "classes" &&
      std::string_view(argv[1]) != "users" && std::string_view(argv[1]) != "mount" &&
      std::string_view(argv[1]) != "trash") {
    std::cerr << "zelvo-cli: unknown command \"" << argv[1]
              << "\" (the commands are classes, users, mount and trash; see --help)\n";
    return 1;
  }
  CLI::App FApp{"Zelvo cloud disk client, headless"};
  FApp.require_subcommand(1);

  TConnectionOptions FClassesOptions;
  std::string FHosts;
  auto* FClasses = FApp.add_subcommand("classes", "list the classes of every server");
  AddConnectionOptions(*FClasses, FClassesOptions);
  FClasses->add_option("HOSTS", FHosts, "servers separated by |")->required();

  TConnectionOptions FUsersOptions;
  std::string FHost;
  std::string FClass;
  auto* FUsers = FApp.add_subcommand("users", "list the students of a class");
  AddConnectionOptions(*FUsers, FUsersOptions);
  FUsers->add_option("HOST", FHost, "the class's server")->required();
  FUsers->add_option("CLASS", FClass, "the class name")->required();

  TConnectionOptions FMountConnection;
  TMountOptions FMountOptions;
  auto* FMount = FApp.add_subcommand("mount", "log in and mount the drives");
  AddConnectionOptions(*FMount, FMountConnection);
  FMount->add_option(
      "--cache", FMountOptions.FCache,
      "cache folder (default: Cache/ beside the program, or ~/.cache/zelvo when installed)");
  FMount->add_option("--recovery", FMountOptions.FRecovery,
                     "where changes the server refused for good are kept (default: "
                     "~/.local/share/zelvo/未上传)");
  FMount->add_flag("--trace", FMountOptions.FTrace, "trace every drive callback on stderr");
  FMount->add_option("--cache-max", FMountOptions.FCacheMax,
                     "the most the cache may take on the disk, such as 64M or 10G (default: 10G; "
                     "0: no bound)");
  FMount
      ->add_option("--refresh", FMountOptions.FRefresh,
                   "seconds after which a folder is listed again (0: once per run)")
      ->capture_default_str()
      ->check(CLI::NonNegativeNumber);
  FMount
      ->add_option("--forget", FMountOptions.FForget,
                   "seconds after which a folder nothing looked at is forgotten, its memory given "
                   "back, and listed again when next looked at (0: kept for the run)")
      ->capture_default_str()
      ->check(CLI::NonNegativeNumber);
  FMount->add_option("HOST", FMountOptions.FHost, "the class's server")->required();
  FMount->add_option("CLASS", FMountOptions.FClass, "the class name")->required();
  FMount->add_option("USER", FMountOptions.FUser, "the user name")->required();
  FMount->add_option("MOUNTDIR", FMountOptions.FMountDir, "where Z and Y appear")->required();

  TConnectionOptions FTrashConnection;
  TTrashOptions FTrashOptions;
  auto* FTrash = FApp.add_subcommand(
      "trash", "list the deleted and replaced files the server keeps, or restore one");
  AddConnectionOptions(*FTrash, FTrashConnection);
  FTrash->add_option("ACTION", FTrashOptions.FAction, "list or restore")
      ->required()
      ->check(CLI::IsMember({"list", "restore"}));
  FTrash->add_option("HOST", FTrashOptions.FHost, "the class's server")->required();
  FTrash->add_option("CLASS", FTrashOptions.FClass, "the class name")->required();
  FTrash->add_option("USER", FTrashOptions.FUser, "the user name")->required();
  FTrash->add_option("ID", FTrashOptions.FId, "restore: the version, as list shows it");

  CLI11_PARSE(FApp, argc, argv);
  if (*FTrash) return RunTrash(FTrashConnection, FTrashOptions);
  if (*FClasses) return RunClasses(FClassesOptions, FHosts);
  if (*FMount) return RunMount(FMountConnection, FMountOptions);
  return RunUsers(FUsersOptions, FHost, FClass);
}
