/*
 * Tests the drive facade TFileSystem by calling its Yun* entry points directly, with a root index
 * and a numeric handle rather than through a mount. FacadeTest builds on DriveTest, which logs in
 * and installs the facade, and adds OpenFile to open paths the way the callbacks do.
 * ScriptedRemoteTest wraps the server in TScriptedRemote so a test can refuse uploads or run a
 * hook during a refusal. A TGivenUp observer is registered in SetUp and collects the give-up
 * notices. FullCacheTest mounts a 64 KiB tmpfs as the cache so it can fill it.
 */
#include <algorithm>
#include <atomic>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <mutex>
#include <sys/mount.h>
#include <unistd.h>

#include "common/TextCodec.h"
#include "drive/TransferObserver.h"
#include "platform/LastError.h"
#include "tests/drive/DriveFixture.h"

namespace zelvo {
namespace {

class FacadeTest : public test::DriveTest {
protected:
  // As the callbacks open: the folders along the path listed first, without the lock.
  uint32_t OpenFile(const char16_t* aPath, uint32_t aDisposition = OPEN_EXISTING, int aRoot = 0) {
    FFacade->YunPrepareListings(aRoot, aPath);
    // The result is a number taken from the shared handle counter, or INVALID_HANDLE_VALUE when
    // the open fails.
    return FFacade->YunCreateFileW(aRoot, aPath, GENERIC_READ, 0, nullptr, aDisposition, 0,
                                   nullptr);
  }
};

// FEmpty has an empty config and empty roots, yet its root folder still reports
// FILE_ATTRIBUTE_DIRECTORY. Root index 5 is outside the two drives, so its attributes are
// INVALID_FILE_ATTRIBUTES.
TEST_F(FacadeTest, RootAttributesAndRootOpens) {
  TFileSystem FEmpty(TMountConfig{}, u"", u"");
  EXPECT_EQ(FEmpty.YunGetFileAttributesW(0, u"\\"), FILE_ATTRIBUTE_DIRECTORY);
  EXPECT_EQ(FEmpty.YunCreateFileW(0, u"\\x", 0, 0, nullptr, OPEN_EXISTING, 0, nullptr),
            INVALID_HANDLE_VALUE)
      << "a missing root is never touched";
  EXPECT_EQ(FEmpty.YunGetFileAttributesW(5, u"\\x"), INVALID_FILE_ATTRIBUTES);

  const uint32_t FRoot = OpenFile(u"\\");
  BY_HANDLE_FILE_INFORMATION FInfo;
  // Both fields are preset to 7, so reading 0 afterwards proves the facade overwrites them rather
  // than leaving them alone.
  FInfo.nNumberOfLinks = 7;
  FInfo.dwVolumeSerialNumber = 7;
  ASSERT_EQ(FFacade->YunGetFileInformationByHandle(0, FRoot, &FInfo), WIN_TRUE);
  EXPECT_EQ(FInfo.dwFileAttributes, FILE_ATTRIBUTE_DIRECTORY);
  EXPECT_EQ(FInfo.nNumberOfLinks, 0u);
  EXPECT_EQ(FInfo.dwVolumeSerialNumber, 0u);
  char FBuffer[4];
  uint32_t FGot = 0;
  // A folder handle has no content, so a read through it fails.
  EXPECT_EQ(FFacade->YunReadFile(0, FRoot, FBuffer, 4, &FGot), WIN_FALSE);
  EXPECT_TRUE(FFacade->YunCloseHandle(0, FRoot, false));
}

TEST_F(FacadeTest, OpenHandlesCountFromOneThousandAndOne) {
  // The counter is process-wide, so earlier tests move its start. Only the offsets from FBefore
  // are certain; 1001 is checked only when the counter is still at its initial 1000.
  const uint32_t FBefore = OpenHandleCounter;
  const uint32_t FFirst = OpenFile(u"\\欢迎使用.txt");
  FFacade->YunCloseHandle(0, FFirst, false);
  // Root 1 is the class share. A handle from it still follows the one closed on root 0, because
  // closed numbers are not handed out again.
  const uint32_t FSecond = OpenFile(u"\\课程表.txt", OPEN_EXISTING, 1);
  EXPECT_EQ(FFirst, FBefore + 1);
  EXPECT_EQ(FSecond, FBefore + 2) << "both drives share the counter; closed ones are not reused";
  if (FBefore == 1000) {
    EXPECT_EQ(FFirst, 1001u);
  }
}

TEST_F(FacadeTest, UnknownHandles) {
  // This is a value no open in this test returned.
  constexpr uint32_t kUnknown = 0x7FFF0000;
  char FBuffer[4];
  uint32_t FCount = 0;
  uint32_t FHigh = 99;
  int64_t FSize = 42;
  BY_HANDLE_FILE_INFORMATION FInfo;
  EXPECT_EQ(FFacade->YunReadFile(0, kUnknown, FBuffer, 4, &FCount), WIN_FALSE);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_EQ(FFacade->YunWriteFile(0, kUnknown, FBuffer, 4, &FCount, nullptr), WIN_FALSE);
  EXPECT_FALSE(FFacade->YunSetEndOfFile(0, kUnknown));
  EXPECT_FALSE(FFacade->YunMoveFile(0, kUnknown, u"\\a", u"\\b", false));
  EXPECT_EQ(FFacade->YunGetFileInformationByHandle(0, kUnknown, &FInfo), WIN_FALSE);
  EXPECT_EQ(FFacade->YunSetFilePointerEx(0, kUnknown, 0, nullptr, FILE_BEGIN), WIN_FALSE);
  // On an unknown handle the size getters leave their outputs alone. FHigh stays 99 and FSize
  // stays 42; GetFileSize returns 0 and GetFileSizeEx still returns true.
  EXPECT_EQ(FFacade->YunGetFileSize(0, kUnknown, &FHigh), 0u);
  EXPECT_EQ(FHigh, 99u);
  EXPECT_TRUE(FFacade->YunGetFileSizeEx(0, kUnknown, &FSize));
  EXPECT_EQ(FSize, 42);
  // Closing an unknown handle is treated as success.
  EXPECT_TRUE(FFacade->YunCloseHandle(0, kUnknown, false));
}

TEST_F(FacadeTest, SeeksReadsAndSizes) {
  const uint32_t FHandle = OpenFile(u"\\作业\\notes.txt"); // "plain ASCII notes\n", 18 bytes
  // The content is awaited first, so the reads and the end-relative seeks below work on the file's
  // actual 18 bytes.
  FFacade->YunAwaitContent(0, FHandle);
  int64_t FPosition = -1;
  EXPECT_EQ(FFacade->YunSetFilePointerEx(0, FHandle, 6, &FPosition, FILE_BEGIN), WIN_TRUE);
  EXPECT_EQ(FPosition, 6);
  // Seeking -10 from position 6 would give -4. The call still returns WIN_TRUE but keeps 6.
  EXPECT_EQ(FFacade->YunSetFilePointerEx(0, FHandle, -10, &FPosition, FILE_CURRENT), WIN_TRUE);
  EXPECT_EQ(FPosition, 6) << "a negative position changes nothing";
  char FBuffer[8];
  uint32_t FGot = 0;
  for (int i = 0; i < 2; ++i) {
    // Position 6 of "plain ASCII notes\n" starts "ASCII". Reading it twice with the same result
    // shows the read leaves the position where it was.
    ASSERT_EQ(FFacade->YunReadFile(0, FHandle, FBuffer, 5, &FGot), WIN_TRUE);
    EXPECT_EQ(std::string(FBuffer, FGot), "ASCII") << "reads do not move the position";
  }
  // FILE_END is relative to the 18-byte size, so -4 gives 14 and 0 gives 18.
  EXPECT_EQ(FFacade->YunSetFilePointerEx(0, FHandle, -4, &FPosition, FILE_END), WIN_TRUE);
  EXPECT_EQ(FPosition, 14);
  EXPECT_EQ(FFacade->YunSetFilePointerEx(0, FHandle, 0, &FPosition, FILE_END), WIN_TRUE);
  EXPECT_EQ(FPosition, 18);
  // At position 18 nothing is left to read, so the read fails with ERROR_HANDLE_EOF rather than
  // returning zero bytes.
  EXPECT_EQ(FFacade->YunReadFile(0, FHandle, FBuffer, 5, &FGot), WIN_FALSE);
  EXPECT_EQ(GetLastError(), ERROR_HANDLE_EOF);

  // A folder handle leaves both size outputs at their preset values, as an unknown handle does,
  // and reads through it fail.
  const uint32_t FFolder = OpenFile(u"\\作业");
  uint32_t FHigh = 77;
  int64_t FSize = 55;
  EXPECT_EQ(FFacade->YunGetFileSize(0, FFolder, &FHigh), 0u);
  EXPECT_EQ(FHigh, 77u);
  EXPECT_TRUE(FFacade->YunGetFileSizeEx(0, FFolder, &FSize));
  EXPECT_EQ(FSize, 55);
  EXPECT_EQ(FFacade->YunReadFile(0, FFolder, FBuffer, 1, &FGot), WIN_FALSE);
}

TEST_F(FacadeTest, OnlyTheLastMoveBeforeTheCloseIsCarriedOut) {
  const uint32_t FHandle = OpenFile(u"\\作业\\notes.txt");
  // Both moves name the same source and succeed at once. Neither is carried out before the close,
  // and only the second target is used.
  ASSERT_TRUE(FFacade->YunMoveFile(0, FHandle, u"\\作业\\notes.txt", u"\\first.txt", false));
  ASSERT_TRUE(FFacade->YunMoveFile(0, FHandle, u"\\作业\\notes.txt", u"\\second.txt", false));
  EXPECT_EQ(FFacade->YunGetFileAttributesW(0, u"\\second.txt"), INVALID_FILE_ATTRIBUTES)
      << "the move waits for the close";
  EXPECT_TRUE(FFacade->YunCloseHandle(0, FHandle, false));
  EXPECT_NE(FFacade->YunGetFileAttributesW(0, u"\\second.txt"), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(FFacade->YunGetFileAttributesW(0, u"\\first.txt"), INVALID_FILE_ATTRIBUTES);
  // StoredIs polls the server's storage, because the upload may arrive after the close returns.
  EXPECT_TRUE(StoredIs("second.txt", "plain ASCII notes\n"));
}

TEST_F(FacadeTest, FoldersAndDeletes) {
  EXPECT_TRUE(FFacade->YunCreateDirectoryW(0, u"\\新目录"));
  // Creating an existing folder fails with ERROR_ALREADY_EXISTS, and a missing parent fails with
  // ERROR_PATH_NOT_FOUND.
  EXPECT_FALSE(FFacade->YunCreateDirectoryW(0, u"\\新目录"));
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  EXPECT_FALSE(FFacade->YunCreateDirectoryW(0, u"\\no\\such"));
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
  FFacade->YunPrepareListings(0, u"\\作业"); // as the callbacks do: is it empty?
  EXPECT_FALSE(FFacade->YunDeleteFile(0, u"\\作业"));
  EXPECT_EQ(GetLastError(), ERROR_DIR_NOT_EMPTY);
  EXPECT_TRUE(FFacade->YunDeleteFile(0, u"\\新目录")) << "made here: known to be empty";
  std::vector<uint8_t> FRecords;
  // One record of kFindDataSize bytes per match, so the size check means exactly one .txt file
  // matched in the folder.
  EXPECT_TRUE(FFacade->YunFindFiles(0, u"\\作业\\*.txt", FRecords));
  EXPECT_EQ(FRecords.size(), kFindDataSize);
}

// The server, except for what a test scripts: uploads refused, or held until let go.
class TScriptedRemote final : public TRemote {
public:
  // Every call except Put is passed through unchanged to the wrapped server.
  explicit TScriptedRemote(std::shared_ptr<TRemote> aServer) : FServer(std::move(aServer)) {}
  bool List(const std::u16string& aFolder, TStream& aRecords) override {
    return FServer->List(aFolder, aRecords);
  }
  TGetResult Get(const std::u16string& aFile, int64_t aListedSize, TStream& aContent) override {
    return FServer->Get(aFile, aListedSize, aContent);
  }
  bool ChecksSaves() const override { return FServer->ChecksSaves(); }
  TCommandResult Put(TStream& aContent, const std::u16string& aFile,
                     const std::optional<TPutCondition>& aIf, TChangeAnswer& aAnswer) override {
    // Every call is counted, refused ones included, so a test can tell how many tries were made.
    ++FPuts;
    if (!FRefusePuts) return FServer->Put(aContent, aFile, aIf, aAnswer);
    // The hook runs before the refusal is returned, while an upload would still be in flight.
    if (FDuringRefusal) FDuringRefusal(); // the tree is free meanwhile, as for a real PUT
    aAnswer.FRefusal = u"refused (no such folder)";
    return TCommandResult::Refused;
  }
  TCommandResult Command(const std::u16string& aCommand, TChangeAnswer& aAnswer) override {
    return FServer->Command(aCommand, aAnswer);
  }
  bool AskVersion(const std::u16string& aFile, std::optional<TServerVersion>& aVersion) override {
    return FServer->AskVersion(aFile, aVersion);
  }

  // Both fields are atomic because Put is also called by the write-back queue's retries, not only
  // from the test's thread.
  std::atomic<bool> FRefusePuts{false};
  std::atomic<int> FPuts{0};
  std::function<void()> FDuringRefusal; // set before the refusals begin

private:
  std::shared_ptr<TRemote> FServer;
};

class TGivenUp final : public TTransferObserver {
public:
  void Unsendable(const std::u16string& aPath, const std::u16string& aKeptAt,
                  const std::u16string& aWhy) override {
    // Each notice is stored as "path | kept at | why" under the lock. Told hands back a copy, so a
    // caller can read it while notices keep arriving.
    std::lock_guard FGuard(FLock);
    FTold.push_back(aPath + u" | " + aKeptAt + u" | " + aWhy);
  }
  std::vector<std::u16string> Told() {
    std::lock_guard FGuard(FLock);
    return FTold;
  }

private:
  std::mutex FLock; // guards FTold
  std::vector<std::u16string> FTold;
};

// The demo student's own drive on a scripted remote in front of the reference server, its
// transfers told to an observer of the give-ups.
class ScriptedRemoteTest : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(FLoggedIn);
    // Give-ups during a test reach FObserver. TearDown clears the registration before FObserver is
    // destroyed.
    SetTransferObserver(&FObserver);
  }
  void TearDown() override { SetTransferObserver(nullptr); }
  // A new file of the own drive, opened for writing and aText written through that open: its
  // handle, or INVALID_HANDLE_VALUE when the creation or the write failed.
  static uint32_t CreateWritten(TFileSystem& aFacade, LPCWSTR aPath, std::string_view aText) {
    // CREATE_NEW fails if the file already exists, so each path must be new.
    const uint32_t FHandle =
        aFacade.YunCreateFileW(0, aPath, GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    uint32_t FWritten = 0;
    if (FHandle == INVALID_HANDLE_VALUE ||
        aFacade.YunWriteFile(0, FHandle, aText.data(), static_cast<uint32_t>(aText.size()),
                             &FWritten, nullptr) != WIN_TRUE)
      return INVALID_HANDLE_VALUE;
    return FHandle;
  }

  test::TServerProcess FServer;
  // Before the configuration, which takes the login's token.
  const bool FLoggedIn = test::LogIn(FServer.Port(), "一年级一班", "张三");
  test::TTempDir FCache;
  const TMountConfig FConfig = test::MountConfig(FServer.Port(), FCache.Text());
  // The facade sees the server only through FRemote, so the scripted refusals apply to all of its
  // uploads.
  const std::shared_ptr<TScriptedRemote> FRemote =
      std::make_shared<TScriptedRemote>(ServerRemote(FConfig));
  TGivenUp FObserver;
};

// A change the server refuses for good: the close says so, the write-back queue tries three
// times more, then keeps the content in the recovery folder and tells where, once.
TEST_F(ScriptedRemoteTest, AChangeRefusedForGoodIsGivenUp) {
  // The second root is empty, so only the own drive, root 0, is mounted.
  TFileSystem FFacade(FConfig, u"\\home\\一年级一班\\张三", u"", FRemote);
  const uint32_t FHandle = CreateWritten(FFacade, u"\\refused.txt", "work");
  ASSERT_NE(FHandle, INVALID_HANDLE_VALUE);
  // Refusals start after the file is written, so the close's own upload is the first refused one.
  FRemote->FRefusePuts = true;
  EXPECT_FALSE(FFacade.YunCloseHandle(0, FHandle, false));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  // A given-up file is kept under the recovery folder as recovered/<host>/<name>.
  const auto FKept = FCache.Path() / "recovered/127.0.0.1/refused.txt";
  EXPECT_TRUE(test::WaitUntil([&] { return std::filesystem::exists(FKept); }));
  EXPECT_EQ(test::TTempDir::ReadPath(FKept), "work");
  EXPECT_TRUE(test::WaitUntil([&] { return FObserver.Told().size() == 1; }));
  // The full name is the root, a backslash, then the drive path, which gives the doubled
  // backslash.
  EXPECT_EQ(FObserver.Told().at(0), u"\\home\\一年级一班\\张三\\\\refused.txt | " +
                                        Utf8ToUtf16(FKept.string()) +
                                        u" | refused (no such folder)");
  EXPECT_EQ(FRemote->FPuts, 1 + TWriteBackQueue::kMaxRefusals) << "the close, then three tries";
  EXPECT_TRUE(FFacade.PendingFiles().empty());
  // The queue's retries are stopped before FFacade goes out of scope.
  FFacade.StopRetries();
}

// A file moved over one whose change waits: the replaced change is the replaced file's, never
// sent over the file that took its name.
TEST_F(ScriptedRemoteTest, AWaitingChangeOfAReplacedFileIsNeverSent) {
  // b.txt exists on the server before the facade starts, so it can be opened and moved.
  std::ofstream(FServer.Storage() / "home/一年级一班/张三/b.txt") << "the student's b";
  TFileSystem FFacade(FConfig, u"\\home\\一年级一班\\张三", u"", FRemote);
  const uint32_t FWaiting = CreateWritten(FFacade, u"\\a.txt", "draft");
  ASSERT_NE(FWaiting, INVALID_HANDLE_VALUE);
  FRemote->FRefusePuts = true;
  EXPECT_FALSE(FFacade.YunCloseHandle(0, FWaiting, false));
  ASSERT_EQ(FFacade.PendingFiles().size(), 1u);
  const uint32_t FMoved =
      FFacade.YunCreateFileW(0, u"\\b.txt", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(FMoved, INVALID_HANDLE_VALUE);
  // The true flag allows replacing a.txt. As the earlier test shows, the move is carried out at
  // the close.
  ASSERT_TRUE(FFacade.YunMoveFile(0, FMoved, u"\\b.txt", u"\\a.txt", true));
  ASSERT_TRUE(FFacade.YunCloseHandle(0, FMoved, false));
  FRemote->FRefusePuts = false;
  const int FPutsAfterMove = FRemote->FPuts;
  EXPECT_TRUE(FFacade.PendingFiles().empty()) << "the replaced change went with its file";
  // Time for the queue's next rounds: none may send the replaced draft.
  for (int i = 0; i < 3; ++i)
    FFacade.RetryPendingChanges();
  EXPECT_EQ(FRemote->FPuts, FPutsAfterMove);
  // a.txt on the server holds b's content, not the draft.
  EXPECT_EQ(test::TTempDir::ReadPath(FServer.Storage() / "home/一年级一班/张三/a.txt"),
            "the student's b");
  FFacade.StopRetries();
}

// A write that comes while the last refused try of a change runs is a change of its own: the
// refused content is not given up over it, the newer one stays pending with tries of its own,
// and is sent once the server takes it.
TEST_F(ScriptedRemoteTest, AWriteDuringTheLastRefusedTryIsNotGivenUp) {
  TFileSystem FFacade(FConfig, u"\\home\\一年级一班\\张三", u"", FRemote);
  const uint32_t FFirst = CreateWritten(FFacade, u"\\later.txt", "work");
  ASSERT_NE(FFirst, INVALID_HANDLE_VALUE);
  std::atomic<uint32_t> FSecond{0};
  FRemote->FDuringRefusal = [&] {
    // The hook acts only on the last refused try, when the count is 1 + kMaxRefusals. It opens the
    // file again and writes "WORK" while that try runs.
    if (FRemote->FPuts != 1 + TWriteBackQueue::kMaxRefusals) return;
    const uint32_t FOpen = FFacade.YunCreateFileW(0, u"\\later.txt", GENERIC_WRITE, 0, nullptr,
                                                  OPEN_EXISTING, 0, nullptr);
    uint32_t FCount = 0;
    FFacade.YunWriteFile(0, FOpen, "WORK", 4, &FCount, nullptr);
    FSecond = FOpen;
  };
  FRemote->FRefusePuts = true;
  EXPECT_FALSE(FFacade.YunCloseHandle(0, FFirst, false));
  const std::u16string FFullName = u"\\home\\一年级一班\\张三\\\\later.txt";
  // Tried three times more; the count starts again for the newer content.
  EXPECT_TRUE(test::WaitUntil([&] {
    const auto FEntries = PendingChanges().Entries();
    const auto FEntry = std::find_if(FEntries.begin(), FEntries.end(), [&](const auto& aEntry) {
      return aEntry.FFullName == FFullName;
    });
    // The entry is looked up by its full name. Its FRefusals must be back at 0, showing the newer
    // content counts its own tries.
    return FRemote->FPuts > TWriteBackQueue::kMaxRefusals && FEntry != FEntries.end() &&
           FEntry->FRefusals == 0;
  }));
  EXPECT_TRUE(FObserver.Told().empty());
  EXPECT_FALSE(std::filesystem::exists(FCache.Path() / "recovered/127.0.0.1/later.txt"));
  FRemote->FRefusePuts = false;
  ASSERT_NE(FSecond, 0u);
  // Closing the second open sends "WORK" now that uploads are accepted, which leaves nothing
  // pending.
  EXPECT_TRUE(FFacade.YunCloseHandle(0, FSecond, false));
  EXPECT_EQ(test::TTempDir::ReadPath(FServer.Storage() / "home/一年级一班/张三/later.txt"), "WORK");
  EXPECT_TRUE(FFacade.PendingFiles().empty());
  FFacade.StopRetries();
}

// A cache disk too full to record a pending change: the close fails with ENOSPC instead of
// promising to send it, and the change stays in memory, so the next close sends it.
TEST(FullCacheTest, AChangeThatCannotBeRecordedFailsItsCloseAndIsKept) {
  test::TServerProcess FServer;
  ASSERT_TRUE(test::LogIn(FServer.Port(), "一年级一班", "张三"));
  test::TTempDir FDir;
  const auto FCache = FDir.Path() / "cache";
  std::filesystem::create_directory(FCache);
  // Mounting needs mount privilege. The 64 KiB tmpfs keeps the disk small enough to fill quickly.
  ASSERT_EQ(::mount("tmpfs", FCache.c_str(), "tmpfs", 0, "size=64k"), 0) << std::strerror(errno);
  struct TUnmount {
    std::filesystem::path FPath;
    // The detach runs in a destructor, so the tmpfs is removed even when an ASSERT leaves the test
    // early.
    ~TUnmount() { ::umount2(FPath.c_str(), MNT_DETACH); }
  } FUnmount{FCache};
  TFileSystem FFacade(test::MountConfig(FServer.Port(), Utf8ToUtf16(FCache.string() + "/")),
                      u"\\home\\一年级一班\\张三", u"");
  const uint32_t FHandle =
      FFacade.YunCreateFileW(0, u"\\kept.txt", GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
  ASSERT_NE(FHandle, INVALID_HANDLE_VALUE);
  uint32_t FWritten = 0;
  ASSERT_EQ(FFacade.YunWriteFile(0, FHandle, "mine", 4, &FWritten, nullptr), WIN_TRUE);
  const int FFiller = ::open((FCache / "filler").c_str(), O_WRONLY | O_CREAT, 0600);
  const std::string FBlock(4096, 'x');
  // Whole 4 KiB blocks first, then single bytes, until no byte fits on the cache disk.
  while (::write(FFiller, FBlock.data(), FBlock.size()) > 0) {
  }
  while (::write(FFiller, "x", 1) > 0) {
  }
  // With the server stopped, the flush cannot upload the change and can only record it as pending,
  // which the full disk prevents.
  FServer.Stop();
  EXPECT_EQ(FFacade.YunFlushFileBuffers(0, FHandle), WIN_FALSE);
  EXPECT_EQ(GetLastError(), ERROR_DISK_FULL) << "not recorded: the call says so";
  EXPECT_TRUE(FFacade.PendingFiles().empty()) << "nothing promised";
  ::close(FFiller);
  std::filesystem::remove(FCache / "filler");
  // The filler is removed and the server restarted before the close, so there is room and an
  // answer for the upload.
  FServer.Start();
  EXPECT_TRUE(FFacade.YunCloseHandle(0, FHandle, false)) << "still changed: this close sends it";
  EXPECT_EQ(test::TTempDir::ReadPath(FServer.Storage() / "home/一年级一班/张三/kept.txt"), "mine");
  FFacade.StopRetries();
}

} // namespace
} // namespace zelvo
