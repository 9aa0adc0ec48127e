// Changes made elsewhere, through real mounts: the server's storage changed behind the client's
// back, and two mounts of one student (two machines) saving one file.
#include <chrono>
#include <fcntl.h>
#include <fstream>
#include <set>
#include <thread>
#include <unistd.h>

#include "server/ZipWriter.h"
#include "tests/drive/MountFixture.h"
#include "tests/support/StallingProxy.h"

namespace zelvo::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A mount that lists its folders again after one second.
class RefreshMountTest : public MountFixture {
protected:
  TMountProcess FFast{FServer.Port(), TMountSetup{.FRefreshSeconds = 1}};
  fs::path Fast(const std::string& aPath) const { return FFast.Own() / aPath; }
  fs::path FastShare(const std::string& aPath) const { return FFast.Shared() / aPath; }
  // A file of the fast mount opened and read whole; "<none>" when it cannot be opened.
  std::string OpenedAndRead(const fs::path& aPath) const {
    std::ifstream FIn(FFast.Own() / aPath, std::ios::binary);
    return FIn ? std::string(std::istreambuf_iterator<char>(FIn), {}) : std::string("<none>");
  }
  fs::path Share() const { return FServer.Storage() / "share/一年级一班"; }
};

// A program that only ever opens and reads a file (each open starts the refresh that its own
// open would hold back): it still sees another computer's save, and then its deletion. The file
// is big enough that each read outlasts a listing.
TEST_F(RefreshMountTest, AFileOpenedOverAndOverSeesChangesElsewhere) {
  ASSERT_TRUE(FFast.Ready()) << FFast.Log();
  const std::string FFirst(4 << 20, 'a');
  const std::string FSecond(3 << 20, 'b');
  WriteText(Home() / "big.log", FFirst);
  const auto FOpenedAndRead = [&] { return OpenedAndRead("big.log"); };
  ASSERT_TRUE(WaitUntil([&] { return FOpenedAndRead() == FFirst; }));
  WriteText(Home() / "big.log", FSecond);
  EXPECT_TRUE(WaitUntil([&] { return FOpenedAndRead() == FSecond; }, 20s));
  fs::remove(Home() / "big.log");
  EXPECT_TRUE(WaitUntil([&] { return FOpenedAndRead() == "<none>"; }, 20s));
}

// The kernel keeps an unchanged file's pages from one open to the next, so a second read does
// not pass through the mount at all; once the file changed on the server, the next open reads
// the new bytes.
TEST_F(RefreshMountTest, AnUnchangedFileIsReadAgainFromTheKernelsCache) {
  ASSERT_TRUE(FFast.Ready()) << FFast.Log();
  const std::string FFirst(4 << 20, 'k');
  const std::string FSecond(3 << 20, 'n');
  WriteText(Home() / "kept.bin", FFirst);
  const auto FOpenedAndRead = [&] { return OpenedAndRead("kept.bin"); };
  ASSERT_TRUE(WaitUntil([&] { return FOpenedAndRead() == FFirst; }));
  const int64_t FBefore = BytesRead(FFast.Pid());
  ASSERT_EQ(FOpenedAndRead(), FFirst);
  EXPECT_LT(BytesRead(FFast.Pid()) - FBefore, 1 << 20) << "the content went through the mount";
  WriteText(Home() / "kept.bin", FSecond);
  EXPECT_TRUE(WaitUntil([&] { return FOpenedAndRead() == FSecond; }, 20s));
}

// A zip folder follows its archive: once the server holds another archive under that name, its
// entries read the new bytes (a small archive fetched whole, and one big enough to be read by
// range), and its new entries show.
TEST_F(RefreshMountTest, AZipFolderFollowsItsArchive) {
  ASSERT_TRUE(FFast.Ready()) << FFast.Log();
  for (const size_t FPadding : {size_t{0}, size_t{3} << 20}) {
    SCOPED_TRACE(FPadding ? "read by range" : "fetched whole");
    const std::string FName = FPadding ? "big.zip" : "small.zip";
    const auto FArchive = [&](const std::string& aText, bool aMore) {
      std::vector<server::TZipEntry> FEntries{{"x.txt", aText},
                                              {"pad.bin", std::string(FPadding, 'p'), false}};
      if (aMore) FEntries.push_back({"y.txt", "new"});
      std::ofstream(Home() / FName, std::ios::binary | std::ios::trunc)
          << server::MakeZip(FEntries);
    };
    const auto FEntry = [&](const std::string& aEntry) {
      return OpenedAndRead(fs::path(FName) / aEntry);
    };
    FArchive("one", false);
    ASSERT_TRUE(WaitUntil([&] { return FEntry("x.txt") == "one"; })) << FEntry("x.txt");
    FArchive("two", true);
    EXPECT_TRUE(WaitUntil([&] { return FEntry("x.txt") == "two"; }, 20s)) << FEntry("x.txt");
    EXPECT_EQ(FEntry("y.txt"), "new");
  }
}

