/*
 * Opens, extends and unpacks one archive at a time, with the small file and date helpers the
 * reading and writing sides share. OpenArchive builds a TState: an empty file is created when the
 * path is missing, otherwise the central directory is read. AddFiles appends items for files in
 * BaseDirectory_ that match semicolon-separated masks. ExtractFiles runs ExtractOne for each
 * matching item and reports each failure through Failure. CloseArchive takes the state away and
 * hands it to WriteArchive unless items exist and none reports Queued().
 */
#include "archive/ZipArchiver.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>

#include <cerrno>

#include "archive/ZipInternal.h"
#include "common/Text.h"

namespace trelvo {
namespace {

// Letter case folded for ASCII only, like the rest of the program's names.
char Fold(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// Matching backtracks to the last '*' and lets it take one more character of name. Case is folded,
// so "A*C" against "abxc" first fails on 'b' and then on 'x', and succeeds once '*' has absorbed
// "bx".
bool MatchMask(const std::string& mask, const std::string& name) {
  std::size_t m = 0, n = 0, starM = std::string::npos, starN = 0;
  while (n < name.size()) {
    if (m < mask.size() && mask[m] == '*') {
      starM = m++;
      starN = n;
    } else if (m < mask.size() && (mask[m] == '?' || Fold(mask[m]) == Fold(name[n]))) {
      ++m, ++n;
    } else if (starM != std::string::npos) {
      m = starM + 1;
      n = ++starN;
    } else {
      return false;
    }
  }
  while (m < mask.size() && mask[m] == '*') ++m;
  // Stars left over at the end of the mask match nothing, so "A*" matches "A".
  return m == mask.size();
}

// Empty and blank pieces are dropped, so "*.txt; ;*.csv" gives two masks. An empty mask string
// gives none, and then nothing is added or extracted.
std::vector<std::string> SplitMasks(const std::string& masks) {
  std::vector<std::string> result;
  for (const std::string& piece : SplitString(masks, ';'))
    if (std::string m = Trim(piece); !m.empty()) result.push_back(m);
  return result;
}

bool MatchesAny(const std::vector<std::string>& masks, const std::string& name) {
  for (const auto& m : masks)
    if (MatchMask(m, name)) return true;
  return false;
}

// getrandom may return fewer bytes than asked for, so the loop keeps going until size is used up.
// An interrupted call is retried.
void SystemRandom(std::uint8_t* bytes, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::getrandom(bytes, size, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      ThrowSystemError(errno, "Cannot get random bytes");
    }
    bytes += n;
    size -= static_cast<std::size_t>(n);
  }
}

}  // namespace

// Codes not listed here give an empty message.
std::string ZipErrorMessage(int code) {
  switch (code) {
    case zeInvalidPassword: return "Cannot extract file - invalid password";
    case zeDuplicateName: return "Cannot insert file - duplicates stored name";
    case zeDirectoryMissing: return "Directory does not exist";
    case zeFailedCrc: return "Failed CRC Check";
    case zeArchiveBlank: return "Archive does not exist - Filename is blank";
    case zeNotPKZip: return "Invalid file - not a PKZip file";
    case zeUnhandledType: return "Unhandled Archive Type";
    default: return "";
  }
}

void ThrowSystemError(int error, const std::string& context) {
  throw EZipError(error, ecFile, context + ": " + SysErrorMessage(error));
}

// ---- small file helpers ----

TTempFile::TTempFile(const std::string& dir) {
  // A fixed short name: the final name may already be as long as names get.
  Path_ = IncludeTrailingPathDelimiter(dir) + ".trelvo-zip.XXXXXX";
  // mkstemp replaces the XXXXXX inside Path_'s own buffer, so Path_ then holds the real name that
  // the destructor unlinks.
  int fd = ::mkstemp(Path_.data());
  if (fd < 0) ThrowSystemError(errno, "Cannot create temporary file in " + dir);
  Fd_ = TFd(fd);
}

// An uncommitted file, such as one left when an extraction throws, is closed and then removed.
TTempFile::~TTempFile() {
  Fd_.Reset();
  if (!Committed_) ::unlink(Path_.c_str());
}

void TTempFile::Commit(const std::string& target) {
  // Closed once: a second close of the same number, even a failing one,
  // could close a file another thread has opened under it meanwhile.
  if (::close(Fd_.Release()) != 0) {
    // errno is saved before the message string is built, because building it calls other functions
    // that can change errno.
    const int error = errno;
    ThrowSystemError(error, "Cannot write " + target);
  }
  // Committed_ is set only after the rename succeeds, so a failed rename still leaves the
  // temporary file to the destructor's unlink.
  if (::rename(Path_.c_str(), target.c_str()) != 0) ThrowSystemError(errno, "Cannot replace " + target);
  Committed_ = true;
}

// Short writes are resumed where they stopped. Flushed_ counts only bytes that reached the file,
// which keeps Position() equal to Flushed_ + Used_.
void TOutFile::WriteAll(const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(Fd_, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      ThrowSystemError(errno, "Cannot write");
    }
    data += n;
    size -= static_cast<std::size_t>(n);
    Flushed_ += static_cast<std::uint64_t>(n);
  }
}

