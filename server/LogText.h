// Text of requests and file names as the server's log and its administration commands print it:
// never raw bytes that could start a line of their own, forge another line, reorder what a
// terminal shows or end a quoted field early. Pure functions; thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace zelvo::server {

// aText cut at aMaxBytes (never inside a character; "…(<length> bytes)" follows a cut), with
// control characters, DEL, the quote, bytes that are not UTF-8 and the characters that break or
// reorder lines (U+0085, U+2028, U+2029, U+202A-U+202E, U+2066-U+2069) as their bytes ("\x0A").
std::string EscapedText(std::string_view aText, size_t aMaxBytes = 512);

// How many request lines an address may write to the log: kBurst per kInterval (kSessionBurst for
// an address where a student is logged in: a drive at work makes many requests, and its student is
// known); the rest of that interval's requests from it are counted, and the count is logged as
// one line once the interval has ended. A flood from one address thus writes a bounded number of
// lines per interval, however fast it comes. Not thread-safe: the log's lock guards it.
class TLogBudget {
public:
  using TClock = std::chrono::steady_clock;
  static constexpr int kBurst = 100;
  static constexpr int kSessionBurst = 2000;
  static constexpr std::chrono::seconds kInterval{5};

  enum class TVerdict {
    Log,       // write the line
    FirstHeld, // count it; the first one held in this interval (say that lines are held)
    Held       // count it
  };
  TVerdict Admit(const std::string& aAddress, bool aSucceeded, bool aHasSession,
                 TClock::time_point aNow);

  struct TSummary {
    std::string FAddress;
    uint64_t FHeld = 0;
    uint64_t FSucceeded = 0; // of those held
  };
  // The counts of the intervals that ended by aNow (all, with aAll) with lines held; forgets the
  // ended intervals.
  std::vector<TSummary> Due(TClock::time_point aNow, bool aAll = false);

private:
  struct TWindow {
    TClock::time_point FStart;
    int FLogged = 0;
    uint64_t FHeld = 0;
    uint64_t FSucceeded = 0;
  };
  std::map<std::string, TWindow> FWindows; // by address: only those of the current interval
};

} // namespace zelvo::server
