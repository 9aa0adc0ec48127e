// Which version a save replaces, through real mounts: the server compares it when the upload is
// put in place (an edit saved elsewhere during a slow upload goes beside, never under it), a
// drive's own earlier save is never taken for someone else's edit, and what the drive last
// showed of the server's file is what a save replaces.
#include <fcntl.h>
#include <fstream>
#include <thread>
#include <unistd.h>

#include "tests/drive/MountFixture.h"
#include "tests/support/StallingProxy.h"

namespace zelvo::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// open(2) with aFlags, aText written, close(2): 0, or the errno of the call that failed.
int WriteThrough(const fs::path& aPath, int aFlags, const std::string& aText) {
  const int FFd = ::open(aPath.c_str(), aFlags, 0644);
  if (FFd < 0) return errno;
  const bool FOk = ::write(FFd, aText.data(), aText.size()) == static_cast<ssize_t>(aText.size());
  const int FError = FOk ? 0 : errno;
  return ::close(FFd) == 0 ? FError : errno;
}

using SaveBaseMountTest = MountFixture;

// The version is compared when the upload ends: a save that lands elsewhere while a 1 MiB upload
// crawls over a slow link keeps the name, and this save goes beside it.
TEST_F(SaveBaseMountTest, AnEditSavedDuringASlowUploadIsNeverReplaced) {
  TStallingProxy FProxy(FServer.Port());
  TMountProcess FSlow(FProxy.Port(), TMountSetup{.FTimeOutMs = 20000, .FPlainOnly = true});
  ASSERT_TRUE(FSlow.Ready()) << FSlow.Log();
  WriteText(FSlow.Own() / "report.bin", "first");
  ASSERT_EQ(Stored(Home() / "report.bin", "first"), "first");
  ASSERT_EQ(Read(FSlow.Own() / "report.bin"), "first"); // this drive holds that version
  FProxy.PaceRequests(256 * 1024);
  const std::string FMine(1 << 20, 'm');
  const auto FUploads = [&] { return FProxy.Requests("PUTIF") + FProxy.Requests("PUT"); };
  const int FBefore = FUploads();
  int FSaved = -1;
  std::thread FSaver([&] { FSaved = WriteThrough(FSlow.Own() / "report.bin", O_WRONLY, FMine); });
  ASSERT_TRUE(WaitUntil([&] { return FUploads() > FBefore; })); // under way, its check made
  WriteText(Home() / "report.bin", "saved on another computer meanwhile");
  FSaver.join();
  EXPECT_EQ(FSaved, 0) << "kept, beside the other edit";
  const std::string FKept = Read(Home() / "report.bin");
  EXPECT_TRUE(FKept == "saved on another computer meanwhile") << FKept.size() << " bytes";
  const auto FCopies = ConflictCopies(Home(), "report", ".bin");
  ASSERT_EQ(FCopies.size(), 1u);
  EXPECT_TRUE(Read(FCopies[0]) == FMine) << "this save, whole, beside it";
  EXPECT_EQ(FSlow.Stop(), 0);
}

// A save whose close failed is sent by the write-back queue; the program empties and rewrites the
// file while that send is under way: the rewrite replaces the queue's save, it is no conflict.
TEST_F(SaveBaseMountTest, ARewriteDuringTheQueuesSendIsNoConflict) {
  TStallingProxy FProxy(FServer.Port());
  TMountProcess FLinked(FProxy.Port(), TMountSetup{.FTimeOutMs = 3000, .FPlainOnly = true});
  ASSERT_TRUE(FLinked.Ready()) << FLinked.Log();
  ASSERT_EQ(WriteThrough(FLinked.Own() / "draft.txt", O_CREAT | O_WRONLY, "saved"), 0);
  const std::string FFirst(600000, 'f');
  FProxy.CloseEveryConnection(true);
  EXPECT_EQ(WriteThrough(FLinked.Own() / "draft.txt", O_WRONLY | O_TRUNC, FFirst), EIO);
  const auto FUploads = [&] { return FProxy.Requests("PUTIF") + FProxy.Requests("PUT"); };
  const int FBefore = FUploads();
  FProxy.PaceRequests(200 * 1024);
  FProxy.CloseEveryConnection(false);
  ASSERT_TRUE(WaitUntil([&] { return FUploads() > FBefore; })); // the queue's send, under way
  EXPECT_EQ(WriteThrough(FLinked.Own() / "draft.txt", O_WRONLY | O_TRUNC, "second"), 0);
  const std::string FKept = Stored(Home() / "draft.txt", "second");
  EXPECT_TRUE(FKept == "second") << FKept.size() << " bytes";
  EXPECT_TRUE(ConflictCopies(Home(), "draft", ".txt").empty());
  EXPECT_EQ(FLinked.Stop(), 0);
}

