// Sessions bound to a login: over TLS a login is a token of its own, so students at one address
// (a shared lab computer, a NAT router) reach only what their own logins reach. Raw protocol
// connections against the real server, from chosen loopback addresses.
#include <filesystem>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

#include "tests/support/RawPeer.h"
#include "tests/support/ServerProcess.h"
#include "tests/support/TempDir.h"
#include "tests/support/Wait.h"

namespace zelvo {
namespace {

using namespace std::chrono_literals;
using test::TRawPeer;
using test::TServerProcess;

const std::string kZhang = "\\home\\一年级一班\\张三";
const std::string kLi = "\\home\\一年级一班\\李四";
const std::string kShare = "\\share\\一年级一班";
const std::string kOtherShare = "\\share\\一年级二班";

class SessionTokenTest : public ::testing::Test {
protected:
  // A login over TLS from aSource: its token (empty when refused or none came).
  std::string LogIn(const std::string& aUser, const std::string& aSource = "127.0.0.2",
                    const std::string& aPassword = "zelvo123") {
    return test::TokenIn(TRawPeer::ExchangeAs(
        FServer.Port(), "", "LOGIN 一年级一班 " + aUser + " " + aPassword, aSource));
  }
  // Whether a request with aToken (none when empty) lists aFolder.
  bool Lists(const std::string& aToken, const std::string& aFolder,
             const std::string& aSource = "127.0.0.2") {
    return TRawPeer::ExchangeAs(FServer.Port(), aToken, "LIST " + aFolder + "\\*", aSource).size() >
           4;
  }
  std::string Change(const std::string& aToken, const std::string& aLine,
                     const std::string& aSource = "127.0.0.2") {
    return test::ConfirmationIn(TRawPeer::ExchangeAs(FServer.Port(), aToken, aLine, aSource));
  }
  bool Writes(const std::string& aToken, const std::string& aFolder) {
    return Change(aToken, "MKDIR " + aFolder + "\\made") == "OK";
  }

