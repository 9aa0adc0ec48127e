/*
 * Checks small text helpers: splitting text at a character, reading and printing byte sizes, and
 * finding the program's folder from an executable path. Most cases are tables run in a loop, each
 * traced by its input so that a failure names its case.
 */
#include <gtest/gtest.h>

#include "common/Globals.h"
#include "common/Utils.h"

namespace zelvo {
namespace {

struct TSplitCase {
  std::u16string FText;
  char16_t FChar;
  std::u16string FBefore;
  std::u16string FLeft;
  std::u16string FRight;
};

// Splitting happens at the first occurrence, and the character itself is in neither part:
// "A(1)(H)" gives "A" and "1)(H)". Without the character, the whole text is on the left and the
// right is empty.
TEST(UtilsTest, TextBeforeAndSplitText) {
  const TSplitCase FCases[] = {
      {u"一班(127.0.0.1)", u'(', u"一班", u"一班", u"127.0.0.1)"},
      {u"A(1)(H)", u'(', u"A", u"A", u"1)(H)"},
      {u"noparen", u'(', u"noparen", u"noparen", u""},
      {u"(host)", u'(', u"", u"", u"host)"},
      {u"", u'(', u"", u"", u""},
      {u"\\a\\b|\\c\\d|1", u'|', u"\\a\\b", u"\\a\\b", u"\\c\\d|1"},
      {u"trailing|", u'|', u"trailing", u"trailing", u""},
  };
  for (const auto& FCase : FCases) {
    SCOPED_TRACE(std::string(FCase.FText.begin(), FCase.FText.end()));
    EXPECT_EQ(TextBefore(FCase.FText, FCase.FChar), FCase.FBefore);
    const auto [FLeft, FRight] = SplitText(FCase.FText, FCase.FChar);
    EXPECT_EQ(FLeft, FCase.FLeft);
    EXPECT_EQ(FRight, FCase.FRight);
  }
}

// Sizes as a student or an administrator types them; anything else is refused, never guessed.
TEST(UtilsTest, ByteSizesAreReadAsTypedAndToldBack) {
  // Suffixes ignore case and take powers of 1024, alone or followed by B or iB as in 2gb and
  // 10GiB. Fractions, signs, spaces, a bare suffix and sizes beyond int64 are refused.
  const struct {
    const char* FText;
    int64_t FBytes; // -1: refused
  } FCases[] = {
      {"512", 512},
      {"64M", 64 << 20},
      {"64m", 64 << 20},
      {"10G", 10LL << 30},
      {"10GiB", 10LL << 30},
      {"2gb", 2LL << 30},
      {"1T", 1LL << 40},
      {"0", 0},
      {"", -1},
      {"M", -1},
      {"-5M", -1},
      {"5 M", -1},
      {"5X", -1},
      {"1.5G", -1},
      {"9999999999T", -1},
      {"100k", 100 << 10},
      {"500MB", 500 << 20},
      {"5MM", -1},
  };
  for (const auto& FCase : FCases) {
    SCOPED_TRACE(FCase.FText);
    const auto FBytes = ParseByteSize(FCase.FText);
    // A refused text gives an empty optional, so only accepted cases compare values.
    EXPECT_EQ(FBytes.has_value(), FCase.FBytes >= 0);
    if (FCase.FBytes >= 0) {
      EXPECT_EQ(FBytes, FCase.FBytes);
    }
  }
  EXPECT_EQ(ByteSizeText(512), "512 B");
  EXPECT_EQ(ByteSizeText(64 << 20), "64 MiB");
  // Printing uses binary units and keeps a fraction where one is needed: 3 << 29 bytes is 1.5 GiB.
  EXPECT_EQ(ByteSizeText(3LL << 29), "1.5 GiB");
  EXPECT_EQ(ByteSizeText(500 << 20), "500 MiB");
}

TEST(UtilsTest, HomeDirAlwaysEndsInSlash) {
  // The folder is everything up to and including the last slash. A bare name with no slash gives
  // the root "/".
  EXPECT_EQ(HomeDirFromExePath(u"/opt/zelvo/zelvo"), u"/opt/zelvo/");
  EXPECT_EQ(HomeDirFromExePath(u"/zelvo"), u"/");
  EXPECT_EQ(HomeDirFromExePath(u"zelvo"), u"/");
  EXPECT_EQ(HomeDirFromExePath(u"/opt/云盘/zelvo"), u"/opt/云盘/");
}

TEST(UtilsTest, InitHomeDirFindsTheRunningExecutable) {
  // InitHomeDir sets the global HomeDir from the running test binary. Only its shape is checked:
  // absolute and ending in a slash.
  InitHomeDir();
  ASSERT_FALSE(HomeDir.empty());
  EXPECT_EQ(HomeDir.back(), u'/');
  EXPECT_EQ(HomeDir.front(), u'/');
}

} // namespace
} // namespace zelvo
