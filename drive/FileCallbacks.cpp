// The file callbacks (slots 0 to 17 of the operations table).
#include <iostream>

#include "common/TextCodec.h"
#include "drive/FileSystem.h"
#include "drive/YunDiskUnit.h"
#include "platform/LastError.h"

namespace zelvo {

// Atomic because it can be switched while callbacks run on other threads. Guarded reads it once on
// entry and again on exit, so a switch in between logs only one of the two lines.
std::atomic<bool> DriveTrace{false};

namespace {

// Each callback finds its root through the options record of its mount, so DokanOptions must be
// set on every file information it receives.
int RootOf(PDOKAN_FILE_INFO aInfo) {
  return aInfo->DokanOptions->_RootIndex;
}

// The open handle in a context, or 0 when the context holds none.
uint32_t ContextHandle(PDOKAN_FILE_INFO aInfo) {
  // Only the low 32 bits of the stored context count, and INVALID_HANDLE_VALUE folds into 0 so
  // callers test one value.
  const auto FHandle = static_cast<uint32_t>(aInfo->Context);
  return FHandle == INVALID_HANDLE_VALUE ? 0 : FHandle;
}

// Reads the calling thread's last error, so it has to be called right after the failing call,
// before anything else can set that error again.
NTSTATUS LastErrorStatus() {
  return DokanNtStatusFromWin32(GetLastError());
}

// One line per event on standard error; std::endl flushes it at once, and a null name prints as
// empty.
void Report(const char* aName, LPCWSTR aFileName, const std::string& aText) {
  std::cerr << "zelvo: " << aName << ' ' << (aFileName ? Utf16ToUtf8(aFileName) : "") << ": "
            << aText << std::endl;
}

// Runs a callback's body: traced when DriveTrace is on, and no exception gets out.
template <typename TBody>
auto Guarded(const char* aName, LPCWSTR aFileName, TBody aBody) {
  if (DriveTrace) Report(aName, aFileName, "enter");
  try {
    // if constexpr picks the branch at compile time. The same template serves Cleanup and
    // CloseFile, whose bodies return nothing, and the callbacks that return a status.
    if constexpr (std::is_void_v<decltype(aBody())>) {
      aBody();
      if (DriveTrace) Report(aName, aFileName, "done");
    } else {
      const NTSTATUS FStatus = aBody();
      if (DriveTrace) Report(aName, aFileName, "status " + std::to_string(FStatus));
      return FStatus;
    }
  } catch (const std::exception& aError) {
    // Failures are reported whether or not tracing is on; in the void case the call then just
    // returns.
    Report(aName, aFileName, aError.what());
  } catch (...) {
    Report(aName, aFileName, "unexpected failure");
  }
  // Reached only after a catch: a status body gets STATUS_IO_DEVICE_ERROR. For a void body no
  // return is compiled and the deduced type stays void.
  if constexpr (!std::is_void_v<decltype(aBody())>) return DokanNtStatusFromWin32(ERROR_IO_DEVICE);
}

// The open handle a request works on: the one in its context, or a temporary open by name
// that is closed again on every way out.
class TRequestHandle {
public:
  TRequestHandle(LPCWSTR aFileName, PDOKAN_FILE_INFO aInfo, bool aForWrite)
      : FInfo(aInfo), FHandle(ContextHandle(aInfo)) {
    if (FHandle != 0) return;
    // Without a context handle it opens by name, either for writing with FILE_SHARE_WRITE or for
    // reading with FILE_SHARE_READ.
    FHandle = FileSystem->YunCreateFileW(
        RootOf(aInfo), aFileName, aForWrite ? GENERIC_WRITE : GENERIC_READ,
        aForWrite ? FILE_SHARE_WRITE : FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    // Only a successful open of its own is marked, so neither a context handle nor a failed open
    // is ever closed here.
    FTemporary = FHandle != INVALID_HANDLE_VALUE;
  }
  TRequestHandle(const TRequestHandle&) = delete;
  TRequestHandle& operator=(const TRequestHandle&) = delete;
  // Destructors are noexcept, so an exception from the close would end the program; it is reported
  // instead. The close carries the request's DeleteOnClose mark.
  ~TRequestHandle() {
    if (!FTemporary) return;
    try {
      FileSystem->YunCloseHandle(RootOf(FInfo), FHandle, FInfo->DeleteOnClose != 0);
    } catch (const std::exception& aError) {
      Report("close", nullptr, aError.what());
    }
  }
  bool Valid() const { return FHandle != INVALID_HANDLE_VALUE; }
  uint32_t Get() const { return FHandle; }

private:
  PDOKAN_FILE_INFO FInfo;
  uint32_t FHandle;
  bool FTemporary = false;
};

// FExists reflects the attributes read before this call, so it stays false for a folder the create
// step below has just made.
NTSTATUS OpenFolder(LPCWSTR FileName, uint32_t aAttributes, uint32_t aDisposition,
                    uint32_t CreateOptions, PDOKAN_FILE_INFO aInfo) {
  const int FRoot = RootOf(aInfo);
  const bool FExists = aAttributes != INVALID_FILE_ATTRIBUTES;
  // Only CREATE_NEW and OPEN_ALWAYS create. An already-exists failure is let through under
  // OPEN_ALWAYS alone; any other failure returns its mapped status.
  if (aDisposition == CREATE_NEW || aDisposition == OPEN_ALWAYS) {
    if (!FileSystem->YunCreateDirectoryW(FRoot, FileName)) {
      const uint32_t FError = GetLastError();
      if (!(FError == ERROR_ALREADY_EXISTS && aDisposition == OPEN_ALWAYS))
        return DokanNtStatusFromWin32(FError);
    }
  }
  if (FExists && !(aAttributes & FILE_ATTRIBUTE_DIRECTORY) && (CreateOptions & FILE_DIRECTORY_FILE))
    return STATUS_NOT_A_DIRECTORY;
  // Opened with no access and OPEN_EXISTING whatever the disposition, since any creation was done
  // above.
  const uint32_t FHandle =
      FileSystem->YunCreateFileW(FRoot, FileName, 0, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (FHandle == INVALID_HANDLE_VALUE) return LastErrorStatus();
  aInfo->Context = FHandle;
  // OPEN_ALWAYS on a folder that already existed answers STATUS_OBJECT_NAME_COLLISION with the
  // handle already stored in Context, as OpenFile does for files.
  return aDisposition == OPEN_ALWAYS && FExists ? STATUS_OBJECT_NAME_COLLISION : STATUS_SUCCESS;
}

NTSTATUS OpenFile(LPCWSTR FileName, uint32_t aAttributes, uint32_t aAccess, uint32_t aDisposition,
                  uint32_t aFlagsAndAttributes, PDOKAN_FILE_INFO aInfo) {
  const bool FExists = aAttributes != INVALID_FILE_ATTRIBUTES;
  // True when the existing file carries aBit but the request does not. Example: a hidden file
  // opened CREATE_ALWAYS without FILE_ATTRIBUTE_HIDDEN is refused with STATUS_ACCESS_DENIED.
  const auto FLacks = [&](uint32_t aBit) {
    return (aAttributes & aBit) && !(aFlagsAndAttributes & aBit);
  };
  if (FExists && (aDisposition == TRUNCATE_EXISTING || aDisposition == CREATE_ALWAYS) &&
      (FLacks(FILE_ATTRIBUTE_HIDDEN) || FLacks(FILE_ATTRIBUTE_SYSTEM)))
    return STATUS_ACCESS_DENIED;
  // A zip folder's entries are read-only, yet go with the removal of their archive.
  if (((FExists && (aAttributes & FILE_ATTRIBUTE_READONLY)) ||
       (aFlagsAndAttributes & FILE_ATTRIBUTE_READONLY)) &&
      (aFlagsAndAttributes & FILE_FLAG_DELETE_ON_CLOSE) &&
      !FileSystem->YunInArchive(RootOf(aInfo), FileName))
    return STATUS_CANNOT_DELETE;
  // Cleared because ERROR_ALREADY_EXISTS is read below after a successful open; without the clear,
  // an older error could be taken for it.
  SetLastError(ERROR_SUCCESS);
  const uint32_t FHandle = FileSystem->YunCreateFileW(RootOf(aInfo), FileName, aAccess, 0, nullptr,
                                                      aDisposition, aFlagsAndAttributes, nullptr);
  if (FHandle == INVALID_HANDLE_VALUE) return LastErrorStatus();
  aInfo->Context = FHandle;
  const bool FCollision = (aDisposition == OPEN_ALWAYS || aDisposition == CREATE_ALWAYS) &&
                          GetLastError() == ERROR_ALREADY_EXISTS;
  // Assigned 1 or 0 on every open, decided per handle by KeepsKernelPages, so no earlier value on
  // this record carries over.
  aInfo->_KeepCache = FileSystem->KeepsKernelPages(FHandle) ? 1 : 0;
  return FCollision ? STATUS_OBJECT_NAME_COLLISION : STATUS_SUCCESS;
}

NTSTATUS Truncate(int64_t aLength, PDOKAN_FILE_INFO aInfo) {
  const uint32_t FHandle = ContextHandle(aInfo);
  // A resize needs an open handle; a context without one is answered STATUS_INVALID_HANDLE.
  if (FHandle == 0) return STATUS_INVALID_HANDLE;
  const int FRoot = RootOf(aInfo);
  FileSystem->YunAwaitContent(FRoot, FHandle); // what a resize keeps, fetched without the lock
  // The seek and SetEndOfFile both act on the handle's one file pointer, so they run under the
  // same lock as WriteFile's seek and write.
  const auto FGuard = FileSystem->Lock();
  if (!FileSystem->YunSetFilePointerEx(FRoot, FHandle, aLength, nullptr, FILE_BEGIN) ||
      !FileSystem->YunSetEndOfFile(FRoot, FHandle))
    return LastErrorStatus();
  return STATUS_SUCCESS;
}

NTSTATUS CloseContext(LPCWSTR, PDOKAN_FILE_INFO aInfo) {
  // Context is cleared before the close, so a CloseFile after Cleanup finds 0 and closes nothing
  // twice.
  if (aInfo->Context == 0) return STATUS_SUCCESS;
  const auto FHandle = static_cast<uint32_t>(aInfo->Context);
  aInfo->Context = 0;
  return FileSystem->YunCloseHandle(RootOf(aInfo), FHandle, aInfo->DeleteOnClose != 0)
             ? STATUS_SUCCESS
             : LastErrorStatus();
}

} // namespace

NTSTATUS ZwCreateFile(LPCWSTR FileName, void*, uint32_t DesiredAccess, uint32_t FileAttributes,
                      uint32_t, uint32_t CreateDisposition, uint32_t CreateOptions,
                      PDOKAN_FILE_INFO DokanFileInfo) {
  return Guarded("ZwCreateFile", FileName, [&]() -> NTSTATUS {
    uint32_t FAccess = 0;
    uint32_t FFlags = 0;
    uint32_t FDisposition = 0;
    DokanMapKernelToUserCreateFileFlags(DesiredAccess, FileAttributes, CreateOptions,
                                        CreateDisposition, &FAccess, &FFlags, &FDisposition);
    // Opening an archive as a folder (to look at it, or to list it: the listing prepares it
    // again) needs none of its content.
    FileSystem->YunPrepareListings(RootOf(DokanFileInfo), FileName, false);
    // Both open helpers read INVALID_FILE_ATTRIBUTES in this value as "no such name" through their
    // FExists test.
    const uint32_t FAttributes = FileSystem->YunGetFileAttributesW(RootOf(DokanFileInfo), FileName);
    if (FAttributes != INVALID_FILE_ATTRIBUTES && (FAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
      if (CreateOptions & FILE_NON_DIRECTORY_FILE) return STATUS_FILE_IS_A_DIRECTORY;
      DokanFileInfo->IsDirectory = 1;
    }
    // The field is read back rather than decided from FAttributes alone, so an IsDirectory set by
    // the caller before the call also leads to OpenFolder.
    if (DokanFileInfo->IsDirectory)
      return OpenFolder(FileName, FAttributes, FDisposition, CreateOptions, DokanFileInfo);
    return OpenFile(FileName, FAttributes, FAccess, FDisposition, FFlags, DokanFileInfo);
  });
}

void Cleanup(LPCWSTR FileName, PDOKAN_FILE_INFO DokanFileInfo) {
  DokanFileInfo->_CleanupStatus = STATUS_IO_DEVICE_ERROR; // unless the work below ends
  Guarded("Cleanup", FileName, [&] {
    NTSTATUS FStatus = CloseContext(FileName, DokanFileInfo);
    // Deletion by name happens only after the handle closed without error; a failed close keeps
    // its own status and nothing is deleted.
    if (DokanFileInfo->DeleteOnClose && FStatus == STATUS_SUCCESS &&
        !FileSystem->YunDeleteFile(RootOf(DokanFileInfo), FileName))
      FStatus = LastErrorStatus();
    DokanFileInfo->_CleanupStatus = FStatus;
  });
}

void CloseFile(LPCWSTR FileName, PDOKAN_FILE_INFO DokanFileInfo) {
  // The status of the close is dropped: CloseFile returns nothing and, unlike Cleanup, records no
  // outcome.
  Guarded("CloseFile", FileName, [&] { CloseContext(FileName, DokanFileInfo); });
}

NTSTATUS ReadFile(LPCWSTR FileName, void* Buffer, uint32_t BufferLength, uint32_t* ReadLength,
                  int64_t Offset, PDOKAN_FILE_INFO DokanFileInfo) {
  return Guarded("ReadFile", FileName, [&]() -> NTSTATUS {
    const int FRoot = RootOf(DokanFileInfo);
    // An open file reads at the offset: a fetch under way holds up only this file's readers.
    if (const uint32_t FOpen = ContextHandle(DokanFileInfo))
      return FileSystem->YunReadFileAt(FRoot, FOpen, Buffer, BufferLength, Offset, ReadLength)
                 ? STATUS_SUCCESS
                 : LastErrorStatus();
    // A request of its own: the same read at the offset, its fetch without the lock too.
    FileSystem->YunPrepareListings(FRoot, FileName);
    // Context holds no handle on this path. This always opens by name for reading and closes again
    // when the lambda returns, after the read.
    const TRequestHandle FHandle(FileName, DokanFileInfo, false);
    if (!FHandle.Valid()) return LastErrorStatus();
    return FileSystem->YunReadFileAt(FRoot, FHandle.Get(), Buffer, BufferLength, Offset, ReadLength)
               ? STATUS_SUCCESS
               : LastErrorStatus();
  });
}

NTSTATUS WriteFile(LPCWSTR FileName, const void* Buffer, uint32_t NumberOfBytesToWrite,
                   uint32_t* NumberOfBytesWritten, int64_t Offset, PDOKAN_FILE_INFO DokanFileInfo) {
  return Guarded("WriteFile", FileName, [&]() -> NTSTATUS {
    const int FRoot = RootOf(DokanFileInfo);
    if (ContextHandle(DokanFileInfo) == 0) FileSystem->YunPrepareListings(FRoot, FileName);
    const TRequestHandle FHandle(FileName, DokanFileInfo, true);
    if (!FHandle.Valid()) return LastErrorStatus();
    // The content a write completes is fetched first, without holding the lock; a request of
    // its own closes (and sends) after the lock is let go.
    FileSystem->YunAwaitContent(FRoot, FHandle.Get());
    // FGuard is declared after FHandle, so it is destroyed first, and the lock is gone before a
    // temporary handle closes.
    const auto FGuard = FileSystem->Lock();
    uint32_t FHigh = 0;
    const uint32_t FLow = FileSystem->YunGetFileSize(FRoot, FHandle.Get(), &FHigh);
    // 0xFFFFFFFF is also the low word of real sizes, such as a file of exactly 0xFFFFFFFF bytes,
    // so only a set last error marks a failure.
    if (FLow == 0xFFFFFFFF && GetLastError() != ERROR_SUCCESS) return LastErrorStatus();
    const uint64_t FSize = uint64_t{FHigh} << 32 | FLow;
    if (DokanFileInfo->WriteToEndOfFile) {
      if (!FileSystem->YunSetFilePointerEx(FRoot, FHandle.Get(), 0, nullptr, FILE_END))
        return LastErrorStatus();
    } else {
      // Example with a 1000-byte file: 300 bytes at offset 900 are cut to 100. Any write at offset
      // 1000 or later writes nothing and still succeeds.
      if (DokanFileInfo->PagingIo) {
        // Paging writes never extend a file.
        if (static_cast<uint64_t>(Offset) >= FSize) {
          *NumberOfBytesWritten = 0;
          return STATUS_SUCCESS;
        }
        // The sum is taken in 64 bits, so an offset near 4 GiB plus a 32-bit length cannot wrap.
        if (static_cast<uint64_t>(Offset) + NumberOfBytesToWrite > FSize)
          NumberOfBytesToWrite = static_cast<uint32_t>(FSize - static_cast<uint64_t>(Offset));
      }
      if (!FileSystem->YunSetFilePointerEx(FRoot, FHandle.Get(), Offset, nullptr, FILE_BEGIN))
        return LastErrorStatus();
    }
    if (!FileSystem->YunWriteFile(FRoot, FHandle.Get(), Buffer, NumberOfBytesToWrite,
                                  NumberOfBytesWritten, nullptr))
      return LastErrorStatus();
    return STATUS_SUCCESS;
  });
}

NTSTATUS FlushFileBuffers(LPCWSTR FileName, PDOKAN_FILE_INFO DokanFileInfo) {
  return Guarded("FlushFileBuffers", FileName, [&]() -> NTSTATUS {
    // With no open handle nothing is held to flush, so success is returned.
    const uint32_t FHandle = ContextHandle(DokanFileInfo);
    if (FHandle == 0 || FileSystem->YunFlushFileBuffers(RootOf(DokanFileInfo), FHandle,
                                                        DokanFileInfo->_DescriptorClose != 0))
      return STATUS_SUCCESS;
    return LastErrorStatus();
  });
}

NTSTATUS GetFileInformation(LPCWSTR FileName, BY_HANDLE_FILE_INFORMATION* HandleFileInformation,
                            PDOKAN_FILE_INFO DokanFileInfo) {
  return Guarded("GetFileInformation", FileName, [&]() -> NTSTATUS {
    // Without an open, straight from the node: looking at a file opens nothing.
    if (ContextHandle(DokanFileInfo) == 0) {
      FileSystem->YunPrepareListings(RootOf(DokanFileInfo), FileName, false);
      return FileSystem->YunGetFileInformationByName(RootOf(DokanFileInfo), FileName,
                                                     HandleFileInformation)
                 ? STATUS_SUCCESS
                 : LastErrorStatus();
    }
    const auto FGuard = FileSystem->Lock();
    // Context holds a handle on this path, so the object only wraps it: nothing is opened or
    // closed, and Valid is always true here.
    const TRequestHandle FHandle(FileName, DokanFileInfo, false);
    if (!FHandle.Valid()) return LastErrorStatus();
    return FileSystem->YunGetFileInformationByHandle(RootOf(DokanFileInfo), FHandle.Get(),
                                                     HandleFileInformation)
               ? STATUS_SUCCESS
               : STATUS_BUFFER_OVERFLOW;
  });
}

NTSTATUS FindFiles(LPCWSTR FileName, PFillFindData FillFindData, PDOKAN_FILE_INFO DokanFileInfo) {
  return Guarded("FindFiles", FileName, [&]() -> NTSTATUS {
    FileSystem->YunPrepareListings(RootOf(DokanFileInfo), FileName);
    std::u16string FPattern = FileName;
    if (FPattern.empty() || FPattern.back() != u'\\') FPattern += u'\\';
    FPattern += u'*';
    // Straight from the nodes: a big folder makes no copy of its records. A folder the server
    // could not list fails: an empty answer would say it is empty.
    const bool FListed = FileSystem->YunFindFiles(
        RootOf(DokanFileInfo), FPattern.c_str(), [&](const TFileInfo& aItem) {
          WIN32_FIND_DATAW FRecord = FileInfoToFindData(aItem);
          FillFindData(&FRecord, DokanFileInfo);
        });
    return FListed ? STATUS_SUCCESS : LastErrorStatus();
  });
}

// Of the attributes, the execute bit (this platform's own) is kept; the rest keep their answers.
NTSTATUS SetFileAttributes(LPCWSTR FileName, uint32_t FileAttributes,
                           PDOKAN_FILE_INFO DokanFileInfo) {
  return Guarded("SetFileAttributes", FileName, [&]() -> NTSTATUS {
    const int FRoot = RootOf(DokanFileInfo);
    const uint32_t FHandle = ContextHandle(DokanFileInfo);
    if (FHandle == 0) FileSystem->YunPrepareListings(FRoot, FileName, false);
    // Only FILE_ATTRIBUTE_EXECUTABLE is read from FileAttributes. The name and the handle (0 when
    // nothing is open) both go to YunSetExecutable.
    const bool FRun = (FileAttributes & FILE_ATTRIBUTE_EXECUTABLE) != 0;
    return FileSystem->YunSetExecutable(FRoot, FileName, FHandle, FRun) ? STATUS_SUCCESS
                                                                        : LastErrorStatus();
  });
}

NTSTATUS SetFileTime(LPCWSTR FileName, const FILETIME*, const FILETIME* LastAccessTime,
                     const FILETIME* LastWriteTime, PDOKAN_FILE_INFO DokanFileInfo) {
  return Guarded("SetFileTime", FileName, [&]() -> NTSTATUS {
    const int FRoot = RootOf(DokanFileInfo);
    const uint32_t FHandle = ContextHandle(DokanFileInfo);
    if (FHandle == 0) FileSystem->YunPrepareListings(FRoot, FileName, false);
    // The creation time is not taken; the access and write time pointers go through as given.
    return FileSystem->YunSetFileTime(FRoot, FileName, FHandle, LastAccessTime, LastWriteTime)
               ? STATUS_SUCCESS
               : LastErrorStatus();
  });
}

NTSTATUS GetDiskFreeSpace(uint64_t* FreeBytesAvailable, uint64_t* TotalNumberOfBytes,
                          uint64_t* TotalNumberOfFreeBytes, PDOKAN_FILE_INFO DokanFileInfo) {
  return Guarded("GetDiskFreeSpace", nullptr, [&]() -> NTSTATUS {
    // Both start at 0, so anything YunGetDiskFreeSpace leaves unset is reported as 0. One free
    // count answers both free outputs, and each output pointer may be null.
    uint64_t FTotal = 0, FFree = 0;
    FileSystem->YunGetDiskFreeSpace(RootOf(DokanFileInfo), FTotal, FFree);
    if (FreeBytesAvailable) *FreeBytesAvailable = FFree;
    if (TotalNumberOfBytes) *TotalNumberOfBytes = FTotal;
    if (TotalNumberOfFreeBytes) *TotalNumberOfFreeBytes = FFree;
    return STATUS_SUCCESS;
  });
}

NTSTATUS DeleteFile(LPCWSTR FileName, PDOKAN_FILE_INFO DokanFileInfo) {
  return Guarded("DeleteFile", FileName, [&]() -> NTSTATUS {
    const int FRoot = RootOf(DokanFileInfo);
    FileSystem->YunPrepareListings(FRoot, FileName);
    const uint32_t FAttributes = FileSystem->YunGetFileAttributesW(FRoot, FileName);
    // A folder is never deleted through this callback: STATUS_ACCESS_DENIED.
    if (FAttributes != INVALID_FILE_ATTRIBUTES && (FAttributes & FILE_ATTRIBUTE_DIRECTORY))
      return STATUS_ACCESS_DENIED;
    // Returns success without deleting when no handle is open, or when the handle is already
    // marked DeleteOnClose. In the second case Cleanup deletes the file after closing it.
    if (ContextHandle(DokanFileInfo) == 0 || DokanFileInfo->DeleteOnClose) return STATUS_SUCCESS;
    return FileSystem->YunDeleteFile(FRoot, FileName) ? STATUS_SUCCESS : LastErrorStatus();
  });
}

NTSTATUS DeleteDirectory(LPCWSTR FileName, PDOKAN_FILE_INFO DokanFileInfo) {
  return Guarded("DeleteDirectory", FileName, [&]() -> NTSTATUS {
    // Whether the folder is empty must be known: its listing is fetched first.
    FileSystem->YunPrepareListings(RootOf(DokanFileInfo), FileName);
    // The folder goes at once, through the same YunDeleteFile used for files, instead of waiting
    // for Cleanup.
    return FileSystem->YunDeleteFile(RootOf(DokanFileInfo), FileName) ? STATUS_SUCCESS
                                                                      : LastErrorStatus();
  });
}

NTSTATUS MoveFile(LPCWSTR FileName, LPCWSTR NewFileName, int ReplaceIfExisting,
                  PDOKAN_FILE_INFO DokanFileInfo) {
  return Guarded("MoveFile", FileName, [&]() -> NTSTATUS {
    const uint32_t FHandle = ContextHandle(DokanFileInfo);
    // A move works on the open handle, so a context without one is refused.
    if (FHandle == 0) return STATUS_INVALID_HANDLE;
    FileSystem->YunPrepareListings(RootOf(DokanFileInfo), NewFileName); // for the move at close
    return FileSystem->YunMoveFile(RootOf(DokanFileInfo), FHandle, FileName, NewFileName,
                                   ReplaceIfExisting != 0)
               ? STATUS_SUCCESS
               : LastErrorStatus();
  });
}

NTSTATUS SetEndOfFile(LPCWSTR FileName, int64_t ByteOffset, PDOKAN_FILE_INFO DokanFileInfo) {
  return Guarded("SetEndOfFile", FileName,
                 [&]() -> NTSTATUS { return Truncate(ByteOffset, DokanFileInfo); });
}

NTSTATUS SetAllocationSize(LPCWSTR FileName, int64_t AllocSize, PDOKAN_FILE_INFO DokanFileInfo) {
  return Guarded("SetAllocationSize", FileName, [&]() -> NTSTATUS {
    const uint32_t FHandle = ContextHandle(DokanFileInfo);
    if (FHandle == 0) return STATUS_INVALID_HANDLE;
    const auto FGuard = FileSystem->Lock();
    // kNoSize stays in FSize when YunGetFileSizeEx gives no size, since its return value is not
    // read.
    constexpr int64_t kNoSize = -1;
    int64_t FSize = kNoSize;
    FileSystem->YunGetFileSizeEx(RootOf(DokanFileInfo), FHandle, &FSize);
    if (FSize == kNoSize) return LastErrorStatus(); // a folder or an unknown handle
    // Only a shrink is carried out. Example with a 1000-byte file: AllocSize 500 cuts it to 500,
    // while AllocSize 4096 changes nothing and succeeds.
    return AllocSize < FSize ? Truncate(AllocSize, DokanFileInfo) : STATUS_SUCCESS;
  });
}

// Byte-range locks are accepted without being recorded, so this layer enforces none; UnlockFile
// answers the same way.
NTSTATUS LockFile(LPCWSTR, int64_t, int64_t, PDOKAN_FILE_INFO) {
  return STATUS_SUCCESS;
}

NTSTATUS UnlockFile(LPCWSTR, int64_t, int64_t, PDOKAN_FILE_INFO) {
  return STATUS_SUCCESS;
}

} // namespace zelvo
