// The LOGIN reply: the own root, the share root, the owner's name, the share's volume name and
// the server's time, one per line; a server that confirms changes adds kConfirmsLine, one that
// serves ranged reads kRangesLine (RangedRead.h), one that checks saves kPutIfLine, one that keeps
// deleted files kTrashLine, one that keeps times and modes kAttributesLine, one that asks for the
// old password kPasswordProofLine, one that keeps connections kKeepLine; over TLS a "SESSION
// <token>" line gives the login's token (ServerVersion.h). A "QUOTA <limit> <used>" line (the
// student's quota) is left unread. Fewer than five lines is a refusal (wrong class, name or
// password).
#pragma once

#include <optional>
#include <string>

#include "protocol/WireFormat.h"

namespace zelvo {

struct TLoginReply {
  std::u16string FRoot0;
  std::u16string FRoot1;
  std::u16string FOwnerName;
  std::u16string FShareVolumeName;
  std::u16string FServerTime;
  bool FConfirms = false;
  bool FRanges = false;
  bool FPutIf = false;
  bool FTrash = false;          // kTrashLine: TRASH and RESTORE are answered
  bool FAttributes = false;     // kAttributesLine: SETTIME, SETMODE and SPACE are answered
  bool FProvesPassword = false; // kPasswordProofLine: CHGPSW2 is answered
  bool FKeep = false;           // kKeepLine: TLS connections carry one exchange after another
  // The session token of a login over TLS (kSessionLineStart), sent before every later request
  // of this login; empty when the server gave none.
  std::string FSession;
};

// None for a refusal.
std::optional<TLoginReply> ParseLoginReply(const TStringList& aLines);

} // namespace zelvo
