// Turns one request line into the reply plan: what the connection sends or receives next.
// No sockets here: the connection carries the plan out.
//
// LOGOUT <class> <user> ends that user's session of the caller's holder ("OK", or "refused (no
// session)"); CHGPSW and CHGPSW2 end every other session of their user. A LOGIN over TLS opens a
// token session and its reply ends with the token's line (ServerVersion.h's kSessionLineStart).
// Over TLS a password change must prove the old password (CHGPSW2, announced by
// kPasswordProofLine); the old form is refused there with "refused (old password needed)". A new
// password of fewer than kShortestPassword characters is refused with "refused (password shorter
// than 8 characters)"; the fifth wrong old password in one session ends it ("refused (wrong
// password; logged out)").
//
// Replies to a missing file or a refused LIST or GET are plain closes, so the client sees a
// failed exchange (a GET's reply is a size-prefixed block like any text, so a refusal text could
// be taken for content). Change commands (PUT, MKDIR, DELETE, MOVE, CHGPSW) are confirmed with a
// text reply: "OK" (for a PUT "OK <size> <time>", the version stored), or the outcome's short
// error text; the LOGIN reply's sixth line, "CONFIRMS 1", announces it. "LIST <full name>"
// without a wildcard answers that one entry's record, or none when there is no such file.
// "GETRANGE <offset> <length> <path>" (the numbers decimal digits only) answers part of a file with
// its version (RangedRead.h);
// the LOGIN reply's seventh line, "RANGES 1", announces it. "PUTIF <expected> <path>" is a PUT
// stored only when the file is still the version it names (ServerVersion.h), checked when the
// upload is put in place; the line "PUTIF 1" announces it. With quotas (Quotas.h), a PUT or PUTIF
// that would pass the student's limit is refused with "refused (quota of <size> reached)" once its
// length is known, before any byte is stored; the line "QUOTA <limit> <used>" (bytes) announces a
// student's quota at login. With a disk's reserve (DiskReserve.h), an upload that would leave less
// than the reserve free is refused with "refused (disk full)" the same way. With a trash
// (Trash.h), "TRASH <own root>" lists the student's kept versions and "RESTORE <own root>|<id>"
// puts one back, as ServerVersion.h's kTrashLine says; the line "TRASH 1" announces them.
// SETTIME, SETMODE and SPACE (ServerVersion.h's kAttributesLine) are answered where the line
// "ATTRS 1" announces them; SPACE counts the student's quota and the disk's reserve.
//
// The guard (unless access is open): file commands and CHGPSW need a session of the request's
// holder for the user whose space they touch (Sessions.h); a refusal's outcome says "no session".
// LOGIN attempts go through the login throttle. What is logged of a request never holds a password:
// LOGIN and CHGPSW log their class and user only when the line is well formed (class, user and
// password all present) and the user exists, else "malformed" or "(unknown user)".
//
// Thread-safe: the storage is stateless, the accounts, sessions and throttle lock themselves.
// LOGIN and CHGPSW hash passwords (slow on purpose): the server runs them apart from the rest.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "server/Accounts.h"
#include "server/DiskReserve.h"
#include "server/Quotas.h"
#include "server/Sessions.h"
#include "server/Storage.h"
#include "server/Trash.h"

namespace zelvo::server {

struct TRequest {
  std::string FCommand;
  std::string FArgument; // everything after the first space
  std::string FAddress;  // the peer's address, without its port
  // Whose sessions the request may use (Sessions.h): the address for plain text, the token's
  // holder over TLS (empty when the connection presented no token).
  std::string FHolder;
  bool FTls = false;
};

// Commands confirmed with a text reply ("OK" or why not).
bool IsChangeCommand(std::string_view aCommand);
// Commands that hash a password.
bool HashesPassword(std::string_view aCommand);

// None when the line is not UTF-8.
std::optional<TRequest> ParseRequestLine(std::string_view aLine);

struct TReplyPlan {
  enum class TKind {
    Close,   // no reply
    Block,   // a size-prefixed block with FData
    Listing, // a listing block with FListing's content
    File,    // the content of FPath as a size-prefixed block
    Range,   // FRange of FPath with its version, as RangedRead.h says
    Upload   // receive a size-prefixed block and store it at FPath
  };
  TKind FKind = TKind::Close;
  std::string FData;
  std::filesystem::path FPath;
  struct {
    int64_t FOffset = 0;
    int64_t FLength = 0;
  } FRange;
  std::shared_ptr<const TStorage::TListingFile> FListing;
  std::string FOutcome = "refused"; // for the log
  std::string FLogArgument;         // the argument as logged: never a password
  bool FConfirm = false;            // a change command: its outcome is sent as a text reply
  std::string FConfirmLine;         // a second line after a confirmation's "OK" (a restore's path)
  std::optional<TPutCondition> FIf; // an upload stored only when the file is what it names
  std::optional<TPlace> FPlace;     // an upload's: whose home it goes to
  std::optional<TServerVersion> FVersion; // a confirmed SETTIME's file: "OK <size> <time>"

