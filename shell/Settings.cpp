/*
 * Reads and writes settings through the private-profile functions, and loads the client's start-up
 * state from setup.ini. Every typed read goes through ReadString, so integers and Booleans share
 * its default handling and ParseIniInteger's rules. LoadSetup fills the connection and cache
 * globals from the section Setup. It then runs the first-run hook while SysInited is unset and
 * loads the server trust from the same open file. After the file is closed, it starts the driver
 * service and creates the cache folder.
 */
#include "shell/Settings.h"

#include <charconv>

#include "common/Globals.h"
#include "common/LocalFolders.h"
#include "common/TextCodec.h"
#include "common/Utils.h"
#include "platform/PrivateProfile.h"
#include "platform/TlsKey.h"
#include "protocol/ServerTrust.h"

namespace zelvo {
namespace {

// The buffer size handed to GetPrivateProfileStringW on every read, which bounds the length of any
// value returned.
constexpr uint32_t kValueBufferSize = 2048;

} // namespace

std::u16string TIniFile::ReadString(const std::u16string& aSection, const std::u16string& aIdent,
                                    const std::u16string& aDefault) const {
  std::u16string FValue;
  GetPrivateProfileStringW(aSection, aIdent, aDefault, FValue, kValueBufferSize, FFileName);
  return FValue;
}

int32_t TIniFile::ReadInteger(const std::u16string& aSection, const std::u16string& aIdent,
                              int32_t aDefault) const {
  // The empty default makes an absent key reach ParseIniInteger as empty text, which gives
  // aDefault; "12" gives 12, "abc" gives aDefault.
  return ParseIniInteger(ReadString(aSection, aIdent, u""), aDefault);
}

bool TIniFile::ReadBool(const std::u16string& aSection, const std::u16string& aIdent,
                        bool aDefault) const {
  // The default goes in as 1 or 0, so an absent or unreadable value yields aDefault; any nonzero
  // number, such as "2" or "0x1", reads as true.
  return ReadInteger(aSection, aIdent, aDefault ? 1 : 0) != 0;
}

void TIniFile::WriteString(const std::u16string& aSection, const std::u16string& aIdent,
                           const std::u16string& aValue) {
  if (!WritePrivateProfileStringW(aSection, aIdent, aValue, FFileName))
    throw EIniFileException("Unable to write to " + Utf16ToUtf8(FFileName));
}

void TIniFile::WriteBool(const std::u16string& aSection, const std::u16string& aIdent,
                         bool aValue) {
  WriteString(aSection, aIdent, aValue ? u"1" : u"0");
}

int32_t ParseIniInteger(std::u16string_view aText, int32_t aDefault) {
  const std::string FText = Utf16ToUtf8(aText);
  std::string_view FDigits = FText;
  // The length test sends a bare "0x" down the decimal path, where from_chars stops at the x and
  // the end check returns aDefault. The OR with 0x20 lets "0X" count as well. "0x1F" gives 31, and
  // "0xFFFFFFFF" is read unsigned and converted to -1.
  const bool FHex = FDigits.size() > 2 && FDigits[0] == '0' && (FDigits[1] | 0x20) == 'x';
  if (FHex) {
    FDigits.remove_prefix(2);
    uint32_t FValue = 0;
    const auto [FEnd, FError] =
        std::from_chars(FDigits.data(), FDigits.data() + FDigits.size(), FValue, 16);
    if (FError != std::errc{} || FEnd != FDigits.data() + FDigits.size()) return aDefault;
    return static_cast<int32_t>(FValue);
  }
  // from_chars accepts a minus but no plus, so one plus is dropped first: "+5" gives 5. A lone "+"
  // becomes empty and gives aDefault, as do "12abc" and "3000000000", which is out of range.
  if (FDigits.starts_with('+')) FDigits.remove_prefix(1);
  int32_t FValue = 0;
  const auto [FEnd, FError] =
      std::from_chars(FDigits.data(), FDigits.data() + FDigits.size(), FValue);
  if (FDigits.empty() || FError != std::errc{} || FEnd != FDigits.data() + FDigits.size())
    return aDefault;
  return FValue;
}

TSetupHooks& SetupHooks() {
  // Created on the first call and shared by every caller, so hooks assigned before LoadSetup are
  // the ones it runs.
  static TSetupHooks FHooks;
  return FHooks;
}

namespace {

// Applies one section's ServerKey and AllowPlain to aServer. AllowPlain is first read with a lone
// newline as default, which a stored value cannot equal, so only a key actually present changes
// the plain-text use.
void TrustFrom(const TIniFile& aIni, const std::u16string& aSection, const std::string& aServer) {
  // A value that is no fingerprint (cut short when pasted, another tool's form) matches no key:
  // every connection is refused with a message that shows it, never a silent first use.
  const std::string FText = Utf16ToUtf8(aIni.ReadString(aSection, u"ServerKey", u""));
  // An absent or empty ServerKey calls Pin not at all, leaving the trust for aServer as it was.
  if (!FText.empty())
    ServerTrust().Pin(aServer, NormalFingerprint(FText).value_or("(not a fingerprint) " + FText));
  // Present in a server's section, either value wins over the section Setup.
  if (aIni.ReadString(aSection, u"AllowPlain", u"\n") != u"\n")
    ServerTrust().SetPlainUse(aServer, aIni.ReadBool(aSection, u"AllowPlain", false)
                                           ? TPlainUse::IfNoTls
                                           : TPlainUse::Never);
}

} // namespace

void LoadServerTrust(const TIniFile& aIni, const std::u16string& aHosts, int32_t aPort) {
  // The record is attached first. Then Setup applies under the empty server name, and after it
  // each host's section, so a host's values come last: "a|b" reads "Server a" and "Server b".
  ServerTrust().UseRecord(KnownServersFile(UserPlacesFromEnvironment()));
  TrustFrom(aIni, kSetupSection, "");
  for (const auto& FHost : SplitDelimited(aHosts, u'|'))
    TrustFrom(aIni, u"Server " + FHost,
              TServerTrust::ServerName(Utf16ToUtf8(FHost), static_cast<uint16_t>(aPort)));
}

void LoadSetup() {
  {
    TIniFile FIni(HomeDir + u"setup.ini");
    ServerHost = FIni.ReadString(kSetupSection, u"ServerHost", u"127.0.0.1");
    ServerPort = FIni.ReadInteger(kSetupSection, u"ServerPort", kDefaultServerPort);
    ClientTimeOut = FIni.ReadInteger(kSetupSection, u"ClientTimeOut", kDefaultClientTimeOut);
    // Negative values are raised to 0: "-5" becomes 0.
    ListRefreshSeconds = std::max<int32_t>(
        0, FIni.ReadInteger(kSetupSection, u"ListRefreshSeconds", kDefaultListRefreshSeconds));
    ListForgetSeconds = std::max<int32_t>(
        0, FIni.ReadInteger(kSetupSection, u"ListForgetSeconds", kDefaultListForgetSeconds));
    // "CacheMax=64M": a size as people write it; what cannot be read keeps the default.
    CacheMaxBytes = ParseByteSize(Utf16ToUtf8(FIni.ReadString(kSetupSection, u"CacheMax", u"")))
                        .value_or(kDefaultCacheMaxBytes);
    // The hook receives the open file, so it may write to it, and a failed write throws out of
    // LoadSetup. Whatever it writes is then seen by LoadServerTrust.
    if (!FIni.ReadBool(kSetupSection, u"SysInited", false) && SetupHooks().FirstRunSetup)
      SetupHooks().FirstRunSetup(FIni);
    LoadServerTrust(FIni, ServerHost, ServerPort);
  }
  if (SetupHooks().StartDriverService) SetupHooks().StartDriverService();
  // An empty LocalCacheDir falls back to the folder Cache/ under HomeDir.
  CacheDir = LocalCacheDir.empty() ? HomeDir + u"Cache/" : LocalCacheDir;
  MakePrivateFolder(Utf16ToUtf8(CacheDir)); // the folder's failure shows at the first cache file
}

} // namespace zelvo
