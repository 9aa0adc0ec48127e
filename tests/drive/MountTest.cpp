// End to end: the reference server, "zelvo-cli mount" in a private folder, and the drives used
// through system calls and shell tools, checked against the server's storage.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "tests/drive/MountFixture.h"
#include "tests/support/FakeServer.h"
#include "tests/support/MountProcess.h"
#include "tests/support/RawPeer.h"
#include "tests/support/ServerProcess.h"
#include "tests/support/TempDir.h"
#include "tests/support/Wait.h"

namespace zelvo {
namespace {

namespace fs = std::filesystem;
using test::Shell;

// Adds nothing to MountFixture: each test gets its own server, which accepts plain connections,
// and a mount of 张三's drives, where Z() is the student's own drive and Y() the class's shared one.
class MountTest : public test::MountFixture {};

TEST_F(MountTest, BrowseBothDrives) {
  ASSERT_TRUE(FMount.Ready());
  std::string FList;
  // One ls lists both the drive root and 作业/第一周, so the loop below only checks that each name
  // appears somewhere in the combined output, not in which folder.
  Shell("ls " + Z().string() + " " + Z("作业/第一周").string(), &FList);
  for (const char* FName : {"作业", "欢迎使用.txt", "照片集.zip", "资料", "数学.txt", "语文.txt"})
    EXPECT_NE(FList.find(FName), std::string::npos) << FName << " in\n" << FList;
  EXPECT_EQ(Read(Z("作业/第一周/语文.txt")), Read(Home() / "作业/第一周/语文.txt"));
  EXPECT_EQ(Read(Y("课程表.txt")), Read(FServer.Storage() / "share/一年级一班/课程表.txt"));
  // A .zip on the drive is browsed as a folder: its entries list and read as ordinary files, as
  // the next lines check on both drives.
  EXPECT_TRUE(fs::is_directory(Z("照片集.zip/相册/秋游")));
  EXPECT_EQ(Read(Z("照片集.zip/相册/秋游/合影.txt")), std::string(5000, 'x'));
  EXPECT_EQ(Read(Y("课件.zip/课件/第二章.txt")), "第二章\n");
  struct stat FStat {};
  ASSERT_EQ(::stat(Z("欢迎使用.txt").c_str(), &FStat), 0);
  // Files on the own drive appear as regular 0644 files owned by the user who ran the mount; the
  // shared drive's files appear as 0444, matching its read-only refusals in RefusedChanges.
  EXPECT_EQ(FStat.st_mode, S_IFREG | 0644u);
  EXPECT_EQ(FStat.st_uid, ::getuid());
  EXPECT_GE(FStat.st_nlink, 1u);
  ASSERT_EQ(::stat(Y("课程表.txt").c_str(), &FStat), 0);
  EXPECT_EQ(FStat.st_mode, S_IFREG | 0444u);
  std::string FDf;
  // df must show each drive's label, so both labels are searched in the one output.
  Shell("df " + Z().string() + " " + Y().string(), &FDf);
  EXPECT_NE(FDf.find("张三的云盘空间"), std::string::npos) << FDf;
  EXPECT_NE(FDf.find("一年级一班共享空间"), std::string::npos) << FDf;
  EXPECT_EQ(FMount.Stop(), 0);
}

TEST_F(MountTest, ChangesReachTheServer) {
  ASSERT_TRUE(FMount.Ready());
  test::TTempDir FLocal;
  // 20971520 bytes is 20 MiB of random data; cmp exits non-zero on any differing byte, which makes
  // Run fail with the output.
  Run("head -c 20971520 /dev/urandom > " + (FLocal.Path() / "big").string());
  Run("cp " + (FLocal.Path() / "big").string() + " " + Z("big.bin").string());
  Run("cmp " + (FLocal.Path() / "big").string() + " " + (Home() / "big.bin").string());
  Run("cp " + Z("资料/大文件.bin").string() + " " + (FLocal.Path() / "out").string());
  Run("cmp " + (FLocal.Path() / "out").string() + " " + (Home() / "资料/大文件.bin").string());

  Run("echo one > " + Z("log.txt").string() + " && echo two >> " + Z("log.txt").string());
  // Stored waits until the server's copy equals the expected text, so both the first write and the
  // appended one must have landed.
  EXPECT_EQ(Stored(Home() / "log.txt", "one\ntwo\n"), "one\ntwo\n");
  // With bs=1 seek=2 conv=notrunc, dd overwrites bytes 2 and 3 in place: "plain ASCII notes\n"
  // becomes "plXYn ASCII notes\n", with the length unchanged.
  Run("printf XY | dd of=" + Z("作业/notes.txt").string() +
      " bs=1 seek=2 conv=notrunc 2>/dev/null");
  EXPECT_EQ(Stored(Home() / "作业/notes.txt", "plXYn ASCII notes\n"), "plXYn ASCII notes\n");
  // truncate -s 5 keeps only the first five bytes of "plXYn ASCII notes\n", which leaves "plXYn".
  Run("truncate -s 5 " + Z("作业/notes.txt").string());
  EXPECT_EQ(Stored(Home() / "作业/notes.txt", "plXYn"), "plXYn");

  Run("mkdir " + Z("新目录").string());
  EXPECT_TRUE(fs::is_directory(Home() / "新目录"));
  Run("mv " + Z("log.txt").string() + " " + Z("新目录/日志.txt").string());
  EXPECT_EQ(Stored(Home() / "新目录/日志.txt", "one\ntwo\n"), "one\ntwo\n");
  ExpectErrno(::rmdir(Z("新目录").c_str()), ENOTEMPTY, "rmdir of a full folder");
  Run("mv " + Z("新目录/日志.txt").string() + " " + Z("新目录/LOG.txt").string());
  // LOG.txt to log.txt differs only in letter case, so it checks that such a rename still reaches
  // the server.
  Run("mv " + Z("新目录/LOG.txt").string() + " " + Z("新目录/log.txt").string());
  EXPECT_TRUE(fs::exists(Home() / "新目录/log.txt")) << "case-only rename";
  Run("cp " + Z("作业/notes.txt").string() + " " + Z("新目录/other.txt").string());
  // A rename onto an existing name must replace it: log.txt takes other.txt's content "plXYn", and
  // other.txt must be gone from the server.
  Run("mv " + Z("新目录/other.txt").string() + " " + Z("新目录/log.txt").string());
  EXPECT_EQ(Stored(Home() / "新目录/log.txt", "plXYn"), "plXYn") << "moved onto an existing file";
  EXPECT_FALSE(fs::exists(Home() / "新目录/other.txt"));
  Run("rm " + Z("新目录/log.txt").string() + " && rmdir " + Z("新目录").string());
  EXPECT_FALSE(fs::exists(Home() / "新目录"));
  Run("mv " + Z("作业").string() + " " + Z("资料/作业").string());
  EXPECT_EQ(Read(Z("资料/作业/第一周/数学.txt")), "1 + 1 = 2\n");
  EXPECT_EQ(Stored(Home() / "资料/作业/第一周/数学.txt", "1 + 1 = 2\n"), "1 + 1 = 2\n");
  // Moving a folder into its own subtree is refused with EINVAL, as on a local filesystem.
  ExpectErrno(::rename(Z("资料").c_str(), Z("资料/作业/x").c_str()), EINVAL,
              "into its own subtree");
  EXPECT_EQ(FMount.Stop(), 0);
}

TEST_F(MountTest, RefusedChanges) {
  ASSERT_TRUE(FMount.Ready());
  // Every change attempted on the shared drive fails with EROFS, whether it is a create, a
  // write-open, mkdir, unlink, rename or truncate.
  ExpectErrno(::open(Y("new.txt").c_str(), O_CREAT | O_WRONLY, 0644), EROFS, "create on Y");
  ExpectErrno(::open(Y("课程表.txt").c_str(), O_WRONLY), EROFS, "write on Y");
  ExpectErrno(::mkdir(Y("d").c_str(), 0755), EROFS, "mkdir on Y");
  ExpectErrno(::unlink(Y("课程表.txt").c_str()), EROFS, "rm on Y");
  ExpectErrno(::rename(Y("课程表.txt").c_str(), Y("x.txt").c_str()), EROFS, "mv on Y");
  ExpectErrno(::truncate(Y("课程表.txt").c_str(), 0), EROFS, "truncate on Y");
  // A name on the own drive that holds any of these characters is refused with EINVAL, both when
  // it is created and when it is the target of mkdir or rename.
  for (const char* FName : {"a|b", "a\\b", "a:b", "a*b", "a?b", "a\"b", "a<b", "a>b"})
    ExpectErrno(::open(Z(FName).c_str(), O_CREAT | O_WRONLY, 0644), EINVAL, FName);
  ExpectErrno(::mkdir(Z("x|y").c_str(), 0755), EINVAL, "mkdir x|y");
  ExpectErrno(::rename(Z("欢迎使用.txt").c_str(), Z("a|b").c_str()), EINVAL, "mv to a|b");
  ExpectErrno(::open(Z("bad\xFF").c_str(), O_CREAT | O_WRONLY, 0644), EINVAL, "not UTF-8");
  // A rename into an archive fails with EACCES, while the invalid-name cases above fail with
  // EINVAL.
  ExpectErrno(::rename(Z("欢迎使用.txt").c_str(), Z("照片集.zip/x.txt").c_str()), EACCES,
              "into an archive");
  // Opening an archive entry for writing is allowed; the refusal comes only at write, with EACCES.
  const int FEntry = ::open(Z("照片集.zip/readme.txt").c_str(), O_WRONLY);
  ASSERT_GE(FEntry, 0);
  ExpectErrno(static_cast<int>(::write(FEntry, "x", 1)), EACCES, "write inside an archive");
  ::close(FEntry);
  EXPECT_EQ(FMount.Stop(), 0);
}

// A second mount onto drives already there is refused and leaves them alone.
TEST_F(MountTest, AlreadyMountedFolderIsRefused) {
  ASSERT_TRUE(FMount.Ready()) << FMount.Log();
  // A second mount, as another student onto the folder already holding the first mount's drives,
  // must fail to become ready and must log the reason; the first drive must still read as before.
  test::TMountProcess FSecond(FServer.Port(),
                              test::TMountSetup{.FUser = "李四",
                                                .FFolder = FMount.Own().parent_path(),
                                                .FExpectReady = false});
  EXPECT_FALSE(FSecond.Ready());
  EXPECT_NE(FSecond.Log().find("is already a mount point"), std::string::npos) << FSecond.Log();
  EXPECT_EQ(Read(Z("作业/notes.txt")), "plain ASCII notes\n");
  EXPECT_EQ(FMount.Stop(), 0);
}

TEST_F(MountTest, ParallelReaders) {
  ASSERT_TRUE(FMount.Ready());
  const std::string FBig = Z("资料/大文件.bin").string();
  const std::string FStored = (Home() / "资料/大文件.bin").string();
  std::string FCommand;
  // Six readers of the large file run in the background at once with three readers of small files,
  // all against the server's copies.
  for (int i = 0; i < 6; ++i)
    FCommand += "cmp " + FBig + " " + FStored + " & ";
  for (const char* FOther : {"作业/notes.txt", "作业/第一周/数学.txt", "欢迎使用.txt"})
    FCommand += "cmp " + Z(FOther).string() + " " + (Home() / FOther).string() + " & ";
  Run(FCommand + "wait");
  std::string FFailures;
  // Each failing cmp echoes "bad", so a failure shows in the captured output, even though the
  // shell's status comes from the final wait.
  Shell("for j in 1 2 3 4; do cmp " + FBig + " " + FStored + " || echo bad & done; wait",
        &FFailures);
  EXPECT_EQ(FFailures.find("bad"), std::string::npos) << FFailures;
  EXPECT_EQ(FMount.Stop(), 0);
}

// The login is the mount's own: the next person at this computer never reaches the student's
// files, and the unmount ends the login's session on the server.
TEST_F(MountTest, UnmountEndsTheSession) {
  ASSERT_TRUE(FMount.Ready());
  EXPECT_TRUE(std::filesystem::exists(Z("欢迎使用.txt")));
  // A raw request for a student file from the same address but outside the mount's session gets an
  // empty answer.
  const std::string FGet = "GET \\home\\一年级一班\\张三\\欢迎使用.txt";
  EXPECT_EQ(test::TRawPeer::Exchange(FServer.Port(), FGet), "") << "from the same address";
  EXPECT_EQ(FMount.Stop(), 0);
  // After Stop, the server log must record this student's logout within WaitUntil's wait.
  EXPECT_TRUE(test::WaitUntil([&] {
    return FServer.Log().find("LOGOUT \"一年级一班 张三\" ok") != std::string::npos;
  })) << FServer.Log();
}

TEST_F(MountTest, WriterStillHoldingAFileAtStop) {
  ASSERT_TRUE(FMount.Ready());
  const int FFd = ::open(Z("held.txt").c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(FFd, 0);
  ASSERT_EQ(::write(FFd, "still open\n", 11), 11);
  // The descriptor is still open for writing when the mount stops; the eleven bytes written so far
  // must still reach the server, and close only comes afterwards.
  EXPECT_EQ(FMount.Stop(), 0);
  EXPECT_EQ(Stored(Home() / "held.txt", "still open\n"), "still open\n");
  ::close(FFd);
}

TEST(MountRestartTest, CrashedMountIsCleanedAtTheNextStart) {
  test::TServerProcess FServer;
  test::TTempDir FFolder;
  {
    test::TMountProcess FFirst(FServer.Port(), "一年级一班", "张三", "zelvo123", FFolder.Path());
    ASSERT_TRUE(FFirst.Ready());
    // After a crash the folder is left with a stale mount, so stat on Z fails with ENOTCONN
    // instead of ENOENT.
    FFirst.Crash();
    struct stat FStat {};
    EXPECT_EQ(::stat((FFolder.Path() / "Z").c_str(), &FStat), -1);
    EXPECT_EQ(errno, ENOTCONN) << "the crash left a stale mount";
  }
  // A new mount into the same folder must clear the stale mount and come up with the drive's files
  // visible.
  test::TMountProcess FSecond(FServer.Port(), "一年级一班", "张三", "zelvo123", FFolder.Path());
  ASSERT_TRUE(FSecond.Ready());
  EXPECT_TRUE(fs::exists(FFolder.Path() / "Z/欢迎使用.txt"));
  EXPECT_EQ(FSecond.Stop(), 0);
}

TEST(MountLoginTest, WrongPasswordAndUnreachableServer) {
  test::TServerProcess FServer;
  std::string FOutput;
  const std::string FCli = std::string(ZELVO_CLI_BIN) + " mount --port ";
  EXPECT_EQ(Shell("echo wrong | " + FCli + std::to_string(FServer.Port()) +
                      " 127.0.0.1 一年级一班 张三 /tmp/never-mounted-zelvo",
                  &FOutput),
            1);
  // A wrong password makes the command exit with status 1 and print only the login-error line;
  // nothing is mounted at the folder.
  EXPECT_EQ(FOutput, "班级、姓名或密码错误！\n");
  EXPECT_EQ(Shell("echo x | " + FCli + std::to_string(test::ClosedPort()) +
                      " 127.0.0.1 一年级一班 张三 /tmp/never-mounted-zelvo",
                  &FOutput),
            1);
  // A port with nothing listening also gives status 1, with a message naming the server that could
  // not be reached.
  EXPECT_EQ(FOutput, "zelvo-cli: server \"127.0.0.1\" could not be reached\n");
}

} // namespace
} // namespace zelvo
