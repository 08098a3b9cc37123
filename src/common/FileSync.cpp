#include "common/FileSync.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace trelvo {

namespace {

// sync (syncfs or fsync) on the directory dir; 0 or the errno.
int SyncThrough(const std::string& dir, int (*sync)(int)) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  int err = sync(fd) == 0 ? 0 : errno;
  ::close(fd);
  return err;
}

}  // namespace

int SyncFileSystemOf(const std::string& dir) { return SyncThrough(dir, ::syncfs); }

int SyncDirectory(const std::string& dir) { return SyncThrough(dir, ::fsync); }

}  // namespace trelvo
