#include "protocol/ServerTrust.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>
#include <system_error>
#include <utility>

#include "common/TextCodec.h"
#include "platform/TlsKey.h"

namespace zelvo {
namespace {

template <typename TMap>
const typename TMap::mapped_type* Find(const TMap& aMap, const std::string& aKey) {
  const auto FAt = aMap.find(aKey);
  return FAt == aMap.end() ? nullptr : &FAt->second;
}

} // namespace

std::string TServerTrust::ServerName(const std::string& aHost, uint16_t aPort) {
  std::string FHost = aHost;
  std::transform(FHost.begin(), FHost.end(), FHost.begin(),
                 [](unsigned char aChar) { return static_cast<char>(std::tolower(aChar)); });
  return FHost + ":" + std::to_string(aPort);
}

void TServerTrust::UseRecord(const std::filesystem::path& aFile) {
  std::lock_guard FGuard(FLock);
  FRecordFile = aFile;
  std::ifstream FIn(aFile);
  std::string FLine;
  while (std::getline(FIn, FLine)) {
    std::istringstream FWords(FLine);
    std::string FServer;
    std::string FKey;
    if (!(FWords >> FServer >> FKey)) continue;
    if (const auto FNormal = NormalFingerprint(FKey)) FRecorded[FServer] = *FNormal;
  }
}

void TServerTrust::Pin(const std::string& aServer, const std::string& aFingerprint) {
  std::lock_guard FGuard(FLock);
  FPinned[aServer] = aFingerprint;
}

void TServerTrust::SetPlainUse(const std::string& aServer, TPlainUse aUse) {
  std::lock_guard FGuard(FLock);
  FPlain[aServer] = aUse;
}

void TServerTrust::Reset() {
  std::lock_guard FGuard(FLock);
  FRecordFile.clear();
  FPinned.clear();
  FRecorded.clear();
  FPlain.clear();
  FKnownPlain.clear();
  FRefusals.clear();
  FNews.clear();
}

void TServerTrust::Forget(const std::string& aServer) {
  std::lock_guard FGuard(FLock);
  FPinned.erase(aServer);
  FPlain.erase(aServer);
  FKnownPlain.erase(aServer);
  FRefusals.erase(aServer);
  if (FRecorded.erase(aServer) > 0) SaveLocked();
}

TPlainUse TServerTrust::PlainUse(const std::string& aServer) const {
  std::lock_guard FGuard(FLock);
  if (const auto* FUse = Find(FPlain, aServer)) return *FUse;
  if (const auto* FUse = Find(FPlain, std::string())) return *FUse;
  return TPlainUse::Never;
}

bool TServerTrust::SpeaksTls(const std::string& aServer) const {
  std::lock_guard FGuard(FLock);
  return FPinned.contains(aServer) || FPinned.contains("") || FRecorded.contains(aServer);
}

void TServerTrust::SpokePlain(const std::string& aServer) {
  std::lock_guard FGuard(FLock);
  FKnownPlain.insert(aServer);
}

bool TServerTrust::KnownPlain(const std::string& aServer) const {
  std::lock_guard FGuard(FLock);
  return FKnownPlain.contains(aServer);
}

bool TServerTrust::Accept(const std::string& aServer, const std::string& aFingerprint,
                          bool aChainTrusted) {
  std::lock_guard FGuard(FLock);
  const std::string* FNamed = Find(FPinned, aServer);
  if (FNamed == nullptr) FNamed = Find(FPinned, std::string());
  if (FNamed == nullptr && aChainTrusted) {
    // Recorded all the same, so plain text to this server is a downgrade from now on.
    if (const std::string* FOld = Find(FRecorded, aServer);
        FOld == nullptr || *FOld != aFingerprint) {
      FRecorded[aServer] = aFingerprint;
      SaveLocked();
    }
    return true;
  }
  const std::string* FExpected = FNamed != nullptr ? FNamed : Find(FRecorded, aServer);
  if (FExpected == nullptr) {
    FRecorded[aServer] = aFingerprint;
    FNews.push_back(aServer + " " + aFingerprint);
    SaveLocked();
    return true;
  }
  if (*FExpected == aFingerprint) return true;
  FRefusals[aServer] = TKeyRefusal{aServer, *FExpected, aFingerprint, FNamed != nullptr};
  return false;
}

std::optional<TKeyRefusal> TServerTrust::Refusal(const std::string& aServer) const {
  std::lock_guard FGuard(FLock);
  if (const auto* FRefusal = Find(FRefusals, aServer)) return *FRefusal;
  return std::nullopt;
}

std::vector<std::string> TServerTrust::TakeNews() {
  std::lock_guard FGuard(FLock);
  return std::exchange(FNews, {});
}

// A failed write keeps the key for this run; the next run asks the server afresh.
void TServerTrust::SaveLocked() const {
  if (FRecordFile.empty()) return;
  std::error_code FError;
  std::filesystem::create_directories(FRecordFile.parent_path(), FError);
  const auto FTemporary = FRecordFile.string() + ".new";
  {
    std::ofstream FOut(FTemporary, std::ios::trunc);
    for (const auto& [FServer, FKey] : FRecorded)
      FOut << FServer << ' ' << FKey << '\n';
    if (!FOut.flush()) return;
  }
  std::filesystem::permissions(
      FTemporary, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write, FError);
  std::filesystem::rename(FTemporary, FRecordFile, FError);
}

TServerTrust& ServerTrust() {
  static TServerTrust FTrust;
  return FTrust;
}

std::u16string KeyRefusalText(const TKeyRefusal& aRefusal) {
  return u"服务器 " + Utf8ToUtf16(aRefusal.FServer) + u" 出示的密钥与" +
         (aRefusal.FNamed ? u"设置中指定的" : u"首次连接时记录的") +
         u"不同，已拒绝连接，密码未发送。\n应为：" + Utf8ToUtf16(aRefusal.FExpected) + u"\n实为：" +
         Utf8ToUtf16(aRefusal.FOffered) +
         u"\n请联系管理员：若服务器确实更换了密钥，由管理员在设置中填写新的 ServerKey"
         u"（或删除本机记录的旧密钥）；否则可能有人冒充服务器。";
}

std::u16string FirstKeyText(const std::string& aNews) {
  return u"首次连接服务器，已记录其密钥：" + Utf8ToUtf16(aNews) +
         u"\n以后该服务器出示其他密钥时将拒绝连接。";
}

} // namespace zelvo
