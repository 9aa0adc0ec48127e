/*
 * Escapes untrusted text for the log and limits how many request lines each address may log.
 * EscapedText cuts the text back to a character boundary, then walks it one UTF-8 character at a
 * time. CharacterLength decides whether a character is well-formed, and IsLineBreaker plus the
 * control and quote checks decide which characters AppendBytes writes as \xHH. TLogBudget keeps
 * one window per address: Admit counts into it, and Due collects and erases the windows whose
 * interval has ended.
 */
#include "server/LogText.h"

namespace zelvo::server {
namespace {

// The UTF-8 of the characters that break or reorder a line as viewers show it: NEL, the line
// and paragraph separators, and the bidirectional embeddings, overrides and isolates.
bool IsLineBreaker(std::string_view aText) {
  if (aText.starts_with("\xC2\x85")) return true;
  if (aText.size() < 3 || static_cast<unsigned char>(aText[0]) != 0xE2) return false;
  const auto FSecond = static_cast<unsigned char>(aText[1]);
  const auto FThird = static_cast<unsigned char>(aText[2]);
  return (FSecond == 0x80 && FThird >= 0xA8 && FThird <= 0xAE) ||
         (FSecond == 0x81 && FThird >= 0xA6 && FThird <= 0xA9);
}

// The length of the well-formed UTF-8 character at the start of aText, or 0 when there is none.
size_t CharacterLength(std::string_view aText) {
  const auto FLead = static_cast<unsigned char>(aText[0]);
  if (FLead < 0x80) return 1;
  size_t FLength = 0;
  unsigned char FLow = 0x80;
  unsigned char FHigh = 0xBF;
  if (FLead >= 0xC2 && FLead <= 0xDF) {
    FLength = 2;
  } else if (FLead >= 0xE0 && FLead <= 0xEF) {
    FLength = 3;
    if (FLead == 0xE0) FLow = 0xA0;  // no overlong forms
    if (FLead == 0xED) FHigh = 0x9F; // no surrogates
  } else if (FLead >= 0xF0 && FLead <= 0xF4) {
    FLength = 4;
    if (FLead == 0xF0) FLow = 0x90;
    if (FLead == 0xF4) FHigh = 0x8F; // nothing past U+10FFFF
  } else {
    return 0;
  }
  // A character cut short by the end of the text counts as malformed, so its bytes are escaped one
  // at a time.
  if (aText.size() < FLength) return 0;
  for (size_t i = 1; i < FLength; ++i) {
    const auto FByte = static_cast<unsigned char>(aText[i]);
    // Only the first continuation byte has the narrowed range; the later ones take 0x80–0xBF. For
    // example, E0 9F 80 fails because 0x9F is below 0xA0.
    if (FByte < (i == 1 ? FLow : 0x80) || FByte > (i == 1 ? FHigh : 0xBF)) return 0;
  }
  return FLength;
}

void AppendBytes(std::string& aText, std::string_view aBytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const char FChar : aBytes) {
    const auto FByte = static_cast<unsigned char>(FChar);
    aText += "\\x";
    aText += kHex[FByte >> 4];
    aText += kHex[FByte & 15];
  }
}

} // namespace

std::string EscapedText(std::string_view aText, size_t aMaxBytes) {
  std::string_view FShown = aText.substr(0, aMaxBytes);
  // If the byte just past the cut is a continuation byte, the cut lies inside a character. Bytes
  // are then dropped until the cut falls before a lead byte. For example, the two bytes C3 A9 with
  // aMaxBytes 1 drop C3, nothing is shown, and the result is "…(2 bytes)".
  while (FShown.size() < aText.size() && !FShown.empty() &&
         (static_cast<unsigned char>(aText[FShown.size()]) & 0xC0) == 0x80)
    FShown.remove_suffix(1); // not inside a character
  std::string FText;
  for (size_t i = 0; i < FShown.size();) {
    const std::string_view FRest = FShown.substr(i);
    const size_t FLength = CharacterLength(FRest);
    const auto FByte = static_cast<unsigned char>(FRest[0]);
    if (FLength == 0) {
      AppendBytes(FText, FRest.substr(0, 1)); // not UTF-8: one byte at a time
      ++i;
    } else if (IsLineBreaker(FRest) || FByte < 0x20 || FByte == 0x7F || FByte == '"') {
      AppendBytes(FText, FRest.substr(0, FLength));
      i += FLength;
    } else {
      FText += FRest.substr(0, FLength);
      i += FLength;
    }
  }
  if (FShown.size() < aText.size()) FText += "…(" + std::to_string(aText.size()) + " bytes)";
  return FText;
}

TLogBudget::TVerdict TLogBudget::Admit(const std::string& aAddress, bool aSucceeded,
                                       bool aHasSession, TClock::time_point aNow) {
  // An existing window is left as it is. Admit never restarts a window; only Due erases an ended
  // one, so an address's burst renews only after Due has run.
  auto [FAt, FNew] = FWindows.try_emplace(aAddress);
  TWindow& FWindow = FAt->second;
  if (FNew) FWindow.FStart = aNow;
  if (FWindow.FLogged < (aHasSession ? kSessionBurst : kBurst)) {
    ++FWindow.FLogged;
    return TVerdict::Log;
  }
  ++FWindow.FHeld;
  if (aSucceeded) ++FWindow.FSucceeded;
  // FirstHeld comes exactly once per window, when the held count goes from 0 to 1.
  return FWindow.FHeld == 1 ? TVerdict::FirstHeld : TVerdict::Held;
}

std::vector<TLogBudget::TSummary> TLogBudget::Due(TClock::time_point aNow, bool aAll) {
  std::vector<TSummary> FDue;
  std::erase_if(FWindows, [&](const auto& aItem) {
    const TWindow& FWindow = aItem.second;
    if (!aAll && aNow - FWindow.FStart < kInterval) return false;
    // Windows that held nothing are erased without a summary.
    if (FWindow.FHeld > 0) FDue.push_back({aItem.first, FWindow.FHeld, FWindow.FSucceeded});
    return true;
  });
  return FDue;
}

} // namespace zelvo::server
