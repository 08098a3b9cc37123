#pragma once
// Making what a run wrote durable before anything relies on it.
#include <string>

namespace trelvo {

// The whole file system of dir written to its disk: one sync for many files
// (a batch's backup copies, an evening's downloaded packages). 0 or the errno.
int SyncFileSystemOf(const std::string& dir);

// A directory's entries written to disk (a deleted journal stays deleted,
// a renamed file keeps its name). 0 or the errno.
int SyncDirectory(const std::string& dir);

}  // namespace trelvo
