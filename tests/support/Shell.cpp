/*
 * Helpers for tests that drive child processes: running a shell command and collecting its merged
 * output, reading one prefixed line from a descriptor before a deadline, and reading a number from
 * a process's /proc file.
 */
#include "tests/support/Shell.h"

#include <fstream>

#include <array>
#include <cstdio>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace zelvo::test {

int Shell(const std::string& aCommand, std::string* aOutput) {
  // The braces make 2>&1 apply to the whole command, pipelines included. The newline lets the
  // closing brace follow a command that ends without a semicolon.
  FILE* FPipe = ::popen(("{ " + aCommand + "\n} 2>&1").c_str(), "r");
  std::array<char, 4096> FBuffer;
  std::string FText;
  while (const size_t FGot = std::fread(FBuffer.data(), 1, FBuffer.size(), FPipe))
    FText.append(FBuffer.data(), FGot);
  const int FStatus = ::pclose(FPipe);
  if (aOutput) *aOutput = FText;
  // Returns -1 when the shell was ended by a signal.
  return WIFEXITED(FStatus) ? WEXITSTATUS(FStatus) : -1;
}

// Each pass rescans all text read so far and returns the first complete line starting with
// aPrefix. On the deadline or an end of file it returns everything read, so callers check the
// prefix.
std::string ReadLineWithin(int aFd, const std::string& aPrefix,
                           std::chrono::milliseconds aDeadline) {
  std::string FText;
  const auto FEnd = std::chrono::steady_clock::now() + aDeadline;
  while (std::chrono::steady_clock::now() < FEnd) {
    for (size_t FStart = 0, FNewline; (FNewline = FText.find('\n', FStart)) != std::string::npos;
         FStart = FNewline + 1)
      if (FText.compare(FStart, aPrefix.size(), aPrefix) == 0)
        return FText.substr(FStart, FNewline - FStart);
    pollfd FPoll{aFd, POLLIN, 0};
    if (::poll(&FPoll, 1, 100) <= 0) continue;
    char FBuffer[256];
    const ssize_t FGot = ::read(aFd, FBuffer, sizeof FBuffer);
    if (FGot <= 0) break;
    FText.append(FBuffer, static_cast<size_t>(FGot));
  }
  return FText;
}

int64_t ProcNumber(pid_t aPid, const std::string& aFile, const std::string& aKey) {
  std::ifstream FIn("/proc/" + std::to_string(aPid) + "/" + aFile);
  for (std::string FLine; std::getline(FIn, FLine);)
    if (FLine.starts_with(aKey)) return std::stoll(FLine.substr(aKey.size()));
  return -1;
}

} // namespace zelvo::test
