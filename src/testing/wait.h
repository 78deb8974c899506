// Waiting for events in tests, instead of sleeping for a fixed time that a loaded machine or a
// sanitizer may overrun. Header only: the platform tests use it without the testing library.
#pragma once

#include <chrono>
#include <string>
#include <thread>

namespace testenv {

// Long enough for any machine: reaching it means the event never comes.
inline constexpr std::chrono::seconds kEventDeadline{60};

// Polls done until it holds or the deadline passes; tells whether it held.
template <typename Done>
[[nodiscard]] bool WaitUntil(Done done, std::chrono::milliseconds deadline = kEventDeadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace testenv
