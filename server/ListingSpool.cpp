#include "server/ListingSpool.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace zelvo::server {

int TListingSpool::Open() const {
  const int FFd = ::open(FFolder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (FFd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR)) return FFd;
  // A file system without unnamed files (GlusterFS): a named one, unlinked at once.
  std::string FPath = (FFolder / "zelvo-listing-XXXXXX").string();
  const int FNamed = ::mkostemp(FPath.data(), O_CLOEXEC);
  if (FNamed >= 0) ::unlink(FPath.c_str());
  return FNamed;
}

bool TListingSpool::Take(int64_t aSize) {
  if (const int64_t FNow = FHeld += aSize; FNow > FMax || (FDiskAllows && !FDiskAllows(aSize))) {
    FHeld -= aSize;
    return false;
  }
  return true;
}

} // namespace zelvo::server