// A refresh whose LIST was answered before a rename made here, and arrives after it: the folder
// never shows the old name again (a ghost answering EIO), nor loses the new one.
TEST(RefreshRaceTest, AListingOlderThanARenameIsNotTaken) {
  TServerProcess FServer{{.FAllowPlain = true}};
  TStallingProxy FProxy(FServer.Port());
  TMountProcess FMount(FProxy.Port(), TMountSetup{.FRefreshSeconds = 1, .FPlainOnly = true});
  ASSERT_TRUE(FMount.Ready()) << FMount.Log();
  const fs::path FOwn = FMount.Own();
  WriteText(FOwn / "r.txt", "renamed here");
  const fs::path FStored = FServer.Storage() / "home/一年级一班/张三/r.txt";
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(FStored); }));
  FProxy.DelayCommand("LIST", 1000ms);
  const int FLists = FProxy.Requests("LIST");
  ASSERT_TRUE(WaitUntil([&] {
    std::error_code FIgnored;
    (void)fs::is_empty(FOwn, FIgnored); // looks at the folder: a refresh once it is due
    return FProxy.Requests("LIST") > FLists;
  }));
  ASSERT_EQ(::rename((FOwn / "r.txt").c_str(), (FOwn / "r2.txt").c_str()), 0);
  const auto FNames = [&] {
    std::set<std::string> FSeen;
    for (const auto& FEntry : fs::directory_iterator(FOwn))
      FSeen.insert(FEntry.path().filename().string());
    return FSeen;
  };
  // Through the late answer and the LIST after it.
  for (const auto FUntil = std::chrono::steady_clock::now() + 3s;
       std::chrono::steady_clock::now() < FUntil;) {
    const auto FSeen = FNames();
    ASSERT_FALSE(FSeen.contains("r.txt")) << "the old name came back";
    ASSERT_TRUE(FSeen.contains("r2.txt")) << "the new name went";
  }
  EXPECT_EQ(TTempDir::ReadPath(FOwn / "r2.txt"), "renamed here");
  EXPECT_EQ(FMount.Stop(), 0);
}

TEST_F(RefreshMountTest, ChangesOnTheServerShowUpAfterThePeriod) {
  ASSERT_TRUE(FFast.Ready()) << FFast.Log();
  ASSERT_EQ(Read(Fast("作业/notes.txt")), "plain ASCII notes\n");
  ASSERT_TRUE(fs::exists(Fast("欢迎使用.txt")));
  ASSERT_FALSE(fs::exists(FastShare("新通知.txt")));
  const int FOpen = ::open(Fast("作业/第一周/数学.txt").c_str(), O_RDONLY);
  ASSERT_GE(FOpen, 0);
  char FBuffer[16] = {};
  ASSERT_EQ(::pread(FOpen, FBuffer, sizeof FBuffer, 0), 10); // its content is here now

  WriteText(Share() / "新通知.txt", "明天放假\n");
  WriteText(Home() / "作业/notes.txt", "changed on the server, longer than before\n");
  fs::remove(Home() / "欢迎使用.txt");
  fs::remove(Home() / "作业/第一周/数学.txt");

  EXPECT_TRUE(WaitUntil([&] { return fs::exists(FastShare("新通知.txt")); }))
      << "a new file in the share";
  EXPECT_TRUE(WaitUntil([&] { return !fs::exists(Fast("欢迎使用.txt")); })) << "a deleted file";
  EXPECT_TRUE(WaitUntil([&] {
    return Read(Fast("作业/notes.txt")) == "changed on the server, longer than before\n";
  })) << "a changed file reads its new content";
  // Open, so it stays through the refreshes, and reads as it was.
  std::this_thread::sleep_for(2500ms);
  EXPECT_TRUE(fs::exists(Fast("作业/第一周/数学.txt")));
  EXPECT_EQ(::pread(FOpen, FBuffer, sizeof FBuffer, 0), 10);
  ::close(FOpen);
  // What ls shows: the folder's listing, looked at again until a refresh has dropped it.
  const auto FListed = [&](const std::string& aName) {
    for (const auto& FEntry : fs::directory_iterator(Fast("作业/第一周")))
      if (FEntry.path().filename() == aName) return true;
    return false;
  };
  EXPECT_TRUE(WaitUntil([&] { return !FListed("数学.txt"); }, 20s)) << "gone once closed";

  // The mount with the default period has not looked again yet.
  EXPECT_TRUE(fs::exists(Z("欢迎使用.txt")) || !FMount.Ready());
  EXPECT_EQ(FFast.Stop(), 0);
}