// With the 256 KB buffer holding 200 KB, a 100 KB write flushes those 200 KB and then buffers the
// new data. A 300 KB write flushes and then goes straight to the file. Either way the bytes reach
// the file in order.
void TOutFile::Write(const void* data, std::size_t size) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  if (Used_ + size > Buffer_.size()) {
    Flush();
    if (size >= Buffer_.size()) return WriteAll(p, size);
  }
  std::memcpy(Buffer_.data() + Used_, p, size);
  Used_ += size;
}

void TOutFile::Flush() {
  // Used_ is cleared before writing, so a write that throws is not repeated by a later Flush.
  const std::size_t used = Used_;
  Used_ = 0;
  WriteAll(Buffer_.data(), used);
}

// The buffer is flushed first so that the patched range is already on disk. pwrite leaves the file
// offset alone, so sequential writing carries on after the patch.
void TOutFile::PatchAt(std::uint64_t position, const std::vector<std::uint8_t>& bytes) {
  Flush();
  if (::pwrite(Fd_, bytes.data(), bytes.size(), static_cast<off_t>(position)) != static_cast<ssize_t>(bytes.size()))
    ThrowSystemError(errno, "Cannot write");
}

// The file offset is moved back with the cut, and Flushed_ is reset, so the next Write continues
// exactly at position.
void TOutFile::TruncateTo(std::uint64_t position) {
  Flush();
  if (::ftruncate(Fd_, static_cast<off_t>(position)) != 0 ||
      ::lseek(Fd_, static_cast<off_t>(position), SEEK_SET) < 0)
    ThrowSystemError(errno, "Cannot write");
  Flushed_ = position;
}

