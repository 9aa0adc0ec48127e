// Pending changes through real mounts: one mount per cache folder, a journal that is checked, a
// change the server refuses for good, a login the server lost, files never uploaded at logout,
// servers told apart by port, a save past the quota, a crash right after a close, an earlier run's
// new file meeting a file of its name, and a write after a failed download.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/drive/MountFixture.h"
#include "tests/support/RawPeer.h"
#include "tests/support/StallingProxy.h"

namespace zelvo::test {
namespace {

namespace fs = std::filesystem;

constexpr char kHome[] = "\\home\\一年级一班\\张三\\";
constexpr size_t kMaxRefusals = 3; // the write-back queue's (WriteBackQueue.h)

class WriteBackMountTest : public ::testing::Test {
protected:
  static fs::path Home(const TServerProcess& aServer) {
    return aServer.Storage() / "home/一年级一班/张三";
  }
  static std::string Read(const fs::path& aPath) { return TTempDir::ReadPath(aPath); }
  static std::string Stored(const fs::path& aPath, const std::string& aExpected) {
    WaitUntil([&] { return fs::exists(aPath) && Read(aPath) == aExpected; });
    return fs::exists(aPath) ? Read(aPath) : "<missing>";
  }
  // A pending change an earlier run left: its content file and its journal line.
  void LeavePending(uint16_t aPort, const std::string& aDrivePath, const std::string& aContent) {
    const std::string FFile = "pending-test-" + std::to_string(++FLeft) + ".cache";
    FCache.WriteFile(FFile, aContent);
    std::ofstream(FCache.Path() / "pending.journal", std::ios::app)
        << "2\t127.0.0.1\t" << aPort << '\t' << kHome << '\\' << aDrivePath << '\t' << FFile
        << "\t\t\t0\t\n";
  }
  TMountSetup Setup() const { return TMountSetup{.FCache = FCache.Path()}; }
  // The uploads the server's log shows refused with aReason in their line.
  size_t RefusedPuts(const std::string& aReason) const {
    size_t FCount = 0;
    std::istringstream FLog(FServer.Log());
    for (std::string FLine; std::getline(FLog, FLine);)
      FCount += FLine.find(" PUT") != std::string::npos && FLine.find(aReason) != std::string::npos;
    return FCount;
  }

  TServerProcess FServer{{.FAllowPlain = true}};
  TTempDir FCache;
  int FLeft = 0;
};

// Changes left from an earlier run, sent again while the student lists their folder and deletes
// one of them: the listing never takes the content file the send reads (the send's end removes
// it), and the deletion is not undone by the send that was under way.
TEST_F(WriteBackMountTest, AListingOrDeletionDuringTheSendOfAnEarlierChangeLosesNothing) {
  TStallingProxy FProxy(FServer.Port());
  const std::string FEarlier(1 << 20, 'p');
  LeavePending(FProxy.Port(), "作业\\earlier.txt", FEarlier);
  LeavePending(FProxy.Port(), "作业\\notes.txt", FEarlier);
  FProxy.ResetAfterUploads(1); // the round at the start fails: the queue's thread sends it
  FProxy.PaceRequests(512 * 1024);
  TMountProcess FMount(
      FProxy.Port(),
      TMountSetup{.FCache = FCache.Path(), .FRefreshSeconds = 1, .FPlainOnly = true});
  ASSERT_TRUE(FMount.Ready()) << FMount.Log();
  const auto FUploads = [&] { return FProxy.Requests("PUT") + FProxy.Requests("PUTIF"); };
  ASSERT_TRUE(WaitUntil([&] { return FUploads() >= 2; })); // earlier.txt, once more
  EXPECT_EQ(Shell("ls '" + (FMount.Own() / "作业").string() + "' > /dev/null"), 0);
  ASSERT_TRUE(WaitUntil([&] { return FUploads() >= 3; })); // notes.txt
  EXPECT_EQ(::unlink((FMount.Own() / "作业/notes.txt").c_str()), 0) << std::strerror(errno);
  ASSERT_TRUE(Stored(Home(FServer) / "作业/earlier.txt", FEarlier) == FEarlier);
  const fs::path FShown = FMount.Own() / "作业/earlier.txt";
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(FShown) && Read(FShown) == FEarlier; }));
  std::ofstream(FShown, std::ios::app) << "+more";
  const std::string FSaved = Stored(Home(FServer) / "作业/earlier.txt", FEarlier + "+more");
  EXPECT_TRUE(FSaved == FEarlier + "+more") << FSaved.size() << " bytes\n" << FMount.Log();
  EXPECT_TRUE(WaitUntil([&] {
    return FCache.ReadFile("pending.journal").find("notes.txt") == std::string::npos &&
           !fs::exists(Home(FServer) / "作业/notes.txt");
  })) << "the deletion came last";
  EXPECT_EQ(FMount.Stop(), 0);
}