// A save the server stored whose answer was lost (the connection reset after the upload): its
// retry finds the file already there, with this very content, and takes it for stored instead of
// making a conflict copy of the drive's own save.
TEST_F(SaveBaseMountTest, ASaveWhoseAnswerWasLostIsNotItsOwnConflict) {
  TStallingProxy FProxy(FServer.Port());
  TMountProcess FLinked(FProxy.Port(), TMountSetup{.FTimeOutMs = 3000, .FPlainOnly = true});
  ASSERT_TRUE(FLinked.Ready()) << FLinked.Log();
  const auto FSentLater = [&] {
    const std::string FLog = FLinked.Log();
    size_t FCount = 0;
    for (size_t FAt = 0; (FAt = FLog.find("sent later", FAt)) != std::string::npos; ++FAt)
      ++FCount;
    return FCount;
  };
  for (const char* FName : {"new.txt", "欢迎使用.txt"}) { // made here, and one the server had
    const size_t FBefore = FSentLater();
    FProxy.ResetAfterUploads(1);
    EXPECT_EQ(WriteThrough(FLinked.Own() / FName, O_CREAT | O_WRONLY | O_TRUNC, "landed"), EIO)
        << FName;
    EXPECT_EQ(Stored(Home() / FName, "landed"), "landed") << FName;
    EXPECT_TRUE(WaitUntil([&] { return FSentLater() > FBefore; })) << FLinked.Log();
    const std::string FStem = fs::path(FName).stem().string();
    EXPECT_TRUE(ConflictCopies(Home(), FStem, ".txt").empty()) << FName;
    EXPECT_EQ(WriteThrough(FLinked.Own() / FName, O_WRONLY | O_APPEND, ", then more"), 0);
    EXPECT_EQ(Stored(Home() / FName, "landed, then more"), "landed, then more") << FName;
    EXPECT_TRUE(ConflictCopies(Home(), FStem, ".txt").empty()) << FName;
  }
  EXPECT_EQ(FLinked.Stop(), 0);
}

// Emptied, then written past the old end, round after round: each save replaces the drive's own
// one before it (whose upload may still run when the next close comes), never a conflict.
TEST_F(SaveBaseMountTest, BackToBackSavesAreNeverTheirOwnConflict) {
  ASSERT_TRUE(FMount.Ready()) << FMount.Log();
  std::string FLast;
  for (int FRound = 0; FRound < 20; ++FRound) {
    ASSERT_EQ(WriteThrough(Z("log.txt"), O_CREAT | O_WRONLY | O_TRUNC, ""), 0) << FRound;
    FLast = std::string(static_cast<size_t>(1000 + FRound * 300), static_cast<char>('a' + FRound));
    ASSERT_EQ(WriteThrough(Z("log.txt"), O_WRONLY | O_APPEND, FLast), 0) << FRound;
    EXPECT_EQ(fs::file_size(Z("log.txt")), FLast.size()) << FRound;
  }
  EXPECT_EQ(Stored(Home() / "log.txt", FLast), FLast);
  EXPECT_EQ(Read(Z("log.txt")), FLast);
  EXPECT_TRUE(ConflictCopies(Home(), "log", ".txt").empty());
  EXPECT_EQ(FMount.Stop(), 0);
}

