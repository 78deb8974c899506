// The low-speed limit (LowSpeed) for a client whose library has none of its own: the bytes that
// arrived over the last LowSpeed::time tell a slow but steady transfer from a trickle.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>

#include "http/http_client.h"

namespace http {

// One transfer's arrivals. Used by the thread that runs the transfer only.
class speedWindow {
 public:
  using clock = std::chrono::steady_clock;

  explicit speedWindow(LowSpeed limit) : limit_(limit) {}

  // Starts the window at now (the request has gone out), forgetting earlier arrivals.
  void start(clock::time_point now);
  // n bytes arrived at now.
  void add(clock::time_point now, int64_t n);
  // True once a whole window has passed since start with fewer bytes than the limit asks for in
  // its last LowSpeed::time. Never true without a limit or before start.
  [[nodiscard]] bool tooSlow(clock::time_point now);

 private:
  struct sample {
    clock::time_point at;
    int64_t total;
  };
  LowSpeed limit_;
  int64_t total_ = 0;
  std::deque<sample> samples_;
};

}  // namespace http
