// The disk's reserve: on a disk of the test's own (a small tmpfs, which needs root), uploads stop
// before the disk is full, and logins (a session written to the database on that disk), listings
// and downloads go on; room given back lets uploads go again. With a disk that tests describe,
// uploads at once hold their room together. Listings wait in a spool of their own, bounded.
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <sys/mount.h>

#include "server/DiskReserve.h"
#include "tests/support/RawPeer.h"
#include "tests/support/ServerProcess.h"

namespace zelvo {
namespace {

namespace fs = std::filesystem;
using server::TDiskReserve;
using test::TRawPeer;
using test::TServerProcess;

constexpr int64_t kMiB = 1 << 20;
const std::string kZhang = "\\home\\一年级一班\\张三";
const std::string kLi = "\\home\\一年级一班\\李四";

// A tmpfs of aSize mounted over aAt for the object's life (what was there stays beneath).
class TSmallDisk {
public:
  TSmallDisk(fs::path aAt, const std::string& aSize) : FAt(std::move(aAt)) {
    FMounted =
        ::mount("tmpfs", FAt.c_str(), "tmpfs", 0, ("size=" + aSize + ",mode=0700").c_str()) == 0;
  }
  TSmallDisk(const TSmallDisk&) = delete;
  TSmallDisk& operator=(const TSmallDisk&) = delete;
  ~TSmallDisk() {
    if (FMounted) ::umount2(FAt.c_str(), MNT_DETACH);
  }
  bool Mounted() const { return FMounted; }

private:
  fs::path FAt;
  bool FMounted = false;
};

// From the computer of the student whose home the line names (李四 logs in from 127.0.0.2).
std::string Change(uint16_t aPort, const std::string& aLine, const std::string& aBody = "") {
  const std::string FSource = aLine.find(kLi) == std::string::npos ? "127.0.0.1" : "127.0.0.2";
  const std::string FReply = TRawPeer::Exchange(aPort, aLine, FSource, aBody);
  if (FReply.size() <= 4 + 3) return "<closed>";
  const std::string FText = FReply.substr(4 + 3);
  return FText.substr(0, FText.find("\r\n"));
}

std::string Put(uint16_t aPort, const std::string& aPath, int64_t aSize) {
  return Change(aPort, "PUT " + aPath,
                test::CountedBlock(std::string(static_cast<size_t>(aSize), 'r')));
}

TEST(ReserveTest, AFullDiskStillLogsInAndLists) {
  TServerProcess FServer(test::TServerSetup{.FDemo = false});
  FServer.Stop();
  TSmallDisk FDisk(FServer.Folder(), "16m");
  if (!FDisk.Mounted()) GTEST_SKIP() << "a disk of the test's own needs root (mount)";
  const std::string FFolder = "'" + FServer.Folder().string() + "'";
  ASSERT_EQ(TServerProcess::RunTool("init " + FFolder), 0);
  for (const char* FUser : {"张三", "李四"})
    ASSERT_EQ(TServerProcess::RunTool("add-user " + FFolder + " 一年级一班 " + FUser, "zelvo123\n"),
              0);
  FServer.Start();
  const uint16_t FPort = FServer.Port();
  ASSERT_TRUE(test::LogIn(FPort, "一年级一班", "张三"));

  int FStored = 0;
  std::string FLast;
  for (int i = 0; i < 32; ++i) {
    FLast = Put(FPort, kZhang + "\\fill" + std::to_string(i) + ".bin", kMiB);
    if (!FLast.starts_with("OK ")) break;
    ++FStored;
  }
  EXPECT_EQ(FLast, "refused (disk full)");
  EXPECT_GT(FStored, 8) << "uploads went until the reserve";
  // The full disk still logs students in, lists and serves files.
  ASSERT_TRUE(test::LogIn(FPort, "一年级一班", "李四", "127.0.0.2"));
  EXPECT_GT(TRawPeer::Exchange(FPort, "LIST " + kZhang + "\\*").size(), 4u + 12 * 592);
  EXPECT_EQ(TRawPeer::Exchange(FPort, "GET " + kZhang + "\\fill0.bin").size(), 4u + kMiB);
  EXPECT_EQ(Put(FPort, kLi + "\\a.bin", kMiB), "refused (disk full)");
  // Room given back lets uploads go again.
  EXPECT_EQ(Change(FPort, "DELETE " + kZhang + "\\fill0.bin"), "OK");
  // (a deletion on a nearly full disk frees its room: the trash keeps nothing there).
  EXPECT_TRUE(Put(FPort, kLi + "\\a.bin", kMiB).starts_with("OK "));
  FServer.Stop();
}

TEST(ReserveTest, UploadsAtOnceHoldTheirRoomTogether) {
  TDiskReserve::TDisk FDisk{100 * kMiB, 1000 * kMiB};
  TDiskReserve FReserve("5%", [&] { return std::optional(FDisk); });
  EXPECT_EQ(FReserve.Bytes(), 50 * kMiB);
  auto FFirst = FReserve.Hold(30 * kMiB);
  ASSERT_TRUE(FFirst);
  EXPECT_FALSE(FReserve.Hold(30 * kMiB)) << "30 + 30 would pass into the reserve";
  EXPECT_TRUE(FReserve.MaySpool(70 * kMiB)) << "a listing may use the reserve's first half";
  EXPECT_FALSE(FReserve.MaySpool(80 * kMiB));
  EXPECT_FALSE(FReserve.Roomy()) << "less than twice the reserve free beyond what is held";
  FFirst.reset();
  EXPECT_TRUE(FReserve.Hold(30 * kMiB));

  EXPECT_EQ(TDiskReserve("2G", [&] { return std::optional(FDisk); }).Bytes(), 2048 * kMiB);
  FDisk.FSize = int64_t{1} << 40; // 5% of 1 TiB: capped
  EXPECT_EQ(TDiskReserve("", [&] { return std::optional(FDisk); }).Bytes(), 2048 * kMiB);
  for (const char* FBad : {"x%", "100%", "-1%", "2X", "5%%"})
    EXPECT_FALSE(TDiskReserve::Make(FBad, "/")) << FBad;
}

// Listings wait in a spool folder outside the storage, within their bound: a listing past
// --spool-max, or one the spool's own small disk cannot spare while the storage's disk has room,
// is refused; a small listing goes on being answered, so the refused one gave its room back. A
// spool inside the storage folder is refused at start.
TEST(SpoolTest, ListingsWaitOutsideTheStorageWithinTheirBound) {
  const struct {
    const char* FCase;
    const char* FSpoolMax;
    int FRefusedEntries;
  } kCases[] = {
      {"past --spool-max", "256K", 600},           // 355 KB of records
      {"more than the spool's disk", "64M", 1800}, // 1.07 MB on a disk of 1 MiB
  };
  for (const auto& FCase : kCases) {
    SCOPED_TRACE(FCase.FCase);
    test::TTempDir FSpool;
    TSmallDisk FDisk(FSpool.Path(), "1m");
    if (!FDisk.Mounted()) GTEST_SKIP() << "a disk of the test's own needs root (mount)";
    TServerProcess FServer(
        {.FExtraArgs = {"--spool", FSpool.Path().string(), "--spool-max", FCase.FSpoolMax}});
    const fs::path FHome = FServer.Storage() / "home/一年级一班/张三";
    for (const auto& [FFolder, FCount] : {std::pair{"small", 10}, {"big", FCase.FRefusedEntries}}) {
      fs::create_directories(FHome / FFolder);
      for (int i = 0; i < FCount; ++i)
        std::ofstream(FHome / FFolder / ("f" + std::to_string(i)));
    }
    ASSERT_TRUE(test::LogIn(FServer.Port(), "一年级一班", "张三"));
    const auto FList = [&](const std::string& aFolder) {
      return TRawPeer::Exchange(FServer.Port(), "LIST " + kZhang + "\\" + aFolder + "\\*").size();
    };
    EXPECT_EQ(FList("small"), 4u + 12 * 592);
    EXPECT_EQ(FList("big"), 0u) << "refused: the connection closes unanswered";
    EXPECT_EQ(FList("small"), 4u + 12 * 592);
    EXPECT_NE(FServer.Log().find("LIST"), std::string::npos);
  }
  TServerProcess FServer;
  FServer.Stop();
  const std::string FInside = (FServer.Storage() / "home").string();
  std::string FOutput;
  EXPECT_EQ(TServerProcess::RunTool("serve '" + FServer.Folder().string() + "' --port 0 --spool '" +
                                        FInside + "'",
                                    "", &FOutput),
            1);
  EXPECT_NE(FOutput.find("outside the storage folder"), std::string::npos) << FOutput;
}

} // namespace
} // namespace zelvo
