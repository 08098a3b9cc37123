/*
 * Walks a folder tree breadth first from RootPath, reads each entry's kind, attributes, size and
 * times through statx into a TFoundFileInfo, and reports the entries that pass the attribute,
 * date, size and name filters through callbacks. Execute builds the include and exclude masks
 * once, queues subfolders only when sfIncludeSubfolder is set, and returns false as soon as a
 * queued folder cannot be opened. TFileFinder::Search copies its search properties into a fresh
 * engine and runs it. The counts of folders and hits and the elapsed seconds go to OnStatistics at
 * the end.
 */
#include "filesearch/FileFinder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <deque>
#include <memory>

namespace trelvo {
namespace {

// The nanoseconds are divided by a million and truncated, so 999999999 ns gives 999 ms.
TDateTime FromTimespec(const struct timespec& ts) {
  return FromUnixTime(ts.tv_sec, static_cast<int>(ts.tv_nsec / 1000000));
}

bool AnyMatches(const std::vector<TFileMask>& masks, const std::string& name) {
  for (const auto& m : masks)
    if (m.Matches(name)) return true;
  return false;
}

}  // namespace

TSystemTime ToSystemTime(TDateTime value) {
  TDateParts p = DecodeDateTime(value);
  TSystemTime t;
  t.Year = static_cast<std::uint16_t>(p.Year);
  t.Month = static_cast<std::uint16_t>(p.Month);
  t.DayOfWeek = static_cast<std::uint16_t>(DayOfWeek(value) - 1);  // 0 = Sunday
  t.Day = static_cast<std::uint16_t>(p.Day);
  t.Hour = static_cast<std::uint16_t>(p.Hour);
  t.Minute = static_cast<std::uint16_t>(p.Minute);
  t.Second = static_cast<std::uint16_t>(p.Second);
  t.Milliseconds = static_cast<std::uint16_t>(p.MilliSecond);
  return t;
}

// Returns false only when both the followed and the unfollowed statx fail, and fills info only on
// success. Path is the folder as given, which Execute always ends with a slash.
bool ReadFileInfo(const std::string& folder, const std::string& name, TFoundFileInfo& info) {
  const std::string full = folder + name;
  struct statx sx {};
  // Follow links like the original listing did; a dangling link is still listed.
  if (statx(AT_FDCWD, full.c_str(), 0, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0 &&
      statx(AT_FDCWD, full.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0)
    return false;
  info.Name = name;
  info.Path = folder;
  info.Attr = 0;
  const bool dir = S_ISDIR(sx.stx_mode);
  const bool reg = S_ISREG(sx.stx_mode);
  if (dir) info.Attr |= faDirectory;
  if (reg) info.Attr |= faArchive;
  // Anything that is neither a folder nor a regular file, such as a dangling link, a device or a
  // socket, counts as a system file.
  if (!dir && !reg) info.Attr |= faSysFile;
  // Only the owner's write bit is checked, not whether the current user may write.
  if (!(sx.stx_mode & S_IWUSR)) info.Attr |= faReadOnly;
  if (!name.empty() && name[0] == '.') info.Attr |= faHidden;
  info.FullSize = sx.stx_size;
  // Size keeps only the low 32 bits, so a 5 GiB file gives Size 1 GiB; FullSize holds the whole
  // size.
  info.Size = static_cast<std::uint32_t>(sx.stx_size);
  auto ts = [](const struct statx_timestamp& t) {
    struct timespec s {};
    s.tv_sec = t.tv_sec;
    s.tv_nsec = t.tv_nsec;
    return s;
  };
  info.LastWriteTime = ToSystemTime(FromTimespec(ts(sx.stx_mtime)));
  info.LastAccessTime = ToSystemTime(FromTimespec(ts(sx.stx_atime)));
  // Without a birth time from the file system, the creation time is the modification time.
  info.CreationTime = (sx.stx_mask & STATX_BTIME) ? ToSystemTime(FromTimespec(ts(sx.stx_btime)))
                                                  : info.LastWriteTime;
  return true;
}

bool TFileSearchEngine::Execute() {
  const auto started = std::chrono::steady_clock::now();
  std::vector<TFileMask> names, excluded;
  for (const auto& m : FileNames) names.emplace_back(m);
  for (const auto& m : ExcludedFiles) excluded.emplace_back(m);
  bool anyFileMaskAll = false;
  // Only the exact text "*.*" counts. It lets folders pass the final name check even when no mask
  // matches them.
  for (const auto& m : FileNames) anyFileMaskAll = anyFileMaskAll || m == "*.*";

  TSearchStatistics stats;
  std::deque<std::string> queue{RootPath};
  bool result = true;
  while (!queue.empty()) {
    std::string folder = queue.front();
    queue.pop_front();
    // Adds the slash that folder + name needs; an empty RootPath becomes "/".
    if (folder.empty() || folder.back() != '/') folder += '/';
    std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(folder.c_str()), closedir);
    if (!dir) {
      result = false;
      break;
    }
    ++stats.Folders;
    if (OnChangeFolder) OnChangeFolder(folder);
    while (dirent* e = readdir(dir.get())) {
      const std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      // The masks are checked before the file is looked at: a folder of a
      // thousand packages searched for one of them costs one stat, not a
      // thousand. Only a search into subfolders needs every entry's kind.
      const bool excludedName = AnyMatches(excluded, name);
      const bool nameMatches = AnyMatches(names, name);
      if (!(SearchOptions & sfIncludeSubfolder) && (excludedName || (!nameMatches && !anyFileMaskAll))) continue;
      TFoundFileInfo info;
      if (!ReadFileInfo(folder, name, info)) continue;  // vanished while listing
      const bool isDir = info.Attr & faDirectory;
      // Folders are queued before any filter, so a folder whose name is excluded or unmatched is
      // still searched into.
      if (isDir && (SearchOptions & sfIncludeSubfolder)) queue.push_back(folder + name);
      // An entry qualifies when any one of its attributes is asked for; sfLookForAnyFile admits
      // every entry that is not a folder.
      const bool qualifies =
          ((info.Attr & faReadOnly) && (SearchOptions & sfLookForReadOnlyFile)) ||
          ((info.Attr & faHidden) && (SearchOptions & sfLookForHiddenFile)) ||
          ((info.Attr & faSysFile) && (SearchOptions & sfLookForSystemFile)) ||
          (isDir && (SearchOptions & sfLookForDirectory)) ||
          ((info.Attr & faArchive) && (SearchOptions & sfLookForArchiveFile)) ||
          ((SearchOptions & sfLookForAnyFile) && !isDir);
      if (!qualifies) continue;
      if (FilterKind & filterOnDate) {
        TSystemTime w = info.LastWriteTime;
        // Both date bounds are inclusive, and the comparison uses the write time to the
        // millisecond.
        TDateTime when = EncodeDateTime({w.Year, w.Month, w.Day, w.Hour, w.Minute, w.Second, w.Milliseconds});
        if (when < MinDate || when > MaxDate) continue;
      }
      if ((FilterKind & filterOnSize) && (info.FullSize < MinSize || info.FullSize > MaxSize)) continue;
      if (excludedName) continue;
      if (!nameMatches && !(isDir && anyFileMaskAll)) continue;
      // An entry refused by OnAcceptFile is neither counted nor reported.
      if (OnAcceptFile && !OnAcceptFile(info)) continue;
      ++stats.FilesFound;
      if (OnFileFound) OnFileFound(info);
    }
  }
  stats.ElapsedSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  if (OnStatistics) OnStatistics(stats);
  return result;
}

bool TFileFinder::Search() {
  TFileSearchEngine engine;
  // Assigns only the TFileSearchProperties part of this finder, so the engine starts with the same
  // settings and callbacks.
  static_cast<TFileSearchProperties&>(engine) = *this;
  return engine.Execute();
}

}  // namespace trelvo
