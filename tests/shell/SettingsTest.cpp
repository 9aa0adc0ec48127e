#include <filesystem>
#include <gtest/gtest.h>

#include "common/Globals.h"
#include "common/TextCodec.h"
#include "protocol/ServerTrust.h"
#include "shell/Settings.h"
#include "tests/support/TempDir.h"

namespace zelvo {
namespace {

class SettingsTest : public ::testing::Test {
protected:
  void SetUp() override {
    HomeDir = FDir.Text();
    LocalCacheDir.clear(); // beside the settings, as run from a build
    SetupHooks() = {};
    ::setenv("XDG_DATA_HOME", (FDir.Path() / "data").c_str(), 1); // the record of keys
    ServerTrust().Reset();
  }
  void TearDown() override {
    SetupHooks() = {};
    ServerTrust().Reset();
  }
  test::TTempDir FDir;
};

struct TLoadCase {
  std::string FContent;
  std::u16string FHost;
  int32_t FPort;
  int32_t FTimeOut;
  bool FFirstRun;
};

TEST_F(SettingsTest, LoadsValuesWithTheirDefaults) {
  const TLoadCase FCases[] = {
      {"", u"127.0.0.1", 8783, 12000, true},
      {"[Setup]\nServerPort=0x2250\nSysInited=1\n", u"127.0.0.1", 8784, 12000, false},
      {"[Setup]\nServerPort=0X2250\nSysInited=2\n", u"127.0.0.1", 8784, 12000, false},
      {"[Setup]\nServerPort=abc\nClientTimeOut=\nSysInited=yes\n", u"127.0.0.1", 8783, 12000, true},
      {"[Setup]\nServerHost=\nSysInited=0\n", u"", 8783, 12000, true},
      {"[Setup]\nServerHost = ' a|b '\nClientTimeOut=-1\n", u" a|b ", 8783, -1, true},
      {"[Setup]\nServerPort=99999999999\nClientTimeOut=0x\n", u"127.0.0.1", 8783, 12000, true},
      {"[Setup]\nServerPort=+80\nClientTimeOut=0xFFFFFFFF\n", u"127.0.0.1", 80, -1, true},
      {"[Setup]\nServerPort=80x\nClientTimeOut=0x1G\n", u"127.0.0.1", 8783, 12000, true},
      {"[Setup]\nServerHost=" + std::string(3000, 'h') + "\n", std::u16string(2047, u'h'), 8783,
       12000, true},
  };
  for (const auto& FCase : FCases) {
    SCOPED_TRACE(FCase.FContent);
    FDir.WriteFile("setup.ini", FCase.FContent);
    bool FFirstRun = false;
    SetupHooks().FirstRunSetup = [&](TIniFile&) { FFirstRun = true; };
    LoadSetup();
    EXPECT_EQ(ServerHost, FCase.FHost);
    EXPECT_EQ(ServerPort, FCase.FPort);
    EXPECT_EQ(ClientTimeOut, FCase.FTimeOut);
    EXPECT_EQ(FFirstRun, FCase.FFirstRun);
  }
}

// ServerKey and AllowPlain for every server, and per server in a section of its own, which wins.
TEST_F(SettingsTest, ServerKeysAndPlainTextPerServer) {
  const std::string kOne(95, '1');
  const std::string kTwo = "SHA256:" + std::string(64, 'A');
  const std::string kTwoWritten = [] {
    std::string FText;
    for (int i = 0; i < 32; ++i)
      FText += i == 0 ? "aa" : ":aa";
    return FText;
  }();
  const struct {
    std::string FContent;
    bool FKeyOfA, FKeyOfB;
    TPlainUse FPlainOfA, FPlainOfB;
  } FCases[] = {
      {"[Setup]\nServerHost=a|B\nServerKey=" + kOne + "\n", false, false, TPlainUse::Never,
       TPlainUse::Never}, // not a fingerprint: ignored
      {"[Setup]\nServerHost=a|B\nServerKey=" + kTwo + "\n", true, true, TPlainUse::Never,
       TPlainUse::Never},
      {"[Setup]\nServerHost=a|B\nAllowPlain=1\n[Server B]\nServerKey=" + kTwo + "\nAllowPlain=0\n",
       false, true, TPlainUse::IfNoTls, TPlainUse::Never},
  };
  for (const auto& FCase : FCases) {
    SCOPED_TRACE(FCase.FContent);
    ServerTrust().Reset();
    FDir.WriteFile("setup.ini", FCase.FContent);
    LoadSetup();
    EXPECT_EQ(ServerTrust().SpeaksTls("a:8783"), FCase.FKeyOfA);
    EXPECT_EQ(ServerTrust().SpeaksTls("b:8783"), FCase.FKeyOfB);
    EXPECT_EQ(ServerTrust().PlainUse("a:8783"), FCase.FPlainOfA);
    EXPECT_EQ(ServerTrust().PlainUse("b:8783"), FCase.FPlainOfB);
    if (FCase.FKeyOfB) {
      EXPECT_TRUE(ServerTrust().Accept("b:8783", kTwoWritten));
      EXPECT_FALSE(ServerTrust().Accept("b:8783", std::string(kTwoWritten).replace(0, 2, "ab")));
      EXPECT_TRUE(ServerTrust().Refusal("b:8783")->FNamed);
      // A key the settings name wins over one a CA vouches for.
      EXPECT_FALSE(
          ServerTrust().Accept("b:8783", std::string(kTwoWritten).replace(0, 2, "ab"), true));
    }
  }
}

TEST_F(SettingsTest, FirstRunThenDriverStartThenCacheFolder) {
  std::vector<std::string> FSteps;
  SetupHooks().FirstRunSetup = [&](TIniFile& aIni) {
    FSteps.push_back("first-run");
    aIni.WriteBool(kSetupSection, u"SysInited", true);
    aIni.WriteString(kSetupSection, u"ServerHost", u"10.0.0.5|10.0.0.6");
    ServerHost = u"10.0.0.5|10.0.0.6";
  };
  SetupHooks().StartDriverService = [&] {
    FSteps.push_back(std::filesystem::exists(FDir.Path() / "Cache") ? "driver, cache" : "driver");
  };
  LoadSetup();
  EXPECT_EQ(FSteps, (std::vector<std::string>{"first-run", "driver"}));
  EXPECT_EQ(CacheDir, FDir.Text() + u"Cache/");
  EXPECT_TRUE(std::filesystem::is_directory(FDir.Path() / "Cache"));
  EXPECT_EQ(FDir.ReadFile("setup.ini"), "[Setup]\nSysInited=1\nServerHost=10.0.0.5|10.0.0.6\n");

  FSteps.clear();
  LoadSetup();
  EXPECT_EQ(FSteps, std::vector<std::string>{"driver, cache"});
  EXPECT_EQ(ServerHost, u"10.0.0.5|10.0.0.6");
}

TEST_F(SettingsTest, FailedWriteRaisesAndSkipsTheRestOfTheLoad) {
  FDir.WriteFile("plain", "x");
  HomeDir = FDir.Text() + u"plain/";
  CacheDir.clear();
  bool FDriverStarted = false;
  SetupHooks().FirstRunSetup = [](TIniFile& aIni) {
    aIni.WriteBool(kSetupSection, u"SysInited", true);
  };
  SetupHooks().StartDriverService = [&] { FDriverStarted = true; };
  try {
    LoadSetup();
    FAIL() << "no error";
  } catch (const EIniFileException& aError) {
    EXPECT_EQ(std::string(aError.what()),
              "Unable to write to " + FDir.Path().string() + "/plain/setup.ini");
  }
  EXPECT_FALSE(FDriverStarted);
  EXPECT_TRUE(CacheDir.empty());
}

} // namespace
} // namespace zelvo