TEST(RefreshOffTest, ZeroKeepsOneListingPerRun) {
  TServerProcess FServer{{.FAllowPlain = true}};
  TMountProcess FMount(FServer.Port(), TMountSetup{.FRefreshSeconds = 0});
  ASSERT_TRUE(FMount.Ready()) << FMount.Log();
  ASSERT_FALSE(fs::exists(FMount.Shared() / "新通知.txt"));
  WriteText(FServer.Storage() / "share/一年级一班/新通知.txt", "x");
  for (int i = 0; i < 3; ++i) {
    std::this_thread::sleep_for(1s);
    EXPECT_FALSE(fs::exists(FMount.Shared() / "新通知.txt"));
  }
  EXPECT_EQ(FMount.Stop(), 0);
}

// The same student on two machines: two mounts, two caches. The second save is checked against
// the server's entry of the file right before its upload, so no refresh timing matters: the
// machine that saves second has not listed the folder since it read the file.
TEST_F(RefreshMountTest, TwoEditsOfOneFileAreBothKept) {
  ASSERT_TRUE(FMount.Ready() && FFast.Ready()) << FMount.Log() << FFast.Log();
  ASSERT_EQ(Read(Z("作业/notes.txt")), "plain ASCII notes\n");
  ASSERT_EQ(Read(Z("作业/第一周/语文.txt")), "床前明月光，疑是地上霜。\n");

  WriteText(Fast("作业/notes.txt"), "saved on the first machine\n");
  ASSERT_EQ(Read(Home() / "作业/notes.txt"), "saved on the first machine\n");
  WriteText(Z("作业/notes.txt"), "saved on the second machine\n");
  WriteText(Z("作业/第一周/语文.txt"), "nobody else changed this\n");

  EXPECT_EQ(Read(Home() / "作业/第一周/语文.txt"), "nobody else changed this\n")
      << "an unchanged server version is simply replaced";
  // "notes (张三的冲突副本 yyyy-mm-dd HHmm).txt"
  const auto FIsConflictCopy = [](const std::string& aName) {
    const std::string FHead = "notes (张三的冲突副本 ";
    return aName.starts_with(FHead) && aName.ends_with(").txt") &&
           aName.size() == FHead.size() + std::string("2026-12-10 1530").size() + 5;
  };
  fs::path FCopy;
  for (const auto& FEntry : fs::directory_iterator(Home() / "作业"))
    if (FIsConflictCopy(FEntry.path().filename().string())) FCopy = FEntry.path();
  ASSERT_FALSE(FCopy.empty()) << FMount.Log() << FServer.Log();
  EXPECT_EQ(Read(FCopy), "saved on the second machine\n");
  EXPECT_EQ(Read(Home() / "作业/notes.txt"), "saved on the first machine\n");
  EXPECT_TRUE(fs::exists(Z("作业") / FCopy.filename())) << "both show on the drive";
  EXPECT_EQ(Read(Z("作业/notes.txt")), "saved on the first machine\n");
  EXPECT_TRUE(WaitUntil([&] { return fs::exists(Fast("作业") / FCopy.filename()); }))
      << "and on the other machine once it lists again";
  EXPECT_EQ(FMount.Stop(), 0);
  EXPECT_NE(FMount.Log().find("was changed on the server meanwhile"), std::string::npos)
      << FMount.Log();
}

// The names a folder of a drive shows; none when it cannot be listed.
std::set<std::string> Names(const fs::path& aFolder) {
  std::set<std::string> FNames;
  std::error_code FError;
  for (const auto& FEntry : fs::directory_iterator(aFolder, FError))
    FNames.insert(FEntry.path().filename().string());
  return FNames;
}

// A mount that lists each folder once, and forgets a listing nothing looked at for a second.
class ForgetMountTest : public MountFixture {
protected:
  // Mounted once the server holds what the test made (the root is listed at the start).
  void Mount() {
    FForgetful = std::make_unique<TMountProcess>(
        FServer.Port(), TMountSetup{.FRefreshSeconds = 0, .FForgetSeconds = 1});
  }
  fs::path F(const std::string& aPath) const { return FForgetful->Own() / aPath; }
  std::unique_ptr<TMountProcess> FForgetful;
};

