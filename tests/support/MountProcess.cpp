/*
 * Starts the command-line tool's mount as a child process and connects two pipes to it: the
 * password goes in on stdin, and a "ready" line is expected back on stdout. Standard error goes to
 * mount.log in the private folder, which the constructor's failure message and Stop read back. The
 * cache, recovery folder and data home default to that folder as well. Stop asks the child to exit
 * with SIGTERM and falls back to SIGKILL, while Crash kills it outright. Every path clears FPid,
 * and the destructor stops any child still running and then detaches both mount points.
 */
#include "tests/support/MountProcess.h"

#include <vector>

#include <array>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/Shell.h"
#include "tests/support/Wait.h"

namespace zelvo::test {
namespace {

// Bounds both the wait for "ready" and the wait for an exit after SIGTERM.
constexpr auto kDeadline = std::chrono::seconds(30);

} // namespace

TMountProcess::TMountProcess(uint16_t aPort, const std::string& aClass, const std::string& aUser,
                             const std::string& aPassword, const std::filesystem::path& aFolder)
    : TMountProcess(aPort, TMountSetup{aClass, aUser, aPassword, aFolder}) {}

TMountProcess::TMountProcess(uint16_t aPort, const TMountSetup& aSetup) {
  const std::string& aClass = aSetup.FClass;
  const std::string& aUser = aSetup.FUser;
  const std::string& aPassword = aSetup.FPassword;
  FMountDir = aSetup.FFolder.empty() ? FDir.Path() / "mnt" : aSetup.FFolder;
  const std::string FPort = std::to_string(aPort);
  const std::string FTimeOut = std::to_string(aSetup.FTimeOutMs);
  const std::string FRefresh = std::to_string(aSetup.FRefreshSeconds);
  const std::string FForget = std::to_string(aSetup.FForgetSeconds);
  const std::string FCache =
      (aSetup.FCache.empty() ? FDir.Path() / "cache" : aSetup.FCache).string();
  const std::string FLog = (FDir.Path() / "mount.log").string();
  const std::string FData = (FDir.Path() / "data").string();
  FRecovery = aSetup.FRecovery.empty() ? FDir.Path() / "recovered" : aSetup.FRecovery;
  const std::string FRecoveryText = FRecovery.string();
  // This text form serves only failure messages. The child gets the argument vector built below
  // and no shell, so the two lists must be kept in step.
  FCommand = std::string(ZELVO_CLI_BIN) + " mount --port " + FPort + " --timeout " + FTimeOut +
             " --refresh " + FRefresh + " --forget " + FForget + " --cache " + FCache +
             " --cache-max " + aSetup.FCacheMax + " --recovery " + FRecoveryText +
             (aSetup.FPlainOnly ? " --plain-only" : "") + " 127.0.0.1 " + aClass + " " + aUser +
             " " + FMountDir.string();
  int FIn[2];
  int FOut[2];
  // If a pipe cannot be made, the object is left with FPid -1 and FReady false, and Stop and Crash
  // then do nothing.
  if (::pipe2(FIn, O_CLOEXEC) != 0 || ::pipe2(FOut, O_CLOEXEC) != 0) return;
  FPid = ::fork();
  // Both pipes are close-on-exec, so their original descriptors vanish at execv; the dup2 copies
  // carry no such flag and survive as stdin and stdout.
  if (FPid == 0) {
    ::dup2(FIn[0], STDIN_FILENO);
    ::dup2(FOut[1], STDOUT_FILENO);
    // The log is truncated at each start, so it holds this run's output only.
    const int FLogFd = ::open(FLog.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(FLogFd, STDERR_FILENO);
    // The record of server keys is the mount's own, never the real home's.
    ::setenv("XDG_DATA_HOME", FData.c_str(), 1);
    std::vector<const char*> FArgs = {ZELVO_CLI_BIN,       "mount",           "--port",
                                      FPort.c_str(),       "--timeout",       FTimeOut.c_str(),
                                      "--refresh",         FRefresh.c_str(),  "--forget",
                                      FForget.c_str(),     "--cache",         FCache.c_str(),
                                      "--cache-max",       aSetup.FCacheMax.c_str(),
                                      "--recovery",        FRecoveryText.c_str()};
    if (aSetup.FPlainOnly) FArgs.push_back("--plain-only");
    for (const char* FArg : {"127.0.0.1", aClass.c_str(), aUser.c_str(), FMountDir.c_str()})
      FArgs.push_back(FArg);
    // execv needs the null entry to end its argument list.
    FArgs.push_back(nullptr);
    ::execv(ZELVO_CLI_BIN, const_cast<char* const*>(FArgs.data()));
    ::_exit(127);
  }
  ::close(FIn[0]);
  ::close(FOut[1]);
  // Closing the write end after the one line gives the child an end of file after the password.
  const std::string FLine = aPassword + "\n";
  (void)!::write(FIn[1], FLine.data(), FLine.size());
  ::close(FIn[1]);
  // ReadLineWithin may return other text on a timeout or close, so only an exact "ready" line
  // counts.
  FReady = ReadLineWithin(FOut[0], "ready", kDeadline) == "ready";
  ::close(FOut[0]);
  // Tests of a mount that must fail turn this check off.
  if (aSetup.FExpectReady) {
    EXPECT_TRUE(FReady) << "not ready; log " << FLog << ":\n" << Log() << "\ncommand: " << FCommand;
  }
}

std::string TMountProcess::Log() const {
  return FDir.ReadFile("mount.log");
}

int TMountProcess::Stop() {
  if (FPid <= 0) return -1;
  ::kill(FPid, SIGTERM);
  int FStatus = 0;
  // WaitUntil polls waitpid without blocking until the child is reaped or the deadline passes.
  const bool FExited =
      WaitUntil([&] { return ::waitpid(FPid, &FStatus, WNOHANG) == FPid; }, kDeadline);
  if (!FExited) {
    ::kill(FPid, SIGKILL);
    ::waitpid(FPid, &FStatus, 0);
  }
  // Clearing the pid keeps Crash and the destructor from signalling or waiting again.
  FPid = -1;
  const std::string FLog = Log();
  for (const char* FBad : {"Sanitizer", "runtime error:"})
    EXPECT_EQ(FLog.find(FBad), std::string::npos) << "mount log:\n"
                                                  << FLog << "\ncommand: " << FCommand;
  // Returns -1 when the child had to be killed or was ended by a signal; otherwise returns its
  // exit code.
  return FExited && WIFEXITED(FStatus) ? WEXITSTATUS(FStatus) : -1;
}

void TMountProcess::Crash() {
  if (FPid <= 0) return;
  ::kill(FPid, SIGKILL);
  ::waitpid(FPid, nullptr, 0);
  FPid = -1;
}

TMountProcess::~TMountProcess() {
  if (FPid > 0) Stop();
  // MNT_DETACH detaches even a busy mount, and the result is not checked, so a point that was
  // never mounted does no harm.
  for (const auto& FPoint : {Shared(), Own()})
    ::umount2(FPoint.c_str(), MNT_DETACH);
}

} // namespace zelvo::test
