// The file operations of the transfers: delete and copy by "dir/mask" path,
// each file logged, failures logged and remembered in TransferOk.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>

#include "common/Text.h"
#include "core/TrelvoCore.h"

namespace trelvo {
namespace {

// The bits of TDirectoryNames: 1 MB; at 100,000 names one name in 4,000 is
// looked for in the directory needlessly, at a million one in 20.
constexpr std::uint64_t kNameBits = std::uint64_t{1} << 23;

// Copies source to destination like the platform copy: contents, permission
// bits and last write time. An existing destination (in any letter case) is
// replaced through a temporary file and a rename, so it is never half
// written. Returns 0 or the errno of the failure.
int CopyOneFile(const std::string& source, const std::string& destination, bool failIfExists, bool sync,
                TTrelvoCore::TDirectoryNames* names) {
  // dir keeps whatever ExtractFilePath returns, and the temporary name and the variant path are
  // made by appending to it directly.
  const std::string dir = ExtractFilePath(destination);
  const std::string name = ExtractFileName(destination);
  // This looks for an entry whose name differs only in letter case. With a names cache, a lookup
  // for a new directory first reloads the cache from that directory.
  const std::string variant = names ? names->VariantOf(dir, name) : CaseVariantIn(dir, name);
  struct stat dst {};
  const bool exists = ::stat(destination.c_str(), &dst) == 0;
  // With failIfExists, an exact match or a case variant refuses the copy before the source is
  // opened.
  if (failIfExists && (exists || !variant.empty())) return EEXIST;
  // A directory at the destination is never replaced.
  if (exists && S_ISDIR(dst.st_mode)) return EISDIR;

  int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return errno;
  struct stat src {};
  if (::fstat(in, &src) != 0 || S_ISDIR(src.st_mode)) {
    // src is zero-initialised, so when fstat fails S_ISDIR is false and errno from fstat is
    // returned.
    int err = S_ISDIR(src.st_mode) ? EISDIR : errno;
    ::close(in);
    return err;
  }
  // The temporary file is made in the destination's own directory, so the rename below stays
  // within it. mkstemp rewrites the six X characters in tmp in place.
  std::string tmp = dir + "." + name + ".XXXXXX";
  int out = ::mkstemp(tmp.data());
  if (out < 0) {
    int err = errno;
    ::close(in);
    return err;
  }
  int err = 0;
  static constexpr size_t kBuffer = 1 << 20;
  std::unique_ptr<char[]> buf(new char[kBuffer]);
  for (;;) {
    ssize_t n = ::read(in, buf.get(), kBuffer);
    // A read interrupted by a signal is retried rather than treated as a failure.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) { err = errno; break; }
    if (n == 0) break;
    // This loop handles short writes. For example, if 1,048,576 bytes are read and write takes
    // 600,000, the next write sends the remaining 448,576 from buf + 600,000.
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(out, buf.get() + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      // This break leaves only the write loop; the check after the loop also ends the read loop.
      if (w < 0) { err = errno; break; }
      done += w;
    }
    if (err) break;
  }
  if (!err) {
    ::fchmod(out, src.st_mode & 07777);
    struct timespec times[2] = {src.st_atim, src.st_mtim};
    ::futimens(out, times);
    // Each file is synced here only when the caller does not collect the copies in unsynced.
    if (sync && ::fsync(out) != 0) err = errno;
  }
  // The first error wins: a close failure is kept only when nothing failed earlier.
  if (::close(out) != 0 && !err) err = errno;
  ::close(in);
  if (!err && std::rename(tmp.c_str(), destination.c_str()) != 0) err = errno;
  // On any failure the temporary file is removed and the destination is left as it was.
  if (err) {
    ::unlink(tmp.c_str());
    return err;
  }
  if (names) names->Added(dir, name);
  // The other-case entry is removed only after the new name is in place, so the directory keeps a
  // single entry for the name.
  if (!variant.empty()) ::unlink((dir + variant).c_str());
  return 0;
}

}  // namespace

void TTrelvoCore::TDirectoryNames::Mark(const std::string& name) {
  // The name is hashed in upper case, so every case variant sets the same two bits: one from the
  // low bits of the hash and one from the bits above 32.
  const std::uint64_t h = std::hash<std::string>()(UpperCase(name));
  for (const std::uint64_t bit : {h % kNameBits, (h >> 32) % kNameBits}) Bits_[bit / 64] |= std::uint64_t{1} << (bit % 64);
}

// false means the name is surely absent in every letter case; true can be a false match, and
// CaseVariantIn then decides.
bool TTrelvoCore::TDirectoryNames::MayHold(const std::string& name) const {
  const std::uint64_t h = std::hash<std::string>()(UpperCase(name));
  for (const std::uint64_t bit : {h % kNameBits, (h >> 32) % kNameBits})
    if (!(Bits_[bit / 64] >> (bit % 64) & 1)) return false;
  return true;
}

void TTrelvoCore::TDirectoryNames::Load(const std::string& dir) {
  Dir_ = dir;
  // All bits are cleared, so names from the previously loaded directory do not linger.
  Bits_.assign(kNameBits / 64, 0);
  std::unique_ptr<DIR, int (*)(DIR*)> d(opendir(dir.empty() ? "." : dir.c_str()), closedir);
  Loaded_ = d != nullptr;  // unreadable: asked again next time
  if (d)
    while (dirent* e = readdir(d.get())) Mark(e->d_name);
}

std::string TTrelvoCore::TDirectoryNames::VariantOf(const std::string& dir, const std::string& name) {
  // Only one directory is cached; asking about another one reloads.
  if (!Loaded_ || dir != Dir_) Load(dir);
  // A directory that could not be read skips the filter and is scanned directly.
  if (Loaded_ && !MayHold(name)) return {};
  return CaseVariantIn(dir, name);
}

void TTrelvoCore::TDirectoryNames::Added(const std::string& dir, const std::string& name) {
  if (Loaded_ && dir == Dir_) Mark(name);
}

void TTrelvoCore::FileFinderFileFound(const TFoundFileInfo& info) {
  FoundFiles.push_back(info.Path + info.Name);
}

bool TTrelvoCore::FindFiles(const std::string& path) {
  // FoundFiles is cleared first, so callers see only the files of this path.
  FoundFiles.clear();
  FileFinder.RootPath = ExtractFilePath(path);
  FileFinder.FileNames.clear();
  FileFinder.FileNames.push_back(ExtractFileName(path));
  return FileFinder.Search();
}

bool TTrelvoCore::DeleteFiles(const std::string& path) {
  if (path.find('*') != std::string::npos) Log("Poistetaan : " + path);
  // An empty path returns false without changing TransferOk.
  if (path.empty()) return false;
  try {
    if (FindFiles(path)) {
      for (const auto& entry : FoundFiles) {
        Log("Poistetaan : " + entry);
        // A failed unlink is logged and the remaining files are still deleted.
        if (::unlink(entry.c_str()) != 0) {
          Log("Virhe : Tiedoston poistossa (1).");
          TransferOk = false;
        }
      }
    }
  } catch (const std::exception& e) {
    Log("Virhe : Tiedoston poistossa (2).");
    Log(std::string("Virhe : ") + e.what());
    TransferOk = false;
  }
  // The result is TransferOk, so an earlier failure of the run also makes this call return false.
  return TransferOk;
}

bool TTrelvoCore::CopyFiles(const std::string& source, const std::string& targetDir, bool failIfExists,
                            std::vector<std::string>* unsynced, TDirectoryNames* names) {
  // Unlike DeleteFiles, the result reflects only this call's copies.
  bool result = true;
  try {
    if (FindFiles(source)) {
      std::string target = targetDir;
      NormalizeDir(target);
      for (const auto& entry : FoundFiles) {
        const std::string destination = target + ExtractFileName(entry);
        Log("Cp : " + entry);
        Log("  -> " + destination);
        // The destination is listed before the copy is made, so a copy that fails is listed as
        // well.
        if (unsynced) unsynced->push_back(destination);
        if (int err = CopyOneFile(entry, destination, failIfExists, !unsynced, names); err != 0) {
          Log("Source      : " + entry);
          Log("Destination : " + destination);
          Log("FileCopySilent : (" + IntToStr(err) + ") " + SysErrorMessage(err));
          TransferOk = false;
          result = false;
        }
      }
    }
  } catch (const std::exception& e) {
    Log("Virhe : Tiedoston kopioinnissa (2).");
    Log(std::string("Virhe : ") + e.what());
    TransferOk = false;
    result = false;
  }
  return result;
}

}  // namespace trelvo
