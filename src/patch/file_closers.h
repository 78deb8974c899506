// The threads of a build that flush and close the staged files its workers finished.
#pragma once

#include <condition_variable>
#include <deque>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/first_error.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "patch/build.h"

namespace patch {

// Flushes and closes the staged files that the workers finished, on threads of its own: on
// Windows an antivirus scanner holds the close of a new file until it has scanned it, which
// would hold the worker, and the downloads it keeps going, as long. At most one file per thread
// is being closed or waits to be, so the files open at once stay bounded; a worker waits only
// when every closer is behind. A failure is kept in failed and cancels ctx. The destructor
// closes what is queued and joins the threads.
class fileClosers {
 public:
  fileClosers(size_t threads, base::FirstError& failed, const base::Context& ctx)
      : limit_(threads), failed_(failed), ctx_(ctx) {
    for (size_t t = 0; t < threads; ++t) threads_.emplace_back([this] { run(); });
  }
  fileClosers(const fileClosers&) = delete;
  fileClosers& operator=(const fileClosers&) = delete;
  ~fileClosers() {
    {
      base::MutexLock lock(mu_);
      ending_ = true;
    }
    cv_.notify_all();
    threads_.clear();  // joins
  }

  // st is complete: every chunk is written and digested.
  void add(fileState& st) EXCLUDES(mu_) {
    {
      base::MutexLock lock(mu_);
      room_.wait(lock, [this]() REQUIRES(mu_) { return queue_.size() + busy_ < limit_; });
      queue_.push_back(&st);
    }
    cv_.notify_one();
  }

 private:
  void run() EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    for (;;) {
      cv_.wait(lock, [this]() REQUIRES(mu_) { return ending_ || !queue_.empty(); });
      if (queue_.empty()) return;
      fileState* st = queue_.front();
      queue_.pop_front();
      ++busy_;
      lock.unlock();
      if (Status s = st->finish(true); !s && failed_.Set(std::move(s.error()))) ctx_.Cancel();
      lock.lock();
      --busy_;
      room_.notify_one();
    }
  }

  const size_t limit_;
  base::Mutex mu_;                    // no other lock is taken while it is held
  std::condition_variable_any cv_;    // a file queued, or the end
  std::condition_variable_any room_;  // a file closed
  std::deque<fileState*> queue_ GUARDED_BY(mu_);
  size_t busy_ GUARDED_BY(mu_) = 0;  // files being closed
  bool ending_ GUARDED_BY(mu_) = false;
  base::FirstError& failed_;
  const base::Context& ctx_;
  std::vector<std::jthread> threads_;  // last: joined before the members above go
};

}  // namespace patch