  TServerProcess FServer{{.FAllowPlain = true}};
};

// Two students behind one address: each token reaches its own home and its class's share
// (reads only); no token, a made-up token and plain text from that address reach nothing.
TEST_F(SessionTokenTest, StudentsBehindOneAddressReachOnlyTheirOwnHomes) {
  const std::string FZhang = LogIn("张三");
  const std::string FLi = LogIn("李四");
  ASSERT_EQ(FZhang.size(), 64u);
  ASSERT_EQ(FLi.size(), 64u);
  ASSERT_NE(FZhang, FLi);
  const std::string FForged(64, 'a');
  struct TCase {
    const char* FWhat;
    std::string FToken;
    std::string FFolder;
    bool FLists;
  } const FCases[] = {
      {"own home", FZhang, kZhang, true},
      {"the other's home", FZhang, kLi, false},
      {"the other's own home", FLi, kLi, true},
      {"the first's home from the other", FLi, kZhang, false},
      {"the class's share", FZhang, kShare, true},
      {"another class's share", FZhang, kOtherShare, false},
      {"no token", "", kZhang, false},
      {"no token: share", "", kShare, false},
      {"a made-up token", FForged, kZhang, false},
      {"a token cut short", FZhang.substr(0, 63), kZhang, false},
  };
  for (const auto& FCase : FCases)
    EXPECT_EQ(Lists(FCase.FToken, FCase.FFolder), FCase.FLists) << FCase.FWhat;
  EXPECT_TRUE(Writes(FZhang, kZhang));
  EXPECT_FALSE(Writes(FLi, kZhang));
  EXPECT_FALSE(Writes(FZhang, kShare)) << "the share is read only";
  // A login over TLS opens no session for the address: plain text from there reaches nothing.
  EXPECT_EQ(TRawPeer::Exchange(FServer.Port(), "LIST " + kZhang + "\\*", "127.0.0.2", "", false),
            "");
  EXPECT_EQ(FServer.Log().find(FZhang), std::string::npos) << "the log never holds a token";
}

// The address rule stays for plain text, whose login carries no token.
TEST_F(SessionTokenTest, PlainTextKeepsTheAddressRule) {
  const std::string FReply =
      TRawPeer::Exchange(FServer.Port(), "LOGIN 一年级一班 张三 zelvo123", "127.0.0.3", "", false);
  ASSERT_NE(FReply.find("\\home\\"), std::string::npos);
  EXPECT_EQ(test::TokenIn(FReply), "") << "a token never crosses in clear";
  const auto FPlainLists = [&](const std::string& aSource) {
    return TRawPeer::Exchange(FServer.Port(), "LIST " + kZhang + "\\*", aSource, "", false).size() >
           4;
  };
  EXPECT_TRUE(FPlainLists("127.0.0.3"));
  EXPECT_FALSE(FPlainLists("127.0.0.4"));
  EXPECT_FALSE(Lists("", kZhang, "127.0.0.3")) << "TLS without a token has no address rule";
}

// A token ends with its log-out, with a password change (every other token of the user), with the
// administrator's reset and removal of the user, and when idle; it outlives a restart.
TEST_F(SessionTokenTest, ATokenEndsEachWayAndOutlivesARestart) {
  const std::string FFirst = LogIn("张三");
  const std::string FSecond = LogIn("张三", "127.0.0.3");
  const std::string FLi = LogIn("李四");
  EXPECT_EQ(Change(FSecond, "LOGOUT 一年级一班 张三"), "OK");
  EXPECT_FALSE(Lists(FSecond, kZhang));
  EXPECT_TRUE(Lists(FFirst, kZhang)) << "another login of the same student stays";
  EXPECT_EQ(Change(FSecond, "LOGOUT 一年级一班 张三"), "refused (no session)");

  const std::string FThird = LogIn("张三");
  EXPECT_EQ(Change(FFirst, "CHGPSW2 一年级一班(h) 张三 8 zelvo123 a longer one"), "OK");
  EXPECT_TRUE(Lists(FFirst, kZhang)) << "the login that changed it stays";
  EXPECT_FALSE(Lists(FThird, kZhang));
  EXPECT_TRUE(Lists(FLi, kLi)) << "another student's login stays";

  FServer.Stop();
  FServer.Start();
  EXPECT_TRUE(Lists(FFirst, kZhang)) << "kept over a restart";
  std::string FData; // the database and its journal
  for (const auto& FEntry : std::filesystem::directory_iterator(FServer.Folder()))
    if (FEntry.path().filename().string().starts_with("accounts.db"))
      FData += test::TTempDir::ReadPath(FEntry.path());
  EXPECT_FALSE(FData.empty());
  EXPECT_EQ(FData.find(FFirst), std::string::npos) << "the database keeps a token's hash only";

  ASSERT_EQ(
      TServerProcess::RunTool("set-password " + FServer.Folder().string() + " 一年级一班 张三",
                              "reset by the teacher\n"),
      0);
  EXPECT_TRUE(test::WaitUntil([&] { return !Lists(FFirst, kZhang); }))
      << "a running server notices the administrator's reset";
  ASSERT_EQ(
      TServerProcess::RunTool("remove-user " + FServer.Folder().string() + " 一年级一班 李四"), 0);
  EXPECT_TRUE(test::WaitUntil([&] { return !Lists(FLi, kShare); })) << "removed: nothing left";

  TServerProcess FShort({.FExtraArgs = {"--session-idle-hours", "0.0005"}}); // 1.8 s
  const std::string FIdle = test::TokenIn(
      TRawPeer::ExchangeAs(FShort.Port(), "", "LOGIN 一年级一班 张三 zelvo123", "127.0.0.2"));
  ASSERT_EQ(FIdle.size(), 64u);
  std::this_thread::sleep_for(3500ms);
  EXPECT_EQ(TRawPeer::ExchangeAs(FShort.Port(), FIdle, "LIST " + kZhang + "\\*"), "")
      << "ended when idle";
}

// Over TLS a password change proves the old password, and a new one has at least 8 characters;
// passwords with blanks split where the count says.
TEST_F(SessionTokenTest, APasswordChangeProvesTheOldOne) {
  const std::string FToken = LogIn("张三");
  struct TCase {
    const char* FWhat;
    std::string FLine;
    std::string FReply;
  } const FCases[] = {
      {"the old form", "CHGPSW 一年级一班(h) 张三 taken over", "refused (old password needed)"},
      {"a wrong old password", "CHGPSW2 一年级一班(h) 张三 8 zelvo124 taken over",
       "refused (wrong password)"},
      {"too short", "CHGPSW2 一年级一班(h) 张三 8 zelvo123 short",
       "refused (password shorter "
       "than 8 characters)"},
      {"seven characters", "CHGPSW2 一年级一班(h) 张三 8 zelvo123 七个字的密码!",
       "refused (password "
       "shorter than 8 "
       "characters)"},
      {"a count past the line", "CHGPSW2 一年级一班(h) 张三 99 zelvo123 new one!", "refused"},
      {"a count that is no number", "CHGPSW2 一年级一班(h) 张三 eight zelvo123 new one!",
       "refused"},
      {"a count off by one", "CHGPSW2 一年级一班(h) 张三 7 zelvo123 new one!", "refused"},
      {"another student", "CHGPSW2 一年级一班(h) 李四 8 zelvo123 new one!!",
       "refused (no session)"},
      {"blanks in both", "CHGPSW2 一年级一班(h) 张三 8 zelvo123 my new pass", "OK"},
      {"eight characters of Chinese, the old one with a blank",
       "CHGPSW2 一年级一班(h) 张三 11 my new pass 八个字的新的密码", "OK"},
  };
  for (const auto& FCase : FCases)
    EXPECT_EQ(Change(FToken, FCase.FLine), FCase.FReply) << FCase.FWhat;
  EXPECT_EQ(LogIn("张三", "127.0.0.2", "my new pass"), "");
  // A guesser at a login left open has a few tries: the fifth wrong one ends the login.
  const std::string FLeftOpen = LogIn("李四");
  const std::string FGuess = "CHGPSW2 一年级一班(h) 李四 6 guess! taken over";
  for (int i = 1; i < 5; ++i)
    EXPECT_EQ(Change(FLeftOpen, FGuess), "refused (wrong password)") << i;
  EXPECT_EQ(Change(FLeftOpen, FGuess), "refused (wrong password; logged out)");
  EXPECT_FALSE(Lists(FLeftOpen, kLi));
  EXPECT_EQ(LogIn("李四").size(), 64u) << "the student is never locked out";
  EXPECT_EQ(LogIn("张三", "127.0.0.2", "八个字的新的密码").size(), 64u);
  EXPECT_EQ(FServer.Log().find("zelvo124"), std::string::npos) << "no password in the log";
  EXPECT_EQ(FServer.Log().find("八个字"), std::string::npos);
}

// Logging in again and again never piles up sessions: beyond 16 of one student, the one used
// least recently ends.
TEST_F(SessionTokenTest, ALoginBeyondTheMostEndsTheOneUsedLeastRecently) {
  std::vector<std::string> FTokens;
  for (int i = 0; i < 16; ++i)
    FTokens.push_back(LogIn("张三"));
  ASSERT_TRUE(Lists(FTokens[0], kZhang)) << "the first is now the one used most recently";
  const std::string FSeventeenth = LogIn("张三");
  EXPECT_TRUE(Lists(FSeventeenth, kZhang));
  EXPECT_TRUE(Lists(FTokens[0], kZhang));
  EXPECT_FALSE(Lists(FTokens[1], kZhang)) << "used least recently";
  EXPECT_TRUE(Lists(FTokens[2], kZhang));
}

} // namespace
} // namespace zelvo
