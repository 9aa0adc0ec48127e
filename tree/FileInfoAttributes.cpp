// What programs set besides the content (TFileInfo): times and the execute bit, kept here at once
// and marked for a server that keeps them.
#include "tree/FileSysUnit.h"

namespace zelvo {

void TFileInfo::SetTimes(const FILETIME* aAccess, const FILETIME* aWrite) {
  if (aAccess) FLastAccessTime = *aAccess;
  if (aWrite) {
    FLastWriteTime = *aWrite;
    if (!FIsDir) Item().FTimeSet = true;
  }
  FCreationTime = UtcNowAsFileTime(); // the change time: what the drive shows as ctime
}

void TFileInfo::SetExecutable(bool aRun) {
  FFileAttributes = aRun ? FFileAttributes | FILE_ATTRIBUTE_EXECUTABLE
                         : FFileAttributes & ~FILE_ATTRIBUTE_EXECUTABLE;
  Item().FModeSet = true;
  FCreationTime = UtcNowAsFileTime();
}

bool TFileInfo::BeginAttributeCommand() {
  if (FUploading) return false;
  FUploading = true;
  return true;
}

void TFileInfo::EndAttributeCommand(const std::optional<TServerVersion>& aStored) {
  FUploading = false;
  if (!aStored) return;
  ServerRecordChanged();
  if (!FItem) return;
  // The same bytes with another time: the version this content came from is now that one, also
  // when it changed meanwhile (its save replaces this very version).
  if (FItem->FBase && FItem->FBase->FSize == aStored->FSize) FItem->FBase = aStored;
  if (Sync() == TSync::Clean) FLastWriteTime = aStored->FWriteTime;
}

void TFileInfo::ServerRecordChanged() {
  if (FParent) ++FParent->Extra().FLocalChanges;
}

void TFileInfo::EntriesChanged() {
  if (TFileInfo* FFolder = Owner())
    FFolder->FLastWriteTime = FFolder->FCreationTime = UtcNowAsFileTime();
}

} // namespace zelvo
