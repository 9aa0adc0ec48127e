// The students' trash against the real server: a deletion, an overwrite and a move over a file
// each keep the old content, which the student (TRASH, RESTORE) and the administrator (trash,
// restore) bring back; a restore never overwrites a newer file, and versions past the keep time
// are dropped.
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/RawPeer.h"
#include "tests/support/ServerProcess.h"
#include "tests/support/TempDir.h"
#include "tests/support/Wait.h"

namespace zelvo {
namespace {

namespace fs = std::filesystem;
using test::TRawPeer;
using test::TServerProcess;

const std::string kRoot = "\\home\\一年级一班\\张三";

struct TKept {
  std::string FId, FWhen, FSize, FPath;
};

class TrashTest : public ::testing::Test {
protected:
  void SetUp() override { ASSERT_TRUE(test::LogIn(FServer.Port(), "一年级一班", "张三")); }
  // A text reply's lines (none for a plain close).
  std::vector<std::string> Lines(const std::string& aLine, const std::string& aBody = "",
                                 const std::string& aSource = "127.0.0.1") {
    const std::string FReply = TRawPeer::Exchange(FServer.Port(), aLine, aSource, aBody);
    std::vector<std::string> FLines;
    if (FReply.size() <= 4 + 3) return FLines;
    std::istringstream FText(FReply.substr(4 + 3));
    for (std::string FLine; std::getline(FText, FLine);)
      FLines.push_back(FLine.substr(0, FLine.size() - 1)); // CR
    return FLines;
  }
  std::string Change(const std::string& aLine, const std::string& aBody = "") {
    const auto FLines = Lines(aLine, aBody);
    return FLines.empty() ? "<closed>" : FLines.front();
  }
  std::string Put(const std::string& aName, const std::string& aContent) {
    return Change("PUT " + kRoot + "\\" + aName, test::CountedBlock(aContent));
  }
  std::vector<TKept> Kept() {
    std::vector<TKept> FKept;
    for (const auto& FLine : Lines("TRASH " + kRoot)) {
      std::istringstream FFields(FLine);
      TKept FItem;
      std::getline(FFields, FItem.FId, '\t');
      std::getline(FFields, FItem.FWhen, '\t');
      std::getline(FFields, FItem.FSize, '\t');
      std::getline(FFields, FItem.FPath);
      FKept.push_back(FItem);
    }
    return FKept;
  }
  std::string IdOf(const std::string& aPath) {
    for (const auto& FItem : Kept())
      if (FItem.FPath == aPath) return FItem.FId;
    return "<none>";
  }
  std::string Stored(const std::string& aName) {
    const fs::path FPath = FServer.Storage() / "home/一年级一班/张三" / aName;
    return fs::exists(FPath) ? test::TTempDir::ReadPath(FPath) : "<missing>";
  }
  fs::path Home() const { return FServer.Storage() / "home/一年级一班/张三"; }

