#include "tree/PendingJournal.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iostream>
#include <sstream>

#include "common/Globals.h"
#include "common/LocalFolders.h"
#include "common/TextCodec.h"
#include "tree/CacheItem.h"

namespace zelvo {
namespace {

constexpr char kJournalName[] = "pending.journal";

// One field per line would break on names holding line feeds: fields are tab-separated and
// escaped.
std::string Escape(std::u16string_view aText) {
  std::string FOut;
  for (const char FChar : Utf16ToUtf8(aText)) {
    switch (FChar) {
    case '%':
      FOut += "%25";
      break;
    case '\t':
      FOut += "%09";
      break;
    case '\n':
      FOut += "%0A";
      break;
    case '\r':
      FOut += "%0D";
      break;
    default:
      FOut += FChar;
    }
  }
  return FOut;
}

std::u16string Unescape(std::string_view aText) {
  std::string FOut;
  for (size_t i = 0; i < aText.size(); ++i) {
    unsigned FByte = 0;
    // A damaged escape stays as it is: a journal edited by hand must not stop the login.
    if (aText[i] == '%' && i + 2 < aText.size() &&
        std::from_chars(aText.data() + i + 1, aText.data() + i + 3, FByte, 16).ptr ==
            aText.data() + i + 3) {
      FOut += static_cast<char>(FByte);
      i += 2;
    } else {
      FOut += aText[i];
    }
  }
  return Utf8ToUtf16(FOut);
}

std::vector<std::string_view> Fields(std::string_view aLine) {
  std::vector<std::string_view> FFields;
  for (size_t FAt = 0;;) {
    const size_t FTab = aLine.find('\t', FAt);
    FFields.push_back(aLine.substr(FAt, FTab == std::string_view::npos ? FTab : FTab - FAt));
    if (FTab == std::string_view::npos) return FFields;
    FAt = FTab + 1;
  }
}

bool Below(const std::u16string& aFullName, const std::u16string& aRoot) {
  return !aRoot.empty() && aFullName.size() > aRoot.size() && aFullName.starts_with(aRoot) &&
         aFullName[aRoot.size()] == u'\\';
}

bool ParseHex(std::string_view aText, uint64_t& aValue) {
  return !aText.empty() &&
         std::from_chars(aText.data(), aText.data() + aText.size(), aValue, 16).ptr ==
             aText.data() + aText.size();
}

template <typename TNumber>
bool ParseNumber(std::string_view aText, TNumber& aValue) {
  return !aText.empty() && std::from_chars(aText.data(), aText.data() + aText.size(), aValue).ptr ==
                               aText.data() + aText.size();
}

bool SameFolder(const std::filesystem::path& aLeft, const std::filesystem::path& aRight) {
  const auto FPlain = [](const std::filesystem::path& aPath) {
    const auto FNormal = aPath.lexically_normal();
    return FNormal.has_filename() ? FNormal : FNormal.parent_path();
  };
  return FPlain(aLeft) == FPlain(aRight);
}

// A content file the journal may name: a plain file (no link) directly in the cache folder.
bool IsContentFile(const std::filesystem::path& aCacheDir, const std::filesystem::path& aName) {
  const std::string FName = aName.string();
  if (FName.empty() || FName == "." || FName == ".." || FName.find('/') != std::string::npos)
    return false;
  std::error_code FError;
  const auto FStatus = std::filesystem::symlink_status(aCacheDir / aName, FError);
  // Gone is allowed: the entry is dropped when it is used (its content was removed by hand).
  return FStatus.type() == std::filesystem::file_type::not_found ||
         FStatus.type() == std::filesystem::file_type::regular;
}

std::optional<TServerVersion> ParseBase(std::string_view aSize, std::string_view aTime, bool& aOk) {
  int64_t FSize = 0;
  int64_t FTime = 0;
  if (aSize.empty() && aTime.empty()) return std::nullopt;
  aOk = aOk && ParseNumber(aSize, FSize) && ParseNumber(aTime, FTime);
  return TServerVersion{FSize, FileTimeFromInt(FTime)};
}

// One line, or nothing when it is malformed or names content outside the cache folder.
std::optional<TPendingEntry> ParseLine(std::string_view aLine,
                                       const std::filesystem::path& aCacheDir) {
  const auto FParts = Fields(aLine);
  TPendingEntry FEntry;
  std::filesystem::path FContent;
  bool FOk = true;
  if (FParts.size() == 10 && FParts[0] == "3") {
    FOk = ParseHex(FParts[1], FEntry.FItem) && FEntry.FItem != 0;
    FOk = FOk && ParseNumber(FParts[3], FEntry.FPort);
    FEntry.FServer = Unescape(FParts[2]);
    FEntry.FFullName = Unescape(FParts[4]);
    FContent = Utf16ToUtf8(Unescape(FParts[5]));
    FEntry.FBase = ParseBase(FParts[6], FParts[7], FOk);
    FOk = FOk && ParseNumber(FParts[8], FEntry.FRefusals);
    FEntry.FLastOutcome = Unescape(FParts[9]);
  } else if (FParts.size() == 9 && FParts[0] == "2") {
    // Entries of the second format were keyed by name: each gets an item of its own now.
    FEntry.FItem = NewItemId();
    FEntry.FServer = Unescape(FParts[1]);
    FOk = ParseNumber(FParts[2], FEntry.FPort);
    FEntry.FFullName = Unescape(FParts[3]);
    FContent = Utf16ToUtf8(Unescape(FParts[4]));
    FEntry.FBase = ParseBase(FParts[5], FParts[6], FOk);
    FOk = FOk && ParseNumber(FParts[7], FEntry.FRefusals);
    FEntry.FLastOutcome = Unescape(FParts[8]);
  } else if (FParts.size() == 3 || FParts.size() == 5) {
    // The first format: a full content path, and no port (the default one was the only one).
    FEntry.FItem = NewItemId();
    FEntry.FServer = Unescape(FParts[0]);
    FEntry.FPort = kDefaultServerPort;
    FEntry.FFullName = Unescape(FParts[1]);
    const std::filesystem::path FPath = Utf16ToUtf8(Unescape(FParts[2]));
    if (!SameFolder(FPath.parent_path(), aCacheDir)) return {};
    FContent = FPath.filename();
    if (FParts.size() == 5) FEntry.FBase = ParseBase(FParts[3], FParts[4], FOk);
  } else {
    return {};
  }
  if (!FOk || FEntry.FServer.empty() || FEntry.FFullName.empty() ||
      !IsContentFile(aCacheDir, FContent))
    return {};
  FEntry.FCacheFile = Utf8ToUtf16((aCacheDir / FContent).string());
  return FEntry;
}

std::string LineOf(const TPendingEntry& aEntry) {
  std::ostringstream FLine;
  char FId[24];
  std::snprintf(FId, sizeof FId, "%016llx", static_cast<unsigned long long>(aEntry.FItem));
  FLine << "3\t" << FId << '\t' << Escape(aEntry.FServer) << '\t' << aEntry.FPort << '\t'
        << Escape(aEntry.FFullName) << '\t'
        << Escape(Utf8ToUtf16(
               std::filesystem::path(Utf16ToUtf8(aEntry.FCacheFile)).filename().string()))
        << '\t';
  if (aEntry.FBase) FLine << aEntry.FBase->FSize;
  FLine << '\t';
  if (aEntry.FBase) FLine << FileTimeToInt(aEntry.FBase->FWriteTime);
  FLine << '\t' << aEntry.FRefusals << '\t' << Escape(aEntry.FLastOutcome) << '\n';
  return FLine.str();
}

// The journal as it was, under a name of its own beside it (never read again by the drives).
std::filesystem::path SetAside(const std::filesystem::path& aJournal) {
  const std::time_t FNow = std::time(nullptr);
  std::tm FLocal{};
  ::localtime_r(&FNow, &FLocal);
  char FWhen[32];
  std::strftime(FWhen, sizeof FWhen, "%Y%m%d-%H%M%S", &FLocal);
  std::filesystem::path FAside = aJournal;
  FAside += std::string(".rejected-") + FWhen;
  std::error_code FError;
  std::filesystem::copy_file(aJournal, FAside, std::filesystem::copy_options::overwrite_existing,
                             FError);
  return FError ? std::filesystem::path() : FAside;
}

} // namespace

TPendingJournal& PendingChanges() {
  // Never destroyed: a drive's retry thread may still use it while the process exits.
  static auto* FJournal = new TPendingJournal;
  return *FJournal;
}

std::filesystem::path TPendingJournal::Open(const std::u16string& aCacheDir) {
  std::lock_guard FGuard(FLock);
  const std::filesystem::path FCacheDir = Utf16ToUtf8(aCacheDir);
  FPath = FCacheDir / kJournalName;
  FEntries.clear();
  std::ifstream FFile(FPath, std::ios::binary);
  std::string FLine;
  bool FRejected = false;
  while (std::getline(FFile, FLine)) {
    if (FLine.empty()) continue;
    if (auto FEntry = ParseLine(FLine, FCacheDir))
      FEntries.push_back(std::move(*FEntry));
    else
      FRejected = true;
  }
  // What an earlier run left may never have been synced (it crashed after a Written change): it
  // is, before the drives serve.
  FWrittenOnly.clear();
  for (const auto& FEntry : FEntries)
    FWrittenOnly.push_back(FEntry.FItem);
  FFileCurrent = true;
  FFileSynced = FEntries.empty();
  if (!FRejected) {
    SyncLocked();
    return {};
  }
  std::filesystem::path FAside = SetAside(FPath);
  if (!FAside.empty()) SaveLocked(TDurability::Synced); // the unusable lines stay only aside
  return FAside.empty() ? FPath : FAside;
}

bool TPendingJournal::SyncWrittenContentsLocked() {
  for (const auto& FEntry : FEntries) {
    if (!WrittenOnlyLocked(FEntry.FItem)) continue;
    const std::filesystem::path FContent = Utf16ToUtf8(FEntry.FCacheFile);
    std::error_code FGone;
    // A content removed by hand drops its entry when it is used: nothing to sync.
    if (!SyncContent(FContent) && std::filesystem::exists(FContent, FGone)) return false;
  }
  return true;
}

bool TPendingJournal::WrittenOnlyLocked(uint64_t aItem) const {
  return std::find(FWrittenOnly.begin(), FWrittenOnly.end(), aItem) != FWrittenOnly.end();
}

bool TPendingJournal::SyncLocked() {
  if (FFileSynced && FFileCurrent) return true;
  if (FFileCurrent && SyncWrittenContentsLocked() &&
      (FEntries.empty() ? SyncFolderOf(FPath) : SyncToDisk(FPath))) {
    FWrittenOnly.clear();
    FFileSynced = true;
    return true;
  }
  return SaveLocked(TDurability::Synced);
}

bool TPendingJournal::Sync() {
  std::lock_guard FGuard(FLock);
  return FPath.empty() || SyncLocked();
}

bool TPendingJournal::RemoveFileLocked(TDurability aDurability) {
  // No journal is an empty one; and renaming over a file would start the disk's writing of the
  // new one at once (a file system's guard for programs that replace files without a sync).
  std::error_code FError;
  std::filesystem::remove(FPath, FError);
  if (!FError && aDurability == TDurability::Synced && !SyncFolderOf(FPath))
    FError = std::make_error_code(std::errc::io_error);
  if (!FError) {
    FFileSynced = aDurability == TDurability::Synced;
    FFileCurrent = true;
    return true;
  }
  FFileCurrent = false;
  std::cerr << "zelvo: the pending-changes journal " << FPath << ": " << FError.message() << '\n';
  return false;
}

bool TPendingJournal::SaveLocked(TDurability aDurability) {
  if (FPath.empty()) return true;
  const bool FSynced = aDurability == TDurability::Synced;
  // Until it is saved, the file may not hold what the entries say (a failure below leaves it so).
  FFileCurrent = false;
  if (FSynced && !SyncWrittenContentsLocked()) {
    std::cerr << "zelvo: a pending change's content could not be synced to the disk\n";
    return false;
  }
  if (FEntries.empty()) return RemoveFileLocked(aDurability);
  std::string FText;
  for (const auto& FEntry : FEntries)
    FText += LineOf(FEntry);
  const auto FTemp = FPath.string() + ".new";
  {
    std::ofstream FFile(FTemp, std::ios::binary | std::ios::trunc);
    FFile << FText;
    FFile.flush();
    if (!FFile) {
      std::cerr << "zelvo: the pending-changes journal " << FPath << " could not be written\n";
      return false;
    }
  }
  std::error_code FError;
  if (FSynced ? ReplaceDurably(FTemp, FPath, FError) : ReplaceWrittenLocked(FTemp, FError)) {
    FFileSynced = FSynced;
    FFileCurrent = true;
    if (FSynced) FWrittenOnly.clear();
    return true;
  }
  std::cerr << "zelvo: the pending-changes journal " << FPath << ": " << FError.message() << '\n';
  return false;
}

bool TPendingJournal::ReplaceWrittenLocked(const std::filesystem::path& aTemp,
                                           std::error_code& aError) {
  // Entries synced before must survive a power cut that takes the rename but not the new file's
  // bytes (a file system may order them so): the new file is synced when it holds any.
  const bool FHoldsSynced = std::any_of(FEntries.begin(), FEntries.end(), [&](const auto& aEntry) {
    return !WrittenOnlyLocked(aEntry.FItem);
  });
  if (FHoldsSynced && !SyncContent(aTemp)) {
    aError = std::make_error_code(std::errc::io_error);
    return false;
  }
  std::filesystem::rename(aTemp, FPath, aError);
  return !aError;
}

bool TPendingJournal::Add(const TPendingEntry& aEntry, TDurability aDurability) {
  std::lock_guard FGuard(FLock);
  TPendingEntry FNew = aEntry;
  if (FNew.FItem == 0) FNew.FItem = NewItemId();
  const auto FSame = std::find_if(FEntries.begin(), FEntries.end(), [&](const TPendingEntry& aOld) {
    return aOld.FItem == FNew.FItem;
  });
  const bool FWasWritten = WrittenOnlyLocked(FNew.FItem);
  if (FSame != FEntries.end() && *FSame == FNew && FFileCurrent) {
    if (aDurability == TDurability::Written) return true;
    // On the disk already: the folder still carries the name of a content made again since.
    if (FFileSynced && !FWasWritten) return SyncFolderOf(FPath);
    return SyncLocked();
  }
  if (aDurability == TDurability::Written && !FWasWritten) FWrittenOnly.push_back(FNew.FItem);
  if (FSame != FEntries.end()) {
    *FSame = FNew; // an entry that was recorded stays so; its new fields are written next time
    return SaveLocked(aDurability);
  }
  FEntries.push_back(FNew);
  if (SaveLocked(aDurability)) return true;
  // Not on the disk: not pending, so nobody sends or forgets it as pending.
  FEntries.pop_back();
  std::erase(FWrittenOnly, FNew.FItem);
  return false;
}

void TPendingJournal::Remove(uint64_t aItem, TDurability aDurability) {
  std::lock_guard FGuard(FLock);
  const auto FOld =
      std::erase_if(FEntries, [&](const TPendingEntry& aEntry) { return aEntry.FItem == aItem; });
  std::erase(FWrittenOnly, aItem);
  if (FOld > 0) SaveLocked(aDurability);
}

std::optional<TPendingEntry> TPendingJournal::Find(uint64_t aItem) const {
  std::lock_guard FGuard(FLock);
  for (const auto& FEntry : FEntries)
    if (FEntry.FItem == aItem) return FEntry;
  return std::nullopt;
}

std::vector<TPendingEntry> TPendingJournal::EntriesBelow(const std::u16string& aServer,
                                                         int32_t aPort,
                                                         const std::u16string& aRoot) const {
  std::lock_guard FGuard(FLock);
  std::vector<TPendingEntry> FFound;
  for (const auto& FEntry : FEntries)
    if (FEntry.FServer == aServer && FEntry.FPort == aPort && Below(FEntry.FFullName, aRoot))
      FFound.push_back(FEntry);
  return FFound;
}

std::vector<TPendingEntry> TPendingJournal::Entries() const {
  std::lock_guard FGuard(FLock);
  return FEntries;
}

void CleanCacheFolder(const std::u16string& aCacheDir) {
  std::vector<std::filesystem::path> FKeep;
  for (const auto& FEntry : PendingChanges().Entries())
    FKeep.push_back(std::filesystem::path(Utf16ToUtf8(FEntry.FCacheFile)).filename());
  std::error_code FError;
  for (const auto& FItem : std::filesystem::directory_iterator(Utf16ToUtf8(aCacheDir), FError)) {
    if (FItem.path().extension() != ".cache") continue;
    if (std::find(FKeep.begin(), FKeep.end(), FItem.path().filename()) != FKeep.end()) continue;
    std::error_code FIgnored;
    std::filesystem::remove(FItem.path(), FIgnored);
  }
}

} // namespace zelvo
