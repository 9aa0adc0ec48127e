/*
 * Tests that LoadSetup reads setup.ini from HomeDir into the globals ServerHost, ServerPort and
 * ClientTimeOut, passes per-server keys and plain-text use on to ServerTrust, and calls the
 * SetupHooks in order. The fixture points HomeDir and XDG_DATA_HOME into a fresh temporary folder.
 * It clears the hooks and the trust record before and after each test, so no test sees another's
 * settings. Each case writes setup.ini, installs hooks that record what ran, calls LoadSetup, then
 * compares the globals, the trust answers or the file written back.
 */
#include <filesystem>
#include <gtest/gtest.h>
#include <thread>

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
  // Ports and time-outs are read as decimal, or as hexadecimal with 0x or 0X (0x2250 is 8784).
  // Text that does not parse wholly, overflows or is empty falls back to 8783 and 12000, while
  // 0xFFFFFFFF comes back as -1, like a written -1. Quotes around a host are dropped but the
  // spaces inside them kept, and a host of 3000 characters is cut to 2047. The first-run hook runs
  // unless SysInited reads as a nonzero number.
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
    // The hook is set anew for each case because its lambda captures this iteration's FFirstRun.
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
  // The colon-separated hexadecimal form of a 32-byte key, which the cases expect ServerTrust to
  // match against kTwo; changing its first byte gives a key that must be refused.
  const std::string kTwoWritten = [] {
    std::string FText;
    for (int i = 0; i < 32; ++i)
      FText += i == 0 ? "aa" : ":aa";
    return FText;
  }();
  // In the third case AllowPlain=1 under [Setup] reaches a, while [Server B] gives B its own key
  // and takes plain text away again.
  const struct {
    std::string FContent;
    bool FKeyOfA, FKeyOfB;
    TPlainUse FPlainOfA, FPlainOfB;
  } FCases[] = {
      {"[Setup]\nServerHost=a|B\nServerKey=" + kOne + "\n", true, true, TPlainUse::Never,
       TPlainUse::Never}, // not a fingerprint: no key matches it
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
    // The listed "B" is expected to answer as "b:8783"; 8783 is the default port from the load.
    EXPECT_EQ(ServerTrust().SpeaksTls("a:8783"), FCase.FKeyOfA);
    EXPECT_EQ(ServerTrust().SpeaksTls("b:8783"), FCase.FKeyOfB);
    EXPECT_EQ(ServerTrust().PlainUse("a:8783"), FCase.FPlainOfA);
    EXPECT_EQ(ServerTrust().PlainUse("b:8783"), FCase.FPlainOfB);
    if (FCase.FContent.find(kOne) != std::string::npos) {
      // With kOne configured, even a key a CA vouches for (the third argument) is refused, and the
      // refusal reports the configured text as the expected one.
      EXPECT_FALSE(ServerTrust().Accept("b:8783", kTwoWritten, true));
      EXPECT_NE(ServerTrust().Refusal("b:8783")->FExpected.find(kOne), std::string::npos);
    } else if (FCase.FKeyOfB) {
      EXPECT_TRUE(ServerTrust().Accept("b:8783", kTwoWritten));
      EXPECT_FALSE(ServerTrust().Accept("b:8783", std::string(kTwoWritten).replace(0, 2, "ab")));
      // The refusal is expected to carry FNamed, since B's key comes from the settings.
      EXPECT_TRUE(ServerTrust().Refusal("b:8783")->FNamed);
      // A key the settings name wins over one a CA vouches for.
      EXPECT_FALSE(
          ServerTrust().Accept("b:8783", std::string(kTwoWritten).replace(0, 2, "ab"), true));
    }
  }
}

