#pragma once
// The second thread of a head office's receive and the connections it
// merges on: statistics and card places over their own connections to the
// main tables and the package's, and, between merges, the next package's
// unpacking. Jobs run one after the other in the order given.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>

#include "transfer/Transfer.h"

namespace trelvo {

class TTransfer::TSecondHalf {
 public:
  explicit TSecondHalf(TTrelvoCore& core)
      : Main(core.DbModule.DbSession, core.DbModule.MainDatabase.AliasName()),
        INet(core.DbModule.DbSession, core.DBINet.AliasName()),
        Tables(Main, INet) {
    Main.SetLockTimeoutMs(core.DbModule.MainDatabase.LockTimeoutMs());
    INet.SetLockTimeoutMs(core.DBINet.LockTimeoutMs());
  }
  ~TSecondHalf() {
    if (Thread_.joinable()) {
      {
        std::lock_guard<std::mutex> lock(Mutex_);
        Quit_ = true;
      }
      Changed_.notify_all();
      Thread_.join();
    }
    Tables.CloseAll();
  }
  TSecondHalf(const TSecondHalf&) = delete;
  TSecondHalf& operator=(const TSecondHalf&) = delete;

  // The second connections to the main tables and to the package's.
  TDbDatabase Main, INet;
  TTables Tables;

  // Queues job after those given before and returns its number; 0 when no
  // thread can be had. The job must not throw.
  std::uint64_t Give(std::function<void()> job) {
    if (!Thread_.joinable()) {
      try {
        Thread_ = std::thread([this] { Serve(); });
      } catch (const std::system_error&) {
        return 0;
      }
    }
    std::uint64_t number;
    {
      std::lock_guard<std::mutex> lock(Mutex_);
      Jobs_.push_back(std::move(job));
      number = ++Given_;
    }
    Changed_.notify_all();
    return number;
  }

  // Until job number (from Give) has run.
  void WaitFor(std::uint64_t number) {
    std::unique_lock<std::mutex> lock(Mutex_);
    Changed_.wait(lock, [&] { return Done_ >= number; });
  }

 private:
  // Every job given runs, also after the end was asked for.
  void Serve() {
    std::unique_lock<std::mutex> lock(Mutex_);
    for (;;) {
      Changed_.wait(lock, [this] { return Quit_ || !Jobs_.empty(); });
      if (Jobs_.empty()) return;
      std::function<void()> job = std::move(Jobs_.front());
      Jobs_.pop_front();
      lock.unlock();
      job();
      lock.lock();
      ++Done_;
      Changed_.notify_all();
    }
  }

  std::mutex Mutex_;
  std::condition_variable Changed_;
  std::deque<std::function<void()>> Jobs_;
  std::uint64_t Given_ = 0, Done_ = 0;
  bool Quit_ = false;
  std::thread Thread_;  // last: started when the rest is ready
};

}  // namespace trelvo
