/*
 * Converts a server version (a size and a file time) to and from its wire texts: the "OK"
 * confirmation, the PUTIF condition ("new" or "size:time"), the changed refusal and the quota
 * line. ConfirmationText and ParseVersionText write and read the same layout, and
 * ChangedRefusalText reuses the confirmation text with its "OK" cut off. AskServerVersion asks a
 * TYunClient for a listing and picks out the named file's record to get its version.
 */
#include "protocol/ServerVersion.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>

#include "common/Streams.h"
#include "common/TextCodec.h"
#include "protocol/Commands.h"
#include "protocol/YunClientUnit.h"

namespace zelvo {
namespace {

using namespace std::chrono;

// File times count 100-nanosecond units, the FILETIME unit.
constexpr int64_t kUnitsPerSecond = 10000000;

char16_t FoldAscii(char16_t aChar) {
  return aChar >= u'A' && aChar <= u'Z' ? static_cast<char16_t>(aChar - u'A' + u'a') : aChar;
}

// Names compare as the tree compares them: ASCII letters without case.
bool SameName(std::u16string_view aLeft, std::u16string_view aRight) {
  return std::ranges::equal(aLeft, aRight, {}, FoldAscii, FoldAscii);
}

// Digits only: no sign, so no field of a version can be negative.
bool ReadNumber(std::string_view& aText, int64_t& aValue, char aEnd) {
  // Reads the digits before aEnd, or to the end of the text when aEnd does not occur, and consumes
  // that separator. Example: "12:34" with ':' gives 12 and leaves "34".
  const auto FEnd = aText.find(aEnd);
  const std::string_view FDigits = aText.substr(0, FEnd);
  if (FDigits.empty() || FDigits.find_first_not_of("0123456789") != std::string_view::npos)
    return false;
  // from_chars fails on a value beyond int64_t, so a huge number is rejected rather than wrapped.
  const auto FResult = std::from_chars(FDigits.data(), FDigits.data() + FDigits.size(), aValue);
  if (FResult.ec != std::errc() || FResult.ptr != FDigits.data() + FDigits.size()) return false;
  aText.remove_prefix(FEnd == std::string_view::npos ? aText.size() : FEnd + 1);
  return true;
}

} // namespace

std::string ConfirmationText(const TServerVersion& aVersion) {
  const int64_t FUnits = FileTimeToInt(aVersion.FWriteTime) - kFileTimeUnixEpoch;
  // floor rather than truncation keeps the fraction between 0 and 9999999 for times before 1970.
  // Example: FUnits -5 gives FSeconds -1, a clock time of 23:59:59 and a fraction of 9999995.
  const int64_t FSeconds =
      floor<seconds>(duration<int64_t, std::ratio<1, kUnitsPerSecond>>(FUnits)).count();
  const sys_days FDay = floor<days>(sys_seconds(seconds(FSeconds)));
  const year_month_day FDate(FDay);
  const hh_mm_ss FTime(seconds(FSeconds) - FDay.time_since_epoch());
  char FText[96];
  std::snprintf(FText, sizeof FText, "OK %lld %04d-%02u-%02u %02lld:%02lld:%02lld.%07lld",
                static_cast<long long>(aVersion.FSize), static_cast<int>(FDate.year()),
                static_cast<unsigned>(FDate.month()), static_cast<unsigned>(FDate.day()),
                static_cast<long long>(FTime.hours().count()),
                static_cast<long long>(FTime.minutes().count()),
                static_cast<long long>(FTime.seconds().count()),
                static_cast<long long>(FUnits - FSeconds * kUnitsPerSecond));
  return FText;
}

namespace {

// "<size> <yyyy-mm-dd hh:mm:ss.fffffff>", as a confirmation carries it.
std::optional<TServerVersion> ParseVersionText(std::string_view aText) {
  std::string_view FText = aText;
  int64_t FSize = 0, FYear = 0, FMonth = 0, FDay = 0, FHour = 0, FMinute = 0, FSecond = 0;
  int64_t FFraction = 0;
  // The fraction must be exactly seven digits, matching the %07lld written above. Since it is the
  // last field and holds no space, ReadNumber reads it to the end.
  if (!ReadNumber(FText, FSize, ' ') || !ReadNumber(FText, FYear, '-') ||
      !ReadNumber(FText, FMonth, '-') || !ReadNumber(FText, FDay, ' ') ||
      !ReadNumber(FText, FHour, ':') || !ReadNumber(FText, FMinute, ':') ||
      !ReadNumber(FText, FSecond, '.') || FText.size() != 7 || !ReadNumber(FText, FFraction, ' '))
    return std::nullopt;
  // The years a file time and its text can both hold.
  if (FYear < 1601 || FYear > 9999 || FMonth > 12 || FDay > 31) return std::nullopt;
  const year_month_day FDate{year(static_cast<int>(FYear)), month(static_cast<unsigned>(FMonth)),
                             day(static_cast<unsigned>(FDay))};
  // ok() rejects month 0, day 0 and days a month lacks. A second of 60 is accepted and adds a full
  // second, landing on the next minute.
  if (!FDate.ok() || FHour > 23 || FMinute > 59 || FSecond > 60) return std::nullopt;
  const int64_t FSeconds =
      sys_days(FDate).time_since_epoch() / seconds(1) + FHour * 3600 + FMinute * 60 + FSecond;
  return TServerVersion{
      FSize, FileTimeFromInt(kFileTimeUnixEpoch + FSeconds * kUnitsPerSecond + FFraction)};
}

} // namespace

std::optional<TServerVersion> ParseConfirmation(std::u16string_view aLine) {
  const std::string FLine = Utf16ToUtf8(aLine);
  if (!std::string_view(FLine).starts_with("OK ")) return std::nullopt;
  return ParseVersionText(std::string_view(FLine).substr(3));
}

std::string ConditionText(const TPutCondition& aCondition) {
  // An empty condition means the file must not yet exist. Otherwise the raw file-time integer is
  // used, e.g. size 10 at time 5 gives "10:5".
  if (!aCondition.FVersion) return "new";
  return std::to_string(aCondition.FVersion->FSize) + ":" +
         std::to_string(FileTimeToInt(aCondition.FVersion->FWriteTime));
}

std::optional<TPutCondition> ParseCondition(std::string_view aText) {
  if (aText == "new") return TPutCondition{};
  int64_t FSize = 0;
  int64_t FTime = 0;
  // Any text left after the time, such as " x" after a space, rejects the condition.
  if (!ReadNumber(aText, FSize, ':') || !ReadNumber(aText, FTime, ' ') || !aText.empty())
    return std::nullopt;
  return TPutCondition{TServerVersion{FSize, FileTimeFromInt(FTime)}};
}

std::string QuotaLine(int64_t aLimit, int64_t aUsed) {
  return Utf16ToUtf8(kQuotaLineStart) + std::to_string(aLimit) + " " + std::to_string(aUsed);
}

std::string ChangedRefusalText(const std::optional<TServerVersion>& aNow) {
  // The confirmation's text without its "OK": one way of writing a version on the wire.
  return Utf16ToUtf8(kChangedRefusal) + " " + (aNow ? ConfirmationText(*aNow).substr(3) : "none");
}

// There are three outcomes: none when the line is not a readable changed refusal, an empty inner
// value for "none", and otherwise the version the server now holds.
std::optional<std::optional<TServerVersion>> ParseChangedRefusal(std::u16string_view aLine) {
  const std::string FLine = Utf16ToUtf8(aLine);
  const std::string FPrefix = Utf16ToUtf8(kChangedRefusal) + " ";
  if (!std::string_view(FLine).starts_with(FPrefix)) return std::nullopt;
  const std::string_view FRest = std::string_view(FLine).substr(FPrefix.size());
  if (FRest == "none") return std::optional<TServerVersion>{};
  const auto FVersion = ParseVersionText(FRest);
  if (!FVersion) return std::nullopt;
  return FVersion;
}

bool AskServerVersion(TYunClient& aClient, const std::u16string& aFullName, bool aExact,
                      std::optional<TServerVersion>& aVersion) {
  const auto FSlash = aFullName.rfind(u'\\');
  // A name without a backslash cannot be split into a folder and an entry, so nothing is asked.
  if (FSlash == std::u16string::npos) return false;
  const std::u16string_view FName = std::u16string_view(aFullName).substr(FSlash + 1);
  TMemoryStream FRecords;
  // An older server is asked for the whole folder (what comes before the last "\").
  const std::u16string FRequest =
      aExact ? EntryRequest(aFullName) : ListRequest(aFullName.substr(0, FSlash));
  if (!aClient.ReceiveListing(FRequest, FRecords)) return false;
  // aVersion is cleared only after a successful listing, so a false return leaves it untouched.
  // When no file matches, it stays empty and true is returned.
  aVersion.reset();
  const std::string& FData = FRecords.Text();
  // Records are read whole, kFindDataSize bytes at a time, and a trailing partial record is
  // ignored.
  for (size_t FAt = 0; FAt + kFindDataSize <= FData.size(); FAt += kFindDataSize) {
    const auto FRecord = DecodeFindData(reinterpret_cast<const uint8_t*>(FData.data()) + FAt);
    if (FRecord.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
    if (!SameName(FieldText(FRecord.cFileName), FName)) continue;
    // The size is joined from its high and low 32-bit halves. A case-insensitive match is kept,
    // but the scan goes on, so a later exact match replaces it. Without an exact match, the last
    // case-insensitive one wins.
    aVersion = TServerVersion{
        static_cast<int64_t>(uint64_t{FRecord.nFileSizeHigh} << 32 | FRecord.nFileSizeLow),
        FRecord.ftLastWriteTime};
    // The exact name wins over one that differs in case only.
    if (FieldText(FRecord.cFileName) == FName) break;
  }
  return true;
}

} // namespace zelvo
