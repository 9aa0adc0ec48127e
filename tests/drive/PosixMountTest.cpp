// What programs of this platform rely on, through real mounts: times that can be set, an execute
// bit, a statfs that tells the student's space, files unlinked while open; and the answers of a
// server that keeps none of it.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "tests/drive/MountFixture.h"

namespace zelvo::test {
namespace {

namespace fs = std::filesystem;

// Returns the whole stat record of a path; the record starts zero-filled, and the result of ::stat
// is not looked at.
struct stat StatOf(const fs::path& aPath) {
  struct stat FStat {};
  ::stat(aPath.c_str(), &FStat);
  return FStat;
}

// Whole seconds only: the nanoseconds are dropped, so every expected time below is compared as a
// count of seconds.
int64_t MTime(const fs::path& aPath) {
  return StatOf(aPath).st_mtim.tv_sec;
}

// The size of the disk aPath is on, in 4 KiB blocks (statfs); -1 when it cannot be asked.
int64_t DiskBlocks(const fs::path& aPath) {
  // Two disks with different fragment sizes can be compared because both are turned into 4 KiB
  // units, e.g. 1000 fragments of 1024 bytes give 1000 * 1024 / 4096 = 250.
  struct statvfs FDisk {};
  if (::statvfs(aPath.c_str(), &FDisk) != 0) return -1;
  return static_cast<int64_t>(FDisk.f_blocks * FDisk.f_frsize / 4096);
}

// Single quotes make the shell take a path with spaces or Chinese characters as one word.
std::string Quoted(const fs::path& aPath) {
  return "'" + aPath.string() + "'";
}

class PosixMountTest : public MountFixture {
protected:
  // A folder of this computer's own, outside the drive.
  TTempDir FLocal;
};

// Each way a program sets a file's time, read back on the drive, on the server, and from a
// fresh mount with an empty cache.
TEST_F(PosixMountTest, SetTimesStayHereOnTheServerAndAfterARemount) {
  // Sources made outside the drive: cp -p copies this file's time of 1500000000 onto the drive.
  const fs::path FOld = FLocal.Path() / "old.txt";
  WriteText(FOld, "kept from 2017\n");
  Run("touch -d @1500000000 " + Quoted(FOld));
  fs::create_directory(FLocal.Path() / "tree");
  WriteText(FLocal.Path() / "tree/t.txt", "archived\n");
  // tar records the member's time of 1400000000 and sets it again when it extracts, so the
  // extraction below is itself a way of setting times.
  Run("touch -d @1400000000 " + Quoted(FLocal.Path() / "tree/t.txt"));
  Run("tar cf " + Quoted(FLocal.Path() / "t.tar") + " -C " + Quoted(FLocal.Path()) + " tree");
  WriteText(Z("now.txt"), "x");
  // The file is dated back first, so the plain touch below must move its time forward; a time that
  // merely stayed at the write's moment would not pass.
  Run("touch -d @1200000000 " + Quoted(Z("now.txt")));

  struct TCase {
    const char* FFile;
    std::string FCommand;
    int64_t FExpected; // seconds since 1970; 0: about now
  };
  // 1577934245 = 1577836800 (2020-01-01 UTC) + 86400 + 3 * 3600 + 4 * 60 + 5.
  const TCase kCases[] = {
      {"touch-d.txt", "echo a > {} && touch -d '2020-01-02 03:04:05 UTC' {}", 1577934245},
      {"touch-m.txt", "echo b > {} && touch -m -d @1600000000 {}", 1600000000},
      {"cp-p.txt", "cp -p " + Quoted(FOld) + " {}", 1500000000},
      {"tree/t.txt", "tar xf " + Quoted(FLocal.Path() / "t.tar") + " -C " + Quoted(Z()),
       1400000000},
      // touch -a leaves the last-write time (UTIME_OMIT): the one the upload stamped
      {"access.txt", "echo c > {} && touch -a -d @1300000000 {}", 0},
      {"now.txt", "touch {}", 0}, // UTIME_NOW on a file dated 2008
  };
  // Taken before any command runs; each "about now" case must be no earlier than this, less two
  // seconds for the grain of the clocks.
  const int64_t FStart = ::time(nullptr);
  for (const TCase& FCase : kCases) {
    std::string FCommand = FCase.FCommand; // "{}": the case's file on the drive
    // Every "{}" is replaced, since several commands name the file twice; the tar case has none
    // and runs unchanged.
    for (size_t FAt = FCommand.find("{}"); FAt != std::string::npos; FAt = FCommand.find("{}"))
      FCommand.replace(FAt, 2, Quoted(Z(FCase.FFile)));
    Run(FCommand);
  }
  const auto FCheck = [&](const fs::path& aPath, const TCase& aCase, const std::string& aWhere) {
    const int64_t FTime = MTime(aPath);
    if (aCase.FExpected != 0)
      EXPECT_EQ(FTime, aCase.FExpected) << aCase.FFile << " " << aWhere;
    else
      EXPECT_GE(FTime, FStart - 2) << aCase.FFile << " " << aWhere;
  };
  // Each case is checked twice: the time the drive shows and the time in the server's storage.
  for (const TCase& FCase : kCases) {
    FCheck(Z(FCase.FFile), FCase, "on the drive");
    FCheck(Home() / FCase.FFile, FCase, "on the server");
  }
  // The access time is checked through the drive only.
  EXPECT_EQ(StatOf(Z("access.txt")).st_atim.tv_sec, 1300000000);
  // tar's compare mode reads the extracted tree back against the archive, times included.
  Run("tar df " + Quoted(FLocal.Path() / "t.tar") + " -C " + Quoted(Z()));

  // The first mount must stop cleanly before a second process mounts against the same server port.
  ASSERT_EQ(FMount.Stop(), 0);
  TMountProcess FAgain(FServer.Port());
  ASSERT_TRUE(FAgain.Ready()) << FAgain.Log();
  for (const TCase& FCase : kCases)
    FCheck(FAgain.Own() / FCase.FFile, FCase, "after a remount");
}

TEST_F(PosixMountTest, FolderTimesFollowTheirEntriesAndBuildToolsSeeTouches) {
  fs::create_directory(Z("src"));
  Run("touch -d @1500000000 " + Quoted(Z("src")));
  // The folder's own time is set and must read back before the entry below is made in it.
  ASSERT_EQ(MTime(Z("src")), 1500000000);
  EXPECT_EQ(MTime(Home() / "src"), 1500000000) << "a folder's time is kept by the server";
  WriteText(Z("src/a.c"), "int a;\n");
  EXPECT_GT(MTime(Z("src")), 1500000000) << "a new entry changes its folder's time";

  WriteText(Z("src/Makefile"), "prog: a.c\n\tcp a.c prog\n");
  std::string FOutput;
  // The first make builds prog; the second must find it up to date, which holds only if the times
  // of a.c and prog read through the drive keep their order.
  ASSERT_EQ(Shell("make -C " + Quoted(Z("src")), &FOutput), 0) << FOutput;
  EXPECT_NE(FOutput.find("cp a.c prog"), std::string::npos) << FOutput;
  ASSERT_EQ(Shell("make -C " + Quoted(Z("src")), &FOutput), 0) << FOutput;
  EXPECT_EQ(FOutput.find("cp a.c prog"), std::string::npos) << "up to date: " << FOutput;
  // Later than prog by a clear margin, whatever the clocks' grain.
  Run("touch -d @" + std::to_string(MTime(Z("src/prog")) + 5) + " " + Quoted(Z("src/a.c")));
  ASSERT_EQ(Shell("make -C " + Quoted(Z("src")), &FOutput), 0) << FOutput;
  EXPECT_NE(FOutput.find("cp a.c prog"), std::string::npos) << "rebuilt after touch: " << FOutput;
}

TEST_F(PosixMountTest, RsyncSendsNothingTheSecondTime) {
  const fs::path FSource = FLocal.Path() / "src";
  fs::create_directories(FSource / "sub");
  // Odd numbers go into sub and even ones into the top folder: 20 files each, 40 in all.
  for (int FAt = 0; FAt < 40; ++FAt)
    WriteText(FSource / (FAt % 2 ? "sub" : ".") / ("f" + std::to_string(FAt)), std::to_string(FAt));
  // The globs stay outside the quotes so that the shell expands them.
  Run("touch -d @1500000000 " + Quoted(FSource) + "/f* " + Quoted(FSource) + "/sub/*");
  // The trailing slashes make rsync copy the contents of src into dst rather than src itself.
  const std::string FSync = "rsync -a --stats " + Quoted(FSource) + "/ " + Quoted(Z("dst")) + "/";
  std::string FOutput;
  ASSERT_EQ(Shell(FSync, &FOutput), 0) << FOutput;
  EXPECT_NE(FOutput.find("Number of regular files transferred: 40"), std::string::npos) << FOutput;
  ASSERT_EQ(Shell(FSync, &FOutput), 0) << FOutput;
  // rsync -a skips a file whose size and time match, so nothing is sent only if the times it set
  // through the drive were kept.
  EXPECT_NE(FOutput.find("Number of regular files transferred: 0"), std::string::npos) << FOutput;
  // f1 is odd and therefore lies in sub.
  EXPECT_EQ(MTime(Home() / "dst/sub/f1"), 1500000000);
  ASSERT_EQ(FMount.Stop(), 0);
  TMountProcess FAgain(FServer.Port());
  ASSERT_TRUE(FAgain.Ready()) << FAgain.Log();
  const std::string FSyncAgain =
      "rsync -a --stats " + Quoted(FSource) + "/ " + Quoted(FAgain.Own() / "dst") + "/";
  ASSERT_EQ(Shell(FSyncAgain, &FOutput), 0) << FOutput;
  EXPECT_NE(FOutput.find("Number of regular files transferred: 0"), std::string::npos)
      << "nor after a remount: " << FOutput;
}

TEST_F(PosixMountTest, AnExecuteBitIsKeptAndAScriptRuns) {
  WriteText(Z("run.sh"), "#!/bin/sh\necho ran\n");
  // The mask keeps only the permission bits, dropping the file-type bits of st_mode.
  EXPECT_EQ(StatOf(Z("run.sh")).st_mode & 0777, 0644u);
  Run("chmod +x " + Quoted(Z("run.sh")));
  EXPECT_EQ(StatOf(Z("run.sh")).st_mode & 0777, 0755u);
  std::string FOutput;
  // The script is run by its path, which needs the execute bit and the #! line.
  EXPECT_EQ(Shell(Quoted(Z("run.sh")), &FOutput), 0) << FOutput;
  EXPECT_EQ(FOutput, "ran\n");
  EXPECT_NE(StatOf(Home() / "run.sh").st_mode & S_IXUSR, 0u) << "kept by the server";
  // Saving new content must not drop the mode the server already keeps.
  WriteText(Z("run.sh"), "#!/bin/sh\necho again\n");
  EXPECT_NE(StatOf(Home() / "run.sh").st_mode & S_IXUSR, 0u) << "a save keeps the mode";

  ASSERT_EQ(FMount.Stop(), 0);
  TMountProcess FAgain(FServer.Port());
  ASSERT_TRUE(FAgain.Ready()) << FAgain.Log();
  EXPECT_EQ(StatOf(FAgain.Own() / "run.sh").st_mode & 0777, 0755u);
  // The bit is cleared through the second mount, and the server follows.
  Run("chmod -x " + Quoted(FAgain.Own() / "run.sh"));
  EXPECT_EQ(StatOf(FAgain.Own() / "run.sh").st_mode & 0777, 0644u);
  EXPECT_EQ(StatOf(Home() / "run.sh").st_mode & S_IXUSR, 0u);
}

TEST_F(PosixMountTest, StatfsTellsTheStudentsQuotaAndTheShareDisk) {
  ASSERT_EQ(
      TServerProcess::RunTool("set-quota " + Quoted(FServer.Folder()) + " 一年级一班 张三 8M"), 0);
  WriteText(Z("used.bin"), std::string(1 << 20, 'u'));
  struct statvfs FOwn {};
  // The drive asks the server again after a few seconds: the new quota shows by then.
  EXPECT_TRUE(WaitUntil([&] {
    return ::statvfs(Z().c_str(), &FOwn) == 0 && FOwn.f_blocks * FOwn.f_frsize == 8u << 20;
  })) << FOwn.f_blocks * FOwn.f_frsize;
  // Counts every regular file under the server home, the fixture's files as well as the 1 MiB just
  // written.
  int64_t FUsed = 0;
  for (const auto& FEntry : fs::recursive_directory_iterator(Home()))
    if (FEntry.is_regular_file()) FUsed += static_cast<int64_t>(FEntry.file_size());
  // What is free must be the quota less what is stored, within one 4096-byte block.
  EXPECT_NEAR(static_cast<double>(FOwn.f_bavail * FOwn.f_frsize),
              static_cast<double>((8 << 20) - FUsed), 4096)
      << "what the quota leaves";
  ASSERT_GT(DiskBlocks(Y()), 0);
  // Both sides are measured with DiskBlocks, so they are compared in the same 4 KiB units.
  EXPECT_EQ(DiskBlocks(Y()), DiskBlocks(FServer.Storage()))
      << "the class share's figures are the server disk's";
}

TEST_F(PosixMountTest, AFileUnlinkedWhileOpenStaysUsableThroughItsOpen) {
  const int FFd = ::open(Z("scratch").c_str(), O_CREAT | O_RDWR, 0644);
  ASSERT_GE(FFd, 0);
  ASSERT_EQ(::write(FFd, "hello", 5), 5);
  ASSERT_EQ(::unlink(Z("scratch").c_str()), 0);
  // After the unlink the name must be gone, and no dot-name may show in the folder in its place.
  EXPECT_FALSE(fs::exists(Z("scratch")));
  for (const auto& FEntry : fs::directory_iterator(Z()))
    EXPECT_FALSE(FEntry.path().filename().string().starts_with(".")) << FEntry.path();
  struct stat FStat {};
  EXPECT_EQ(::fstat(FFd, &FStat), 0) << std::strerror(errno);
  EXPECT_EQ(FStat.st_size, 5);
  // Written past the first five bytes through the descriptor alone, after the name is gone.
  ASSERT_EQ(::pwrite(FFd, " more", 5, 5), 5);
  char FBuffer[16] = {};
  // The buffer holds 16 bytes but only 10 exist; its zero fill keeps it NUL-terminated for the
  // string compare.
  EXPECT_EQ(::pread(FFd, FBuffer, sizeof FBuffer, 0), 10);
  EXPECT_STREQ(FBuffer, "hello more");
  EXPECT_EQ(::fstat(FFd, &FStat), 0);
  EXPECT_EQ(FStat.st_size, 10);
  EXPECT_EQ(::close(FFd), 0);
  // Closing the last descriptor must leave nothing behind on the server.
  EXPECT_FALSE(fs::exists(Home() / "scratch"));
  std::string FOutput;
  // Python's temporary file in the drive's folder is written, rewound and read through its
  // descriptor; printing the bytes gives b'abc'.
  EXPECT_EQ(Shell("cd " + Quoted(Z()) +
                      " && python3 -c 'import tempfile\nwith tempfile.TemporaryFile(dir=\".\") "
                      "as f:\n f.write(b\"abc\"); f.seek(0); print(f.read())'",
                  &FOutput),
            0)
      << FOutput;
  EXPECT_EQ(FOutput, "b'abc'\n");
}

// A zip folder goes with the tools that remove folders; its entries go only with it.
TEST_F(PosixMountTest, ZipFoldersAreRemovedWholeAndNeverEntryByEntry) {
  // Stopped so that archives placed straight into storage are seen by the next mount when it first
  // lists.
  ASSERT_EQ(FMount.Stop(), 0);
  const std::string FZip = Read(Home() / "照片集.zip");
  struct TCase {
    const char* FName;
    std::string FCommand; // "{}": the zip folder on the drive
  };
  const TCase kCases[] = {
      {"rm.zip", "rm -rf {}"},
      {"rmtree.zip", "python3 -c 'import shutil, sys; shutil.rmtree(sys.argv[1])' {}"},
      {"rmdir.zip", "rmdir {}"},
  };
  // Each case gets its own copy of the archive, plus kept.zip for the single-entry check.
  for (const TCase& FCase : kCases)
    WriteText(Home() / FCase.FName, FZip);
  WriteText(Home() / "kept.zip", FZip);
  TMountProcess FAgain(FServer.Port());
  ASSERT_TRUE(FAgain.Ready()) << FAgain.Log();
  for (const TCase& FCase : kCases) {
    std::string FCommand = FCase.FCommand;
    // Each command holds exactly one "{}".
    const size_t FAt = FCommand.find("{}");
    FCommand.replace(FAt, 2, Quoted(FAgain.Own() / FCase.FName));
    // The entry exists before the command runs, so each tool faces a folder that is not empty;
    // rmdir must remove it all the same.
    ASSERT_TRUE(fs::exists(FAgain.Own() / FCase.FName / "相册/春游.txt")) << FCase.FName;
    Run(FCommand);
    EXPECT_FALSE(fs::exists(FAgain.Own() / FCase.FName)) << FCase.FName;
    // Gone from both the new mount and the server's storage.
    EXPECT_FALSE(fs::exists(Home() / FCase.FName)) << FCase.FName;
  }
  // One entry alone: it goes from the view for a moment, and comes back with its archive.
  Run("rm " + Quoted(FAgain.Own() / "kept.zip/readme.txt"));
  // Removing one entry leaves the archive on the server byte for byte unchanged.
  EXPECT_EQ(Read(Home() / "kept.zip"), FZip);
  EXPECT_TRUE(WaitUntil([&] { return fs::exists(FAgain.Own() / "kept.zip/readme.txt"); }))
      << FAgain.Log();
  // The mount logs why the entry came back.
  EXPECT_NE(FAgain.Log().find("go only with the whole archive"), std::string::npos);
}

TEST_F(PosixMountTest, LinksAndSpecialFilesAreRefusedWithEperm) {
  WriteText(Z("a.txt"), "a");
  // Each call's result and errno are checked against EPERM by name.
  ExpectErrno(::link(Z("a.txt").c_str(), Z("b.txt").c_str()), EPERM, "link");
  ExpectErrno(::symlink("a.txt", Z("c.txt").c_str()), EPERM, "symlink");
  ExpectErrno(::mkfifo(Z("fifo").c_str(), 0644), EPERM, "mkfifo");
  // A zip is never uploaded: renaming a file onto such a name is refused as creating one is.
  WriteText(Z("x.zip.part"), "PK");
  ExpectErrno(::rename(Z("x.zip.part").c_str(), Z("x.zip").c_str()), EPERM, "rename to .zip");
  // The refused rename leaves its source in place and uploads nothing.
  EXPECT_TRUE(fs::exists(Z("x.zip.part")));
  EXPECT_FALSE(fs::exists(Home() / "x.zip"));
}

// A server that keeps no times or modes and tells no space.
class OlderServerPosixMountTest : public ::testing::Test {
protected:
  // The members are built in the order they are declared, so the server and the cache folder exist
  // before the mount is given their port and path.
  TServerProcess FServer{TServerSetup{.FExtraArgs = {"--no-attributes"}}};
  TTempDir FCache;
  TMountProcess FMount{FServer.Port(), TMountSetup{.FCache = FCache.Path()}};
  // Paths on this mount's own folder.
  fs::path Z(const std::string& aPath = "") const { return FMount.Own() / aPath; }
  // The same student's folder in the server's storage.
  fs::path Home() const { return FServer.Storage() / "home/一年级一班/张三"; }
};

TEST_F(OlderServerPosixMountTest, WhatCannotBeStoredIsRefusedOrKeptForTheSession) {
  WriteText(Z("a.txt"), "a");
  const int64_t FBefore = MTime(Z("a.txt"));
  std::string FOutput;
  // Setting a time the server cannot keep fails, and the shell output carries the EPERM message.
  EXPECT_NE(Shell("touch -d @1500000000 " + Quoted(Z("a.txt")), &FOutput), 0) << FOutput;
  EXPECT_NE(FOutput.find("Operation not permitted"), std::string::npos) << FOutput;
  EXPECT_EQ(MTime(Z("a.txt")), FBefore);
  EXPECT_EQ(Shell("touch " + Quoted(Z("new.txt")), &FOutput), 0)
      << "a new file is stamped now by its upload: " << FOutput;
  // The new file still reaches the server.
  EXPECT_TRUE(WaitUntil([&] { return fs::exists(Home() / "new.txt"); }));

  EXPECT_EQ(Shell("chmod +x " + Quoted(Z("a.txt")), &FOutput), 0) << FOutput;
  // The mode is shown on the drive while the server's copy keeps no execute bit.
  EXPECT_EQ(StatOf(Z("a.txt")).st_mode & 0777, 0755u) << "kept for this session";
  EXPECT_EQ(StatOf(Home() / "a.txt").st_mode & S_IXUSR, 0u);

  ASSERT_GT(DiskBlocks(Z()), 0);
  EXPECT_EQ(DiskBlocks(Z()), DiskBlocks(FCache.Path()))
      << "the cache disk's figures, not invented ones";
}

} // namespace
} // namespace zelvo::test
