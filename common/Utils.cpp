#include "common/Utils.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <iterator>

namespace zelvo {

std::u16string TextBefore(std::u16string_view aText, char16_t aChar) {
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
      const size_t FEnd = std::min(aText.find(aDelimiter, FPos), aText.size());
      FPieces.emplace_back(aText.substr(FPos, FEnd - FPos));
      FPos = FEnd;
    }
    if (FPos < aText.size() && aText[FPos] == aDelimiter) {
      ++FPos;
      if (FPos == aText.size()) FPieces.emplace_back();
    }
  }
  return FPieces;
}

bool ParseByteSize(std::string_view aText, int64_t& aBytes) {
  uint64_t FValue = 0;
  const auto [FEnd, FError] = std::from_chars(aText.data(), aText.data() + aText.size(), FValue);
  if (FError != std::errc{} || FEnd == aText.data()) return false;
  std::string FUnit(FEnd, aText.data() + aText.size());
  for (char& FChar : FUnit)
    FChar = static_cast<char>(std::toupper(static_cast<unsigned char>(FChar)));
  if (FUnit.ends_with("IB"))
    FUnit.resize(FUnit.size() - 2);
  else if (FUnit.size() > 1 && FUnit.ends_with("B"))
    FUnit.pop_back();
  int FShift = 0;
  if (FUnit == "K")
    FShift = 10;
  else if (FUnit == "M")
    FShift = 20;
  else if (FUnit == "G")
    FShift = 30;
  else if (FUnit == "T")
    FShift = 40;
  else if (!FUnit.empty() && FUnit != "B")
    return false;
  if (FValue > (uint64_t{INT64_MAX} >> FShift)) return false;
  aBytes = static_cast<int64_t>(FValue << FShift);
  return true;
}

std::string ByteSizeText(int64_t aBytes) {
  static constexpr const char* kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  double FValue = static_cast<double>(aBytes);
  size_t FUnit = 0;
  while (FValue >= 1024 && FUnit + 1 < std::size(kUnits)) {
    FValue /= 1024;
    ++FUnit;
  }
  char FText[32];
  if (FUnit == 0 || FValue >= 100 || FValue == static_cast<double>(static_cast<int64_t>(FValue)))
    std::snprintf(FText, sizeof FText, "%lld %s", static_cast<long long>(FValue + 0.5),
                  kUnits[FUnit]);
  else
    std::snprintf(FText, sizeof FText, "%.1f %s", FValue, kUnits[FUnit]);
  return FText;
}

} // namespace zelvo
