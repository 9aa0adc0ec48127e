/*
 * Checks that each request builder produces the expected command text, and that two of those texts
 * reach a fake server as the expected raw bytes through the client's DoCommand.
 */
#include <gtest/gtest.h>

#include "protocol/Commands.h"
#include "protocol/YunClientUnit.h"
#include "tests/support/FakeServer.h"

namespace zelvo {
namespace {

TEST(CommandsTest, RequestTexts) {
  // Spaces inside names and passwords pass through unescaped. CHGPSW2 carries the same 6 before
  // the old password whether that is "old pw" or the two-character "密码". LIST appends a backslash
  // and * even after a trailing backslash. SETMODE 0100755 becomes 755, keeping only the low
  // permission bits in octal.
  const std::pair<std::u16string, std::u16string> FCases[] = {
      {GlistRequest(), u"GLIST"},
      {UlistRequest(u"一班"), u"ULIST 一班"},
      {LoginRequest(u"一班", u"张三", u"pass word"), u"LOGIN 一班 张三 pass word"},
      {ChgpswRequest(u"一班(127.0.0.1)", u"张三", u"new pw"),
       u"CHGPSW 一班(127.0.0.1) 张三 new pw"},
      {PasswordChangeRequest(u"一班(h)", u"张三", u"old pw", u"new pw 1"),
       u"CHGPSW2 一班(h) 张三 6 old pw new pw 1"},
      {PasswordChangeRequest(u"一班(h)", u"张三", u"密码", u"新的 密码"),
       u"CHGPSW2 一班(h) 张三 6 密码 新的 密码"},
      {ListRequest(u"\\x"), u"LIST \\x\\*"},
      {ListRequest(u"\\home\\c\\u\\"), u"LIST \\home\\c\\u\\\\*"},
      {GetRequest(u"\\r\\\\a.txt"), u"GET \\r\\\\a.txt"},
      {PutRequest(u"\\r\\\\a.txt"), u"PUT \\r\\\\a.txt"},
      {DeleteRequest(u"\\r\\\\d"), u"DELETE \\r\\\\d"},
      {MoveRequest(u"\\r\\\\a", u"\\r\\\\b c"), u"MOVE \\r\\\\a|\\r\\\\b c"},
      {MkdirRequest(u"\\r\\\\新"), u"MKDIR \\r\\\\新"},
      {SetTimeRequest(132223104000000000, u"\\r\\a b"), u"SETTIME 132223104000000000 \\r\\a b"},
      {SetModeRequest(0100755, u"\\r\\s.sh"), u"SETMODE 755 \\r\\s.sh"},
      {SpaceRequest(u"\\home\\c\\u"), u"SPACE \\home\\c\\u"},
  };
  for (const auto& [FText, FExpected] : FCases)
    EXPECT_EQ(FText, FExpected);
}

// What reaches the wire for the catalogue's examples, byte for byte.
TEST(CommandsTest, RequestBytesOnTheWire) {
  // Each connection is answered with an empty counted block, so both exchanges succeed.
  test::TFakeServer FServer(test::TFakeServer::Reply(test::Block("")));
  TStringList FList;
  ASSERT_TRUE(TYunClient(u"127.0.0.1", FServer.Port(), 2000)
                  .DoCommand(LoginRequest(u"一班", u"张三", u"pw"), FList));
  ASSERT_TRUE(TYunClient(u"127.0.0.1", FServer.Port(), 2000)
                  .DoCommand(ChgpswRequest(u"一班(127.0.0.1)", u"张三", u"n p")));
  // Each DoCommand opens its own connection, so two handled connections mean both request lines
  // have been recorded.
  ASSERT_TRUE(FServer.WaitHandled(2));
  EXPECT_EQ(FServer.Requests(),
            (std::vector<std::string>{"LOGIN \xE4\xB8\x80\xE7\x8F\xAD \xE5\xBC\xA0\xE4\xB8\x89 pw",
                                      "CHGPSW \xE4\xB8\x80\xE7\x8F\xAD(127.0.0.1) "
                                      "\xE5\xBC\xA0\xE4\xB8\x89 n p"}));
}

} // namespace
} // namespace zelvo
