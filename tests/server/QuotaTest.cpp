// Students' quotas against the real server: one student's limit never stops another's saves, an
// upload past it is refused with a text of its own before a byte is stored, and room given back
// by a deletion, a smaller save or a move over a file counts at once.
#include <fstream>
#include <gtest/gtest.h>
#include <string>

#include "server/Quotas.h"
#include "tests/support/RawPeer.h"
#include "tests/support/ServerProcess.h"
#include "tests/support/Wait.h"

namespace zelvo {
namespace {

using test::TRawPeer;
using test::TServerProcess;

const std::string kZhang = "\\home\\一年级一班\\张三";
const std::string kLi = "\\home\\一年级一班\\李四";
constexpr int64_t kMiB = 1 << 20;

class QuotaTest : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(test::LogIn(FServer.Port(), "一年级一班", "张三"));
    ASSERT_TRUE(test::LogIn(FServer.Port(), "一年级一班", "李四", "127.0.0.2"));
  }
  int Tool(const std::string& aArgs, std::string* aOutput = nullptr) {
    return TServerProcess::RunTool(aArgs + " '" + FServer.Folder().string() + "' 2>&1", "",
                                   aOutput);
  }
  int SetQuota(const std::string& aArgs) {
    return TServerProcess::RunTool("set-quota '" + FServer.Folder().string() + "' " + aArgs);
  }
  // The first line of a change command's text reply, from the computer of the student whose
  // home it names (李四 logged in from 127.0.0.2).
  std::string Change(const std::string& aLine, const std::string& aBody = "") {
    const std::string FSource = aLine.find(kLi) == std::string::npos ? "127.0.0.1" : "127.0.0.2";
    const std::string FReply = TRawPeer::Exchange(FServer.Port(), aLine, FSource, aBody);
    if (FReply.size() <= 4 + 3) return "<closed>";
    const std::string FText = FReply.substr(4 + 3);
    return FText.substr(0, FText.find("\r\n"));
  }
  std::string Put(const std::string& aPath, int64_t aSize) {
    return Change("PUT " + aPath, test::CountedBlock(std::string(static_cast<size_t>(aSize), 'q')));
  }
  bool Stored(const std::string& aRelative) {
    return std::filesystem::exists(FServer.Storage() / "home/一年级一班" / aRelative);
  }

  TServerProcess FServer;
};

// Files put in a home by hand count as soon as the administrator asks the server to recount;
// until then (or the student's next login) the server does not know of them.
TEST_F(QuotaTest, ARecountTakesInFilesChangedByHand) {
  ASSERT_EQ(SetQuota("一年级一班 张三 1G"), 0);
  const auto FFree = [&] {
    const std::string FReply = TRawPeer::Exchange(FServer.Port(), "SPACE " + kZhang);
    const auto FSpace = FReply.find(' ', 4);
    return FSpace == std::string::npos ? int64_t{-1} : std::stoll(FReply.substr(FSpace + 1));
  };
  const int64_t FBefore = FFree();
  ASSERT_GT(FBefore, 3 * kMiB);
  std::ofstream(FServer.Storage() / "home/一年级一班/张三/by-hand.bin")
      << std::string(3 * kMiB, 'h');
  EXPECT_EQ(FFree(), FBefore) << "not counted yet";
  std::string FOutput;
  EXPECT_EQ(Tool("recount", &FOutput), 0);
  EXPECT_NE(FOutput.find("counts every student's use again"), std::string::npos) << FOutput;
  EXPECT_TRUE(test::WaitUntil([&] { return FFree() == FBefore - 3 * kMiB; })) << FFree();
  FServer.Stop();
  EXPECT_EQ(Tool("recount", &FOutput), 0);
  EXPECT_NE(FOutput.find("no server serves"), std::string::npos) << FOutput;
}

