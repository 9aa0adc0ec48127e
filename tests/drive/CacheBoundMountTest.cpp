// The cache's bound through real mounts (--cache-max 8M): files read one after another, a file
// bigger than the bound read by blocks, a download no server may grow past it, and writes that
// would pass it.
#include <atomic>
#include <fcntl.h>
#include <future>
#include <random>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "tests/drive/MountFixture.h"
#include "tests/support/BrokenServer.h"

namespace zelvo::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int64_t kBound = 8 << 20;

// What the files of a cache folder take on the disk.
int64_t Used(const fs::path& aCache) {
  int64_t FUsed = 0;
  std::error_code FError;
  for (const auto& FEntry : fs::directory_iterator(aCache, FError)) {
    struct stat FStat {};
    if (::lstat(FEntry.path().c_str(), &FStat) == 0 && S_ISREG(FStat.st_mode))
      FUsed += static_cast<int64_t>(FStat.st_blocks) * 512;
  }
  return FUsed;
}

// The greatest use seen while aWork runs, sampled every few milliseconds.
template <typename TWork>
int64_t PeakWhile(const fs::path& aCache, TWork aWork) {
  std::atomic<bool> FDone{false};
  std::atomic<int64_t> FPeak{0};
  std::thread FWatch([&] {
    while (!FDone) {
      FPeak = std::max<int64_t>(FPeak, Used(aCache));
      std::this_thread::sleep_for(2ms);
    }
  });
  aWork();
  FDone = true;
  FWatch.join();
  return std::max<int64_t>(FPeak, Used(aCache));
}

class CacheBoundMountTest : public ::testing::Test {
protected:
  fs::path Home() const { return FServer.Storage() / "home/一年级一班/张三"; }
  TMountSetup Setup() const {
    return TMountSetup{.FCache = FCache.Path(), .FCacheMax = std::to_string(kBound)};
  }

  TServerProcess FServer;
  TTempDir FCache;
};

