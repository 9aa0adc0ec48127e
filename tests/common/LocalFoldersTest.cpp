/*
 * Checks how the program picks its settings, cache and recovery folders, and the helpers around
 * them: a folder lock that admits one holder, the check for an installed program folder, seeding
 * the user's settings from a preset, and making folders private. Most tests work under a temporary
 * directory. The lock test also runs the flock command to see the lock from another process.
 */
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "common/LocalFolders.h"
#include "common/TextCodec.h"
#include "tests/support/TempDir.h"

namespace zelvo {
namespace {

namespace fs = std::filesystem;

// One layout: whether the program counts as installed, the user's places in the order config,
// cache, home and data, and the folders expected back.
struct TFoldersCase {
  const char* FWhat;
  bool FInstalled;
  TUserPlaces FPlaces;
  std::u16string FHome;
  std::u16string FCache;
  std::u16string FRecovery; // the same in every layout: the student's data outlives any cache
};

TEST(LocalFoldersTest, BesideTheProgramOrInTheUsersXdgFolders) {
  // A build folder keeps home at the program folder "/b/" and its cache at "/b/Cache/". An
  // installed one uses the XDG places with "zelvo/" added, whether or not they end in a slash:
  // "/x/cache/" gives "/x/cache/zelvo/". Empty or relative places fall back to folders under home.
  const TFoldersCase FCases[] = {
      {"a build folder",
       false,
       {"/x/config", "/x/cache", "/home/a", "/x/data"},
       u"/b/",
       u"/b/Cache/",
       u"/x/data/zelvo/未上传/"},
      {"installed, XDG set",
       true,
       {"/x/config", "/x/cache/", "/home/a", "/x/data/"},
       u"/x/config/zelvo/",
       u"/x/cache/zelvo/",
       u"/x/data/zelvo/未上传/"},
      {"installed, XDG unset",
       true,
       {"", "", "/home/a", ""},
       u"/home/a/.config/zelvo/",
       u"/home/a/.cache/zelvo/",
       u"/home/a/.local/share/zelvo/未上传/"},
      {"installed, relative XDG ignored",
       true,
       {"rel/config", "rel", "/home/李", "rel"},
       u"/home/李/.config/zelvo/",
       u"/home/李/.cache/zelvo/",
       u"/home/李/.local/share/zelvo/未上传/"},
  };
  for (const auto& FCase : FCases) {
    const TLocalFolders FFolders = LocalFoldersFor(u"/b/", FCase.FInstalled, FCase.FPlaces);
    EXPECT_EQ(FFolders.FHome, FCase.FHome) << FCase.FWhat;
    EXPECT_EQ(FFolders.FCache, FCase.FCache) << FCase.FWhat;
    // FPerUser must match the installed flag, since only an installed program gets per-user
    // folders.
    EXPECT_EQ(FFolders.FPerUser, FCase.FInstalled) << FCase.FWhat;
    EXPECT_EQ(RecoveryFolderFor(FCase.FPlaces), FCase.FRecovery) << FCase.FWhat;
  }
}

// One holder at a time, in this process as in others; the lock goes with its holder.
TEST(LocalFoldersTest, AFolderLockHasOneHolder) {
  test::TTempDir FDir;
  {
    const TFolderLock FFirst(FDir.Path());
    ASSERT_TRUE(FFirst.Held());
    // While the first lock is held, a second one on the same folder in the same process reports
    // not held.
    EXPECT_FALSE(TFolderLock(FDir.Path()).Held());
    // The -n option makes flock fail at once instead of waiting, so a nonzero exit means the .lock
    // file is already locked.
    EXPECT_NE(::system(("flock -n '" + (FDir.Path() / ".lock").string() + "' true").c_str()), 0)
        << "another process is refused too";
  }
  // FFirst's scope has ended and its lock went with it, so a new lock succeeds.
  EXPECT_TRUE(TFolderLock(FDir.Path()).Held());
}

TEST(LocalFoldersTest, AProgramFolderTheUserMayWriteToIsNotInstalled) {
  test::TTempDir FDir;
  // A temporary folder is writable by the test's user, so it does not count as installed.
  EXPECT_FALSE(IsInstalledFolder(FDir.Path()));
  EXPECT_TRUE(IsInstalledFolder(kInstalledProgramFolder)); // even for root, who may write there
}

// The administrator's preset is copied once; the student's own settings are never replaced.
TEST(LocalFoldersTest, ThePresetSeedsTheUsersSettingsOnce) {
  test::TTempDir FDir;
  FDir.WriteFile("preset.ini", "[Setup]\nServerHost=10.1.1.1\nSysInited=1\n");
  const TLocalFolders FFolders{FDir.Text() + u"config/zelvo/", FDir.Text() + u"cache/", true};
  // A missing preset still creates the settings folder but writes no setup.ini.
  PrepareSettingsFolder(FFolders, FDir.Path() / "missing.ini");
  EXPECT_TRUE(fs::is_directory(FDir.Path() / "config/zelvo"));
  EXPECT_FALSE(fs::exists(FDir.Path() / "config/zelvo/setup.ini"));

  PrepareSettingsFolder(FFolders, FDir.Path() / "preset.ini");
  EXPECT_EQ(FDir.ReadFile("config/zelvo/setup.ini"), FDir.ReadFile("preset.ini"));
  FDir.WriteFile("config/zelvo/setup.ini", "[Setup]\nServerHost=own\n");
  // The user now has their own setup.ini, so the same preset leaves it untouched.
  PrepareSettingsFolder(FFolders, FDir.Path() / "preset.ini");
  EXPECT_EQ(FDir.ReadFile("config/zelvo/setup.ini"), "[Setup]\nServerHost=own\n");

  struct stat FStat {};
  ASSERT_EQ(::stat((FDir.Path() / "config/zelvo").c_str(), &FStat), 0);
  // Only the permission bits are compared: the settings folder is owner-only, 0700.
  EXPECT_EQ(FStat.st_mode & 0777, 0700u);
}

TEST(LocalFoldersTest, PrivateFolderIsMadeOrMadePrivate) {
  test::TTempDir FDir;
  fs::create_directories(FDir.Path() / "open");
  fs::permissions(FDir.Path() / "open", fs::perms::all);
  // A new nested folder and an existing folder open to all both end with mode 0700.
  for (const char* FName : {"new/below", "open"}) {
    ASSERT_TRUE(MakePrivateFolder(FDir.Path() / FName)) << FName;
    struct stat FStat {};
    ASSERT_EQ(::stat((FDir.Path() / FName).c_str(), &FStat), 0);
    EXPECT_EQ(FStat.st_mode & 0777, 0700u) << FName;
  }
  FDir.WriteFile("plain", "x");
  // A path below a regular file cannot be made, and the call reports false.
  EXPECT_FALSE(MakePrivateFolder(FDir.Path() / "plain/below"));
  // A shared folder such as /tmp given as one: everyone keeps their way in.
  fs::create_directories(FDir.Path() / "shared");
  fs::permissions(FDir.Path() / "shared", fs::perms::all | fs::perms::sticky_bit);
  ASSERT_TRUE(MakePrivateFolder(FDir.Path() / "shared"));
  struct stat FStat {};
  ASSERT_EQ(::stat((FDir.Path() / "shared").c_str(), &FStat), 0);
  // All permissions plus the sticky bit, 01777, are left as they were rather than narrowed.
  EXPECT_EQ(FStat.st_mode & 07777, 01777u);
}

} // namespace
} // namespace zelvo
