/*
 * Small text helpers: splitting at the first of a character, splitting a delimited line whose
 * pieces may be double-quoted, and turning byte sizes with K, M, G or T units into numbers and
 * back.
 */
#include "common/Utils.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <iterator>

namespace zelvo {

std::u16string TextBefore(std::u16string_view aText, char16_t aChar) {
  // With no aChar the whole text is returned.
  return std::u16string(aText.substr(0, aText.find(aChar)));
}

std::pair<std::u16string, std::u16string> SplitText(std::u16string_view aText, char16_t aChar) {
  const auto FPos = aText.find(aChar);
  if (FPos == std::u16string_view::npos) return {std::u16string(aText), {}};
  return {std::u16string(aText.substr(0, FPos)), std::u16string(aText.substr(FPos + 1))};
}

namespace {

// Reads a quoted text starting at aPos (a double quote); leaves aPos after its closing quote.
std::u16string ExtractQuoted(std::u16string_view aText, size_t& aPos) {
  std::u16string FResult;
  for (++aPos; aPos < aText.size(); ++aPos) {
    if (aText[aPos] != u'"') {
      FResult += aText[aPos];
    } else if (aPos + 1 < aText.size() && aText[aPos + 1] == u'"') {
      FResult += u'"';
      ++aPos;
    } else {
      ++aPos;
      break;
    }
  }
  return FResult;
}

} // namespace

std::vector<std::u16string> SplitDelimited(std::u16string_view aText, char16_t aDelimiter) {
  std::vector<std::u16string> FPieces;
  size_t FPos = 0;
  while (FPos < aText.size()) {
    if (aText[FPos] == u'"') {
      FPieces.push_back(ExtractQuoted(aText, FPos));
    } else {
      // Two delimiters in a row give an empty piece: "a,,b" gives "a", "", "b".
      const size_t FEnd = std::min(aText.find(aDelimiter, FPos), aText.size());
      FPieces.emplace_back(aText.substr(FPos, FEnd - FPos));
      FPos = FEnd;
    }
    if (FPos < aText.size() && aText[FPos] == aDelimiter) {
      ++FPos;
      // A trailing delimiter adds an empty last piece, so "a,b," gives three pieces, while an
      // empty text gives none.
      if (FPos == aText.size()) FPieces.emplace_back();
    }
  }
  return FPieces;
}

std::optional<int64_t> ParseByteSize(std::string_view aText) {
  uint64_t FValue = 0;
  // Digits only: a sign, a fraction such as "1.5G" or a missing number fails.
  const auto [FEnd, FError] = std::from_chars(aText.data(), aText.data() + aText.size(), FValue);
  if (FError != std::errc{} || FEnd == aText.data()) return std::nullopt;
  std::string_view FUnit(FEnd, static_cast<size_t>(aText.data() + aText.size() - FEnd));
  int FShift = 0;
  if (!FUnit.empty() && FUnit != "B" && FUnit != "b") {
    // The first unit letter is case-insensitive, each a power of 1024: "12K", "12kB" and "12KiB"
    // all give 12288.
    const auto FAt = std::string_view("KMGT").find(
        static_cast<char>(std::toupper(static_cast<unsigned char>(FUnit[0]))));
    if (FAt == std::string_view::npos) return std::nullopt;
    FShift = 10 * static_cast<int>(FAt + 1);
    FUnit.remove_prefix(1);
    if (!FUnit.empty() && FUnit != "B" && FUnit != "b" && FUnit != "iB" && FUnit != "ib")
      return std::nullopt;
  }
  // Refuses values whose shifted result would pass INT64_MAX.
  if (FValue > (uint64_t{INT64_MAX} >> FShift)) return std::nullopt;
  return static_cast<int64_t>(FValue << FShift);
}

std::string ByteSizeText(int64_t aBytes) {
  static constexpr const char* kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  double FValue = static_cast<double>(aBytes);
  size_t FUnit = 0;
  // Divides by 1024 until the value is below 1024 or the unit is TiB.
  while (FValue >= 1024 && FUnit + 1 < std::size(kUnits)) {
    FValue /= 1024;
    ++FUnit;
  }
  char FText[32];
  // Bytes, values of 100 or more and whole values are rounded to an integer: 1024 gives "1 KiB"
  // and 150.5 KiB gives "151 KiB". Otherwise one decimal is kept, so 1536 gives "1.5 KiB".
  if (FUnit == 0 || FValue >= 100 || FValue == static_cast<double>(static_cast<int64_t>(FValue)))
    std::snprintf(FText, sizeof FText, "%lld %s", static_cast<long long>(FValue + 0.5),
                  kUnits[FUnit]);
  else
    std::snprintf(FText, sizeof FText, "%.1f %s", FValue, kUnits[FUnit]);
  return FText;
}

} // namespace zelvo