  bool Succeeded() const { return FOutcome == "ok"; }
};

// What an upload holds until it ends: its room under the student's quota and on the disk.
struct TUploadRoom {
  std::optional<TQuotas::TReservation> FQuota;
  std::optional<TDiskReserve::THold> FDisk;
};

class TRequestHandler {
public:
  // aSessions null: open access (no guard).
  TRequestHandler(TStorage& aStorage, TAccounts& aAccounts, TSessions* aSessions,
                  TLoginThrottle& aThrottle)
      : FStorage(aStorage), FAccounts(aAccounts), FSessions(aSessions), FThrottle(aThrottle) {}
  TReplyPlan Handle(const TRequest& aRequest);
  const TStorage& Storage() const { return FStorage; }
  // Whether some user has a live session at aAddress (always, with open access).
  bool HasSessionAt(const std::string& aAddress) const {
    return FSessions == nullptr || FSessions->HasAt(aAddress);
  }
  // Off: no "RANGES 1" at login and GETRANGE closes, as a server without ranged reads does (to
  // compare with one, and to try clients against one). Set before serving.
  void ServeRanges(bool aServe) { FServeRanges = aServe; }
  // The network side keeps TLS connections that ask for it (a LOGIN over TLS says so).
  void KeepConnections(bool aKeep) { FKeepConnections = aKeep; }
  // Off: no "PUTIF 1" at login and PUTIF closes (an older server). Set before serving.
  void CheckSaves(bool aCheck) { FCheckSaves = aCheck; }
  // Off: no "ATTRS 1" at login, and SETTIME, SETMODE and SPACE close (an older server). Set
  // before serving.
  void ServeAttributes(bool aServe) { FAttributes = aServe; }
  // Keeps the students' quotas (none: no limits, no "QUOTA" line). Set before serving.
  void KeepQuotas(TQuotas* aQuotas) { FQuotas = aQuotas; }
  // Keeps deleted and replaced files (none: no "TRASH 1", TRASH and RESTORE close). Set before
  // serving.
  void KeepTrash(const TTrash* aTrash) { FTrash = aTrash; }
  // Keeps the disk's reserve (none: uploads may fill the disk). Set before serving.
  void KeepReserve(TDiskReserve* aReserve) { FReserve = aReserve; }
  // Room for the upload of aPlan, aSize bytes: true with aRoom holding it, or false with aPlan's
  // outcome the refusal (the quota's, or the disk's reserve's).
  bool ReserveUpload(TReplyPlan& aPlan, int64_t aSize, TUploadRoom& aRoom);

private:
  TReplyPlan Login(const TRequest& aRequest);
  TReplyPlan ChangePassword(const TRequest& aRequest);
  // "CHGPSW2 <class item> <user> <bytes of the old password> <old> <new>".
  TReplyPlan ProvedPasswordChange(const TRequest& aRequest);
  // The change itself once its form is read: the guard, aOld checked when given, the length.
  TReplyPlan PasswordChange(const TRequest& aRequest, const std::string& aClass,
                            const std::string& aUser, const std::optional<std::string>& aOld,
                            const std::string& aNew);
  // "LOGOUT <class> <user>": ends that user's session at the request's address.
  TReplyPlan LogOut(const TRequest& aRequest);
  TReplyPlan SetTime(std::string_view aTime, std::string_view aPath);
  TReplyPlan SetMode(std::string_view aMode, std::string_view aPath);
  TReplyPlan Space(std::string_view aRoot);
  TReplyPlan FileCommand(const TRequest& aRequest);
  TReplyPlan Get(std::string_view aArgument);
  TReplyPlan GetRange(std::string_view aArgument,
                      const std::function<bool(std::string_view, TAccess)>& aReaches);
  TReplyPlan Put(std::string_view aArgument);
  // "PUTIF <expected> <path>": the guard's refusal, or Put's plan with its condition.
  TReplyPlan PutIf(std::string_view aArgument,
                   const std::function<bool(std::string_view, TAccess)>& aReaches);
  // Whether the guard lets aRequest's holder reach aServerPath for aAccess (renewing the session).
  bool Reaches(const TRequest& aRequest, std::string_view aServerPath, TAccess aAccess);
  // The class and user of a LOGIN or CHGPSW line as they may be logged.
  std::string LoggedCredentials(std::string_view aClass, std::string_view aUser);

  TStorage& FStorage;
  TAccounts& FAccounts;
  TSessions* FSessions;
  TLoginThrottle& FThrottle;
  // DELETE and MOVE, with the room they give back counted.
  bool Delete(std::string_view aPath);
  bool Move(std::string_view aFromTo);
  // "TRASH <own root>" and "RESTORE <own root>|<id>" (ServerVersion.h's kTrashLine).
  TReplyPlan TrashCommand(const TRequest& aRequest);
  TQuotas* FQuotas = nullptr;
  TDiskReserve* FReserve = nullptr;
  const TTrash* FTrash = nullptr;
  bool FServeRanges = true;
  bool FKeepConnections = false;
  bool FCheckSaves = true;
  bool FAttributes = true;
};

// A text reply's data: a UTF-8 byte-order mark, then the lines, each ended by CR LF.
std::string JoinLines(const std::vector<std::string>& aLines);
// The local time as "yyyy-MM-dd hh:mm:ss.zzz".
std::string LocalTimeText();

} // namespace zelvo::server
