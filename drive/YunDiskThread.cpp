// The mount thread of a drive and its volume callbacks.
#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>

#include "drive/YunDiskUnit.h"
#include "platform/Security.h"

namespace zelvo {
namespace {

constexpr uint32_t kVolumeSerial = 0x20190412;
constexpr uint32_t kMaxComponentLength = 255;
constexpr uint32_t kFileSystemFlags = 0x4010F;

// Copies at most aSize - 1 units and always ends with a terminator, so "NTFS" into a size of 3
// gives "NT". A null buffer or a zero size writes nothing, which also keeps aSize - 1 from
// wrapping.
void CopyText(std::u16string_view aText, LPWSTR aBuffer, uint32_t aSize) {
  if (aBuffer == nullptr || aSize == 0) return;
  const size_t FCount = std::min<size_t>(aText.size(), aSize - 1);
  std::copy_n(aText.data(), FCount, aBuffer);
  aBuffer[FCount] = u'\0';
}

// The platform's volume query (GetVolumeInformationW): Linux has no volume behind a drive
// letter, so the query never succeeds and the drive describes itself.
bool QueryLocalVolume(char16_t) {
  return false;
}

} // namespace

// Fills only the outputs whose pointers are non-null. The volume name comes from the options
// record that YundiskMain filled; the serial, the component length and the flags are fixed values.
NTSTATUS GetVolumeInformation(LPWSTR VolumeNameBuffer, uint32_t VolumeNameSize,
                              uint32_t* VolumeSerialNumber, uint32_t* MaximumComponentLength,
                              uint32_t* FileSystemFlags, LPWSTR FileSystemNameBuffer,
                              uint32_t FileSystemNameSize, PDOKAN_FILE_INFO DokanFileInfo) {
  const DOKAN_OPTIONS& FOptions = *DokanFileInfo->DokanOptions;
  CopyText(FOptions._YunVolumeName, VolumeNameBuffer, VolumeNameSize);
  if (VolumeSerialNumber) *VolumeSerialNumber = kVolumeSerial;
  if (MaximumComponentLength) *MaximumComponentLength = kMaxComponentLength;
  if (FileSystemFlags) *FileSystemFlags = kFileSystemFlags;
  // QueryLocalVolume always returns false, so the file system name is always "NTFS".
  if (!QueryLocalVolume(FOptions._RootDirectory[0]))
    CopyText(u"NTFS", FileSystemNameBuffer, FileSystemNameSize);
  return STATUS_SUCCESS;
}

NTSTATUS Mounted(PDOKAN_FILE_INFO) {
  return STATUS_SUCCESS;
}
NTSTATUS Unmounted(PDOKAN_FILE_INFO) {
  return STATUS_SUCCESS;
}

DOKAN_OPERATIONS MakeDokanOperations() {
  // Value-initialized, so every slot not assigned below stays null.
  DOKAN_OPERATIONS FOps{};
  FOps.ZwCreateFile = ZwCreateFile;
  FOps.Cleanup = Cleanup;
  FOps.CloseFile = CloseFile;
  FOps.ReadFile = ReadFile;
  FOps.WriteFile = WriteFile;
  FOps.FlushFileBuffers = FlushFileBuffers;
  FOps.GetFileInformation = GetFileInformation;
  FOps.FindFiles = FindFiles;
  FOps.SetFileAttributes = SetFileAttributes;
  FOps.SetFileTime = SetFileTime;
  FOps.DeleteFile = DeleteFile;
  FOps.DeleteDirectory = DeleteDirectory;
  FOps.MoveFile = MoveFile;
  FOps.SetEndOfFile = SetEndOfFile;
  FOps.SetAllocationSize = SetAllocationSize;
  FOps.LockFile = LockFile;
  FOps.UnlockFile = UnlockFile;
  FOps.GetDiskFreeSpace = GetDiskFreeSpace;
  FOps.GetVolumeInformation = GetVolumeInformation;
  FOps.Mounted = Mounted;
  FOps.Unmounted = Unmounted;
  return FOps;
}

// Options and operations live on the heap until DokanMain returns. DokanMain blocks until the
// drive is unmounted, so both outlive every callback that reads them.
int YundiskMain(const TYunDiskThread& aThread) {
  auto FOperations = std::make_unique<DOKAN_OPERATIONS>();
  auto FOptions = std::make_unique<DOKAN_OPTIONS>();
  FOptions->Version = DOKAN_VERSION;
  FOptions->ThreadCount = 0;
  FOptions->_RootIndex = aThread.YunRootIndex;
  FOptions->_YunRootDir = aThread.YunRootDir;
  FOptions->_YunMountPoint = aThread.YunMountPoint;
  FOptions->_YunVolumeName = aThread.YunVolumeName;
  // The fixed MAX_PATH arrays cut longer paths short and keep the terminator.
  CopyText(aThread.YunRootDir, FOptions->_RootDirectory, MAX_PATH);
  CopyText(aThread.YunMountPoint, FOptions->_MountPoint, MAX_PATH);
  // MountPoint points into this same record, so it stays valid as long as the record does.
  FOptions->MountPoint = FOptions->_MountPoint;
  // An empty mount point returns 1 before any privilege is enabled or anything is mounted.
  if (aThread.YunMountPoint.empty()) return 1;
  EnableSecurityPrivilege();
  if (aThread.WriteProtect) FOptions->Options |= DOKAN_OPTION_WRITE_PROTECT;
  *FOperations = MakeDokanOperations();
  return DokanMain(FOptions.get(), FOperations.get());
}

// FThread is declared after every other field, so it is initialized last and Execute sees all
// fields already set.
TYunDiskThread::TYunDiskThread(int32_t aYunRootIndex, std::u16string aYunRootDir,
                               std::u16string aYunMountPoint, std::u16string aYunVolumeName,
                               bool aWriteProtect)
    : WriteProtect(aWriteProtect), YunRootIndex(aYunRootIndex), YunRootDir(std::move(aYunRootDir)),
      YunMountPoint(std::move(aYunMountPoint)), YunVolumeName(std::move(aYunVolumeName)),
      FThread([this] { Execute(); }) {}

// Joins the thread, so it blocks for as long as the drive stays mounted.
TYunDiskThread::~TYunDiskThread() {
  WaitFor();
}

// Each round asks for an unmount, then polls FFinished for up to 50 × 10 ms = 500 ms before asking
// again.
void TYunDiskThread::Stop(char16_t aLetter) {
  using namespace std::chrono_literals;
  while (!FFinished) {
    DokanUnmount(aLetter);
    for (int i = 0; i < 50 && !FFinished; ++i)
      std::this_thread::sleep_for(10ms);
  }
  WaitFor();
}

void TYunDiskThread::WaitFor() {
  if (FThread.joinable()) FThread.join();
}

void TYunDiskThread::Execute() {
  // FResult is stored before FFinished, so a caller that sees Finished() as true also reads the
  // final Result().
  FResult = YundiskMain(*this);
  FFinished = true;
}

} // namespace zelvo
