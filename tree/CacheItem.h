// TCacheItem: everything this computer holds of one file, in one place: its content file, what is
// here of it, how it stands with the server, the server's version it came from, its pending
// change and the download under way.
//
// Identity: an item has a stable id (Id, 64 random bits, never 0) that no rename changes. Its
// content file is named after it ("item-<id>.cache", a download's "item-<id>.part.cache"), and
// the journal of pending changes keys its entry by it, with the file's full name as a field: a
// rename of the file rewrites that field (RenamePending), while the content file, the download
// and the upload keep going into and out of the item's own file. An item adopted from an earlier
// run's journal keeps that entry's id and content file.
//
// Ownership: a file node owns its item (TFileInfo::Item makes it on first use: an open that reads
// or writes, a fetch, a creation, a pending change); a listed file that nothing touched has none,
// so a listing costs no item per entry. An item goes with its node (Discard first when the file
// was deleted or replaced: its pending change is dropped); a node detached while open keeps its
// item, and its content, until its last close.
//
// Threads and locks: an item is guarded by the tree's lock (the facade's FileInfoListLock), like
// the node that owns it; its download has a lock of its own (TContentFetch), taken after the
// tree's, and the journal's lock is taken last and alone. Nothing here waits for the network:
// the transfers run without the tree's lock and meet the item again under it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/Streams.h"
#include "protocol/ServerVersion.h"
#include "tree/PendingJournal.h"

namespace zelvo {

class TContentFetch;
struct TMountConfig;

// Where a file's content is. A fetch under way is the way from Remote to Fetched.
enum class TContent {
  Remote,  // no cache, the server's content not fetched (made from a listing record)
  Fetched, // the server's content is in the cache file (FinishFetch; an archive entry's, extracted)
  Local,   // made in this run, known, empty at first (CreateOpenFile new or emptied)
  Broken   // a write to the cache failed: not what the program wrote; never uploaded until the
           // file is emptied again
};

// How a file's content stands with the server.
enum class TSync {
  Clean,   // the server has this content (or nothing was changed here)
  Changed, // the cache differs from the server (Write, SetSize, creation, emptying)
  Pending, // changed, and recorded in the journal of pending changes under the item's id
           // (PendingJournal.h), so the write-back queue sends it, in this run or the next
  Refused  // the server refused it for good: its content was kept elsewhere, not sent again
           // until the next change
};

class TCacheItem {
public:
  // A new item with a fresh id, its content file in aCacheDir (not made until it is opened).
  explicit TCacheItem(const std::u16string& aCacheDir);
  // An earlier run's pending change: its id and content file, as the journal holds them.
  TCacheItem(uint64_t aId, std::u16string aContentFile);
  TCacheItem(const TCacheItem&) = delete;
  TCacheItem& operator=(const TCacheItem&) = delete;
  ~TCacheItem(); // cancels the download

  uint64_t Id() const { return FId; }
  const std::u16string& ContentFile() const { return FContentFile; }
  // "<cache folder>item-<id><aSuffix>": the item's other files (a download's part file).
  std::u16string SideFile(std::u16string_view aSuffix) const;

  // The content file's stream, opened on first use: kept as it is when it holds fetched
  // content, made empty otherwise. Shared with reads made without the tree's lock.
  const std::shared_ptr<TFileStream>& OpenStream();
  const std::shared_ptr<TFileStream>& Stream() const { return FStream; }
  void CloseStream() { FStream.reset(); }
  // The content forgotten: the download cancelled, the file removed, the state Remote.
  void DropContent();

  // Pending changes, in the journal under this item's id (aFullName is the file's name now).
  // RecordPending makes sure the content and the line are as far as aDurability asks
  // (PendingJournal.h) before it says true. ClearPending: Written once the server confirmed the
  // content (an entry back after a power cut is checked against the server first).
  bool RecordPending(const TMountConfig& aMount, const std::u16string& aFullName,
                     TDurability aDurability = TDurability::Synced);
  void ClearPending(TDurability aDurability = TDurability::Synced);
  // A pending item's file was renamed: its journal line follows; false when that line could not
  // be written (the item is then only changed, sent by its next close).
  bool RenamePending(const TMountConfig& aMount, const std::u16string& aNewFullName);
  // The file was deleted or replaced: nothing of it is to be sent any more (a program that still
  // has it open keeps reading its content until its last close).
  void Discard();

  void CancelFetch();

  TContent FContent = TContent::Remote;
  TSync FSync = TSync::Clean;
  uint64_t FChangeCount = 0; // every change of the content moves it on
  // The server's version the bytes here came from (the version a fetch serves, an empty file's
  // listing record, or the version the server confirmed for this client's own upload); none
  // for content made here.
  std::optional<TServerVersion> FBase;
  std::shared_ptr<TContentFetch> FFetch;                  // the download under way, if any
  std::chrono::steady_clock::time_point FFetchFailedAt{}; // the last download failed then
  // A newer record a refresh found while the file was open here (its readers keep the content
  // they opened), taken when the last open goes.
  std::optional<TServerVersion> FLaterRecord;
  // A refresh no longer found the file on the server while it was open here.
  bool FUnlisted = false;
  // Set here and not yet told to a server that keeps them: the last-write time, the execute
  // bit. Sent after the content's upload when that is still to come; a change of the content
  // before then makes the time its own again.
  bool FTimeSet = false;
  bool FModeSet = false;
  // Content made here that the server never confirmed, adopted from an earlier run's entry
  // without a base: its save expects no file of its name on the server. One there now is another
  // computer's, or this very content whose confirmation a power cut lost: compared, never
  // overwritten unseen.
  bool FMadeHere = false;
  // The size and time the file had at its last open: the kernel's pages of it are of that
  // version (TFileSystem::KeepsKernelPages).
  std::optional<TServerVersion> FPagesOf;

private:
  uint64_t FId;
  std::u16string FContentFile;
  std::shared_ptr<TFileStream> FStream;
};

// The name of an item's content file in aCacheDir: "item-<16 hex digits>.cache".
std::u16string ItemFileName(const std::u16string& aCacheDir, uint64_t aId);
// A fresh item id: random, never 0, so ids do not repeat across runs sharing a cache folder.
uint64_t NewItemId();

} // namespace zelvo