TEST_F(WriteBackMountTest, ASecondMountOfOneCacheFolderTouchesNothing) {
  TMountProcess FFirst(FServer.Port(), Setup());
  ASSERT_TRUE(FFirst.Ready()) << FFirst.Log();
  FServer.Stop();
  // Kept, not sent.
  const int FWritten = Shell("printf mine > '" + (FFirst.Own() / "mine.txt").string() + "'");
  // Polled: a loaded machine's mount may write the line a moment after printf has ended (once
  // seen missing when read at once).
  std::string FJournal;
  ASSERT_TRUE(WaitUntil([&] {
    FJournal = FCache.ReadFile("pending.journal");
    return FJournal.find("mine.txt") != std::string::npos;
  })) << "printf: "
      << FWritten << "\n"
      << FJournal << FFirst.Log();
  const size_t FContentAt = FJournal.find("item-");
  const std::string FContent =
      FJournal.substr(FContentAt, FJournal.find('\t', FContentAt) - FContentAt);

  // The server stays down meanwhile: only the first mount's queue could send (or count) it, and
  // the second one is refused before it logs in.
  TMountSetup FSecondSetup = Setup();
  FSecondSetup.FUser = "李四";
  FSecondSetup.FExpectReady = false;
  TMountProcess FSecond(FServer.Port(), FSecondSetup);
  EXPECT_FALSE(FSecond.Ready());
  EXPECT_EQ(FSecond.Stop(), 1) << FSecond.Log();
  EXPECT_NE(FSecond.Log().find("is in use by another login"), std::string::npos) << FSecond.Log();
  EXPECT_NE(FCache.ReadFile("pending.journal").find("mine.txt\t" + FContent), std::string::npos);
  EXPECT_EQ(FCache.ReadFile(FContent), "mine");
  // The first mount's change was left alone, so it still arrives.
  FServer.Start();
  EXPECT_EQ(Stored(Home(FServer) / "mine.txt", "mine"), "mine");
}

// A journal line naming a file outside the cache folder is never read, sent or deleted.
TEST_F(WriteBackMountTest, AJournalLinePointingOutsideIsSetAside) {
  TTempDir FElsewhere;
  FElsewhere.WriteFile("secret.txt", "not for the server");
  std::ofstream(FCache.Path() / "pending.journal")
      << "127.0.0.1\t" << kHome << "\\secret.txt\t" << (FElsewhere.Path() / "secret.txt").string()
      << '\n';
  TMountProcess FMount(FServer.Port(), Setup());
  ASSERT_TRUE(FMount.Ready()) << FMount.Log();
  EXPECT_FALSE(fs::exists(Home(FServer) / "secret.txt"));
  EXPECT_FALSE(fs::exists(FMount.Own() / "secret.txt"));
  EXPECT_EQ(FElsewhere.ReadFile("secret.txt"), "not for the server");
  EXPECT_NE(FMount.Log().find("set aside"), std::string::npos) << FMount.Log();
  EXPECT_EQ(FMount.Stop(), 0);
  EXPECT_EQ(FElsewhere.ReadFile("secret.txt"), "not for the server");
}

