// TLS on the server's one port and the client's trust in its key: the reference server as a real
// process, the client (TYunClient) and raw peers on 127.0.0.1.
#include <array>
#include <csignal>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <sys/stat.h>

#include "common/Streams.h"
#include "common/TextCodec.h"
#include "platform/TcpSocket.h"
#include "platform/TlsKey.h"
#include "protocol/Commands.h"
#include "protocol/LoginReply.h"
#include "protocol/ServerTrust.h"
#include "protocol/YunClientUnit.h"
#include "tests/support/RawPeer.h"
#include "tests/support/ServerProcess.h"
#include "tests/support/StallingProxy.h"
#include "tests/support/TempDir.h"
#include "tests/support/Wait.h"

namespace zelvo {
namespace {

namespace fs = std::filesystem;
using test::TRawPeer;
using test::TServerProcess;

constexpr char16_t kHome[] = u"\\home\\一年级一班\\张三";
// A busy machine may take seconds to sync an upload or hash a password: the wait is for a fault.
constexpr int32_t kTimeOut = 30000;

size_t CountOf(const std::string& aText, const std::string& aPart) {
  size_t FCount = 0;
  for (size_t FAt = aText.find(aPart); FAt != std::string::npos; FAt = aText.find(aPart, FAt + 1))
    ++FCount;
  return FCount;
}

std::string KeyOf(const TServerProcess& aServer) {
  return KeyFingerprintOfFile((aServer.Folder() / "tls/cert.pem").string());
}

TStringList LogIn(uint16_t aPort, bool* aRefused = nullptr) {
  TYunClient FClient(u"127.0.0.1", aPort, kTimeOut);
  TStringList FLines;
  FClient.DoCommand(u"LOGIN 一年级一班 张三 zelvo123", FLines);
  if (aRefused) *aRefused = FClient.KeyRefused();
  return FLines;
}

// What a capture of the link shows of a login, a save and a password change: TLS records only.
TEST(TlsTest, NoPasswordOrFileByteCrossesInClear) {
  TServerProcess FServer;
  test::TStallingProxy FLink(FServer.Port());
  const auto FLogin = ParseLoginReply(LogIn(FLink.Port()));
  ASSERT_TRUE(FLogin);
  const std::string FToken = FLogin->FSession;
  ASSERT_EQ(FToken.size(), 64u);
  TMemoryStream FContent;
  const std::string kSecret = "the essay nobody else may read, 0123456789";
  FContent.Write(kSecret.data(), static_cast<int64_t>(kSecret.size()));
  EXPECT_TRUE(TYunClient(u"127.0.0.1", FLink.Port(), kTimeOut, true, {}, FToken)
                  .PutFile(FContent, std::u16string(kHome) + u"\\\\essay.txt"))
      << FServer.Log();
  EXPECT_TRUE(TYunClient(u"127.0.0.1", FLink.Port(), kTimeOut, true, {}, FToken)
                  .DoCommand(PasswordChangeRequest(u"一年级一班(127.0.0.1)", u"张三", u"zelvo123",
                                                   u"another-secret-9")))
      << FServer.Log();
  EXPECT_EQ(test::TTempDir::ReadPath(FServer.Storage() / "home/一年级一班/张三/essay.txt"),
            kSecret);
  const std::string FCapture = FLink.Captured();
  ASSERT_GE(FCapture.size(), 1000u);
  EXPECT_EQ(FCapture[0], '\x16'); // a TLS handshake record
  for (const std::string& FClear :
       {std::string("zelvo123"), std::string("LOGIN"), std::string("CHGPSW"),
        std::string("another-secret"), std::string("essay"), kSecret.substr(0, 12),
        FToken.substr(0, 16), std::string("SESSION")})
    EXPECT_EQ(FCapture.find(FClear), std::string::npos) << FClear;
}

// SIGPIPE's default action for as long as it lives, whatever ends the test.
class TDefaultSigPipe {
public:
  TDefaultSigPipe() : FOld(std::signal(SIGPIPE, SIG_DFL)) {}
  TDefaultSigPipe(const TDefaultSigPipe&) = delete;
  TDefaultSigPipe& operator=(const TDefaultSigPipe&) = delete;
  ~TDefaultSigPipe() { std::signal(SIGPIPE, FOld); }

private:
  void (*FOld)(int);
};

// A server that went away mid-send is a failed send, never a SIGPIPE (whose default ends the
// program), and a receive then ends.
TEST(TlsTest, APeerThatWentAwayIsAFailedSendNotASignal) {
  TServerProcess FServer;
  test::TStallingProxy FLink(FServer.Port());
  const TDefaultSigPipe FDefault;
  TTcpSocket FSocket;
  std::string FKey;
  ASSERT_TRUE(FSocket.Connect("127.0.0.1", FLink.Port(), kTimeOut));
  ASSERT_TRUE(FSocket.StartTls("", kTimeOut, FKey));
  EXPECT_EQ(FKey, KeyOf(FServer));
  FLink.BreakAll();
  const std::string FChunk(1 << 20, 'x');
  EXPECT_TRUE(
      test::WaitUntil([&] { return !FSocket.SendAll(FChunk.data(), FChunk.size(), kTimeOut); },
                      std::chrono::seconds(30)));
  std::array<char, 1 << 16> FReply{};
  size_t FGot = 0;
  EXPECT_NE(FSocket.Receive(FReply.data(), FReply.size(), FGot, 2000), TReceiveStatus::Data);
}

class TlsTrustTest : public ::testing::Test {
protected:
  void SetUp() override { ServerTrust().TakeNews(); } // what earlier tests recorded
  std::string Name() const { return FServer.TrustName(); }
  // The server comes back on its port with another key, as a stranger in its place would.
  void ChangeKey() {
    FServer.Stop();
    fs::remove_all(FServer.Folder() / "tls");
    ASSERT_EQ(TServerProcess::RunTool("init " + FServer.Folder().string()), 0);
    FServer.Start();
  }

