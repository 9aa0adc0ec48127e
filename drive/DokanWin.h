// Windows definitions the drive front end speaks in: NT status codes, kernel and generic access
// masks, kernel create options and dispositions, CreateFileW flags, and the record of
// GetFileInformationByHandle. Values are those of the Windows headers.
#pragma once

#include <cstdint>

#include "platform/WinError.h"
#include "platform/WinTypes.h"

namespace zelvo {

using NTSTATUS = uint32_t;
using LPCWSTR = const char16_t*;
using LPWSTR = char16_t*;

inline constexpr NTSTATUS STATUS_SUCCESS = 0x00000000;
// Its top two bits are 10, a warning, where the codes from STATUS_UNSUCCESSFUL on carry 11, an
// error. GetFileInformation returns it when filling the record by handle fails.
inline constexpr NTSTATUS STATUS_BUFFER_OVERFLOW = 0x80000005;
inline constexpr NTSTATUS STATUS_UNSUCCESSFUL = 0xC0000001;
inline constexpr NTSTATUS STATUS_INVALID_HANDLE = 0xC0000008;
inline constexpr NTSTATUS STATUS_INVALID_PARAMETER = 0xC000000D;
inline constexpr NTSTATUS STATUS_END_OF_FILE = 0xC0000011;
inline constexpr NTSTATUS STATUS_NO_MEMORY = 0xC0000017;
inline constexpr NTSTATUS STATUS_ACCESS_DENIED = 0xC0000022;
inline constexpr NTSTATUS STATUS_OBJECT_NAME_INVALID = 0xC0000033;
inline constexpr NTSTATUS STATUS_OBJECT_NAME_NOT_FOUND = 0xC0000034;
inline constexpr NTSTATUS STATUS_OBJECT_NAME_COLLISION = 0xC0000035;
inline constexpr NTSTATUS STATUS_OBJECT_PATH_NOT_FOUND = 0xC000003A;
inline constexpr NTSTATUS STATUS_DISK_QUOTA_EXCEEDED = 0xC0000044;
inline constexpr NTSTATUS STATUS_PRIVILEGE_NOT_HELD = 0xC0000061;
inline constexpr NTSTATUS STATUS_DISK_FULL = 0xC000007F;
inline constexpr NTSTATUS STATUS_MEDIA_WRITE_PROTECTED = 0xC00000A2;
inline constexpr NTSTATUS STATUS_FILE_IS_A_DIRECTORY = 0xC00000BA;
inline constexpr NTSTATUS STATUS_NOT_SUPPORTED = 0xC00000BB;
inline constexpr NTSTATUS STATUS_UNEXPECTED_NETWORK_ERROR = 0xC00000C4;
inline constexpr NTSTATUS STATUS_DIRECTORY_NOT_EMPTY = 0xC0000101;
inline constexpr NTSTATUS STATUS_NOT_A_DIRECTORY = 0xC0000103;
inline constexpr NTSTATUS STATUS_NAME_TOO_LONG = 0xC0000106;
inline constexpr NTSTATUS STATUS_CANNOT_DELETE = 0xC0000121;
inline constexpr NTSTATUS STATUS_IO_DEVICE_ERROR = 0xC0000185;
inline constexpr NTSTATUS STATUS_FILE_TOO_LARGE = 0xC0000904;

// Guarded turns any exception that escapes a callback into this code, which DokanNtStatusFromWin32
// maps to STATUS_IO_DEVICE_ERROR.
inline constexpr uint32_t ERROR_IO_DEVICE = 1117;

// Kernel access rights and their generic groups.
inline constexpr uint32_t FILE_READ_DATA = 0x0001;
inline constexpr uint32_t FILE_WRITE_DATA = 0x0002;
inline constexpr uint32_t FILE_APPEND_DATA = 0x0004;
inline constexpr uint32_t FILE_READ_EA = 0x0008;
inline constexpr uint32_t FILE_WRITE_EA = 0x0010;
inline constexpr uint32_t FILE_EXECUTE = 0x0020;
inline constexpr uint32_t FILE_READ_ATTRIBUTES = 0x0080;
inline constexpr uint32_t FILE_WRITE_ATTRIBUTES = 0x0100;
inline constexpr uint32_t DELETE = 0x00010000;
inline constexpr uint32_t STANDARD_RIGHTS_READ = 0x00020000;
inline constexpr uint32_t STANDARD_RIGHTS_REQUIRED = 0x000F0000;
inline constexpr uint32_t SYNCHRONIZE = 0x00100000;
// Worked out: 0x00020000 | 0x1 | 0x80 | 0x8 | 0x00100000 = 0x00120089. GenericAccess needs every
// one of these bits before it swaps in GENERIC_READ.
inline constexpr uint32_t FILE_GENERIC_READ =
    STANDARD_RIGHTS_READ | FILE_READ_DATA | FILE_READ_ATTRIBUTES | FILE_READ_EA | SYNCHRONIZE;
// Equals 0x00120116; it shares STANDARD_RIGHTS_READ and SYNCHRONIZE with the read and execute
// groups.
inline constexpr uint32_t FILE_GENERIC_WRITE = STANDARD_RIGHTS_READ | FILE_WRITE_DATA |
                                               FILE_WRITE_ATTRIBUTES | FILE_WRITE_EA |
                                               FILE_APPEND_DATA | SYNCHRONIZE;
// Equals 0x001200A0, which lies inside FILE_GENERIC_READ except for FILE_EXECUTE (0x20).
inline constexpr uint32_t FILE_GENERIC_EXECUTE =
    STANDARD_RIGHTS_READ | FILE_READ_ATTRIBUTES | FILE_EXECUTE | SYNCHRONIZE;
// Equals 0x001F01FF. STANDARD_RIGHTS_REQUIRED holds STANDARD_RIGHTS_READ and 0x1FF holds every
// FILE_ right above, so it contains all three generic groups and GenericAccess must test it first.
inline constexpr uint32_t FILE_ALL_ACCESS = STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | 0x1FF;
// The generic bits lie in the top nibble, apart from every kernel right above, so GenericAccess
// can OR one in after clearing its group.
inline constexpr uint32_t GENERIC_READ = 0x80000000;
inline constexpr uint32_t GENERIC_WRITE = 0x40000000;
inline constexpr uint32_t GENERIC_EXECUTE = 0x20000000;
inline constexpr uint32_t GENERIC_ALL = 0x10000000;

inline constexpr uint32_t FILE_SHARE_READ = 1;
inline constexpr uint32_t FILE_SHARE_WRITE = 2;
inline constexpr uint32_t FILE_SHARE_DELETE = 4;

// Kernel create dispositions.
inline constexpr uint32_t FILE_SUPERSEDE = 0;
// Kernel dispositions run 0 to 5 and do not match the numbers UserDisposition returns: FILE_OPEN
// is 1 here and becomes 3, and FILE_SUPERSEDE is 0 and becomes 2.
inline constexpr uint32_t FILE_OPEN = 1;
inline constexpr uint32_t FILE_CREATE = 2;
inline constexpr uint32_t FILE_OPEN_IF = 3;
inline constexpr uint32_t FILE_OVERWRITE = 4;
inline constexpr uint32_t FILE_OVERWRITE_IF = 5;

// Kernel create options.
inline constexpr uint32_t FILE_DIRECTORY_FILE = 0x00000001;
inline constexpr uint32_t FILE_WRITE_THROUGH = 0x00000002;
inline constexpr uint32_t FILE_SEQUENTIAL_ONLY = 0x00000004;
inline constexpr uint32_t FILE_NO_INTERMEDIATE_BUFFERING = 0x00000008;
// CreationFlags adds FILE_FLAG_OVERLAPPED only when neither of these two bits is set.
inline constexpr uint32_t FILE_SYNCHRONOUS_IO_ALERT = 0x00000010;
inline constexpr uint32_t FILE_SYNCHRONOUS_IO_NONALERT = 0x00000020;
// ZwCreateFile answers STATUS_FILE_IS_A_DIRECTORY when this bit meets an existing folder.
// OpenFolder answers STATUS_NOT_A_DIRECTORY when FILE_DIRECTORY_FILE meets an existing name that
// is no folder.
inline constexpr uint32_t FILE_NON_DIRECTORY_FILE = 0x00000040;
inline constexpr uint32_t FILE_RANDOM_ACCESS = 0x00000800;
inline constexpr uint32_t FILE_DELETE_ON_CLOSE = 0x00001000;
inline constexpr uint32_t FILE_OPEN_FOR_BACKUP_INTENT = 0x00004000;
// Same bit as FILE_FLAG_OPEN_REPARSE_POINT below, so CreationFlags maps it to itself.
inline constexpr uint32_t FILE_OPEN_REPARSE_POINT = 0x00200000;

// CreateFileW flags.
inline constexpr uint32_t FILE_FLAG_WRITE_THROUGH = 0x80000000;
inline constexpr uint32_t FILE_FLAG_OVERLAPPED = 0x40000000;
inline constexpr uint32_t FILE_FLAG_NO_BUFFERING = 0x20000000;
inline constexpr uint32_t FILE_FLAG_RANDOM_ACCESS = 0x10000000;
inline constexpr uint32_t FILE_FLAG_SEQUENTIAL_SCAN = 0x08000000;
inline constexpr uint32_t FILE_FLAG_DELETE_ON_CLOSE = 0x04000000;
inline constexpr uint32_t FILE_FLAG_BACKUP_SEMANTICS = 0x02000000;
inline constexpr uint32_t FILE_FLAG_OPEN_REPARSE_POINT = 0x00200000;

// Move methods for YunSetFilePointerEx: WriteFile seeks FILE_END for an append and FILE_BEGIN for
// a write at an offset, as Truncate does before cutting.
inline constexpr uint32_t FILE_BEGIN = 0;
inline constexpr uint32_t FILE_CURRENT = 1;
inline constexpr uint32_t FILE_END = 2;

// Handles are 32-bit. ContextHandle folds this value and 0 into 0, while TRequestHandle::Valid
// tests this value only.
inline constexpr uint32_t INVALID_HANDLE_VALUE = 0xFFFFFFFF;
// 32-bit truth values.
inline constexpr uint32_t WIN_TRUE = 0xFFFFFFFF;
inline constexpr uint32_t WIN_FALSE = 0;

// Size and index are each kept as two 32-bit halves, joined as high << 32 | low. Example: a 5 GiB
// file (0x140000000 bytes) has nFileSizeHigh 1 and nFileSizeLow 0x40000000.
struct BY_HANDLE_FILE_INFORMATION {
  uint32_t dwFileAttributes = 0;
  FILETIME ftCreationTime;
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  uint32_t dwVolumeSerialNumber = 0;
  uint32_t nFileSizeHigh = 0;
  uint32_t nFileSizeLow = 0;
  uint32_t nNumberOfLinks = 0;
  uint32_t nFileIndexHigh = 0;
  uint32_t nFileIndexLow = 0;
};

} // namespace zelvo