// Files read one after another: the least recently read go, what a program has open and
// changed stays, and every read gives the file's bytes; with a server of ranged reads and with
// one that only sends files whole.
TEST(CacheBoundReadTest, FilesReadOneAfterAnotherStayUnderTheBound) {
  for (const bool FRanges : {true, false}) {
    SCOPED_TRACE(FRanges ? "ranged reads" : "whole downloads only");
    TServerProcess FServer({.FExtraArgs = FRanges ? std::vector<std::string>{}
                                                  : std::vector<std::string>{"--no-ranges"}});
    const fs::path FHome = FServer.Storage() / "home/一年级一班/张三";
    std::vector<std::string> FContents;
    for (int i = 0; i < 6; ++i) {
      FContents.push_back(std::string(3 << 20, static_cast<char>('a' + i)));
      WriteText(FHome / ("f" + std::to_string(i) + ".bin"), FContents.back());
    }
    TTempDir FCache;
    TMountProcess FMount(FServer.Port(), {.FCache = FCache.Path(), .FCacheMax = "8M"});
    ASSERT_TRUE(FMount.Ready()) << FMount.Log();
    EXPECT_NE(FMount.Log().find("the cache may take up to 8 MiB"), std::string::npos)
        << FMount.Log();
    const std::string FDraft(1 << 20, 'd');
    const int FOpen = ::open((FMount.Own() / "draft.txt").c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(FOpen, 0) << std::strerror(errno);
    ASSERT_EQ(::write(FOpen, FDraft.data(), FDraft.size()), static_cast<ssize_t>(FDraft.size()));
    for (int FRound = 0; FRound < 2; ++FRound) {
      for (size_t i = 0; i < FContents.size(); ++i) {
        SCOPED_TRACE("round " + std::to_string(FRound) + ", f" + std::to_string(i));
        std::string FRead;
        const int64_t FPeak = PeakWhile(FCache.Path(), [&] {
          FRead = TTempDir::ReadPath(FMount.Own() / ("f" + std::to_string(i) + ".bin"));
        });
        EXPECT_TRUE(FRead == FContents[i]) << FRead.size() << " bytes";
        EXPECT_LE(FPeak, kBound);
      }
    }
    ASSERT_EQ(::close(FOpen), 0) << std::strerror(errno);
    EXPECT_TRUE(WaitUntil([&] {
      return fs::exists(FHome / "draft.txt") && TTempDir::ReadPath(FHome / "draft.txt") == FDraft;
    })) << "the open, changed file was never dropped";
    EXPECT_EQ(FMount.Stop(), 0);
  }
}

// A write that would grow the cache past the bound fails with ENOSPC and takes nothing; what
// was written before it is saved whole at the close.
TEST_F(CacheBoundMountTest, AWritePastTheBoundFailsAndLosesNothing) {
  TMountProcess FMount(FServer.Port(), Setup());
  ASSERT_TRUE(FMount.Ready()) << FMount.Log();
  const int FOpen = ::open((FMount.Own() / "big.bin").c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(FOpen, 0) << std::strerror(errno);
  const std::string FPiece(1 << 20, 'w');
  std::string FWritten;
  int FError = 0;
  for (int i = 0; i < 12 && FError == 0; ++i) {
    const ssize_t FGot = ::write(FOpen, FPiece.data(), FPiece.size());
    if (FGot < 0) FError = errno;
    if (FGot > 0) FWritten.append(FPiece, 0, static_cast<size_t>(FGot));
  }
  EXPECT_EQ(FError, ENOSPC) << std::strerror(FError);
  EXPECT_NE(FMount.Log().find("the cache is nearly full"), std::string::npos) << FMount.Log();
  EXPECT_GE(FWritten.size(), size_t{6} << 20);
  EXPECT_LE(static_cast<int64_t>(FWritten.size()), kBound);
  ASSERT_EQ(::close(FOpen), 0) << std::strerror(errno);
  EXPECT_TRUE(WaitUntil([&] {
    return fs::exists(Home() / "big.bin") && TTempDir::ReadPath(Home() / "big.bin") == FWritten;
  }));
  // Stored, that content is the server's too: it makes room for the next file.
  const std::string FNext(4 << 20, 'n');
  EXPECT_EQ(Shell("head -c " + std::to_string(FNext.size()) + " /dev/zero | tr '\\0' n > " +
                  (FMount.Own() / "next.bin").string()),
            0);
  EXPECT_TRUE(WaitUntil([&] {
    return fs::exists(Home() / "next.bin") && TTempDir::ReadPath(Home() / "next.bin") == FNext;
  }));
  EXPECT_EQ(FMount.Stop(), 0);
}

// A file's bytes as the tests of reads all over it make them: no two blocks alike.
std::string Patterned(size_t aSize, size_t aSalt) {
  std::string FContent(aSize, '\0');
  for (size_t i = 0; i < FContent.size(); ++i)
    FContent[i] = static_cast<char>(((i + aSalt * 7919) * 2654435761u) >> 13);
  return FContent;
}

// 40 reads of up to 1 MiB at places drawn from aSeed; what went wrong, or empty.
std::string ReadAllOver(const fs::path& aPath, const std::string& aContent, unsigned aSeed) {
  std::mt19937 FRandom(aSeed);
  const int FOpen = ::open(aPath.c_str(), O_RDONLY);
  if (FOpen < 0) return "seed " + std::to_string(aSeed) + ": " + std::strerror(errno);
  std::string FFault;
  std::string FBuffer;
  for (int i = 0; i < 40 && FFault.empty(); ++i) {
    const size_t FCount = std::uniform_int_distribution<size_t>(1, 1 << 20)(FRandom);
    const size_t FAt = std::uniform_int_distribution<size_t>(0, aContent.size() - FCount)(FRandom);
    FBuffer.assign(FCount, '\0');
    const ssize_t FGot = ::pread(FOpen, FBuffer.data(), FCount, static_cast<off_t>(FAt));
    if (FGot != static_cast<ssize_t>(FCount) || FBuffer != aContent.substr(FAt, FCount))
      FFault = "seed " + std::to_string(aSeed) + ", read " + std::to_string(i) + " at " +
               std::to_string(FAt) + ": " + std::to_string(FGot) + " of " + std::to_string(FCount) +
               (FGot < 0 ? std::string(" ") + std::strerror(errno) : "");
  }
  ::close(FOpen);
  return FFault;
}

// Readers all over two files, each twice the bound, at once: blocks are dropped for the next ones
// all along, of one file and of the other, yet the cache stays under the bound together and
// each read gets every byte it asked for, never an early end. Seeded, so a failure names its
// reader's sequence.
TEST_F(CacheBoundMountTest, ReadersAllOverFilesBiggerThanTheBoundStayUnderItTogether) {
  std::vector<std::string> FContents;
  for (size_t f = 0; f < 2; ++f) {
    FContents.push_back(Patterned(size_t{16} << 20, f));
    WriteText(Home() / ("wide" + std::to_string(f) + ".bin"), FContents.back());
  }
  TMountProcess FMount(FServer.Port(), Setup());
  ASSERT_TRUE(FMount.Ready()) << FMount.Log();
  std::vector<std::future<std::string>> FReaders;
  const int64_t FPeak = PeakWhile(FCache.Path(), [&] {
    for (unsigned FSeed = 1; FSeed <= 4; ++FSeed)
      FReaders.push_back(std::async(std::launch::async, [&, FSeed] {
        return ReadAllOver(FMount.Own() / ("wide" + std::to_string(FSeed % 2) + ".bin"),
                           FContents[FSeed % 2], FSeed);
      }));
    for (auto& FDone : FReaders)
      FDone.wait();
  });
  for (auto& FDone : FReaders)
    EXPECT_EQ(FDone.get(), "") << FMount.Log();
  EXPECT_LE(FPeak, kBound);
  EXPECT_EQ(FMount.Stop(), 0);
}

// A file read whole by ranges (backwards, so no whole download is due) is content of the cache
// from then on: kept open, its room is not given to the readers of a bigger file.
TEST_F(CacheBoundMountTest, AFileWholeByRangesKeepsItsRoomFromOtherReaders) {
  const std::string FSmall = Patterned(size_t{5} << 20, 7);
  const std::string FWide = Patterned(size_t{16} << 20, 8);
  WriteText(Home() / "small.bin", FSmall);
  WriteText(Home() / "wide.bin", FWide);
  TMountProcess FMount(FServer.Port(), Setup());
  ASSERT_TRUE(FMount.Ready()) << FMount.Log();
  const int FOpen = ::open((FMount.Own() / "small.bin").c_str(), O_RDONLY);
  ASSERT_GE(FOpen, 0) << std::strerror(errno);
  std::string FBlock(1 << 20, '\0');
  for (int64_t FAt = (5 << 20) - (1 << 20); FAt >= 0; FAt -= 1 << 20) {
    ASSERT_EQ(::pread(FOpen, FBlock.data(), FBlock.size(), FAt), ssize_t{1} << 20);
    ASSERT_EQ(FBlock, FSmall.substr(static_cast<size_t>(FAt), FBlock.size()));
  }
  std::string FFaults;
  const int64_t FPeak = PeakWhile(FCache.Path(), [&] {
    auto FOne = std::async(std::launch::async,
                           [&] { return ReadAllOver(FMount.Own() / "wide.bin", FWide, 11); });
    FFaults = ReadAllOver(FMount.Own() / "wide.bin", FWide, 12) + FOne.get();
  });
  EXPECT_EQ(FFaults, "");
  EXPECT_LE(FPeak, kBound);
  ::close(FOpen);
  EXPECT_EQ(FMount.Stop(), 0);
}

TMountSetup BrokenSetup(const fs::path& aCache) {
  return TMountSetup{.FClass = "c",
                     .FUser = "u",
                     .FCache = aCache,
                     .FTimeOutMs = 2000,
                     .FCacheMax = "8M",
                     .FPlainOnly = true}; // a scripted server speaks no TLS
}

// A file listed far bigger than the bound, from a server without ranged reads and a count that
// never ends: its download never begins, so its reads fail at once and the cache stays small;
// from a server with ranged reads it is read whole by blocks, the cache under the bound all along.
TEST(CacheBoundBrokenServerTest, AFileBiggerThanTheBoundNeverGrowsTheCachePastIt) {
  for (const bool FRanges : {false, true}) {
    SCOPED_TRACE(FRanges ? "ranged reads" : "whole downloads only");
    TBrokenServer::TScript FScript{{{u"huge.bin", 64 << 20}}};
    FScript.FGet = TBrokenServer::TBehaviour::EndlessCount;
    FScript.FRanges = FRanges;
    TBrokenServer FServer(FScript);
    TTempDir FCache;
    TMountProcess FMount(FServer.Port(), BrokenSetup(FCache.Path()));
    ASSERT_TRUE(FMount.Ready()) << FMount.Log();
    std::string FOutput;
    const int64_t FPeak = PeakWhile(FCache.Path(), [&] {
      Shell("timeout 120 cat " + (FMount.Own() / "huge.bin").string() + " | wc -c", &FOutput);
    });
    EXPECT_LE(FPeak, kBound);
    if (FRanges) {
      EXPECT_NE(FOutput.find(std::to_string(64 << 20)), std::string::npos) << FOutput << "\n"
                                                                           << FMount.Log();
    } else {
      EXPECT_NE(FOutput.find("Input/output error"), std::string::npos) << FOutput;
      EXPECT_NE(FMount.Log().find("does not fit in the cache's bound"), std::string::npos)
          << FMount.Log();
    }
    EXPECT_EQ(FServer.Count("GET \\home"), 0) << "no whole download of it was asked for";
    EXPECT_EQ(FMount.Stop(), 0);
  }
}

// A download nobody reads any more ("head" of a file) stops, however much is left of it.
TEST(CacheBoundBrokenServerTest, ADownloadWhoseReaderWentStops) {
  TBrokenServer FServer({{{u"endless.bin", 1 << 30}}, TBrokenServer::TBehaviour::EndlessCount});
  TTempDir FCache;
  TMountSetup FSetup = BrokenSetup(FCache.Path());
  FSetup.FCacheMax = "2G";
  TMountProcess FMount(FServer.Port(), FSetup);
  ASSERT_TRUE(FMount.Ready()) << FMount.Log();
  std::string FOutput;
  Shell("head -c 100 " + (FMount.Own() / "endless.bin").string() + " | wc -c", &FOutput);
  EXPECT_NE(FOutput.find("100"), std::string::npos) << FOutput;
  // The flood ends once the client's side is closed: the flooded count stops growing.
  int64_t FLast = -1;
  EXPECT_TRUE(WaitUntil(
      [&] {
        const int64_t FNow = FServer.Flooded();
        const bool FStill = FNow == FLast;
        FLast = FNow;
        std::this_thread::sleep_for(200ms);
        return FStill;
      },
      30s));
  EXPECT_LT(Used(FCache.Path()), int64_t{256} << 20);
  EXPECT_EQ(FMount.Stop(), 0);
}

} // namespace
} // namespace zelvo::test
