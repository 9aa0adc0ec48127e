// Running commands and reading child processes for tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <sys/types.h>

namespace zelvo::test {

// Runs a command line with /bin/sh; returns its exit status and, when asked, what it printed
// (standard output and error).
int Shell(const std::string& aCommand, std::string* aOutput = nullptr);

// Reads aFd until a line starting with aPrefix has arrived (returned), the writer closes or the
// deadline passes (then what arrived is returned).
std::string ReadLineWithin(int aFd, const std::string& aPrefix,
                           std::chrono::milliseconds aDeadline);

// The number after aKey on its line of /proc/<aPid>/<aFile>, or -1.
int64_t ProcNumber(pid_t aPid, const std::string& aFile, const std::string& aKey);
// The kilobytes of memory a process has used at most (VmHWM of its status).
inline int64_t PeakKiB(pid_t aPid) {
  return ProcNumber(aPid, "status", "VmHWM:");
}
// The bytes a process has read through system calls so far (rchar of its io).
inline int64_t BytesRead(pid_t aPid) {
  return ProcNumber(aPid, "io", "rchar:");
}

} // namespace zelvo::test
