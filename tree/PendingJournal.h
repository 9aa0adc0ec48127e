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
// The journal is rewritten whole at every change: a temporary file renamed over it, so a crash
// leaves either the old or the new journal, and a change counts as recorded only when Add
// returned true. A journal of no entries is no file. How far a change is recorded is the
// caller's choice (TDurability):
// - Synced: the temporary file fsynced before the rename, the folder after it. A change that
//   waits for the server (hours, maybe) is kept so, with its content synced first: a power cut
//   finds it.
// - Written: renamed without a sync, in the disk's cache: a crash of this process finds it, a
//   power cut may not, as a file written and closed but never fsynced on a local disk. For the
//   wait between a close(2) and the upload at the release, and for the removal of an entry the
//   server confirmed (an entry that comes back after a power cut is checked against the server's
//   version before it replaces anything; Sync before a deletion or move keeps it from making an
//   old name again). The new file is still synced before its rename when it also holds synced
//   entries, so a power cut never takes those. The next Synced change, or Sync, puts these
//   entries' contents and then the journal on the disk.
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

enum class TDurability { Synced, Written };

class TPendingJournal {
public:
  // Uses aCacheDir's journal ("pending.journal"), loading what an earlier run left. Gives the
  // file the unusable lines were set aside in, or an empty path when all were usable.
  std::filesystem::path Open(const std::u16string& aCacheDir);
  // Adds or replaces the entry of the item; false when the journal could not be written to the
  // disk (a new entry is then not added; a replaced one keeps its new fields). Synced also puts
  // the folder on the disk when nothing else changed: the entry's content file shares it.
  bool Add(const TPendingEntry& aEntry, TDurability aDurability = TDurability::Synced);
  void Remove(uint64_t aItem, TDurability aDurability = TDurability::Synced);
  std::optional<TPendingEntry> Find(uint64_t aItem) const;
  // The entries of (aServer, aPort) whose full names lie below aRoot.
  std::vector<TPendingEntry> EntriesBelow(const std::u16string& aServer, int32_t aPort,
                                          const std::u16string& aRoot) const;
  std::vector<TPendingEntry> Entries() const;
  // Puts what was only written on the disk, contents first (nothing to do when it is there).
  // Before a deletion or a move reaches the server: an entry it makes stale must not come back
  // after a power cut and make the old name again.
  bool Sync();

private:
  bool SaveLocked(TDurability aDurability);
  bool RemoveFileLocked(TDurability aDurability); // the journal of no entries
  bool ReplaceWrittenLocked(const std::filesystem::path& aTemp, std::error_code& aError);
  bool SyncLocked();
  bool WrittenOnlyLocked(uint64_t aItem) const; // in FWrittenOnly
  // The contents of the entries only written so far, synced before a Synced rewrite names them.
  bool SyncWrittenContentsLocked();

  mutable std::mutex FLock; // guards FPath, FEntries, FWrittenOnly, FFileSynced, FFileCurrent
  std::filesystem::path FPath;
  std::vector<TPendingEntry> FEntries;
  std::vector<uint64_t> FWrittenOnly; // items whose entry and content were not synced
  bool FFileSynced = true;            // the journal file as it is was synced
  bool FFileCurrent = true;           // the journal file holds FEntries (no save failed since)
};

// The process's journal (one cache folder per process).
TPendingJournal& PendingChanges();

// Removes the cache files of aCacheDir that hold nothing pending: after the drives are down, so
// the next user of a shared machine finds none of this one's files.
void CleanCacheFolder(const std::u16string& aCacheDir);

} // namespace zelvo
