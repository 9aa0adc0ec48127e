/*
 * Builds each request line the client sends as UTF-16 text: a command word, then its fields, all
 * joined by Join. Numbers are written in decimal with std::to_string and widened with Utf8ToUtf16.
 * The one exception is SETMODE, whose mode is written in octal.
 */
#include "protocol/Commands.h"

#include <cstdio>

#include "common/TextCodec.h"

namespace zelvo {
namespace {

// Puts a space before the first field and aSeparator before each later one. For example,
// Join(u"MOVE", {u"\\a", u"\\b"}, u'|') gives "MOVE \\a|\\b". With no fields, the result is the
// bare command word.
std::u16string Join(std::u16string_view aCommand,
                    std::initializer_list<std::u16string_view> aFields,
                    char16_t aSeparator = u' ') {
  std::u16string FText(aCommand);
  bool FFirst = true;
  for (const auto FField : aFields) {
    FText += FFirst ? u' ' : aSeparator;
    FText += FField;
    FFirst = false;
  }
  return FText;
}

} // namespace

std::u16string GlistRequest() {
  return u"GLIST";
}

std::u16string UlistRequest(std::u16string_view aClassName) {
  return Join(u"ULIST", {aClassName});
}

std::u16string LoginRequest(std::u16string_view aClassName, std::u16string_view aUserName,
                            std::u16string_view aPassword) {
  return Join(u"LOGIN", {aClassName, aUserName, aPassword});
}

std::u16string LogoutRequest(std::u16string_view aClassName, std::u16string_view aUserName) {
  return Join(u"LOGOUT", {aClassName, aUserName});
}

std::u16string ChgpswRequest(std::u16string_view aClassItem, std::u16string_view aUserName,
                             std::u16string_view aNewPassword) {
  return Join(u"CHGPSW", {aClassItem, aUserName, aNewPassword});
}

std::u16string PasswordChangeRequest(std::u16string_view aClassItem, std::u16string_view aUserName,
                                     std::u16string_view aOldPassword,
                                     std::u16string_view aNewPassword) {
  // The count is of the bytes on the wire (UTF-8), where the server splits the line.
  const std::u16string FOldBytes = Utf8ToUtf16(std::to_string(Utf16ToUtf8(aOldPassword).size()));
  // For an old password "pé", the count field is "3": two UTF-16 units, but three UTF-8 bytes.
  return Join(u"CHGPSW2", {aClassItem, aUserName, FOldBytes, aOldPassword, aNewPassword});
}

std::u16string ListRequest(std::u16string_view aDirFullName) {
  // Appends the wildcard to the directory, so "\\docs" becomes "LIST \\docs\\*". EntryRequest
  // sends the same command word for a single name with no wildcard.
  return Join(u"LIST", {std::u16string(aDirFullName) + u"\\*"});
}

std::u16string EntryRequest(std::u16string_view aFullName) {
  return Join(u"LIST", {aFullName});
}

std::u16string GetRequest(std::u16string_view aFullName) {
  return Join(u"GET", {aFullName});
}

std::u16string RangeRequest(int64_t aOffset, int64_t aLength, std::u16string_view aFullName) {
  const std::u16string FOffset = Utf8ToUtf16(std::to_string(aOffset));
  const std::u16string FLength = Utf8ToUtf16(std::to_string(aLength));
  // Offset and length are sent as signed decimals, in that order, before the name.
  return Join(u"GETRANGE", {FOffset, FLength, aFullName});
}

std::u16string PutRequest(std::u16string_view aFullName) {
  return Join(u"PUT", {aFullName});
}

std::u16string PutIfRequest(std::u16string_view aExpected, std::u16string_view aFullName) {
  return Join(u"PUTIF", {aExpected, aFullName});
}

std::u16string DeleteRequest(std::u16string_view aFullName) {
  return Join(u"DELETE", {aFullName});
}

std::u16string MoveRequest(std::u16string_view aOldFullName, std::u16string_view aNewFullName) {
  return Join(u"MOVE", {aOldFullName, aNewFullName}, u'|');
}

std::u16string TrashRequest(std::u16string_view aRoot) {
  return Join(u"TRASH", {aRoot});
}

std::u16string RestoreRequest(std::u16string_view aRoot, std::u16string_view aId) {
  // The root and the id are joined by "|" rather than a space, like MOVE's two paths.
  return Join(u"RESTORE", {aRoot, aId}, u'|');
}

std::u16string SetTimeRequest(int64_t aTime, std::u16string_view aFullName) {
  const std::u16string FTime = Utf8ToUtf16(std::to_string(aTime));
  return Join(u"SETTIME", {FTime, aFullName});
}

std::u16string SetModeRequest(uint32_t aMode, std::u16string_view aFullName) {
  char FMode[16];
  // The mask keeps the permission, setuid, setgid and sticky bits and drops the file-type bits, so
  // 0100644 is sent as "644". At most four octal digits result, well within the 16-byte buffer.
  std::snprintf(FMode, sizeof FMode, "%o", aMode & 07777);
  return Join(u"SETMODE", {Utf8ToUtf16(FMode), aFullName});
}

std::u16string SpaceRequest(std::u16string_view aRoot) {
  return Join(u"SPACE", {aRoot});
}

std::u16string MkdirRequest(std::u16string_view aFullName) {
  return Join(u"MKDIR", {aFullName});
}

} // namespace zelvo
