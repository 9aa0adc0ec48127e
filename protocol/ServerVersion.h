// Which version of a file the server holds: its size and last-write time, as a listing record
// gives them. Two versions are the same file content only when both agree.
//
// A server that confirms changes ends a PUT with "OK <size> <yyyy-mm-dd hh:mm:ss.fffffff>" (the
// stored version, the time in UTC to the record's 100 ns), so the client knows what it just
// stored without asking again. It answers "LIST <full name>" (no wildcard) with that one entry's
// record, or with no record when there is no such file; an older server is asked for the whole
// folder and the entry is picked from it.
//
// A server that checks saves itself takes "PUTIF <expected> <full name>" (then the content as
// for PUT): <expected> is the version the save replaces, "<size>:<time>" (the time as a 100 ns
// count), or "new" (no file of that name may exist). It compares at the moment the upload is put
// in place, so an edit saved elsewhere during a long upload is never replaced unseen; when the
// file differs it refuses with "refused (changed) <size> <time>" (its version now, as a
// confirmation gives it) or "refused (changed) none" (no such file), and stores nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/WinTypes.h"

namespace zelvo {

class TYunClient;

struct TServerVersion {
  int64_t FSize = 0;
  FILETIME FWriteTime{};
  bool operator==(const TServerVersion& aOther) const {
    return FSize == aOther.FSize && FileTimeToInt(FWriteTime) == FileTimeToInt(aOther.FWriteTime);
  }
};

// "OK <size> <time>", the confirmation of a stored upload.
std::string ConfirmationText(const TServerVersion& aVersion);
// The version a confirmation line carries; none for a plain "OK" or anything else.
std::optional<TServerVersion> ParseConfirmation(std::u16string_view aLine);

// What a checked save expects to replace: a version of the file, or no file at all.
struct TPutCondition {
  std::optional<TServerVersion> FVersion; // none: the name must be free
  bool operator==(const TPutCondition&) const = default;
};
// "<size>:<time>" or "new".
std::string ConditionText(const TPutCondition& aCondition);
std::optional<TPutCondition> ParseCondition(std::string_view aText);
// The refusal of a checked save that found another version (none: no file at all).
std::string ChangedRefusalText(const std::optional<TServerVersion>& aNow);
// What such a refusal says the server holds: none when aLine is no such refusal; an empty inner
// value when the server has no file of that name.
std::optional<std::optional<TServerVersion>> ParseChangedRefusal(std::u16string_view aLine);
inline constexpr std::u16string_view kChangedRefusal = u"refused (changed)";

// The line a server that confirms changes adds after the fifth line of its LOGIN reply.
inline constexpr std::u16string_view kConfirmsLine = u"CONFIRMS 1";
// The line a server that checks saves itself (PUTIF) adds to its LOGIN reply.
inline constexpr std::u16string_view kPutIfLine = u"PUTIF 1";
// The refusal of an upload the server's disk has no room for (the client reports ENOSPC).
inline constexpr std::u16string_view kDiskFullRefusal = u"refused (disk full)";
// The same for the student's quota ("refused (quota ...)"): no room either.
inline constexpr std::u16string_view kQuotaRefusalStart = u"refused (quota";
// The line a server that keeps a quota for the student adds to its LOGIN reply, with the limit
// and the use in bytes: "QUOTA <limit> <used>". It announces the refusal above.
inline constexpr std::u16string_view kQuotaLineStart = u"QUOTA ";
// The line a server that keeps deleted and replaced files adds to its LOGIN reply: it answers
// "TRASH <own root>" (one line per kept version, newest first: "<id>\t<yyyy-MM-dd hh:mm:ss>\t
// <size>\t<path in the root>") and "RESTORE <own root>|<id>" (confirmed: "OK" and the path
// restored, beside a newer file when one took the name).
inline constexpr std::u16string_view kTrashLine = u"TRASH 1";
std::string QuotaLine(int64_t aLimit, int64_t aUsed);
// The line a server that keeps what POSIX programs set adds to its LOGIN reply. It answers
// "SETTIME <time> <full name>" (the last-write time of a file or folder, a 100 ns count since
// 1601; confirmed "OK <size> <time>" for a file, the version it now is, "OK" for a folder),
// "SETMODE <mode> <full name>" (a file's permission bits in octal, of which it keeps whether the
// file may be run; confirmed "OK") and "SPACE <root>" (a block of one line "<total> <free>": the
// bytes of the student's space, their quota where there is one, or of the class share's disk).
// Its listing records carry a file's permission bits in dwReserved0, marked with kRecordModeMark.
inline constexpr std::u16string_view kAttributesLine = u"ATTRS 1";
inline constexpr uint32_t kRecordModeMark = 0x80000000;
// The line a server that keeps sessions under tokens adds to a LOGIN over TLS, the token after
// it: "SESSION <64 hex digits>". Every later TLS exchange of that login sends the same line before
// its request line; the token is the login, so it never leaves the TLS connection.
inline constexpr std::u16string_view kSessionLineStart = u"SESSION ";
// The line a server that takes a password change only with the old password adds to its LOGIN
// reply: "CHGPSW2 <class item> <user> <bytes of the old password> <old password> <new password>"
// (both passwords may hold blanks: the count says where the old one ends). It refuses a new
// password of fewer than kShortestPassword characters with a reply that says so.
inline constexpr std::u16string_view kPasswordProofLine = u"CHGPSW2 1";
inline constexpr int kShortestPassword = 8;
// The line a server that keeps TLS connections for more requests adds to a LOGIN over TLS: a
// connection that opens with the line "KEEP" carries one exchange after another, each reply's end
// given by its count (ConnectionPool.h).
inline constexpr std::u16string_view kKeepLine = u"KEEP 1";
inline constexpr std::string_view kKeepRequest = "KEEP\r\n";
// The refusal of a command from an address where this student has no session (it expired, the
// student logged out elsewhere, an administrator reset the password): a new login lifts it.
inline constexpr std::u16string_view kNoSessionRefusal = u"refused (no session)";

// Asks the server for the entry of the file aFullName ("<folder>\<name>"): aVersion receives it,
// or none when the server has no file of that name. False when the exchange failed. aExact: the
// server answers a LIST of one full name (it confirms changes).
bool AskServerVersion(TYunClient& aClient, const std::u16string& aFullName, bool aExact,
                      std::optional<TServerVersion>& aVersion);

} // namespace zelvo