  TServerProcess FServer;
};

TEST_F(TrashTest, DeletedOverwrittenAndMovedOverFilesComeBack) {
  EXPECT_NE(
      TRawPeer::Exchange(FServer.Port(), "LOGIN 一年级一班 张三 zelvo123").find("\r\nTRASH 1\r\n"),
      std::string::npos);
  ASSERT_TRUE(Put("a.txt", "a1").starts_with("OK "));
  ASSERT_TRUE(Put("a.txt", "a2").starts_with("OK ")); // a1 kept
  ASSERT_TRUE(Put("b.txt", "b1").starts_with("OK "));
  ASSERT_EQ(Change("DELETE " + kRoot + "\\b.txt"), "OK"); // b1 kept
  ASSERT_TRUE(Put("c.txt", "c1").starts_with("OK "));
  ASSERT_TRUE(Put("d.txt", "d1").starts_with("OK "));
  ASSERT_EQ(Change("MOVE " + kRoot + "\\d.txt|" + kRoot + "\\c.txt"), "OK"); // c1 kept
  const auto FKept = Kept();
  ASSERT_EQ(FKept.size(), 3u);
  EXPECT_EQ(FKept[0].FPath, "\\c.txt") << "newest first";
  EXPECT_EQ(FKept[0].FSize, "2");
  EXPECT_EQ(FKept[0].FWhen.size(), 19u) << FKept[0].FWhen;

  // Back at its own path when nothing took it; beside a newer file when one did.
  EXPECT_EQ(Lines("RESTORE " + kRoot + "|" + IdOf("\\b.txt")),
            (std::vector<std::string>{"OK", kRoot + "\\b.txt"}));
  EXPECT_EQ(Stored("b.txt"), "b1");
  const auto FBeside = Lines("RESTORE " + kRoot + "|" + IdOf("\\a.txt"));
  ASSERT_EQ(FBeside.size(), 2u);
  EXPECT_TRUE(FBeside[1].starts_with(kRoot + "\\a (restored ")) << FBeside[1];
  EXPECT_EQ(Stored("a.txt"), "a2") << "never overwritten";
  EXPECT_EQ(Stored(FBeside[1].substr(kRoot.size() + 1)), "a1");
  EXPECT_EQ(Change("RESTORE " + kRoot + "|" + IdOf("\\a.txt")), "refused (no such version)");

  // The administrator sees and restores the same, by path.
  const std::string FFolder = " '" + FServer.Folder().string() + "' 一年级一班 张三";
  std::string FOutput;
  ASSERT_EQ(TServerProcess::RunTool("trash" + FFolder, "", &FOutput), 0);
  EXPECT_NE(FOutput.find("2 B  \\c.txt"), std::string::npos) << FOutput;
  ASSERT_EQ(TServerProcess::RunTool("restore" + FFolder + " /c.txt", "", &FOutput), 0) << FOutput;
  EXPECT_TRUE(FOutput.starts_with("restored \\c (restored ")) << FOutput;
  EXPECT_EQ(Stored("c.txt"), "d1");
  EXPECT_TRUE(Kept().empty());
  EXPECT_NE(TServerProcess::RunTool("restore" + FFolder + " /c.txt"), 0) << "nothing left";
}

TEST_F(TrashTest, OnlyItsStudentReachesItAndOldVersionsGo) {
  ASSERT_TRUE(Put("a.txt", "a1").starts_with("OK "));
  ASSERT_EQ(Change("DELETE " + kRoot + "\\a.txt"), "OK");
  const std::string FId = IdOf("\\a.txt");
  EXPECT_TRUE(Lines("TRASH " + kRoot, "", "127.0.0.2").empty());
  EXPECT_EQ(Lines("RESTORE " + kRoot + "|" + FId, "", "127.0.0.2"),
            (std::vector<std::string>{"refused (no session)"}));
  EXPECT_TRUE(Lines("TRASH \\home\\一年级一班\\李四").empty());
  EXPECT_TRUE(Lines("TRASH " + kRoot + "\\作业").empty()) << "a root only";
  EXPECT_EQ(Stored("a.txt"), "<missing>");

  // A version from long ago (its id is its time) is dropped at the next look.
  const fs::path FTrash = FServer.Storage() / "trash/一年级一班/张三";
  std::ofstream(FTrash / "0000000001000-000001") << "old";
  std::ofstream(FTrash / "0000000001000-000001.path") << "\\old.txt";
  const auto FKept = Kept();
  ASSERT_EQ(FKept.size(), 1u);
  EXPECT_EQ(FKept[0].FPath, "\\a.txt");
  EXPECT_FALSE(fs::exists(FTrash / "0000000001000-000001"));
}

// Nobody deletes or lists anything more, yet a version past the keep time goes: the server prunes
// every student's trash a few times within the keep time (at most hourly).
TEST(TrashPruneTest, VersionsPastTheKeepTimeGoWithoutAnotherRequest) {
  TServerProcess FServer({.FExtraArgs = {"--keep-days", "0.0001"}}); // 8.6 s
  ASSERT_TRUE(test::LogIn(FServer.Port(), "一年级一班", "张三"));
  const auto FChange = [&](const std::string& aLine, const std::string& aBody) {
    const std::string FReply = TRawPeer::Exchange(FServer.Port(), aLine, "127.0.0.1", aBody);
    return FReply.size() > 4 + 3 ? FReply.substr(4 + 3, FReply.find("\r\n") - 4 - 3) : "";
  };
  ASSERT_TRUE(FChange("PUT " + kRoot + "\\a.txt", test::CountedBlock("a1")).starts_with("OK "));
  ASSERT_EQ(FChange("DELETE " + kRoot + "\\a.txt", ""), "OK");
  const fs::path FTrash = FServer.Storage() / "trash/一年级一班/张三";
  EXPECT_FALSE(fs::is_empty(FTrash)) << "kept at first";
  EXPECT_TRUE(test::WaitUntil([&] { return fs::is_empty(FTrash); }, std::chrono::seconds(60)));
}

} // namespace
} // namespace zelvo
