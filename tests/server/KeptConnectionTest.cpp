// Connections kept for one exchange after another: the reference server as a real process, the
// client (TYunClient) and the process's pool, a proxy on 127.0.0.1 that counts the connections
// and breaks them.
#include <atomic>
#include <filesystem>
#include <gtest/gtest.h>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "common/Streams.h"
#include "common/TextCodec.h"
#include "protocol/Commands.h"
#include "protocol/ConnectionPool.h"
#include "protocol/LoginReply.h"
#include "protocol/YunClientUnit.h"
#include "tests/support/ServerProcess.h"
#include "tests/support/StallingProxy.h"
#include "tests/support/TempDir.h"
#include "tests/support/Wait.h"

namespace zelvo {
namespace {

using test::TServerProcess;

constexpr char16_t kHome[] = u"\\home\\一年级一班\\张三";
constexpr char kStoredHome[] = "home/一年级一班/张三/";
// A busy machine may take seconds to sync an upload: the wait is for a fault.
constexpr int32_t kTimeOut = 30000;

void Fill(TMemoryStream& aStream, const std::string& aText) {
  aStream.Write(aText.data(), static_cast<int64_t>(aText.size()));
}

class KeptConnectionTest : public ::testing::Test {
protected:
  explicit KeptConnectionTest(std::vector<std::string> aServeArgs = {})
      : FServer({.FExtraArgs = std::move(aServeArgs)}), FLink(FServer.Port()) {}

  void SetUp() override { FToken = LogIn(u"张三"); }

  // A login through the proxy; its token, checked to come with the server's word that it keeps
  // connections.
  std::string LogIn(const std::u16string& aUser) {
    TStringList FLines;
    EXPECT_TRUE(TYunClient(u"127.0.0.1", FLink.Port(), kTimeOut)
                    .DoCommand(LoginRequest(u"一年级一班", aUser, u"zelvo123"), FLines));
    const auto FReply = ParseLoginReply(FLines);
    EXPECT_TRUE(FReply && FReply->FKeep && !FReply->FSession.empty());
    return FReply ? FReply->FSession : std::string();
  }

  TYunClient Client(const std::string& aToken, bool aKeep = true) const {
    return TYunClient(u"127.0.0.1", FLink.Port(), kTimeOut, true, {}, aToken, aKeep);
  }
  TYunClient Client() const { return Client(FToken); }

  bool List(const std::string& aToken, const std::u16string& aFolder, bool* aReused = nullptr,
            bool aKeep = true) {
    TYunClient FClient = Client(aToken, aKeep);
    TMemoryStream FRecords;
    const bool FOk = FClient.ReceiveListing(ListRequest(aFolder), FRecords);
    if (aReused) *aReused = FClient.Reused();
    return FOk;
  }

  // aCount listings of the home started at once (with the proxy's delay they run side by side);
  // how many succeeded.
  int ListSideBySide(int aCount, bool aKeep = true) {
    std::latch FStart(aCount);
    std::atomic<int> FDone{0};
    std::vector<std::thread> FThreads;
    for (int i = 0; i < aCount; ++i)
      FThreads.emplace_back([&] {
        FStart.arrive_and_wait();
        if (List(FToken, kHome, nullptr, aKeep)) ++FDone;
      });
    for (auto& FThread : FThreads)
      FThread.join();
    return FDone.load();
  }

  size_t Waiting() const {
    return TConnectionPool::Shared().Waiting(TConnectionPool::Key("127.0.0.1", FLink.Port(), ""));
  }

  std::string Stored(const std::string& aName) const {
    return test::TTempDir::ReadPath(FServer.Storage() / (kStoredHome + aName));
  }