// A folder nothing looked at for the forget time is listed again when next looked at: a name
// made on the server meanwhile shows, though this mount lists a folder only once otherwise.
// What is here stays: the folder of a file open all along keeps its listing, and the file still
// writes and saves.
TEST_F(ForgetMountTest, AFolderNothingLooksAtIsListedAgainAndLosesNothing) {
  fs::create_directories(Home() / "idle/deeper");
  fs::create_directories(Home() / "busy");
  WriteText(Home() / "idle/deeper/a.txt", "a");
  Mount();
  ASSERT_TRUE(FForgetful->Ready()) << FForgetful->Log();
  ASSERT_EQ(Names(F("idle/deeper")), std::set<std::string>{"a.txt"});
  const int FOpen = ::open(F("busy/open.txt").c_str(), O_CREAT | O_RDWR, 0644);
  ASSERT_GE(FOpen, 0);
  ASSERT_EQ(::write(FOpen, "first ", 6), 6);
  WriteText(Home() / "idle/deeper/b.txt", "b");
  WriteText(Home() / "busy/elsewhere.txt", "x");
  // Looked at every 1.5 s, so that the mount can forget it in between.
  const auto FEnd = std::chrono::steady_clock::now() + 60s;
  while (!Names(F("idle/deeper")).contains("b.txt") && std::chrono::steady_clock::now() < FEnd)
    std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(Names(F("idle/deeper")), (std::set<std::string>{"a.txt", "b.txt"}));
  EXPECT_EQ(Read(F("idle/deeper/a.txt")), "a");
  EXPECT_EQ(Names(F("busy")), std::set<std::string>{"open.txt"})
      << "a busy folder was listed again";
  ASSERT_EQ(::write(FOpen, "second", 6), 6);
  ASSERT_EQ(::close(FOpen), 0);
  EXPECT_EQ(Stored(Home() / "busy/open.txt", "first second"), "first second");
}

// A mount that forgets a listing nothing looked at for a second, through a proxy that holds back
// every MOVE's answer: moves outlast the forget time.
class ForgetMoveTest : public ::testing::Test {
protected:
  void SetUp() override {
    for (const char* FFolder : {"from", "into"})
      fs::create_directories(Home() / FFolder);
    WriteText(Home() / "from/a.txt", "moved while slow");
    WriteText(Home() / "from/b.log", "old log ");
    WriteText(Home() / "into/other.txt", "other");
    FProxy.DelayCommand("MOVE", 3000ms);
    FSlow = std::make_unique<TMountProcess>(
        FProxy.Port(), TMountSetup{.FRefreshSeconds = 0, .FForgetSeconds = 1, .FPlainOnly = true});
    ASSERT_TRUE(FSlow->Ready()) << FSlow->Log();
  }
  fs::path S(const std::string& aPath) const { return FSlow->Own() / aPath; }
  fs::path Home() const { return FServer.Storage() / "home/一年级一班/张三"; }
  // What the server stores, once it has it (the proxy reads requests: plain text).
  static std::string Stored(const fs::path& aPath, const std::string& aExpected) {
    WaitUntil([&] { return fs::exists(aPath) && TTempDir::ReadPath(aPath) == aExpected; });
    return fs::exists(aPath) ? TTempDir::ReadPath(aPath) : "<missing>";
  }
  TServerProcess FServer{{.FAllowPlain = true}};
  TStallingProxy FProxy{FServer.Port()};
  std::unique_ptr<TMountProcess> FSlow;
};

// The folder a slow move goes into keeps its listing until the move is done, and so does the
// target of a rename that waits for its file's close: the moved files land under their new
// names, and the mount stays up.
TEST_F(ForgetMoveTest, FoldersAMoveGoesIntoKeepTheirListings) {
  ASSERT_EQ(Names(S("into")), std::set<std::string>{"other.txt"});
  ASSERT_EQ(Names(S("from")), (std::set<std::string>{"a.txt", "b.log"}));
  ASSERT_EQ(::rename(S("from/a.txt").c_str(), S("into/a.txt").c_str()), 0);
  const int FLog = ::open(S("from/b.log").c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(FLog, 0);
  ASSERT_EQ(::rename(S("from/b.log").c_str(), S("into/b.log.1").c_str()), 0);
  ASSERT_EQ(::write(FLog, "appended", 8), 8);
  // Nothing looks at either folder for longer than the forget time.
  std::this_thread::sleep_for(2500ms);
  ASSERT_EQ(::close(FLog), 0);
  EXPECT_EQ(Stored(Home() / "into/a.txt", "moved while slow"), "moved while slow");
  EXPECT_EQ(Stored(Home() / "into/b.log.1", "old log appended"), "old log appended");
  EXPECT_EQ(Names(S("into")), (std::set<std::string>{"a.txt", "b.log.1", "other.txt"}));
  EXPECT_EQ(FSlow->Stop(), 0) << FSlow->Log();
}

} // namespace
} // namespace zelvo::test
