/*
 * Keeps one process-wide record of server keys and plain-text permissions behind a single mutex.
 * Accept decides each offered key, in this order: a pin for the server or for every server, then a
 * chain-trusted certificate, then the recorded key, and otherwise it records the key on first use.
 * Changes to recorded keys go through SaveLocked, which merges with the file under a separate lock
 * file and rewrites it through a temporary file. UseRecord must run before keys can reach disk;
 * until then they live only in memory.
 */
#include "protocol/ServerTrust.h"

#include <algorithm>
#include <cctype>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/file.h>
#include <system_error>
#include <unistd.h>
#include <utility>

#include "common/LocalFolders.h"
#include "common/TextCodec.h"
#include "platform/TlsKey.h"

namespace zelvo {
namespace {

// Returns a pointer into the map or null. The pointer is used only while FLock is held and before
// the map changes.
template <typename TMap>
const typename TMap::mapped_type* Find(const TMap& aMap, const std::string& aKey) {
  const auto FAt = aMap.find(aKey);
  return FAt == aMap.end() ? nullptr : &FAt->second;
}

// The "server fingerprint" lines of a record file (a missing file is an empty record).
std::map<std::string, std::string> ReadRecord(const std::filesystem::path& aFile) {
  std::map<std::string, std::string> FRecord;
  std::ifstream FIn(aFile);
  std::string FLine;
  while (std::getline(FIn, FLine)) {
    std::istringstream FWords(FLine);
    std::string FServer;
    std::string FKey;
    // Lines with fewer than two words are skipped. A key that NormalFingerprint rejects is
    // dropped, and a later line for the same server replaces an earlier one.
    if (!(FWords >> FServer >> FKey)) continue;
    if (const auto FNormal = NormalFingerprint(FKey)) FRecord[FServer] = *FNormal;
  }
  return FRecord;
}

// Written whole through a temporary file of this process's own, synced before it replaces aFile.
bool WriteRecord(const std::filesystem::path& aFile,
                 const std::map<std::string, std::string>& aRecord) {
  std::string FText;
  for (const auto& [FServer, FKey] : aRecord)
    FText += FServer + ' ' + FKey + '\n';
  std::string FTemporary = aFile.string() + ".XXXXXX";
  // mkostemp fills in the XXXXXX, creates the file exclusively and opens it, so a leftover file of
  // the same name is never reused.
  const int FFd = ::mkostemp(FTemporary.data(), O_CLOEXEC); // 0600
  if (FFd < 0) return false;
  bool FWritten = true;
  for (size_t FDone = 0; FWritten && FDone < FText.size();) {
    const ssize_t FGot = ::write(FFd, FText.data() + FDone, FText.size() - FDone);
    // A write interrupted by a signal is retried. A zero-byte write, or any other error, stops the
    // loop as a failure.
    FWritten = FGot > 0 || (FGot < 0 && errno == EINTR);
    if (FGot > 0) FDone += static_cast<size_t>(FGot);
  }
  // Syncing before the rename means the new content is on disk before it takes the record's name.
  // The close result is checked as well, since close can report a write error too.
  FWritten = FWritten && ::fsync(FFd) == 0;
  FWritten = ::close(FFd) == 0 && FWritten;
  if (FWritten && ::rename(FTemporary.c_str(), aFile.c_str()) == 0) return true;
  ::unlink(FTemporary.c_str());
  return false;
}

} // namespace

// Example: "Example.ORG" and 443 give "example.org:443". Only the host is lowered, byte by byte.
std::string TServerTrust::ServerName(const std::string& aHost, uint16_t aPort) {
  std::string FHost = aHost;
  std::transform(FHost.begin(), FHost.end(), FHost.begin(),
                 [](unsigned char aChar) { return static_cast<char>(std::tolower(aChar)); });
  return FHost + ":" + std::to_string(aPort);
}

void TServerTrust::UseRecord(const std::filesystem::path& aFile) {
  std::lock_guard FGuard(FLock);
  FRecordFile = aFile;
  // Keys from the file replace any in-memory key for the same server. The pins and plain-text
  // settings are left as they were.
  for (auto& [FServer, FKey] : ReadRecord(aFile))
    FRecorded[FServer] = std::move(FKey);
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
  if (FRecorded.erase(aServer) > 0) SaveLocked(aServer);
}

TPlainUse TServerTrust::PlainUse(const std::string& aServer) const {
  std::lock_guard FGuard(FLock);
  // A setting for this server wins, then the one for every server (""), then Never.
  if (const auto* FUse = Find(FPlain, aServer)) return *FUse;
  if (const auto* FUse = Find(FPlain, std::string())) return *FUse;
  return TPlainUse::Never;
}

bool TServerTrust::SpeaksTls(const std::string& aServer) const {
  std::lock_guard FGuard(FLock);
  // A pin for every server ("") makes each server count as speaking TLS.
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
  // A pin for the exact server is used before the pin for every server.
  if (FNamed == nullptr) FNamed = Find(FPinned, std::string());
  // A pin takes precedence over the CA: when one is named, a chain-trusted certificate still has
  // to match it.
  if (FNamed == nullptr && aChainTrusted) {
    // Recorded all the same, so plain text to this server is a downgrade from now on.
    if (const std::string* FOld = Find(FRecorded, aServer);
        FOld == nullptr || *FOld != aFingerprint) {
      FRecorded[aServer] = aFingerprint;
      SaveLocked(aServer);
    }
    return true;
  }
  // Without a pin, the key is compared with the recorded one even when the chain is not trusted.
  const std::string* FExpected = FNamed != nullptr ? FNamed : Find(FRecorded, aServer);
  // Trust on first use: only this path adds to FNews, and the CA path above records without
  // telling.
  if (FExpected == nullptr) {
    FRecorded[aServer] = aFingerprint;
    FNews.push_back(aServer + " " + aFingerprint);
    SaveLocked(aServer);
    return true;
  }
  if (*FExpected == aFingerprint) return true;
  // A later refusal for the same server replaces the earlier one. FNamed tells the message whether
  // a setting or the record expected the other key.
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

// The window and zelvo-cli may record keys at the same time: the file is read again under a
// lock of its own and only aServer's line is changed, so neither loses the other's keys; what
// the other recorded is trusted from here on too. A failed write keeps the key for this run; the
// next run asks the server afresh.
void TServerTrust::SaveLocked(const std::string& aServer) {
  if (FRecordFile.empty() || !MakePrivateFolder(FRecordFile.parent_path())) return;
  // The lock is taken on a separate ".lock" file because rename replaces the record file: a flock
  // on the record itself would stay with the old file, and a second process could lock the new one
  // at the same time.
  const int FLockFd =
      ::open((FRecordFile.string() + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (FLockFd < 0) return;
  if (::flock(FLockFd, LOCK_EX) == 0) {
    auto FRecord = ReadRecord(FRecordFile);
    if (const auto* FKey = Find(FRecorded, aServer))
      FRecord[aServer] = *FKey;
    else
      FRecord.erase(aServer);
    // try_emplace adds keys that other processes recorded but never replaces this process's own
    // key for a server.
    for (const auto& [FServer, FKey] : FRecord)
      FRecorded.try_emplace(FServer, FKey);
    WriteRecord(FRecordFile, FRecord);
  }
  ::close(FLockFd); // and with it the lock
}

TServerTrust& ServerTrust() {
  // A function-local static is built once, on first call, and C++ makes that initialization
  // thread-safe.
  static TServerTrust FTrust;
  return FTrust;
}

std::u16string KeyRefusalText(const TKeyRefusal& aRefusal) {
  // FNamed chooses the wording, settings-named or recorded at first connection. Both keys are
  // shown as they are stored.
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
