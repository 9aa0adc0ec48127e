/*
 * Runs the command-line client as a child shell process against real server processes and checks
 * its exit status and output. RunCli gives each run an empty data folder of its own, so the
 * client's record of server keys starts empty unless a test writes one or names another folder.
 * Servers are reached on loopback addresses. The trash test first sets up state over raw protocol
 * exchanges and then drives list and restore through the client, reading the password from a
 * redirected file.
 */
#include <array>
#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
#include <map>
#include <sstream>
#include <sys/wait.h>

#include "tests/support/FakeServer.h"
#include "tests/support/RawPeer.h"
#include "tests/support/ServerProcess.h"
#include "tests/support/TempDir.h"

namespace zelvo {
namespace {

// The outcome of one client run: FStatus is the exit code, or -1 when the process did not exit
// normally; FOut is everything it wrote to the pipe.
struct TRun {
  int FStatus;
  std::string FOut;
};

// Each run with a record of server keys of its own, never the real home's (aEnvironment may name
// another).
TRun RunCli(const std::string& aArgs, const std::string& aRedirect = "2>/dev/null",
            const std::string& aEnvironment = "") {
  // Lives only for this run, so no key the client records carries over to the next run.
  const test::TTempDir FData;
  // aEnvironment comes after the XDG_DATA_HOME assignment in the same command prefix, so an
  // XDG_DATA_HOME named there overrides this one. aRedirect decides whether stderr is dropped (the
  // default) or merged into FOut ("2>&1").
  FILE* FPipe = ::popen(("XDG_DATA_HOME='" + FData.Path().string() + "' " + aEnvironment + " " +
                         std::string(ZELVO_CLI_BIN) + " " + aArgs + " " + aRedirect)
                            .c_str(),
                        "r");
  std::array<char, 4096> FBuffer;
  std::string FOut;
  // Reads until fread returns 0 at end of output, so FOut holds the whole output however many
  // 4096-byte chunks it takes.
  while (const size_t FGot = std::fread(FBuffer.data(), 1, FBuffer.size(), FPipe))
    FOut.append(FBuffer.data(), FGot);
  const int FStatus = ::pclose(FPipe);
  return {WIFEXITED(FStatus) ? WEXITSTATUS(FStatus) : -1, FOut};
}

TEST(CliTest, ClassesFromTwoServersAndUsersOfAClass) {
  test::TServerProcess FFirst;
  test::TServerProcess FSecond({.FDemo = false, .FListen = "127.0.0.2", .FPort = FFirst.Port()});
  ASSERT_EQ(test::TServerProcess::RunTool("add-user '" + FSecond.Folder().string() + "' 高一 甲",
                                          "password-1\n"),
            0);
  const std::string FPort = " --port " + std::to_string(FFirst.Port());

  // The '|' separates two server addresses; the quotes keep the shell from reading it as a pipe.
  const auto FClasses = RunCli("classes" + FPort + " '127.0.0.1|127.0.0.2'");
  EXPECT_EQ(FClasses.FStatus, 0);
  for (const char* FItem : {"一年级一班(127.0.0.1)\n", "一年级二班(127.0.0.1)\n",
                            "教师组(127.0.0.1)\n", "高一(127.0.0.2)\n"})
    EXPECT_NE(FClasses.FOut.find(FItem), std::string::npos) << FItem << " in\n" << FClasses.FOut;

  const auto FUsers = RunCli("users" + FPort + " 127.0.0.1 一年级二班");
  EXPECT_EQ(FUsers.FStatus, 0);
  // Only the byte count is compared, so the order of the two names does not matter: in UTF-8 each
  // name is 6 bytes, giving 6+1+6+1 = 14.
  EXPECT_EQ(FUsers.FOut.size(), std::string("孙七\n赵六\n").size());
}

TEST(CliTest, UnreachableServersExitWithOneLine) {
  const std::string FPort = " --port " + std::to_string(test::ClosedPort());
  // --timeout 2000 bounds the wait; stderr is merged so the one-line message shows up in FOut.
  const auto FClasses = RunCli("classes --timeout 2000" + FPort + " 127.0.0.1", "2>&1");
  EXPECT_EQ(FClasses.FStatus, 1);
  EXPECT_EQ(FClasses.FOut, "zelvo-cli: server \"127.0.0.1\" could not be reached\n");
  const auto FUsers = RunCli("users" + FPort + " 127.0.0.1 x", "2>&1");
  EXPECT_EQ(FUsers.FStatus, 1);
  EXPECT_EQ(FUsers.FOut, "zelvo-cli: server \"127.0.0.1\" could not be reached\n");
}

// A campus certificate from a CA the system trusts is trusted without a first-use notice; the
// same certificate with the CA unknown is a key met for the first time.
TEST(CliTest, AKeyWhoseCertificateChainsToTheSystemsCaIsTrusted) {
  const test::TTempDir FKeys;
  const std::string FDir = "'" + FKeys.Path().string() + "'/";
  const std::string FMake =
      "cd " + FDir +
      " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
      "-subj /CN=campus-ca -keyout ca.key -out ca.pem -days 2 && "
      "openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=disk "
      "-keyout disk.key -out disk.csr && "
      "printf 'subjectAltName=IP:127.0.0.1\\n' > ext && "
      "openssl x509 -req -in disk.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 "
      "-extfile ext -out disk.pem";
  ASSERT_EQ(std::system((FMake + " >/dev/null 2>&1").c_str()), 0);
  test::TServerProcess FServer({.FExtraArgs = {"--cert", (FKeys.Path() / "disk.pem").string(),
                                               "--key", (FKeys.Path() / "disk.key").string()}});
  const std::string FArgs = "classes --port " + std::to_string(FServer.Port()) + " 127.0.0.1";

  // SSL_CERT_FILE makes OpenSSL's default trust store this CA alone, so the chain verifies. FDir
  // already ends in a quoted folder and a slash, so ca.pem joins it as one shell word.
  const auto FVouched = RunCli(FArgs, "2>&1", "SSL_CERT_FILE=" + FDir + "ca.pem");
  EXPECT_EQ(FVouched.FStatus, 0) << FVouched.FOut;
  EXPECT_NE(FVouched.FOut.find("一年级一班(127.0.0.1)"), std::string::npos) << FVouched.FOut;
  EXPECT_EQ(FVouched.FOut.find("first connection"), std::string::npos) << FVouched.FOut;

  // With the system's own store the CA is unknown, so the key is recorded as a first use, and the
  // command still succeeds.
  const auto FUnknownCa = RunCli(FArgs, "2>&1");
  EXPECT_EQ(FUnknownCa.FStatus, 0) << FUnknownCa.FOut;
  EXPECT_NE(FUnknownCa.FOut.find("first connection"), std::string::npos) << FUnknownCa.FOut;
}

// A server showing another key than the one recorded is refused by every command that talks to it,
// before a password leaves: the message names both keys.
TEST(CliTest, EveryCommandRefusesAKeyOtherThanTheRecordedOne) {
  test::TServerProcess FServer;
  const test::TTempDir FData;
  // A well-formed fingerprint that cannot match the server's key. It is written into the folder
  // that the environment below points the client at.
  const std::string kRecorded = "SHA256:" + std::string(64, 'A');
  FData.WriteFile("zelvo/known-servers",
                  "127.0.0.1:" + std::to_string(FServer.Port()) + " " + kRecorded + "\n");
  test::TTempDir FInput;
  FInput.WriteFile("password", "zelvo123\n");
  const std::string FPort = " --port " + std::to_string(FServer.Port());
  for (const std::string& FArgs :
       {"classes" + FPort + " 127.0.0.1", "users" + FPort + " 127.0.0.1 一年级一班",
        "trash list" + FPort + " 127.0.0.1 一年级一班 张三 < '" +
            (FInput.Path() / "password").string() + "'"}) {
    SCOPED_TRACE(FArgs);
    // This XDG_DATA_HOME overrides RunCli's empty one, so the client reads the recorded key.
    const auto FRun = RunCli(FArgs, "2>&1", "XDG_DATA_HOME='" + FData.Path().string() + "'");
    EXPECT_NE(FRun.FStatus, 0);
    EXPECT_NE(FRun.FOut.find("showed another key"), std::string::npos) << FRun.FOut;
  }
  // The trash command needs a login. No LOGIN in the log shows the refusal came before any
  // password was sent.
  EXPECT_EQ(FServer.Log().find(" LOGIN "), std::string::npos) << FServer.Log();
}

// Usage mistakes are named: an unknown command, a port that cannot be one.
TEST(CliTest, MistakesAreNamed) {
  const struct {
    const char* FArgs;
    const char* FNamed;
  } FCases[] = {
      {"mnt 127.0.0.1 c u /tmp/x", "unknown command \"mnt\""},
      {"classes --port 0 127.0.0.1", "--port"},
      {"users --port 70000 127.0.0.1 c", "--port"},
      {"trash empty 127.0.0.1 c u", "ACTION"},
      {"trash restore 127.0.0.1 c u < /dev/null", "ID"},
  };
  // Each case passes if the run fails and its merged output contains the named word. Port 0 and
  // 70000 fall outside 1..65535.
  for (const auto& FCase : FCases) {
    const auto FRun = RunCli(FCase.FArgs, "2>&1");
    EXPECT_NE(FRun.FStatus, 0) << FCase.FArgs;
    EXPECT_NE(FRun.FOut.find(FCase.FNamed), std::string::npos) << FCase.FArgs << ":\n" << FRun.FOut;
  }
}

// A student brings back a file they deleted and one they overwrote, from the command line: the
// list names each kept version, a restore beside a newer file never overwrites it.
TEST(CliTest, TrashListsAndRestoresAStudentsFiles) {
  test::TServerProcess FServer;
  ASSERT_TRUE(test::LogIn(FServer.Port(), "一年级一班", "张三"));
  const std::string FRoot = "\\home\\一年级一班\\张三\\";
  // a.txt is put and deleted, which keeps a1. Putting 欢迎使用.txt replaces the file of that name
  // already in the home, so two versions are kept.
  for (const auto& [FLine, FBody] :
       {std::pair{"PUT " + FRoot + "a.txt", test::CountedBlock("a1")},
        std::pair{"DELETE " + FRoot + "a.txt", std::string()},
        std::pair{"PUT " + FRoot + "欢迎使用.txt", test::CountedBlock("new")}})
    ASSERT_GT(test::TRawPeer::Exchange(FServer.Port(), FLine, "127.0.0.1", FBody).size(), 4u);
  test::TTempDir FInput;
  FInput.WriteFile("right", "zelvo123\n");
  FInput.WriteFile("wrong", "wrong-password\n");
  const std::string FPassword = "'" + (FInput.Path() / "right").string() + "'";
  const std::string FWrongPassword = "'" + (FInput.Path() / "wrong").string() + "'";
  const std::string FArgs =
      " --port " + std::to_string(FServer.Port()) + " 127.0.0.1 一年级一班 张三";

  const auto FList = RunCli("trash list" + FArgs + " < " + FPassword);
  ASSERT_EQ(FList.FStatus, 0);
  std::map<std::string, std::string> FIds; // path -> id
  std::istringstream FLines(FList.FOut);
  // Splits on whitespace, taking the id, date, time, size and path. This holds only while kept
  // paths contain no blanks.
  for (std::string FId, FDate, FTime, FSize, FPath;
       FLines >> FId >> FDate >> FTime >> FSize >> FPath;)
    FIds[FPath] = FId;
  ASSERT_EQ(FIds.size(), 2u) << FList.FOut;
  // a.txt no longer exists, so its version goes back to its own path.
  const auto FAgain = RunCli("trash restore" + FArgs + " " + FIds["/a.txt"] + " < " + FPassword);
  EXPECT_EQ(FAgain.FStatus, 0);
  EXPECT_EQ(FAgain.FOut, "restored /a.txt\n");
  // A newer 欢迎使用.txt is in place, so the old version comes back under a new name beside it and the
  // current file keeps "new".
  const auto FBeside =
      RunCli("trash restore" + FArgs + " " + FIds["/欢迎使用.txt"] + " < " + FPassword);
  EXPECT_EQ(FBeside.FStatus, 0);
  EXPECT_TRUE(FBeside.FOut.starts_with("restored /欢迎使用 (restored ")) << FBeside.FOut;
  const auto FHome = FServer.Storage() / "home/一年级一班/张三";
  EXPECT_EQ(test::TTempDir::ReadPath(FHome / "a.txt"), "a1");
  EXPECT_EQ(test::TTempDir::ReadPath(FHome / "欢迎使用.txt"), "new");

  // The version was used by the restore above, so the same id is now refused with exit status 1.
  const auto FGone =
      RunCli("trash restore" + FArgs + " " + FIds["/a.txt"] + " < " + FPassword, "2>&1");
  EXPECT_EQ(FGone.FStatus, 1);
  // After the notice of a key met for the first time (each run has a record of its own).
  EXPECT_TRUE(FGone.FOut.ends_with("\nzelvo-cli: refused (no such version)\n")) << FGone.FOut;
  // A wrong password fails at login; the merged output carries the server's refusal text.
  const auto FWrong = RunCli("trash list" + FArgs + " < " + FWrongPassword, "2>&1");
  EXPECT_EQ(FWrong.FStatus, 1);
  EXPECT_NE(FWrong.FOut.find("错误"), std::string::npos) << FWrong.FOut;
}

} // namespace
} // namespace zelvo