  TServerProcess FServer;
  test::TStallingProxy FLink;
  std::string FToken;
};

TEST_F(KeptConnectionTest, OneConnectionCarriesExchangeAfterExchange) {
  const int FBefore = FLink.Accepted();
  for (int i = 0; i < 10; ++i) {
    const std::string FText = "version " + std::to_string(i);
    const std::u16string FName = std::u16string(kHome) + u"\\note.txt";
    TMemoryStream FUp;
    Fill(FUp, FText);
    TYunClient FPut = Client();
    EXPECT_EQ(FPut.Put(FUp, FName), TCommandResult::Done) << FServer.Log();
    EXPECT_EQ(FPut.Reused(), i > 0);
    TMemoryStream FDown;
    EXPECT_TRUE(Client().GetFile(FDown, FName));
    EXPECT_EQ(FDown.Text(), FText);
    EXPECT_TRUE(Client().DoCommand(
        MkdirRequest(std::u16string(kHome) + u"\\d" + Utf8ToUtf16(std::to_string(i)))));
    EXPECT_TRUE(List(FToken, kHome));
  }
  EXPECT_EQ(FLink.Accepted() - FBefore, 1) << "forty exchanges, one connection";
  EXPECT_EQ(Waiting(), 1u);

  // A refusal by close ends its connection. On a kept one it reads as the server's own close of
  // an idle connection, so it is asked once more on a new one; the next exchange makes a third.
  TMemoryStream FMissing;
  EXPECT_FALSE(Client().GetFile(FMissing, std::u16string(kHome) + u"\\no such file"));
  bool FReused = true;
  EXPECT_TRUE(List(FToken, kHome, &FReused));
  EXPECT_FALSE(FReused);
  EXPECT_EQ(FLink.Accepted() - FBefore, 3);
}

// Every request names its login: a connection another student's exchange left reaches only what
// the request's own token reaches.
TEST_F(KeptConnectionTest, AKeptConnectionCarriesNoLoginOfItsOwn) {
  const std::string FOther = LogIn(u"李四");
  ASSERT_TRUE(List(FToken, kHome));
  TYunClient FIntruder = Client(FOther);
  EXPECT_EQ(FIntruder.Command(MkdirRequest(std::u16string(kHome) + u"\\by 李四")),
            TCommandResult::Refused)
      << "李四 on 张三's kept connection";
  EXPECT_TRUE(FIntruder.Reused());
  EXPECT_FALSE(std::filesystem::exists(FServer.Storage() / (std::string(kStoredHome) + "by 李四")));
  EXPECT_TRUE(List(FOther, u"\\home\\一年级一班\\李四"));
  EXPECT_FALSE(List("", kHome)) << "no token, no home";
}

TEST_F(KeptConnectionTest, ThePoolKeepsAFewConnections) {
  // Every exchange's answer is held back, so the exchanges below run side by side.
  FLink.Delay(std::chrono::milliseconds(300));
  const int FBefore = FLink.Accepted();
  constexpr int kSideBySide = 8;
  EXPECT_EQ(ListSideBySide(kSideBySide), kSideBySide);
  EXPECT_LE(Waiting(), TConnectionPool::kMaxIdle);
  if (FLink.Accepted() - FBefore > static_cast<int>(TConnectionPool::kMaxIdle)) {
    EXPECT_EQ(Waiting(), TConnectionPool::kMaxIdle);
  }
}

class FewSlotsTest : public KeptConnectionTest {
protected:
  FewSlotsTest() : KeptConnectionTest({"--max-connections-per-address", "8"}) {}
};

// Kept connections waiting for their next request take at most a quarter of an address's slots:
// the rest are closed after their replies, and new connections from the address get through.
TEST_F(FewSlotsTest, WaitingConnectionsLeaveSlotsForOthers) {
  FLink.Delay(std::chrono::milliseconds(300)); // the exchanges below run side by side
  // Seven: the login's connection may still hold the eighth slot for a moment.
  ASSERT_EQ(ListSideBySide(7), 7);
  // Six new connections beside the two the server keeps waiting (a closing one holds its slot
  // for a moment, until its close_notify is out).
  EXPECT_TRUE(test::WaitUntil([&] { return ListSideBySide(6, false) == 6; }));
}

class ShortKeepTest : public KeptConnectionTest {
protected:
  ShortKeepTest() : KeptConnectionTest({"--keep-idle", "200"}) {}
};

// The server closes a connection that waited past its time; the client's next exchange sees that
// and makes a new one: no exchange fails for it.
TEST_F(ShortKeepTest, AConnectionTheServerClosedIsNotUsed) {
  ASSERT_TRUE(List(FToken, kHome));
  int FExchanges = 0;
  EXPECT_TRUE(test::WaitUntil([&] {
    bool FReused = true;
    EXPECT_TRUE(List(FToken, kHome, &FReused)) << "exchange " << FExchanges;
    ++FExchanges;
    // Idle past the server's time before the next.
    if (FReused) std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return !FReused;
  }));
}

// A kept connection that breaks while an upload is under way: the upload goes again on a new
// connection, or, when none can be made, counts as not delivered; the stored file is never a part.
TEST_F(KeptConnectionTest, AnUploadCutOnAKeptConnection) {
  const std::string FBig(2 << 20, 'x');
  const std::u16string FName = std::u16string(kHome) + u"\\big.bin";
  for (const bool FLinkComesBack : {true, false}) {
    SCOPED_TRACE(FLinkComesBack ? "the link comes back" : "the server cannot be reached");
    TMemoryStream FOld;
    Fill(FOld, "old");
    ASSERT_EQ(Client().Put(FOld, FName), TCommandResult::Done);
    ASSERT_EQ(Waiting(), 1u);
    FLink.PaceRequests(256 * 1024);
    const size_t FCarried = FLink.Captured().size();
    std::atomic<TCommandResult> FResult{TCommandResult::Refused};
    std::atomic<bool> FReused{false};
    std::thread FUpload([&] {
      TMemoryStream FUp;
      Fill(FUp, FBig);
      TYunClient FClient = Client();
      FResult = FClient.Put(FUp, FName);
      FReused = FClient.Reused();
    });
    ASSERT_TRUE(test::WaitUntil([&] { return FLink.Captured().size() > FCarried + (256 << 10); }));
    FLink.CloseEveryConnection(!FLinkComesBack);
    FLink.BreakAll();
    FLink.PaceRequests(0);
    FUpload.join();
    if (FLinkComesBack) {
      EXPECT_EQ(FResult, TCommandResult::Done);
      EXPECT_FALSE(FReused) << "sent again on a new connection";
      EXPECT_EQ(Stored("big.bin"), FBig);
    } else {
      EXPECT_EQ(FResult, TCommandResult::Failed);
      EXPECT_EQ(Stored("big.bin"), "old");
    }
    FLink.CloseEveryConnection(false);
  }
}

} // namespace
} // namespace zelvo
