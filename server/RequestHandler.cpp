/*
 * Turns one parsed request into a TReplyPlan that tells the connection what to send and what to
 * log; nothing is sent here. Handle answers the account commands (class and user lists, login,
 * password changes, logout) and passes the rest to FileCommand. FileCommand checks each path with
 * Reaches against the sessions before calling the storage, trash, quota or attribute code.
 * Optional features are switched on by members being set, and Login advertises each enabled one as
 * an extra reply line. ReserveUpload holds disk and quota room for an upload, and Delete and Move
 * keep the quota counts in step with the storage.
 */
#include "server/RequestHandler.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "common/TextCodec.h"
#include "protocol/RangedRead.h"
#include "protocol/ServerVersion.h"

namespace zelvo::server {
namespace {

// Splits off the first aSeparator-separated word: (word, rest).
std::pair<std::string_view, std::string_view> NextWord(std::string_view aText,
                                                       char aSeparator = ' ') {
  const auto FAt = aText.find(aSeparator);
  // With no separator the whole text is the word and the rest is empty: "GET" gives ("GET", "").
  // Doubled separators leave a blank at the start of the rest: "a  b" gives ("a", " b").
  if (FAt == std::string_view::npos) return {aText, {}};
  return {aText.substr(0, FAt), aText.substr(FAt + 1)};
}

// A count in a request: decimal digits only (no sign, blank or other base), within int64_t.
std::optional<int64_t> ParseCount(std::string_view aText) {
  int64_t FValue = 0;
  // The digit check rejects "-1", "+5" and " 5" before from_chars runs. from_chars then rejects
  // overflow such as "9223372036854775808".
  if (aText.empty() ||
      !std::all_of(aText.begin(), aText.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  const auto [FEnd, FError] = std::from_chars(aText.data(), aText.data() + aText.size(), FValue);
  if (FError != std::errc() || FEnd != aText.data() + aText.size()) return std::nullopt;
  return FValue;
}

// The size of the file at aPath, 0 when there is none (or it is no file).
int64_t FileSize(const std::filesystem::path& aPath) {
  struct stat FStat {};
  // lstat does not follow links, so a symbolic link, like a directory or a missing path, counts as
  // 0 bytes.
  return ::lstat(aPath.c_str(), &FStat) == 0 && S_ISREG(FStat.st_mode) ? FStat.st_size : 0;
}

TReplyPlan Outcome(bool aOk, std::string_view aArgument) {
  TReplyPlan FPlan;
  // Callers often overwrite this outcome with a more specific refusal text and keep the rest of
  // the plan.
  FPlan.FOutcome = aOk ? "ok" : "refused";
  FPlan.FLogArgument = aArgument;
  return FPlan;
}

TReplyPlan BlockReply(std::string aData, std::string_view aArgument) {
  TReplyPlan FPlan = Outcome(true, aArgument);
  FPlan.FKind = TReplyPlan::TKind::Block;
  FPlan.FData = std::move(aData);
  return FPlan;
}

TReplyPlan Confirmed(bool aOk, std::string_view aArgument) {
  TReplyPlan FPlan = Outcome(aOk, aArgument);
  // Every change command's plan is built through here: logout, password changes, PUT, PUTIF, MOVE,
  // DELETE, MKDIR, RESTORE, SETTIME and SETMODE.
  FPlan.FConfirm = true;
  return FPlan;
}

} // namespace

std::optional<TRequest> ParseRequestLine(std::string_view aLine) {
  // A line that is not valid UTF-8 is rejected whole. Otherwise the command is the text before the
  // first blank and the argument is everything after it, blanks included: "LOGIN a b c d" gives
  // "LOGIN" and "a b c d".
  if (!IsValidUtf8(aLine)) return std::nullopt;
  const auto [FCommand, FArgument] = NextWord(aLine);
  return TRequest{std::string(FCommand), std::string(FArgument)};
}

std::string JoinLines(const std::vector<std::string>& aLines) {
  // The byte-order mark makes every client read UTF-8, whatever its legacy code page.
  std::string FText = "\xEF\xBB\xBF";
  // Every line, the last one included, ends in CRLF; an empty list yields only the mark.
  for (const auto& FLine : aLines)
    FText += FLine + "\r\n";
  return FText;
}

std::string LocalTimeText() {
  const auto FNow = std::chrono::system_clock::now();
  const std::time_t FSeconds = std::chrono::system_clock::to_time_t(FNow);
  const auto FMillis =
      std::chrono::duration_cast<std::chrono::milliseconds>(FNow.time_since_epoch()).count() % 1000;
  std::tm FLocal{};
  localtime_r(&FSeconds, &FLocal);
  char FText[32];
  std::strftime(FText, sizeof FText, "%Y-%m-%d %H:%M:%S", &FLocal);
  // Adding 1000 pads the milliseconds to three digits: 7 ms becomes "1007", then ".007".
  return FText + ("." + std::to_string(1000 + FMillis).substr(1));
}

bool IsChangeCommand(std::string_view aCommand) {
  // These are the commands that alter files, their attributes, a password or a session; reads such
  // as GET and LIST are not among them.
  return aCommand == "PUT" || aCommand == "PUTIF" || aCommand == "MKDIR" || aCommand == "DELETE" ||
         aCommand == "MOVE" || aCommand == "CHGPSW" || aCommand == "CHGPSW2" ||
         aCommand == "LOGOUT" || aCommand == "RESTORE" || aCommand == "SETTIME" ||
         aCommand == "SETMODE";
}

bool HashesPassword(std::string_view aCommand) {
  return aCommand == "LOGIN" || aCommand == "CHGPSW" || aCommand == "CHGPSW2";
}

TReplyPlan TRequestHandler::Handle(const TRequest& aRequest) {
  const std::string& FCommand = aRequest.FCommand;
  // GLIST and ULIST are answered without any session check.
  if (FCommand == "GLIST") return BlockReply(JoinLines(FAccounts.Classes()), "");
  if (FCommand == "ULIST")
    return BlockReply(JoinLines(FAccounts.Users(aRequest.FArgument)), aRequest.FArgument);
  if (FCommand == "LOGIN") return Login(aRequest);
  if (FCommand == "CHGPSW") return ChangePassword(aRequest);
  if (FCommand == "CHGPSW2") return ProvedPasswordChange(aRequest);
  if (FCommand == "LOGOUT") return LogOut(aRequest);
  return FileCommand(aRequest);
}

TReplyPlan TRequestHandler::LogOut(const TRequest& aRequest) {
  const auto [FClass, FUser] = NextWord(aRequest.FArgument);
  if (FClass.empty() || FUser.empty()) return Confirmed(false, "malformed");
  TReplyPlan FPlan = Confirmed(true, LoggedCredentials(FClass, FUser));
  // A failed End only swaps the outcome text; the plan is otherwise the one built for success.
  if (FSessions && !FSessions->End(aRequest.FHolder, std::string(FClass), std::string(FUser)))
    FPlan.FOutcome = "refused (no session)";
  return FPlan;
}

TReplyPlan TRequestHandler::FileCommand(const TRequest& aRequest) {
  const std::string& FCommand = aRequest.FCommand;
  const std::string_view FArgument = aRequest.FArgument;
  // This binds the request so that helpers get a path checker without needing the whole request.
  const auto FReaches = [&](std::string_view aPath, TAccess aAccess) {
    return Reaches(aRequest, aPath, aAccess);
  };
  const auto FNoSession = [&](TReplyPlan aPlan) {
    aPlan.FOutcome = "refused (no session)";
    return aPlan;
  };
  // Any Reaches failure is logged as "no session", including a path that PlaceOf cannot place.
  if (FCommand == "GET")
    return FReaches(FArgument, TAccess::Read) ? Get(FArgument)
                                              : FNoSession(Outcome(false, FArgument));
  // When its feature member is off, a gated command such as GETRANGE, PUTIF, SETTIME, SPACE or
  // TRASH falls through to the unknown-command reply.
  if (FCommand == "GETRANGE" && FServeRanges) return GetRange(FArgument, FReaches);
  if (FCommand == "PUT") {
    if (FReaches(FArgument, TAccess::Change)) return Put(FArgument);
    TReplyPlan FPlan = FNoSession(Confirmed(false, FArgument));
    FPlan.FKind = TReplyPlan::TKind::Upload; // read to its end, then refused
    return FPlan;
  }
  if (FCommand == "PUTIF" && FCheckSaves) return PutIf(FArgument, FReaches);
  if ((FCommand == "SETTIME" || FCommand == "SETMODE") && FAttributes) {
    // The argument is "<value> <path>", and only the path is checked: "SETMODE 0755 x" checks "x".
    const auto [FValue, FPath] = NextWord(FArgument);
    if (!FReaches(FPath, TAccess::Change)) return FNoSession(Confirmed(false, FArgument));
    return FCommand == "SETTIME" ? SetTime(FValue, FPath) : SetMode(FValue, FPath);
  }
  if (FCommand == "SPACE" && FAttributes) {
    if (!FReaches(FArgument, TAccess::Read)) return FNoSession(Outcome(false, FArgument));
    return Space(FArgument);
  }
  if ((FCommand == "TRASH" || FCommand == "RESTORE") && FTrash) return TrashCommand(aRequest);
  if (FCommand == "LIST") {
    if (!FReaches(FArgument, TAccess::Read)) return FNoSession(Outcome(false, FArgument));
    std::shared_ptr<const TStorage::TListingFile> FListing = FStorage.ListToFile(FArgument);
    if (!FListing) return Outcome(false, FArgument);
    // The client receives a one-line block, while the log records the bound's number.
    if (FListing->FTooMany) {
      TReplyPlan FPlan = BlockReply(JoinLines({"refused (too many entries)"}), FArgument);
      FPlan.FOutcome = "refused (more than 1000000 entries)";
      return FPlan;
    }
    TReplyPlan FPlan = Outcome(true, FArgument);
    FPlan.FKind = TReplyPlan::TKind::Listing;
    FPlan.FListing = std::move(FListing);
    return FPlan;
  }
  if (FCommand == "MOVE") {
    const auto [FFrom, FTo] = NextWord(FArgument, '|');
    // A line without "|" is refused by the storage as malformed, not as unreachable.
    if (!FReaches(FFrom, TAccess::Change) || (!FTo.empty() && !FReaches(FTo, TAccess::Change)))
      return FNoSession(Confirmed(false, FArgument));
    // Move, unlike a bare storage call, also brings the quota counts in line.
    return Confirmed(Move(FArgument), FArgument);
  }
  if (FCommand == "DELETE" || FCommand == "MKDIR") {
    if (!FReaches(FArgument, TAccess::Change)) return FNoSession(Confirmed(false, FArgument));
    // DELETE goes through Delete so the freed bytes leave the quota; MKDIR goes straight to the
    // storage.
    return Confirmed(FCommand == "DELETE" ? Delete(FArgument) : FStorage.MakeDirectory(FArgument),
                     FArgument);
  }
  return Outcome(false, "(unknown command)");
}

bool TRequestHandler::Reaches(const TRequest& aRequest, std::string_view aServerPath,
                              TAccess aAccess) {
  // With no sessions configured, every path is reachable.
  if (FSessions == nullptr) return true;
  const auto FPlace = TStorage::PlaceOf(aServerPath);
  if (!FPlace) return false;
  // A share path is only readable, and only by a holder with a session in that class; change
  // access to a share is always refused.
  if (FPlace->FShare)
    return aAccess == TAccess::Read &&
           FSessions->UseClass(aRequest.FHolder, FPlace->FClass, aRequest.FAddress);
  // A home path needs a session for exactly that class and user, used from this address.
  return FSessions->Use(aRequest.FHolder, FPlace->FClass, FPlace->FUser, aRequest.FAddress);
}

std::string TRequestHandler::LoggedCredentials(std::string_view aClass, std::string_view aUser) {
  // A user name that is no user may be a mistyped password: it stays out of the log.
  const std::string FClass(aClass);
  return FAccounts.HasUser(FClass, std::string(aUser)) ? FClass + " " + std::string(aUser)
                                                       : FClass + " (unknown user)";
}

// "LOGIN class user password": the password is the rest of the line, blanks included.
TReplyPlan TRequestHandler::Login(const TRequest& aRequest) {
  const auto [FClass, FRest] = NextWord(aRequest.FArgument);
  // The password is everything after the second blank: "LOGIN c u my pass" gives the password "my
  // pass".
  const auto [FUser, FPassword] = NextWord(FRest);
  // The log argument stays "malformed" until all three fields are present, and the empty block is
  // what a client reads as wrong credentials.
  TReplyPlan FPlan = BlockReply("", "malformed"); // an empty reply: wrong credentials
  FPlan.FOutcome = "wrong credentials";
  if (FClass.empty() || FUser.empty() || FPassword.empty()) return FPlan;
  const std::string FClassText(FClass);
  const std::string FUserText(FUser);
  const std::string FUserKey = FClassText + "/" + FUserText;
  FPlan.FLogArgument = LoggedCredentials(FClass, FUser);
  const auto FNow = TLoginThrottle::TClock::now();
  // Pauses are checked before Verify, so during a pause even a correct password is refused and
  // never checked.
  if (const auto FPaused = FThrottle.Paused(aRequest.FAddress, FUserKey, FNow); FPaused.count()) {
    FPlan.FOutcome =
        "refused (login attempts paused for " + std::to_string(FPaused.count()) + " s)";
    FPlan.FData = JoinLines({FPlan.FOutcome}); // one line: not a login, and it says why
    return FPlan;
  }
  if (!FAccounts.Verify(FClassText, FUserText, std::string(FPassword))) {
    // A pause started by this failure shows only in the log outcome; the client still gets the
    // empty reply.
    if (const auto FPause = FThrottle.Failed(aRequest.FAddress, FUserKey, FNow); FPause.count())
      FPlan.FOutcome += "; further attempts paused for " + std::to_string(FPause.count()) + " s";
    return FPlan;
  }
  FThrottle.Succeeded(aRequest.FAddress, FUserKey, FNow);
  // Over TLS the login is a token of its own: nobody else at this address shares it.
  std::string FToken;
  // Over TLS the session holder is a fresh token. In plain text the holder is the address itself,
  // so every login from one address shares it.
  if (FSessions && aRequest.FTls) {
    FToken = TSessions::NewToken();
    FSessions->Open(TSessions::TokenHolder(FToken), FClassText, FUserText, aRequest.FAddress);
  } else if (FSessions) {
    FSessions->Open(aRequest.FAddress, FClassText, FUserText, aRequest.FAddress);
  }
  FStorage.EnsureRoots(FClass, FUser);
  // The sixth line tells clients that know it that every change is confirmed, the seventh that
  // ranged reads are served; others read five.
  std::vector<std::string> FLines{"\\home\\" + FClassText + "\\" + FUserText,
                                  "\\share\\" + FClassText,
                                  FUserText,
                                  FClassText + "共享空间",
                                  LocalTimeText(),
                                  Utf16ToUtf8(kConfirmsLine)};
  // Optional lines follow the six fixed ones, each added only when its feature is on.
  if (FServeRanges) FLines.push_back(Utf16ToUtf8(kRangesLine));
  if (FCheckSaves) FLines.push_back(Utf16ToUtf8(kPutIfLine));
  // A login counts the home again, soon and on another thread: files changed by hand in the
  // storage folder count from here, and a big home never makes its login wait.
  if (FQuotas) FQuotas->RecountSoon({false, FClassText, FUserText});
  // UseOf reads the count as it stands, so a recount queued to the other thread may not be
  // reflected yet; with no thread set, RecountSoon has already recounted.
  if (FQuotas)
    if (const auto FUse = FQuotas->UseOf(FClassText, FUserText); FUse.FLimit > 0)
      FLines.push_back(QuotaLine(FUse.FLimit, FUse.FUsed));
  if (FTrash) FLines.push_back(Utf16ToUtf8(kTrashLine));
  if (FAttributes) FLines.push_back(Utf16ToUtf8(kAttributesLine));
  FLines.push_back(Utf16ToUtf8(kPasswordProofLine));
  // The token line appears only over TLS with sessions, which is the only case that makes a token.
  if (!FToken.empty()) FLines.push_back(Utf16ToUtf8(kSessionLineStart) + FToken);
  if (aRequest.FTls && FKeepConnections) FLines.push_back(Utf16ToUtf8(kKeepLine));
  return BlockReply(JoinLines(FLines), FPlan.FLogArgument);
}

// "CHGPSW class(host) user password": the class item carries its "(host)" suffix. Only a user
// with a session of the request's holder changes a password; over TLS the old one is asked for.
TReplyPlan TRequestHandler::ChangePassword(const TRequest& aRequest) {
  const auto [FItem, FRest] = NextWord(aRequest.FArgument);
  const auto [FUser, FPassword] = NextWord(FRest);
  // The item "cls(host)" gives "cls". An item without "(" is kept whole, since find returns npos
  // and substr takes everything.
  const std::string FClass(FItem.substr(0, FItem.find('(')));
  if (FClass.empty() || FUser.empty() || FPassword.empty()) return Confirmed(false, "malformed");
  // Plain CHGPSW carries no old password, so it is refused over TLS, where CHGPSW2 is needed.
  if (aRequest.FTls) {
    TReplyPlan FPlan = Confirmed(false, LoggedCredentials(FClass, FUser));
    FPlan.FOutcome = "refused (old password needed)";
    return FPlan;
  }
  // A missing old password skips the old-password check in PasswordChange.
  return PasswordChange(aRequest, FClass, std::string(FUser), std::nullopt, std::string(FPassword));
}

TReplyPlan TRequestHandler::ProvedPasswordChange(const TRequest& aRequest) {
  const auto [FItem, FRest] = NextWord(aRequest.FArgument);
  const auto [FUser, FCounted] = NextWord(FRest);
  const auto [FCountText, FPasswords] = NextWord(FCounted);
  const std::string FClass(FItem.substr(0, FItem.find('(')));
  const auto FCount = ParseCount(FCountText);
  // "<old> <new>": exactly the counted bytes, one blank, then the rest.
  if (FClass.empty() || FUser.empty() || !FCount || *FCount == 0 ||
      static_cast<size_t>(*FCount) + 1 >= FPasswords.size() || FPasswords[*FCount] != ' ')
    return Confirmed(false, "malformed");
  return PasswordChange(aRequest, FClass, std::string(FUser),
                        std::string(FPasswords.substr(0, *FCount)),
                        std::string(FPasswords.substr(*FCount + 1)));
}

TReplyPlan TRequestHandler::PasswordChange(const TRequest& aRequest, const std::string& aClass,
                                           const std::string& aUser,
                                           const std::optional<std::string>& aOld,
                                           const std::string& aNew) {
  TReplyPlan FPlan = Confirmed(false, LoggedCredentials(aClass, aUser));
  // This Use checks the session without an address, unlike the one in Reaches.
  if (FSessions && !FSessions->Use(aRequest.FHolder, aClass, aUser)) {
    FPlan.FOutcome = "refused (no session)";
    return FPlan;
  }
  // A login left open on a lab computer never gives the account away: the old password is
  // asked, and a few wrong ones end the login.
  if (aOld && !FAccounts.Verify(aClass, aUser, *aOld)) {
    // ProofFailed reports whether the failure ended the session, which picks the outcome text.
    FPlan.FOutcome = FSessions && FSessions->ProofFailed(aRequest.FHolder, aClass, aUser)
                         ? "refused (wrong password; logged out)"
                         : "refused (wrong password)";
    return FPlan;
  }
  // Characters, not bytes: a code point starts at every byte that is no continuation byte.
  if (std::count_if(aNew.begin(), aNew.end(), [](char c) { return (c & 0xC0) != 0x80; }) <
      kShortestPassword) {
    FPlan.FOutcome =
        "refused (password shorter than " + std::to_string(kShortestPassword) + " characters)";
    return FPlan;
  }
  // A failed change keeps the plain "refused" outcome.
  if (!FAccounts.ChangePassword(aClass, aUser, aNew)) return FPlan;
  FPlan.FOutcome = "ok";
  // Whoever else had the old password loses what it gave them.
  if (FSessions) FSessions->EndOthers(aClass, aUser, aRequest.FHolder);
  return FPlan;
}

TReplyPlan TRequestHandler::Get(std::string_view aArgument) {
  const auto FPath = FStorage.Resolve(aArgument, TAccess::Read);
  struct stat FStat {};
  // stat follows links here, unlike FileSize. Only a regular file is served; a directory is
  // refused.
  if (!FPath || ::stat(FPath->c_str(), &FStat) != 0 || !S_ISREG(FStat.st_mode))
    return Outcome(false, aArgument);
  TReplyPlan FPlan = Outcome(true, aArgument);
  FPlan.FKind = TReplyPlan::TKind::File;
  FPlan.FPath = *FPath;
  return FPlan;
}

// "GETRANGE <offset> <length> <path>": the server sends the bytes from the file itself.
TReplyPlan
TRequestHandler::GetRange(std::string_view aArgument,
                          const std::function<bool(std::string_view, TAccess)>& aReaches) {
  const auto [FOffsetText, FRest] = NextWord(aArgument);
  const auto [FLengthText, FPathText] = NextWord(FRest);
  const auto FOffset = ParseCount(FOffsetText);
  const auto FLength = ParseCount(FLengthText);
  // A zero length, or one over kMaxRangeLength, is refused before the session check, as a plain
  // refusal.
  if (!FOffset || !FLength || *FLength == 0 || *FLength > kMaxRangeLength)
    return Outcome(false, aArgument);
  if (!aReaches(FPathText, TAccess::Read)) {
    TReplyPlan FPlan = Outcome(false, aArgument);
    FPlan.FOutcome = "refused (no session)";
    return FPlan;
  }
  // Get checks that the file exists; its log argument is then replaced with the full request
  // argument.
  TReplyPlan FPlan = Get(FPathText);
  FPlan.FLogArgument = aArgument;
  if (!FPlan.Succeeded()) return FPlan;
  FPlan.FKind = TReplyPlan::TKind::Range;
  // The offset is not compared with the file's size here.
  FPlan.FRange = {*FOffset, *FLength};
  return FPlan;
}

TReplyPlan TRequestHandler::PutIf(std::string_view aArgument,
                                  const std::function<bool(std::string_view, TAccess)>& aReaches) {
  const auto [FExpected, FPath] = NextWord(aArgument);
  // The condition is parsed from the first word; FIf stays empty when it is malformed.
  const auto FCondition = ParseCondition(FExpected);
  TReplyPlan FPlan = Confirmed(false, FPath);
  if (!FCondition)
    FPlan.FOutcome = "refused (malformed)";
  else if (!aReaches(FPath, TAccess::Change))
    FPlan.FOutcome = "refused (no session)";
  else
    FPlan = Put(FPath);
  FPlan.FKind = TReplyPlan::TKind::Upload; // read to its end, refused or not
  FPlan.FIf = FCondition;
  return FPlan;
}

TReplyPlan TRequestHandler::Put(std::string_view aArgument) {
  // A refused upload is still read to its end, so the client hears the refusal instead of a
  // broken connection.
  const auto FPath = FStorage.Resolve(aArgument, TAccess::Change);
  // An unresolvable path still yields an Upload plan, refused, and FPlace is set either way.
  TReplyPlan FPlan = Confirmed(FPath.has_value(), aArgument);
  FPlan.FKind = TReplyPlan::TKind::Upload;
  if (FPath) FPlan.FPath = *FPath;
  FPlan.FPlace = TStorage::PlaceOf(aArgument);
  return FPlan;
}

bool TRequestHandler::ReserveUpload(TReplyPlan& aPlan, int64_t aSize, TUploadRoom& aRoom) {
  if (FReserve) {
    // The disk hold is stored in aRoom before the quota check, so after a quota refusal aRoom
    // still holds that disk room.
    auto FHold = FReserve->Hold(aSize);
    if (!FHold) {
      aPlan.FOutcome = Utf16ToUtf8(kDiskFullRefusal);
      return false;
    }
    aRoom.FDisk.emplace(std::move(*FHold));
  }
  // Share paths and paths without a place are not charged to any quota.
  if (!FQuotas || !aPlan.FPlace || aPlan.FPlace->FShare) return true;
  std::string FRefusal;
  // The target's current size is the replaced size: replacing a 300-byte file with 1000 bytes
  // needs 700 bytes more, and a shrinking save is never refused.
  auto FRoom = FQuotas->Reserve(*aPlan.FPlace, aSize, FileSize(aPlan.FPath), FRefusal);
  if (!FRoom) {
    aPlan.FOutcome = FRefusal;
    return false;
  }
  aRoom.FQuota.emplace(std::move(*FRoom));
  return true;
}

TReplyPlan TRequestHandler::TrashCommand(const TRequest& aRequest) {
  const bool FRestore = aRequest.FCommand == "RESTORE";
  // The argument is "<root>|<id>"; for TRASH the id part is ignored.
  const auto [FRoot, FId] = NextWord(aRequest.FArgument, '|');
  const auto FPlace = TStorage::PlaceOf(FRoot);
  TReplyPlan FPlan =
      FRestore ? Confirmed(false, aRequest.FArgument) : Outcome(false, aRequest.FArgument);
  // Only a student's own root, named as the LOGIN reply names it.
  if (!FPlace || FPlace->FShare || TStorage::SplitPath(FRoot).size() != 3) return FPlan;
  if (!Reaches(aRequest, FRoot, TAccess::Change)) {
    FPlan.FOutcome = "refused (no session)";
    return FPlan;
  }
  if (!FRestore) {
    std::vector<std::string> FLines;
    for (const auto& FItem : FTrash->List(FPlace->FClass, FPlace->FUser))
      FLines.push_back(FItem.FId + "\t" + TrashTimeText(FItem.FWhen) + "\t" +
                       std::to_string(FItem.FSize) + "\t" + FItem.FPath);
    return BlockReply(JoinLines(FLines), aRequest.FArgument);
  }
  const auto FRestored = FTrash->Restore(FPlace->FClass, FPlace->FUser, std::string(FId));
  if (!FRestored) {
    FPlan.FOutcome = "refused (no such version)";
    return FPlan;
  }
  // The recount runs on this request's thread, because restored bytes are not known without a
  // walk.
  if (FQuotas) FQuotas->Recount(*FPlace);
  FPlan.FOutcome = "ok";
  // The confirmation carries the restored path under the root.
  FPlan.FConfirmLine = std::string(FRoot) + *FRestored;
  return FPlan;
}

TReplyPlan TRequestHandler::SetTime(std::string_view aTime, std::string_view aPath) {
  TReplyPlan FPlan = Confirmed(false, aPath);
  // The value must be plain decimal digits, so a negative value is refused as malformed.
  const auto FTime = ParseCount(aTime);
  if (!FTime) {
    FPlan.FOutcome = "refused (malformed)";
    return FPlan;
  }
  if (!FStorage.SetWriteTime(aPath, *FTime, FPlan.FVersion)) return FPlan;
  FPlan.FOutcome = "ok";
  return FPlan;
}

TReplyPlan TRequestHandler::SetMode(std::string_view aMode, std::string_view aPath) {
  TReplyPlan FPlan = Confirmed(false, aPath);
  unsigned FMode = 0;
  // The mode is parsed in base 8. "755" gives 0755, which has execute bits and so makes the file
  // executable; "644" clears the flag. Only the execute bits are used.
  const auto [FEnd, FError] = std::from_chars(aMode.data(), aMode.data() + aMode.size(), FMode, 8);
  if (aMode.empty() || FError != std::errc() || FEnd != aMode.data() + aMode.size() ||
      FMode > 07777) {
    FPlan.FOutcome = "refused (malformed)";
    return FPlan;
  }
  if (FStorage.SetExecutable(aPath, (FMode & 0111) != 0)) FPlan.FOutcome = "ok";
  return FPlan;
}

// "SPACE <root>": what the student may still store there, and of how much in all.
TReplyPlan TRequestHandler::Space(std::string_view aRoot) {
  const auto FPlace = TStorage::PlaceOf(aRoot);
  struct statvfs FDisk {};
  if (!FPlace || ::statvfs(FStorage.Folder().c_str(), &FDisk) != 0) return Outcome(false, aRoot);
  // f_bavail is the space an unprivileged process may use, which can be less than the free blocks.
  int64_t FTotal = static_cast<int64_t>(FDisk.f_blocks) * static_cast<int64_t>(FDisk.f_frsize);
  int64_t FFree = static_cast<int64_t>(FDisk.f_bavail) * static_cast<int64_t>(FDisk.f_frsize);
  // The reserve is taken off the free space, floored at zero.
  if (FReserve) FFree = std::max<int64_t>(0, FFree - FReserve->Bytes());
  if (FQuotas && !FPlace->FShare)
    if (const auto FUse = FQuotas->UseOf(FPlace->FClass, FPlace->FUser); FUse.FLimit > 0) {
      FTotal = FUse.FLimit;
      // With a limit of 1000 and 1200 used, the free space is clamped to 0. With 100 used and 500
      // free on disk, it is 500.
      FFree = std::clamp<int64_t>(FUse.FLimit - FUse.FUsed, 0, FFree);
    }
  return BlockReply(JoinLines({std::to_string(FTotal) + " " + std::to_string(FFree)}), aRoot);
}

bool TRequestHandler::Delete(std::string_view aPath) {
  const auto FLocal = FStorage.Resolve(aPath, TAccess::Change);
  // The size is read before the delete, since the file is gone afterwards; a directory or missing
  // path gives 0.
  const int64_t FSize = FLocal ? FileSize(*FLocal) : 0;
  if (!FStorage.Delete(aPath)) return false;
  if (const auto FPlace = TStorage::PlaceOf(aPath); FQuotas && FPlace)
    FQuotas->Removed(*FPlace, FSize);
  return true;
}

bool TRequestHandler::Move(std::string_view aFromTo) {
  const auto [FFrom, FTo] = NextWord(aFromTo, '|');
  const auto FTarget = FStorage.Resolve(FTo, TAccess::Change);
  // The target's size is read before the move, which may overwrite it.
  const int64_t FReplaced = FTarget ? FileSize(*FTarget) : 0;
  if (!FStorage.Move(aFromTo)) return false;
  const auto FFromPlace = TStorage::PlaceOf(FFrom);
  const auto FToPlace = TStorage::PlaceOf(FTo);
  if (!FQuotas || !FFromPlace || !FToPlace) return true;
  if (FFromPlace->FClass == FToPlace->FClass && FFromPlace->FUser == FToPlace->FUser) {
    // Within one home the moved bytes stay put; only the overwritten file's size leaves.
    FQuotas->Removed(*FToPlace, FReplaced);
  } else { // between two homes: what moved is not known without a look
    FQuotas->Recount(*FFromPlace);
    FQuotas->Recount(*FToPlace);
  }
  return true;
}

} // namespace zelvo::server
