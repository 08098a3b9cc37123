// A head office unpacks the next site package on its second thread while
// the current one is merged, once that thread's half of the merge is done
// (beside both halves it would only slow them): the unpacking (decryption,
// inflating, writing four table files) then costs the evening next to
// nothing on a machine of two cores. The next package goes into a folder of
// its own beside the INet tables and is moved into their place only when
// its turn comes, after the current package's tables are closed; what its
// archiver reported (the log lines, the meter, an entry that failed) is kept
// and handed to the window's handlers then, so the run log reads as if it
// had been unpacked in its turn.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/Text.h"
#include "transfer/RunFiles.h"
#include "transfer/SecondHalf.h"

namespace trelvo {

using runfiles::IsDirectory;
using runfiles::IsFile;

namespace {

// What the archiver told its handlers, in order.
struct TArchiveEvent {
  enum TKind { Load, Progress, Failure } Kind;
  TZipItem Item;
  int Value = 0;  // the progress, or the failure's error number
  TZipProcessType Process = ptExtract;
  TZipErrorClass Class = ecFile;
};

// The regular files directly in dir.
std::vector<std::string> FilesIn(const std::string& dir) {
  std::vector<std::string> names;
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
  if (!d) return names;
  while (dirent* e = ::readdir(d.get())) {
    const std::string name = e->d_name;
    if (name != "." && name != ".." && IsFile(dir + name)) names.push_back(name);
  }
  return names;
}

}  // namespace

class TTransfer::TUnpackAhead {
 public:
  // Unpacks nothing yet: see RunOn and Wait.
  TUnpackAhead(std::string package, std::string directory, std::string password)
      : Package(std::move(package)), Directory_(std::move(directory)), Password_(std::move(password)) {}
  ~TUnpackAhead() {
    if (State_ != Idle) Wait();
  }
  TUnpackAhead(const TUnpackAhead&) = delete;
  TUnpackAhead& operator=(const TUnpackAhead&) = delete;

  // Unpacks after the second half's jobs given so far; when that has no
  // thread, in its turn.
  void RunOn(TSecondHalf& second) {
    if (State_ != Idle) return;
    if (second.Give([this] {
          Run();
          std::lock_guard<std::mutex> lock(Mutex_);
          Done_ = true;
          Finished_.notify_all();
        }))
      State_ = Queued;
  }

  // Until unpacked; unpacks here when nothing has started it.
  void Wait() {
    switch (State_) {
      case Idle: Run(); break;
      case Queued: {
        std::unique_lock<std::mutex> lock(Mutex_);
        Finished_.wait(lock, [this] { return Done_; });
        break;
      }
      case Ran: break;
    }
    State_ = Ran;
  }

  const std::string Package;
  // Valid after Wait().
  std::vector<TArchiveEvent> Events;
  std::optional<std::string> Error;

 private:
  void Run() {
    try {
      TZipArchiver zip;
      zip.OnLoad = [this](TZipArchiver&) { Events.push_back({TArchiveEvent::Load, {}}); };
      zip.OnItemProgress = [this](TZipArchiver&, const TZipItem& item, int progress, bool& abort) {
        abort = false;
        Events.push_back({TArchiveEvent::Progress, item, progress});
      };
      zip.OnItemFailure = [this](TZipArchiver&, const TZipItem& item, TZipProcessType process, TZipErrorClass cls,
                                 int code) { Events.push_back({TArchiveEvent::Failure, item, code, process, cls}); };
      Error = ArchiveWork(zip, Package, true,
                          [this](TZipArchiver& z) { ExtractExchangeTables(z, Directory_, Password_); });
    } catch (const std::exception& e) {
      Error = std::string(e.what());
    } catch (...) {
      // Whatever it was must not end the thread that unpacks.
      Error = std::string("unknown error");
    }
  }

  // Only the thread that made the object changes the state.
  enum { Idle, Queued, Ran } State_ = Idle;
  std::string Directory_, Password_;
  std::mutex Mutex_;
  std::condition_variable Finished_;
  bool Done_ = false;  // the second half has unpacked it
};

void TTransfer::TUnpackAheadEnd::operator()(TUnpackAhead* ahead) const { delete ahead; }

void TTransfer::UnpackAheadAfter(TSecondHalf& second) {
  if (Ahead_) Ahead_->RunOn(second);
}

std::string TTransfer::AheadDirectory() const {
  return Core.INetAliasDir.empty() ? "" : IncludeTrailingPathDelimiter(Core.INetAliasDir) + ".trelvo-next/";
}

void TTransfer::StopUnpackAhead() {
  Ahead_.reset();
  const std::string dir = AheadDirectory();
  if (dir.empty() || !IsDirectory(dir)) return;
  for (const std::string& name : FilesIn(dir)) ::unlink((dir + name).c_str());
  ::rmdir(dir.c_str());
}

bool TTransfer::UnpackClientPackage(const std::string& path, const std::string& next) {
  TTrelvoCore& c = Core;
  std::unique_ptr<TUnpackAhead, TUnpackAheadEnd> ahead = std::move(Ahead_);
  bool unpacked = false;
  if (!ahead || ahead->Package != path) {
    ahead.reset();
    unpacked = UnpackSitePackage(path);
  } else {
    ahead->Wait();
    for (const TArchiveEvent& e : ahead->Events) {
      bool abort = false;
      switch (e.Kind) {
        case TArchiveEvent::Load: c.ZipArchiverLoad(c.ZipArchiver); break;
        case TArchiveEvent::Progress: c.ZipArchiverItemProgress(c.ZipArchiver, e.Item, e.Value, abort); break;
        case TArchiveEvent::Failure: c.ZipArchiverItemFailure(c.ZipArchiver, e.Item, e.Process, e.Class, e.Value); break;
      }
    }
    unpacked = !ahead->Error;
    if (ahead->Error) LogArchiveFailure(true, *ahead->Error);
    // What was extracted takes its place, as it would have been written
    // there directly: over a file of the same name in any letter case.
    const std::string from = AheadDirectory(), to = IncludeTrailingPathDelimiter(c.INetAliasDir);
    for (const std::string& name : FilesIn(from)) {
      const std::string variant = CaseVariantIn(to, name);
      if (::rename((from + name).c_str(), (to + (variant.empty() ? name : variant)).c_str()) != 0) {
        const int err = errno;
        ::unlink((from + name).c_str());
        if (unpacked) LogArchiveFailure(true, "Cannot move " + name + " to " + to + ": " + SysErrorMessage(err));
        unpacked = false;
      }
    }
    ahead.reset();
  }
  // The next package meets an empty folder of its own.
  if (const std::string dir = AheadDirectory(); !dir.empty() && !next.empty() && IsFile(next)) {
    if (IsDirectory(dir) || ::mkdir(dir.c_str(), 0700) == 0) {
      for (const std::string& name : FilesIn(dir)) ::unlink((dir + name).c_str());
      Ahead_.reset(new TUnpackAhead(next, dir, c.Settings.ZipPassword));
    }
  }
  return unpacked;
}

}  // namespace trelvo