// Another computer empties or replaces a file; once this drive shows the new content, the
// student's save replaces it (what the program saw), with no conflict copy: written in place, or
// through a temporary file renamed over it as editors save.
TEST_F(SaveBaseMountTest, ASaveReplacesTheVersionTheDriveLastShowed) {
  TMountProcess FQuick(FServer.Port(), TMountSetup{.FRefreshSeconds = 1});
  ASSERT_TRUE(FQuick.Ready()) << FQuick.Log();
  struct TCase {
    const char* FName;
    const char* FElsewhere;
    bool FByRename;
  };
  for (const TCase FCase :
       {TCase{"emptied.txt", "", false}, TCase{"replaced.txt", "other computer", false},
        TCase{"emptied2.txt", "", true}, TCase{"replaced2.txt", "other computer", true}}) {
    WriteText(FQuick.Own() / FCase.FName, "first version");
    ASSERT_EQ(Stored(Home() / FCase.FName, "first version"), "first version");
    ASSERT_EQ(Read(FQuick.Own() / FCase.FName), "first version");
    WriteText(Home() / FCase.FName, FCase.FElsewhere);
    ASSERT_TRUE(WaitUntil([&] { return Read(FQuick.Own() / FCase.FName) == FCase.FElsewhere; }))
        << FCase.FName;
    if (FCase.FByRename) {
      ASSERT_EQ(WriteThrough(FQuick.Own() / "~save.tmp", O_CREAT | O_WRONLY, "mine"), 0);
      ASSERT_EQ(
          ::rename((FQuick.Own() / "~save.tmp").c_str(), (FQuick.Own() / FCase.FName).c_str()), 0);
    } else {
      ASSERT_EQ(WriteThrough(FQuick.Own() / FCase.FName, O_WRONLY | O_TRUNC, "mine"), 0);
    }
    EXPECT_EQ(Stored(Home() / FCase.FName, "mine"), "mine") << FCase.FName;
    const std::string FStem = fs::path(FCase.FName).stem().string();
    EXPECT_TRUE(ConflictCopies(Home(), FStem, ".txt").empty()) << FCase.FName;
  }
  EXPECT_EQ(FQuick.Stop(), 0);
}

// A server that does not check saves itself: the drive asks for the version before it saves,
// and an edit saved elsewhere meanwhile still goes beside this one.
TEST(UncheckedSaveMountTest, ASaveAfterAnotherComputersSaveGoesBeside) {
  TServerProcess FServer(TServerSetup{.FAllowPlain = true, .FExtraArgs = {"--no-checked-saves"}});
  TMountProcess FMount(FServer.Port());
  ASSERT_TRUE(FMount.Ready()) << FMount.Log();
  const fs::path FHome = FServer.Storage() / "home/一年级一班/张三";
  WriteText(FMount.Own() / "plan.txt", "mine 1");
  ASSERT_TRUE(WaitUntil([&] { return TTempDir::ReadPath(FHome / "plan.txt") == "mine 1"; }));
  WriteText(FHome / "plan.txt", "other computer");
  ASSERT_EQ(WriteThrough(FMount.Own() / "plan.txt", O_WRONLY | O_TRUNC, "mine 2"), 0);
  EXPECT_EQ(TTempDir::ReadPath(FHome / "plan.txt"), "other computer");
  const auto FCopies = ConflictCopies(FHome, "plan", ".txt");
  ASSERT_EQ(FCopies.size(), 1u);
  EXPECT_EQ(TTempDir::ReadPath(FCopies[0]), "mine 2");
  EXPECT_EQ(FServer.Log().find("PUTIF"), std::string::npos) << "never asked of such a server";
  EXPECT_EQ(FMount.Stop(), 0);
}

} // namespace
} // namespace zelvo::test