  TServerProcess FServer{{.FAllowPlain = true}};
};

// The key the settings name, the key recorded at the first use, and a key that differs from
// either: refused before the password leaves, with both fingerprints in the message.
TEST_F(TlsTrustTest, OnlyTheNamedOrFirstSeenKeyIsTrusted) {
  const std::string FRealKey = KeyOf(FServer);
  ServerTrust().Forget(Name());
  EXPECT_GE(LogIn(FServer.Port()).size(), 5u);
  EXPECT_EQ(ServerTrust().TakeNews(), std::vector<std::string>{Name() + " " + FRealKey});
  EXPECT_GE(LogIn(FServer.Port()).size(), 5u);
  EXPECT_TRUE(ServerTrust().TakeNews().empty()); // told once

  ChangeKey();
  const std::string FNewKey = KeyOf(FServer);
  ASSERT_NE(FNewKey, FRealKey);
  const size_t FLoginsBefore = CountOf(FServer.Log(), " LOGIN ");
  bool FRefused = false;
  EXPECT_TRUE(LogIn(FServer.Port(), &FRefused).empty());
  EXPECT_TRUE(FRefused);
  const auto FRefusal = ServerTrust().Refusal(Name());
  ASSERT_TRUE(FRefusal);
  EXPECT_EQ(FRefusal->FExpected, FRealKey);
  EXPECT_EQ(FRefusal->FOffered, FNewKey);
  EXPECT_FALSE(FRefusal->FNamed);
  const std::u16string FText = KeyRefusalText(*FRefusal);
  EXPECT_NE(FText.find(Utf8ToUtf16(FRealKey)), std::u16string::npos);
  EXPECT_NE(FText.find(Utf8ToUtf16(FNewKey)), std::u16string::npos);

  // The administrator names the new key: it is trusted, and no other.
  ServerTrust().Pin(Name(), FNewKey);
  EXPECT_GE(LogIn(FServer.Port()).size(), 5u);
  ServerTrust().Pin(Name(), FRealKey);
  EXPECT_TRUE(LogIn(FServer.Port(), &FRefused).empty());
  EXPECT_TRUE(FRefused);
  EXPECT_TRUE(ServerTrust().Refusal(Name())->FNamed);
  // No refused connection carried its LOGIN to the server.
  FServer.Stop();
  EXPECT_EQ(CountOf(FServer.Log(), " LOGIN "), FLoginsBefore + 1);
}

// Plain text where the server allows it, and never to a server whose key is known.
TEST_F(TlsTrustTest, PlainTextOnlyWhereAllowedAndNeverADowngrade) {
  const std::string FPlainLogin =
      TRawPeer::Exchange(FServer.Port(), "LOGIN 一年级一班 张三 zelvo123", "127.0.0.1", "", false);
  EXPECT_NE(FPlainLogin.find("\\home\\"), std::string::npos);
  EXPECT_TRUE(test::WaitUntil([&] {
    return FServer.Log().find("LOGIN \"一年级一班 张三\" ok, plain text") != std::string::npos;
  })) << FServer.Log();

  ServerTrust().SetPlainUse(Name(), TPlainUse::Only);
  TYunClient FClient(u"127.0.0.1", FServer.Port(), kTimeOut);
  TStringList FClasses;
  EXPECT_TRUE(FClient.DoCommand(u"GLIST", FClasses));
  EXPECT_TRUE(FClient.Encrypted()); // its key is known: TLS all the same
}

TEST(TlsServerTest, PlainTextIsRefusedByDefaultWithAReason) {
  TServerProcess FServer;
  EXPECT_EQ(
      TRawPeer::Exchange(FServer.Port(), "LOGIN 一年级一班 张三 zelvo123", "127.0.0.1", "", false),
      "");
  const std::string FRefusal = TRawPeer::Exchange(
      FServer.Port(), "MKDIR \\home\\一年级一班\\张三\\\\x", "127.0.0.1", "", false);
  EXPECT_NE(FRefusal.find("refused (plain text: this server takes TLS only)"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(FServer.Storage() / "home/一年级一班/张三/x"));
}

// init makes the key private to the server's user; show-key prints what clients see; a campus
// certificate given to serve is the one clients see.
TEST(TlsServerTest, KeyFilesAndTheirFingerprint) {
  TServerProcess FServer;
  for (const char* FFile : {"tls/key.pem", "tls/cert.pem"}) {
    struct stat FStat {};
    ASSERT_EQ(::stat((FServer.Folder() / FFile).c_str(), &FStat), 0);
    EXPECT_EQ(FStat.st_mode & 0777, 0600u) << FFile;
  }
  std::string FOutput;
  EXPECT_EQ(TServerProcess::RunTool("show-key " + FServer.Folder().string(), "", &FOutput), 0);
  EXPECT_NE(FOutput.find(KeyOf(FServer)), std::string::npos) << FOutput;

  TServerProcess FCampus({.FExtraArgs = {"--cert", (FServer.Folder() / "tls/cert.pem").string(),
                                         "--key", (FServer.Folder() / "tls/key.pem").string()}});
  ServerTrust().Forget(FCampus.TrustName());
  ServerTrust().TakeNews();
  EXPECT_GE(LogIn(FCampus.Port()).size(), 5u);
  EXPECT_EQ(ServerTrust().TakeNews(),
            std::vector<std::string>{FCampus.TrustName() + " " + KeyOf(FServer)});
}

} // namespace
} // namespace zelvo