// A change whose folder another machine deleted is refused for good: three tries, then its
// content is in the recovery folder and the student is told where.
TEST_F(WriteBackMountTest, AChangeRefusedForGoodIsKeptInTheRecoveryFolder) {
  LeavePending(FServer.Port(), "gone\\f.txt", "my work");
  TMountProcess FMount(FServer.Port(), Setup());
  ASSERT_TRUE(FMount.Ready()) << FMount.Log();
  const fs::path FKept = FMount.Recovery() / "127.0.0.1/gone/f.txt";
  EXPECT_TRUE(WaitUntil([&] { return fs::exists(FKept); })) << FMount.Log();
  EXPECT_EQ(Read(FKept), "my work");
  EXPECT_TRUE(WaitUntil([&] { return FMount.Log().find(FKept.string()) != std::string::npos; }))
      << FMount.Log();
  // The drive answers meanwhile and afterwards, and nothing waits any more.
  EXPECT_EQ(Shell("ls '" + FMount.Own().string() + "' > /dev/null"), 0);
  EXPECT_EQ(FCache.ReadFile("pending.journal").find("f.txt"), std::string::npos);
  size_t FPuts = 0;
  for (size_t FAt = 0; (FAt = FServer.Log().find("PUT", FAt)) != std::string::npos; ++FAt)
    ++FPuts;
  EXPECT_EQ(FPuts, 3u) << FServer.Log();
  EXPECT_EQ(FMount.Stop(), 0);
  EXPECT_EQ(FMount.Log().find("sent at the next login"), std::string::npos) << FMount.Log();
}