// The window and zelvo-cli meeting servers at the same time: each records its key in the one
// file without dropping the other's, and a server one forgets stays forgotten.
TEST_F(SettingsTest, TwoClientsRecordingKeysAtOnceKeepEachOthers) {
  // Both instances use one record file under the XDG_DATA_HOME set in SetUp, and a third reads it
  // afresh at the end.
  const auto FFile = FDir.Path() / "data/zelvo/known-servers";
  TServerTrust FWindow;
  TServerTrust FCli;
  FWindow.UseRecord(FFile);
  FCli.UseRecord(FFile);
  std::string kKey = "aa"; // the written form: 32 bytes in hexadecimal, colons between
  for (int i = 1; i < 32; ++i)
    kKey += ":aa";
  std::string FKeys[2] = {kKey, kKey};
  // Changing the second character turns the first byte from aa to ab, so the two clients record
  // different keys.
  FKeys[1][1] = 'b';
  // The thread and the loop below write the file at the same time, and each of the 100 entries
  // must survive the other's writes.
  std::thread FOther([&] {
    for (int i = 0; i < 50; ++i)
      FCli.Accept("cli" + std::to_string(i) + ":1", FKeys[1]);
  });
  for (int i = 0; i < 50; ++i)
    FWindow.Accept("window" + std::to_string(i) + ":1", FKeys[0]);
  FOther.join();
  // Forgetting through the window must remove an entry the other instance wrote; FLater then finds
  // every name but cli0.
  FWindow.Forget("cli0:1");
  TServerTrust FLater;
  FLater.UseRecord(FFile);
  for (int i = 0; i < 50; ++i) {
    EXPECT_TRUE(FLater.SpeaksTls("window" + std::to_string(i) + ":1")) << i;
    EXPECT_EQ(FLater.SpeaksTls("cli" + std::to_string(i) + ":1"), i != 0) << i;
  }
  EXPECT_TRUE(FWindow.SpeaksTls("cli1:1")); // what the other recorded is trusted here too
  // window1 was recorded with FKeys[0], so a different key for it is refused.
  EXPECT_FALSE(FLater.Accept("window1:1", FKeys[1]));
}

TEST_F(SettingsTest, FirstRunThenDriverStartThenCacheFolder) {
  std::vector<std::string> FSteps;
  // The first-run hook writes through the TIniFile it is given and sets ServerHost itself;
  // LoadSetup is expected to save those writes to setup.ini.
  SetupHooks().FirstRunSetup = [&](TIniFile& aIni) {
    FSteps.push_back("first-run");
    aIni.WriteBool(kSetupSection, u"SysInited", true);
    aIni.WriteString(kSetupSection, u"ServerHost", u"10.0.0.5|10.0.0.6");
    ServerHost = u"10.0.0.5|10.0.0.6";
  };
  SetupHooks().StartDriverService = [&] {
    // Notes whether the cache folder already exists, which shows that on a first run the driver
    // starts before the folder is made.
    FSteps.push_back(std::filesystem::exists(FDir.Path() / "Cache") ? "driver, cache" : "driver");
  };
  LoadSetup();
  EXPECT_EQ(FSteps, (std::vector<std::string>{"first-run", "driver"}));
  EXPECT_EQ(CacheDir, FDir.Text() + u"Cache/");
  EXPECT_TRUE(std::filesystem::is_directory(FDir.Path() / "Cache"));
  EXPECT_EQ(FDir.ReadFile("setup.ini"), "[Setup]\nSysInited=1\nServerHost=10.0.0.5|10.0.0.6\n");

  FSteps.clear();
  // The second load finds SysInited set and skips the first run, and the cache folder made by the
  // first load is already there when the driver starts.
  LoadSetup();
  EXPECT_EQ(FSteps, std::vector<std::string>{"driver, cache"});
  EXPECT_EQ(ServerHost, u"10.0.0.5|10.0.0.6");
}

TEST_F(SettingsTest, FailedWriteRaisesAndSkipsTheRestOfTheLoad) {
  // HomeDir names a plain file as a folder, so setup.ini cannot be written beneath it.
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
  // The write failure must stop LoadSetup before the driver starts and before CacheDir is set.
  EXPECT_FALSE(FDriverStarted);
  EXPECT_TRUE(CacheDir.empty());
}

} // namespace
} // namespace zelvo
