// The journal of pending changes: files whose content the server has not taken yet (the upload
// failed or was refused), so that nothing written is lost across failures, crashes and restarts.
//
// Each entry is one file's cache item (CacheItem.h), keyed by the item's id: the server (host and
// port), the file's full name on that server now (a rename rewrites it; the key stays), the
// cache file that holds its content (the item's own, always in the cache folder: the journal
// stores its bare name), the server's version it was made from, and how often the server refused
// it (the write-back queue's count, WriteBackQueue.h).
//
// One line per entry, tab-separated, escaped fields: "3", item id (16 hex digits), host, port,
// full name, content file name, base size, base last-write time (a 100 ns count; both empty
// without a base), refusals, last outcome. Lines of the second format (the same without the id,
// after "2") and of the first (host, full name, content path [, base size, base time]; the
// default port, content in the cache folder) are read as entries of new items.
// A line that is malformed, or whose content file is not a plain file name in the cache folder
// (a path, "..", a link), is never used: the journal as it was is set aside under a new name
// (SetAside) and rewritten without those lines.
//
// The journal is rewritten whole at every change: a temporary file, fsynced, renamed over it,
// the folder fsynced; so a crash leaves either the old or the new journal, and a change counts
// as recorded only when Add returned true.
//
// Entries of other students and servers share the file and are kept as they are (one mount
// uses a cache folder at a time: TFolderLock).
//
// Threads: any; one mutex (FLock) guards the entries and the file. Open() is called once per
// facade, before the drives serve.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "protocol/ServerVersion.h"

namespace zelvo {

struct TPendingEntry {
  uint64_t FItem = 0; // the cache item's id: the key (Add gives a new one to an entry without)
  std::u16string FServer;
  int32_t FPort = 0;
  std::u16string FFullName;  // server path, "\" separators
  std::u16string FCacheFile; // local path of the content, in the cache folder
  // The server's version the content was made from (none for content made here): whoever
  // sends it checks that the server still has that version, or makes a conflict copy.
  std::optional<TServerVersion> FBase;
  int32_t FRefusals = 0;       // tries the server refused (not counting "not now")
  std::u16string FLastOutcome; // of the last try, as the server or the exchange put it
  bool operator==(const TPendingEntry&) const = default;
};

class TPendingJournal {
public:
  // Uses aCacheDir's journal ("pending.journal"), loading what an earlier run left. Gives the
  // file the unusable lines were set aside in, or an empty path when all were usable.
  std::filesystem::path Open(const std::u16string& aCacheDir);
  // Adds or replaces the entry of the item; false when the journal could not be written to the
  // disk (a new entry is then not added; a replaced one keeps its new fields).
  bool Add(const TPendingEntry& aEntry);
  void Remove(uint64_t aItem);
  std::optional<TPendingEntry> Find(uint64_t aItem) const;
  // The entries of (aServer, aPort) whose full names lie below aRoot.
  std::vector<TPendingEntry> EntriesBelow(const std::u16string& aServer, int32_t aPort,
                                          const std::u16string& aRoot) const;
  std::vector<TPendingEntry> Entries() const;

private:
  bool SaveLocked() const;

  mutable std::mutex FLock; // guards FPath and FEntries
  std::filesystem::path FPath;
  std::vector<TPendingEntry> FEntries;
};

// The process's journal (one cache folder per process).
TPendingJournal& PendingChanges();

// Removes the cache files of aCacheDir that hold nothing pending: after the drives are down, so
// the next user of a shared machine finds none of this one's files.
void CleanCacheFolder(const std::u16string& aCacheDir);

} // namespace zelvo