// Returns false only when the file ends before size bytes are read. The bytes read up to then are
// already in data.
bool ReadExactAt(int fd, void* data, std::size_t size, std::uint64_t offset) {
  auto* p = static_cast<std::uint8_t*>(data);
  while (size > 0) {
    ssize_t n = ::pread(fd, p, size, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      ThrowSystemError(errno, "Cannot read archive file");
    }
    if (n == 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
  return true;
}

// Uses local time with two-second resolution: 14:37:59 packs as 14<<11 | 37<<5 | 29 = 29885. Times
// outside the DOS range are clamped to its first or last second.
void ToDosDateTime(std::time_t t, std::uint16_t& dosTime, std::uint16_t& dosDate) {
  struct tm tm {};
  localtime_r(&t, &tm);
  // MS-DOS dates cover 1980 to 2107 only.
  if (tm.tm_year < 80) tm = {0, 0, 0, 1, 0, 80, 0, 0, 0, 0, nullptr};
  if (tm.tm_year > 207) tm = {58, 59, 23, 31, 11, 207, 0, 0, 0, 0, nullptr};
  dosTime = static_cast<std::uint16_t>(tm.tm_hour << 11 | tm.tm_min << 5 | tm.tm_sec / 2);
  dosDate = static_cast<std::uint16_t>((tm.tm_year - 80) << 9 | (tm.tm_mon + 1) << 5 | tm.tm_mday);
}

// tm_isdst = -1 lets mktime decide on daylight saving. mktime also normalises out-of-range fields,
// so a zero date still yields a time instead of failing.
std::time_t FromDosDateTime(std::uint16_t dosTime, std::uint16_t dosDate) {
  struct tm tm {};
  tm.tm_year = (dosDate >> 9) + 80;
  tm.tm_mon = ((dosDate >> 5) & 0x0F) - 1;
  tm.tm_mday = dosDate & 0x1F;
  tm.tm_hour = dosTime >> 11;
  tm.tm_min = (dosTime >> 5) & 0x3F;
  tm.tm_sec = (dosTime & 0x1F) * 2;
  tm.tm_isdst = -1;
  return std::mktime(&tm);
}

// Anything neither a directory nor a regular file counts as a system file. A missing owner-write
// bit means read-only, and a leading dot means hidden.
std::uint32_t DosAttributes(const std::string& name, mode_t mode) {
  std::uint32_t a = 0;
  if (S_ISDIR(mode)) a |= zaDirectory;
  if (S_ISREG(mode)) a |= zaArchive;
  if (!S_ISDIR(mode) && !S_ISREG(mode)) a |= zaSysFile;
  if (!(mode & S_IWUSR)) a |= zaReadOnly;
  if (!name.empty() && name[0] == '.') a |= zaHidden;
  return a;
}

bool IsDirectoryPath(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Both separators count, so "a\b/c.txt" gives "c.txt". A name ending in a separator gives an empty
// string.
std::string ZipFileNamePart(const std::string& storedName) {
  const std::size_t cut = storedName.find_last_of("/\\");
  return cut == std::string::npos ? storedName : storedName.substr(cut + 1);
}

TDateTime TZipItem::DateTime() const { return FromUnixTime(FromDosDateTime(DosTime, DosDate)); }

// ---- the component ----

TZipArchiver::TZipArchiver() : RandomSource(SystemRandom) {}
TZipArchiver::~TZipArchiver() = default;

bool TZipArchiver::Active() const { return State_ != nullptr; }

// A static empty value keeps the returned reference valid while no archive is open.
const std::string& TZipArchiver::FileName() const {
  static const std::string none;
  return State_ ? State_->FileName : none;
}

const std::vector<TZipItem>& TZipArchiver::Items() const {
  static const std::vector<TZipItem> none;
  return State_ ? State_->Items : none;
}

void TZipArchiver::RequireOpen() const {
  if (!State_) throw EZipError(zeArchiveBlank);
}

// Trailing slashes are trimmed, but "/" itself is kept. The directory is checked here only while
// an archive is open; otherwise OpenArchive, AddFiles and ExtractOne check it.
void TZipArchiver::SetBaseDirectory(const std::string& directory) {
  std::string dir = directory;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  if (State_ && !IsDirectoryPath(dir)) throw EZipError(zeDirectoryMissing);
  BaseDirectory_ = dir;
}

// A total of zero counts as 100 percent, and 50 of 200 gives 25. An abort from the handler throws
// EZipAborted, which ExtractFiles passes on instead of reporting.
void TZipArchiver::Progress(const TZipItem& item, std::uint64_t done, std::uint64_t total) {
  if (!OnItemProgress) return;
  const int percent = total == 0 || done >= total ? 100 : static_cast<int>(done * 100 / total);
  bool abort = false;
  OnItemProgress(*this, item, percent, abort);
  if (abort) throw EZipAborted();
}

void TZipArchiver::Failure(const TZipItem& item, TZipProcessType processType, TZipErrorClass errorClass,
                           int errorCode) {
  if (OnItemFailure) OnItemFailure(*this, item, processType, errorClass, errorCode);
}

// Closing the previous archive first may write it. Only absolute paths are accepted.
void TZipArchiver::OpenArchive(const std::string& path) {
  CloseArchive();
  if (path.empty() || path[0] != '/') throw EZipError(0, "Full Path Required");
  if (!BaseDirectory_.empty() && !IsDirectoryPath(BaseDirectory_)) throw EZipError(zeDirectoryMissing);

  auto state = std::make_unique<TState>();
  state->FileName = path;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) {
    // A new package exists on disk from the start, as an empty file.
    int created = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (created < 0) ThrowSystemError(errno, "Cannot create " + path);
    ::close(created);
    State_ = std::move(state);
    return;
  }
  if (fd < 0) ThrowSystemError(errno, "Cannot open " + path);
  state->Fd = TFd(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) ThrowSystemError(errno, "Cannot open " + path);
  if (!S_ISREG(st.st_mode)) ThrowSystemError(S_ISDIR(st.st_mode) ? EISDIR : EINVAL, "Cannot open " + path);
  // CentralOffset also becomes the limit that ExtractOne keeps entry data within.
  state->Items = ReadCentralDirectory(fd, state->CentralOffset);
  State_ = std::move(state);
  // OnLoad runs after State_ is set, so the handler already sees Active().
  if (OnLoad) OnLoad(*this);
}

void TZipArchiver::CloseArchive() {
  if (!State_) return;
  // Closed from here on whatever happens, so a failed write cannot leave a
  // half-open package behind for the next OpenArchive to write again.
  std::unique_ptr<TState> state = std::move(State_);
  bool queued = false;
  for (const auto& item : state->Items) queued = queued || item.Queued();
  // An archive with no items at all still goes to WriteArchive.
  if (!queued && !state->Items.empty()) return;
  WriteArchive(*state);
  if (OnSave) OnSave(*this);
}

// attributes lets hidden and system files through only when their bits are set in it. Directories
// are never added.
void TZipArchiver::AddFiles(const std::string& mask, std::uint32_t attributes) {
  RequireOpen();
  if (!IsDirectoryPath(BaseDirectory_)) throw EZipError(zeDirectoryMissing);
  const std::string dir = IncludeTrailingPathDelimiter(BaseDirectory_);
  struct stat self {};
  const bool haveSelf = ::stat(State_->FileName.c_str(), &self) == 0;

  for (const std::string& one : SplitMasks(mask)) {
    // The directory is listed afresh for each mask.
    std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
    if (!d) ThrowSystemError(errno, "Cannot list " + dir);
    while (dirent* e = ::readdir(d.get())) {
      const std::string name = e->d_name;
      if (name == "." || name == ".." || !MatchMask(one, name)) continue;
      struct stat st {};
      if (::stat((dir + name).c_str(), &st) != 0) continue;  // vanished, or a dangling link
      const std::uint32_t attr = DosAttributes(name, st.st_mode);
      if ((attr & zaDirectory) || ((attr & (zaHidden | zaSysFile)) & ~attributes)) continue;
      // The archive file itself is recognised by device and inode, so a mask like "*" never packs
      // it into itself.
      if (haveSelf && st.st_dev == self.st_dev && st.st_ino == self.st_ino) continue;

      TZipItem item;
      item.FileName = name;
      item.SourcePath = dir + name;
      item.UncompressedSize = static_cast<std::uint64_t>(st.st_size);
      item.ExternalAttributes = attr;
      bool duplicate = false;
      // Names differing only in letter case would overwrite each other where
      // the packages are unpacked, so they count as the same name.
      for (const auto& existing : State_->Items) duplicate = duplicate || SameText(existing.FileName, name);
      if (duplicate) {
        Failure(item, ptAdd, ecArchive, zeDuplicateName);
        continue;
      }
      State_->Items.push_back(std::move(item));
    }
  }
}

void TZipArchiver::ExtractFiles(const std::string& mask) {
  RequireOpen();
  const std::vector<std::string> masks = SplitMasks(mask);
  // The walk runs over this copy, so handlers changing the item list do not disturb it.
  const std::vector<TZipItem> items = State_->Items;  // handlers may not disturb the walk
  for (const TZipItem& item : items) {
    if (item.Queued() || !MatchesAny(masks, item.FileName)) continue;
    // Directory entries of other archivers: no directories are made here.
    if (!item.FileName.empty() && (item.FileName.back() == '/' || item.FileName.back() == '\\')) continue;
    // A failed item is reported and the walk goes on; only an abort ends it.
    try {
      ExtractOne(item);
    } catch (const EZipAborted&) {
      throw;
    } catch (const EZipError& e) {
      Failure(item, ptExtract, e.ErrorClass(), e.ErrorCode());
    } catch (const std::exception&) {
      Failure(item, ptExtract, ecArchive, 0);
    }
  }
}

}  // namespace trelvo