// A login the server lost (an administrator reset the password) refuses every change, which
// says nothing of the change: it stays pending however often it is refused, the student is told
// once to log in again, and the next login sends it.
TEST_F(WriteBackMountTest, AChangeRefusedForALostLoginIsSentAfterTheNextLogin) {
  TMountProcess FMount(FServer.Port(), Setup());
  ASSERT_TRUE(FMount.Ready()) << FMount.Log();
  ASSERT_EQ(
      TServerProcess::RunTool("set-password '" + FServer.Folder().string() + "' 一年级一班 张三",
                              "reset by the teacher\n"),
      0);
  // The running server notices the reset within seconds: the mount's folders are then refused.
  const auto FProbe = FMount.Own() / "probe";
  EXPECT_TRUE(WaitUntil([&] {
    if (::mkdir(FProbe.c_str(), 0755) != 0) return true;
    ::rmdir(FProbe.c_str());
    return false;
  }));
  // The program's save fails (EACCES), and the change is kept.
  const int FFd = ::open((FMount.Own() / "作业.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(FFd, 0);
  EXPECT_EQ(::write(FFd, "my work", 7), 7);
  EXPECT_EQ(::close(FFd), -1) << "the save was refused";
  EXPECT_EQ(errno, EACCES) << std::strerror(errno);
  // More tries than a refused change gets, none given up.
  const auto FRefusedPuts = [&] { return RefusedPuts("no session"); };
  EXPECT_TRUE(WaitUntil([&] { return FRefusedPuts() > 1 + kMaxRefusals; })) << FServer.Log();
  const std::string FTold = "log in again";
  const size_t FFirst = FMount.Log().find(FTold);
  EXPECT_NE(FFirst, std::string::npos) << FMount.Log();
  EXPECT_EQ(FMount.Log().find(FTold, FFirst + 1), std::string::npos) << "told once";
  EXPECT_EQ(FMount.Stop(), 0);
  EXPECT_NE(FMount.Log().find("sent at the next login: /作业.txt"), std::string::npos)
      << FMount.Log();
  EXPECT_FALSE(fs::exists(FMount.Recovery() / "127.0.0.1/作业.txt"));

  TMountSetup FAgain = Setup();
  FAgain.FPassword = "reset by the teacher";
  TMountProcess FNext(FServer.Port(), FAgain);
  ASSERT_TRUE(FNext.Ready()) << FNext.Log();
  EXPECT_EQ(Stored(Home(FServer) / "作业.txt", "my work"), "my work");
}

// A save past the student's quota fails at the close with EDQUOT (not ENOSPC: the disk has
// room, the student has none), and the change is kept and sent again, never given up for it,
// until room comes.
TEST_F(WriteBackMountTest, AChangePastTheQuotaFailsWithEdquotAndLandsOnceThereIsRoom) {
  const std::string FFolder = "'" + FServer.Folder().string() + "'";
  ASSERT_EQ(TServerProcess::RunTool("set-quota " + FFolder + " 一年级一班 张三 5M"), 0);
  TMountProcess FMount(FServer.Port(), Setup());
  ASSERT_TRUE(FMount.Ready()) << FMount.Log();
  const std::string FContent(2 << 20, 'w');
  const int FFd = ::open((FMount.Own() / "大作业.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(FFd, 0);
  EXPECT_EQ(::write(FFd, FContent.data(), FContent.size()), static_cast<ssize_t>(FContent.size()));
  EXPECT_EQ(::close(FFd), -1) << "the save was refused";
  EXPECT_EQ(errno, EDQUOT) << std::strerror(errno);
  const auto FQuotaRefusals = [&] { return RefusedPuts("quota"); };
  EXPECT_TRUE(WaitUntil([&] { return FQuotaRefusals() > 1 + kMaxRefusals; })) << FServer.Log();
  EXPECT_FALSE(fs::exists(FMount.Recovery() / "127.0.0.1/大作业.bin")) << "never given up";
  ASSERT_EQ(TServerProcess::RunTool("set-quota " + FFolder + " 一年级一班 张三 10M"), 0);
  EXPECT_EQ(Stored(Home(FServer) / "大作业.bin", FContent).size(), FContent.size());
  EXPECT_EQ(FMount.Stop(), 0);
}

// Files that are never uploaded are copied to the recovery folder at logout, before the cache
// folder is cleaned, laid out as a change given up is (a free name beside an older copy); the
// student is told where.
TEST_F(WriteBackMountTest, FilesNeverUploadedAreKeptInTheRecoveryFolderAtLogout) {
  TMountProcess FMount(FServer.Port(), Setup());
  ASSERT_TRUE(FMount.Ready()) << FMount.Log();
  const fs::path FKept = FMount.Recovery() / "127.0.0.1";
  fs::create_directories(FKept);
  std::ofstream(FKept / "草稿.tmp") << "an older copy";
  ASSERT_EQ(Shell("mkdir '" + (FMount.Own() / "工具").string() + "'"), 0);
  ASSERT_EQ(Shell("printf scratch > '" + (FMount.Own() / "草稿.tmp").string() + "'"), 0);
  ASSERT_EQ(
      Shell("head -c 300000 /dev/urandom > '" + (FMount.Own() / "工具/setup.exe").string() + "'"),
      0);
  const std::string FExe = Read(FMount.Own() / "工具/setup.exe");
  ASSERT_EQ(FExe.size(), 300000u);
  EXPECT_EQ(FMount.Stop(), 0);
  EXPECT_EQ(Read(FKept / "草稿 (2).tmp"), "scratch");
  EXPECT_EQ(Read(FKept / "草稿.tmp"), "an older copy");
  EXPECT_EQ(Read(FKept / "工具/setup.exe"), FExe);
  for (const fs::path& FCopy : {FKept / "草稿 (2).tmp", FKept / "工具/setup.exe"})
    EXPECT_NE(FMount.Log().find("kept in " + FCopy.string()), std::string::npos) << FMount.Log();
  EXPECT_FALSE(fs::exists(Home(FServer) / "草稿.tmp"));
  EXPECT_FALSE(fs::exists(Home(FServer) / "工具/setup.exe"));
  for (const auto& FItem : fs::directory_iterator(FCache.Path()))
    EXPECT_NE(FItem.path().extension(), ".cache") << "the cache folder is cleaned after the copy";
}

// Two servers on one host: a change goes only to the server (port) it was made on.
TEST_F(WriteBackMountTest, AChangeGoesOnlyToItsOwnPort) {
  TServerProcess FOther;
  LeavePending(FOther.Port(), "port.txt", "for the other server");
  {
    TMountProcess FHere(FServer.Port(), Setup());
    ASSERT_TRUE(FHere.Ready()) << FHere.Log();
    EXPECT_FALSE(fs::exists(Home(FServer) / "port.txt"));
    EXPECT_FALSE(fs::exists(FHere.Own() / "port.txt"));
    EXPECT_EQ(FHere.Stop(), 0);
  }
  TMountProcess FThere(FOther.Port(), Setup());
  ASSERT_TRUE(FThere.Ready()) << FThere.Log();
  EXPECT_EQ(Stored(Home(FOther) / "port.txt", "for the other server"), "for the other server");
  EXPECT_FALSE(fs::exists(Home(FServer) / "port.txt"));
}

// ": > f" with the server down returns 0 only once the truncation is kept: a kill -9 right
// after it loses nothing.
TEST_F(WriteBackMountTest, ATruncationSurvivesACrashRightAfterItsClose) {
  std::ofstream(Home(FServer) / "f.txt") << "OLD";
  {
    TMountProcess FMount(FServer.Port(), Setup());
    ASSERT_TRUE(FMount.Ready()) << FMount.Log();
    ASSERT_EQ(Read(FMount.Own() / "f.txt"), "OLD");
    FServer.Stop();
    EXPECT_EQ(Shell(": > '" + (FMount.Own() / "f.txt").string() + "'"), 0);
    FMount.Crash();
  }
  FServer.Start();
  TMountProcess FAgain(FServer.Port(), Setup());
  ASSERT_TRUE(FAgain.Ready()) << FAgain.Log();
  EXPECT_EQ(Stored(Home(FServer) / "f.txt", ""), "");
}

// A new file an earlier run left pending, whose name the server holds now: another computer's
// file, or this very content, stored before a power cut took the journal's line of its
// confirmation. Compared, never overwritten: the same content is taken for stored, another goes
// beside it as a conflict copy. Sent straight from the journal at the start, and shown on the
// drive first (its first try's answer lost).
TEST_F(WriteBackMountTest, AnEarlierRunsNewFileNeverOverwritesAFileOfItsName) {
  for (const bool FShownFirst : {false, true}) {
    SCOPED_TRACE(FShownFirst ? "shown first" : "from the journal");
    const std::string FWay = FShownFirst ? "-shown" : "";
    TStallingProxy FProxy(FServer.Port());
    FProxy.ResetAfterUploads(FShownFirst ? 2 : 0);
    const uint16_t FPort = FShownFirst ? FProxy.Port() : FServer.Port();
    for (const char* FStem : {"landed", "theirs"}) {
      std::ofstream(Home(FServer) / (FStem + FWay + ".txt")) << "server's";
      LeavePending(FPort, FStem + FWay + ".txt",
                   std::string(FStem) == "landed" ? "server's" : "mine");
    }
    TMountProcess FMount(FPort, TMountSetup{.FCache = FCache.Path(), .FPlainOnly = FShownFirst});
    ASSERT_TRUE(FMount.Ready()) << FMount.Log();
    if (FShownFirst) {
      ASSERT_TRUE(WaitUntil([&] { return FProxy.Requests("PUT") + FProxy.Requests("PUTIF") >= 2; }))
          << FMount.Log();
      EXPECT_EQ(Shell("ls '" + FMount.Own().string() + "' > /dev/null"), 0);
    }
    EXPECT_TRUE(WaitUntil([&] { return FCache.ReadFile("pending.journal").empty(); }))
        << FCache.ReadFile("pending.journal") << FMount.Log();
    EXPECT_EQ(Read(Home(FServer) / ("landed" + FWay + ".txt")), "server's");
    EXPECT_EQ(Read(Home(FServer) / ("theirs" + FWay + ".txt")), "server's");
    EXPECT_TRUE(ConflictCopies(Home(FServer), "landed" + FWay, ".txt").empty());
    const auto FCopies = ConflictCopies(Home(FServer), "theirs" + FWay, ".txt");
    ASSERT_EQ(FCopies.size(), 1u) << FMount.Log();
    EXPECT_EQ(Read(FCopies[0]), "mine");
    EXPECT_EQ(FMount.Stop(), 0);
  }
}

// A write to a file whose download just failed fails at once, without a second download under
// the tree's lock.
TEST_F(WriteBackMountTest, AWriteAfterAFailedDownloadFailsAtOnce) {
  std::ofstream(Home(FServer) / "f.txt") << "OLD";
  TStallingProxy FProxy(FServer.Port());
  TMountSetup FSetup = Setup();
  FSetup.FTimeOutMs = 1500;
  FSetup.FPlainOnly = true;
  TMountProcess FMount(FProxy.Port(), FSetup);
  ASSERT_TRUE(FMount.Ready()) << FMount.Log();
  ASSERT_EQ(Shell("ls '" + FMount.Own().string() + "' > /dev/null"), 0);
  FProxy.Stall();
  const int FBefore = FProxy.Accepted();
  std::string FOutput;
  EXPECT_NE(Shell("printf x >> '" + (FMount.Own() / "f.txt").string() + "'", &FOutput), 0);
  EXPECT_NE(FOutput.find("I/O error"), std::string::npos) << FOutput;
  EXPECT_EQ(FProxy.Accepted() - FBefore, 1) << "one download, outside the lock";
  EXPECT_EQ(Shell("ls '" + FMount.Shared().string() + "' > /dev/null"), 0);
  FProxy.Resume();
  EXPECT_EQ(Read(Home(FServer) / "f.txt"), "OLD");
}

} // namespace
} // namespace zelvo::test
