// The journal of pending changes as a later run reads it: what it uses, and what it sets aside
// without ever sending or deleting it.
#include <filesystem>
#include <gtest/gtest.h>

#include "common/TextCodec.h"
#include "tests/support/TempDir.h"
#include "tree/PendingJournal.h"

namespace zelvo {
namespace {

constexpr char kName[] = "\\home\\一年级一班\\张三\\\\a.txt";

class JournalTest : public ::testing::Test {
protected:
  void SetUp() override {
    FCache.WriteFile("pending-1.cache", "mine");
    FOutside.WriteFile("secret.txt", "not the drive's");
    std::filesystem::create_symlink(FOutside.Path() / "secret.txt",
                                    FCache.Path() / "pending-link.cache");
  }
  std::string Cache() const { return FCache.Path().string(); }

  test::TTempDir FCache;
  test::TTempDir FOutside;
};

TEST_F(JournalTest, OnlyContentInTheCacheFolderIsUsed) {
  struct TCase {
    const char* FName;
    std::string FLine;
    bool FUsed;
  };
  const std::string FOut = FOutside.Path().string();
  const TCase FCases[] = {
      {"this format",
       std::string("3\t00000000000000a7\t127.0.0.1\t9000\t") + kName +
           "\tpending-1.cache\t4\t5\t1\tx",
       true},
      {"the second format, keyed by name",
       std::string("2\t127.0.0.1\t9000\t") + kName + "\tpending-1.cache\t4\t5\t1\tx", true},
      {"an item id of 0",
       std::string("3\t0\t127.0.0.1\t9000\t") + kName + "\tpending-1.cache\t\t\t0\t", false},
      {"an item id not in hexadecimal",
       std::string("3\tname\t127.0.0.1\t9000\t") + kName + "\tpending-1.cache\t\t\t0\t", false},
      {"the first format, in the cache folder",
       std::string("127.0.0.1\t") + kName + "\t" + Cache() + "/pending-1.cache", true},
      {"the first format, outside it",
       std::string("127.0.0.1\t") + kName + "\t" + FOut + "/secret.txt", false},
      {"a path as the file name",
       std::string("2\t127.0.0.1\t9000\t") + kName + "\t" + FOut + "/secret.txt\t\t\t0\t", false},
      {"a way up", std::string("2\t127.0.0.1\t9000\t") + kName + "\t..\t\t\t0\t", false},
      {"a link out", std::string("2\t127.0.0.1\t9000\t") + kName + "\tpending-link.cache\t\t\t0\t",
       false},
      {"no port", std::string("2\t127.0.0.1\tx\t") + kName + "\tpending-1.cache\t\t\t0\t", false},
      {"a field short", std::string("2\t127.0.0.1\t9000\t") + kName + "\tpending-1.cache\t\t0\t",
       false},
  };
  for (const TCase& FCase : FCases) {
    SCOPED_TRACE(FCase.FName);
    FCache.WriteFile("pending.journal", FCase.FLine + "\n");
    TPendingJournal FJournal;
    const auto FAside = FJournal.Open(FCache.Text());
    ASSERT_EQ(FJournal.Entries().size(), FCase.FUsed ? 1u : 0u);
    EXPECT_EQ(FAside.empty(), FCase.FUsed);
    if (!FCase.FUsed) {
      EXPECT_EQ(test::TTempDir::ReadPath(FAside), FCase.FLine + "\n") << "kept as it was";
      EXPECT_EQ(FCache.ReadFile("pending.journal"), "") << "and never read again";
      std::filesystem::remove(FAside);
      continue;
    }
    const TPendingEntry FEntry = FJournal.Entries()[0];
    EXPECT_EQ(FEntry.FCacheFile, Utf8ToUtf16(Cache() + "/pending-1.cache"));
    EXPECT_EQ(FEntry.FFullName, Utf8ToUtf16(kName));
    EXPECT_NE(FEntry.FItem, 0u) << "every entry is an item's";
  }
  EXPECT_EQ(FOutside.ReadFile("secret.txt"), "not the drive's");
}

// An entry is one cache item's: a rename rewrites its name, and two items may pass through one
// name. What Add wrote, synced or not, is what the next run reads.
TEST_F(JournalTest, EntriesAreKeyedByItemAndSurviveARestart) {
  TPendingJournal FJournal;
  FJournal.Open(FCache.Text());
  const std::u16string FFile = FCache.Text() + u"pending-1.cache";
  const std::u16string FName = Utf8ToUtf16(kName);
  TPendingEntry FFirst{0xfeedbeef12345678,
                       u"127.0.0.1",
                       9000,
                       FName,
                       FFile,
                       TServerVersion{4, FileTimeFromInt(133000000000000000)},
                       2,
                       u"refused"};
  ASSERT_TRUE(FJournal.Add(FFirst));
  ASSERT_TRUE(FJournal.Add({7, u"127.0.0.1", 9000, FName, FFile}));
  ASSERT_EQ(FJournal.Entries().size(), 2u) << "one name, two items";
  FFirst.FFullName += u".1"; // renamed: the same entry
  ASSERT_TRUE(FJournal.Add(FFirst));
  EXPECT_EQ(FJournal.EntriesBelow(u"127.0.0.1", 9000, u"\\home\\一年级一班\\张三").size(), 2u);
  EXPECT_EQ(FJournal.EntriesBelow(u"127.0.0.1", 9001, u"\\home\\一年级一班\\张三").size(), 0u);
  FJournal.Remove(7);
  // Written without a sync, added and removed: on the disk all the same for the next run.
  const TPendingEntry FQuick{9, u"127.0.0.1", 9000, FName + u".2", FFile};
  ASSERT_TRUE(FJournal.Add(FQuick, TDurability::Written));
  ASSERT_TRUE(FJournal.Add({10, u"127.0.0.1", 9000, FName + u".3", FFile}, TDurability::Written));
  FJournal.Remove(10, TDurability::Written);

  TPendingJournal FNextRun;
  EXPECT_TRUE(FNextRun.Open(FCache.Text()).empty());
  ASSERT_EQ(FNextRun.Entries().size(), 2u);
  EXPECT_EQ(FNextRun.Entries()[0], FFirst);
  EXPECT_EQ(FNextRun.Find(0xfeedbeef12345678), FFirst);
  EXPECT_EQ(FNextRun.Find(9), FQuick);
  // A journal of no entries is no file.
  FNextRun.Remove(9, TDurability::Written);
  FNextRun.Remove(0xfeedbeef12345678);
  EXPECT_FALSE(std::filesystem::exists(FCache.Path() / "pending.journal"));
  TPendingJournal FLastRun;
  EXPECT_TRUE(FLastRun.Open(FCache.Text()).empty());
  EXPECT_TRUE(FLastRun.Entries().empty());
}

// A rewrite that failed leaves the file behind what the entries say: asking again for the same
// entry writes it, instead of taking it for recorded.
TEST_F(JournalTest, AnEntryWhoseRewriteFailedIsWrittenWhenAskedAgain) {
  for (const TDurability FWay : {TDurability::Synced, TDurability::Written}) {
    SCOPED_TRACE(FWay == TDurability::Synced ? "synced" : "written");
    TPendingJournal FJournal;
    FJournal.Open(FCache.Text());
    TPendingEntry FEntry{11, u"127.0.0.1", 9000, Utf8ToUtf16(kName),
                         FCache.Text() + u"pending-1.cache"};
    ASSERT_TRUE(FJournal.Add(FEntry, FWay));
    FEntry.FFullName += u".renamed";
    // The temporary file's name taken by a folder: the rewrite cannot be made.
    std::filesystem::create_directory(FCache.Path() / "pending.journal.new");
    EXPECT_FALSE(FJournal.Add(FEntry, FWay));
    std::filesystem::remove(FCache.Path() / "pending.journal.new");
    EXPECT_TRUE(FJournal.Add(FEntry, FWay));

    TPendingJournal FNextRun;
    FNextRun.Open(FCache.Text());
    EXPECT_EQ(FNextRun.Find(11), FEntry);
    FNextRun.Remove(11);
  }
}

} // namespace
} // namespace zelvo