TEST_F(QuotaTest, OneStudentsLimitStopsOnlyTheirOwnSaves) {
  // The demo home holds a little over 4 MiB.
  ASSERT_EQ(SetQuota("一年级一班 张三 5M"), 0);
  EXPECT_TRUE(Put(kZhang + "\\a.bin", kMiB / 2).starts_with("OK ")) << "under the limit";
  EXPECT_EQ(Put(kZhang + "\\b.bin", kMiB), "refused (quota of 5 MiB reached)");
  EXPECT_FALSE(Stored("张三/b.bin"));
  EXPECT_TRUE(Put(kLi + "\\b.bin", 2 * kMiB).starts_with("OK ")) << "another student's save lands";
  // A smaller save of a file always goes; a deletion gives room back at once.
  EXPECT_TRUE(Put(kZhang + "\\a.bin", 10).starts_with("OK "));
  EXPECT_EQ(Change("DELETE " + kZhang + "\\资料\\大文件.bin"), "OK");
  EXPECT_TRUE(Put(kZhang + "\\b.bin", 4 * kMiB).starts_with("OK "));
  EXPECT_EQ(Put(kZhang + "\\c.bin", kMiB), "refused (quota of 5 MiB reached)");
  // A move over a file gives its room back too.
  EXPECT_EQ(Change("MOVE " + kZhang + "\\a.bin|" + kZhang + "\\b.bin"), "OK");
  EXPECT_TRUE(Put(kZhang + "\\c.bin", kMiB).starts_with("OK "));

  // The class's quota applies where a student has none of their own; "none" removes one.
  ASSERT_EQ(SetQuota("一年级一班 1M"), 0);
  EXPECT_EQ(Put(kLi + "\\c.bin", 10), "refused (quota of 1 MiB reached)");
  ASSERT_EQ(SetQuota("一年级一班 张三 none"), 0);
  EXPECT_EQ(Put(kZhang + "\\d.bin", 10), "refused (quota of 1 MiB reached)");
  ASSERT_EQ(SetQuota("一年级一班 none"), 0);
  EXPECT_TRUE(Put(kZhang + "\\d.bin", 10).starts_with("OK "));

  for (const std::string FBad :
       {"一年级一班 张三 5X", "一年级一班 无人 5M", "无此班 5M", "一年级一班"})
    EXPECT_NE(SetQuota(FBad), 0) << FBad;
}

TEST_F(QuotaTest, LoginAnnouncesTheQuotaAndListUsersShowsIt) {
  ASSERT_EQ(SetQuota("一年级一班 张三 2G"), 0);
  const std::string FReply = TRawPeer::Exchange(FServer.Port(), "LOGIN 一年级一班 张三 zelvo123");
  EXPECT_NE(FReply.find("\r\nQUOTA 2147483648 "), std::string::npos) << FReply;
  // A file put in the home by hand counts from the next login (just after it is answered).
  const auto FUsed = [&] {
    const std::string FLogin = TRawPeer::Exchange(FServer.Port(), "LOGIN 一年级一班 张三 zelvo123");
    return std::stoll(FLogin.substr(FLogin.find("QUOTA 2147483648 ") + 17));
  };
  const long long FBefore = FUsed();
  std::ofstream(FServer.Storage() / "home/一年级一班/张三/by-hand.bin") << std::string(1000, 'h');
  EXPECT_TRUE(test::WaitUntil([&] { return FUsed() == FBefore + 1000; }));
  const std::string FOther = TRawPeer::Exchange(FServer.Port(), "LOGIN 一年级一班 李四 zelvo123");
  EXPECT_EQ(FOther.find("QUOTA"), std::string::npos) << FOther;
  std::string FOutput;
  ASSERT_EQ(TServerProcess::RunTool("list-users '" + FServer.Folder().string() + "' 一年级一班", "",
                                    &FOutput),
            0);
  EXPECT_NE(FOutput.find("一年级一班 张三 (quota 2 GiB, 4."), std::string::npos) << FOutput;
  EXPECT_NE(FOutput.find("一年级一班 李四\n"), std::string::npos) << FOutput;
}

} // namespace
} // namespace zelvo
