// Process-wide values.
//
// Each is one plain variable. The window thread writes them during start-up and login, before
// any other thread reads them, and nothing changes them afterwards, so no lock guards them.
// Local paths (HomeDir, CacheDir) use "/" and always end in "/"; server and drive paths use "\".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zelvo {

// Where setup.ini lives: the executable's folder, or the user's settings folder when the
// program is installed (common/LocalFolders.h).
extern std::u16string HomeDir;
// The cache folder chosen with HomeDir: HomeDir + "Cache/", or the user's cache folder.
extern std::u16string LocalCacheDir;
extern std::u16string CacheDir; // LocalCacheDir once the settings load has created it
// Where changes the server refused for good are kept (ending in "/"); empty: the user's
// recovery folder (common/LocalFolders.h).
extern std::u16string RecoveryDir;

extern std::u16string ServerHost; // hosts separated by "|"
extern int32_t ServerPort;
extern int32_t ClientTimeOut; // milliseconds, connect and read time-out
// Seconds after which a folder's listing is fetched again when it is next looked at (0: once
// per run).
extern int32_t ListRefreshSeconds;
// Seconds after which a folder's listing that nothing looked at is forgotten, so that its memory
// goes back; it is listed again when next looked at (0: kept for the run).
extern int32_t ListForgetSeconds;
// The most the cache folder's content may take on the disk (0: no bound).
extern int64_t CacheMaxBytes;
extern std::u16string CurrentServerHost;
extern std::u16string Root0;
extern std::u16string Root1;
extern std::u16string OwnerName;
extern std::u16string ShareVolumeName;
// The logged-in server said in its LOGIN reply that it confirms every change it carries out.
extern bool ServerConfirmsChanges;
// It said it serves ranged reads (part of a file without the whole).
extern bool ServerServesRanges;
// The logged-in server checks saves itself (PUTIF): its LOGIN reply said so.
extern bool ServerChecksSaves;
// The server keeps the times and modes programs set and tells the space left (its LOGIN reply).
extern bool ServerKeepsAttributes;
// It keeps deleted and replaced files (TRASH, RESTORE): its LOGIN reply said so.
extern bool ServerKeepsTrash;
// It asks for the old password to change one (CHGPSW2): its LOGIN reply said so.
extern bool ServerProvesPasswords;
// It keeps TLS connections for one exchange after another (KEEP): its LOGIN reply said so.
extern bool ServerKeepsConnections;
// The login's session token (empty when the server gave none): every exchange of the login
// sends it, over TLS only.
extern std::string SessionToken;
extern bool ExitRequested;

inline constexpr int32_t kDefaultServerPort = 8783;
inline constexpr int32_t kDefaultClientTimeOut = 12000;
inline constexpr int32_t kDefaultListRefreshSeconds = 30;
inline constexpr int32_t kDefaultListForgetSeconds = 600;
inline constexpr int64_t kDefaultCacheMaxBytes = int64_t{10} << 30;

// The folder part of an executable path, ending in "/".
std::u16string HomeDirFromExePath(std::u16string_view aExePath);

// Sets HomeDir and LocalCacheDir from the running executable's folder (/proc/self/exe); for an
// installed program, also prepares the user's settings folder.
void InitHomeDir();

} // namespace zelvo
