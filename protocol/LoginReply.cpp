/*
 * Turns the lines of a LOGIN reply into a TLoginReply: the first five lines fill its text fields,
 * and the lines after them switch on feature flags and may give a session token. Any list shorter
 * than five lines gives no reply.
 */
#include "protocol/LoginReply.h"

#include <algorithm>

#include "common/TextCodec.h"
#include "protocol/RangedRead.h"
#include "protocol/ServerVersion.h"

namespace zelvo {
namespace {

// "SESSION " and 64 lower-case hex digits: nothing else is ever put before a request.
bool IsSessionToken(std::u16string_view aLine) {
  if (!aLine.starts_with(kSessionLineStart)) return false;
  const auto FToken = aLine.substr(kSessionLineStart.size());
  return FToken.size() == 64 && std::all_of(FToken.begin(), FToken.end(), [](char16_t c) {
           return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f');
         });
}

} // namespace

std::optional<TLoginReply> ParseLoginReply(const TStringList& aLines) {
  if (aLines.size() < 5) return std::nullopt;
  // FConfirms is set only when kConfirmsLine is the sixth line itself. The flags below accept
  // their lines anywhere from the sixth line on.
  TLoginReply FReply{aLines[0], aLines[1], aLines[2],
                     aLines[3], aLines[4], aLines.size() > 5 && aLines[5] == kConfirmsLine};
  FReply.FRanges = std::find(aLines.begin() + 5, aLines.end(), kRangesLine) != aLines.end();
  FReply.FPutIf = std::find(aLines.begin() + 5, aLines.end(), kPutIfLine) != aLines.end();
  FReply.FTrash = std::find(aLines.begin() + 5, aLines.end(), kTrashLine) != aLines.end();
  FReply.FAttributes = std::find(aLines.begin() + 5, aLines.end(), kAttributesLine) != aLines.end();
  FReply.FProvesPassword =
      std::find(aLines.begin() + 5, aLines.end(), kPasswordProofLine) != aLines.end();
  FReply.FKeep = std::find(aLines.begin() + 5, aLines.end(), kKeepLine) != aLines.end();
  // The loop does not stop at a match, so with two valid SESSION lines the later one's token is
  // kept.
  for (auto FLine = aLines.begin() + 5; FLine != aLines.end(); ++FLine)
    if (IsSessionToken(*FLine))
      FReply.FSession = Utf16ToUtf8(FLine->substr(kSessionLineStart.size()));
  return FReply;
}

} // namespace zelvo
