/*
 * Keeps the running byte total at each arrival, so the bytes of the last window are the difference
 * of two totals.
 */
#include "http/speed_window.h"

namespace http {

void speedWindow::start(clock::time_point now) {
  samples_.clear();
  samples_.push_back({now, total_});
}

void speedWindow::add(clock::time_point now, int64_t n) {
  total_ += n;
  samples_.push_back({now, total_});
}

bool speedWindow::tooSlow(clock::time_point now) {
  if (limit_.bytesPerSecond <= 0 || samples_.empty()) return false;
  const clock::time_point from = now - limit_.time;
  if (samples_.front().at > from) return false;  // not a whole window yet
  while (samples_.size() > 1 && samples_[1].at <= from) samples_.pop_front();
  const double seconds = std::chrono::duration<double>(limit_.time).count();
  // The front sample is now the latest at or before from: with totals 5000 before it and 5010 now,
  // 10 bytes count.
  return static_cast<double>(total_ - samples_.front().total) <
         static_cast<double>(limit_.bytesPerSecond) * seconds;
}

}  // namespace http
