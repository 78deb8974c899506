// Console interrupts through SetConsoleCtrlHandler. The system calls the handler on a thread of
// its own, so it may take a lock and cancel the context directly.
#include <mutex>
#include <optional>

#include "platform/windows/console.h"

namespace platform {
namespace {

std::mutex gMu;                       // guards gArmed
std::optional<base::Context> gArmed;  // the armed watch's context

}  // namespace

namespace win {

BOOL WINAPI OnConsoleEvent(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
  std::lock_guard lock(gMu);
  if (!gArmed) return FALSE;
  // Cancelling twice is harmless, so later interrupts need no bookkeeping.
  gArmed->Cancel();
  return TRUE;
}

}  // namespace win

struct InterruptWatch::State {};

InterruptWatch::InterruptWatch(std::unique_ptr<State> state) : state_(std::move(state)) {}

InterruptWatch::InterruptWatch(InterruptWatch&&) noexcept = default;

InterruptWatch& InterruptWatch::operator=(InterruptWatch&& other) noexcept {
  if (this != &other) {
    InterruptWatch gone(std::move(*this));
    state_ = std::move(other.state_);
  }
  return *this;
}

InterruptWatch::~InterruptWatch() {
  if (!state_) return;
  ::SetConsoleCtrlHandler(win::OnConsoleEvent, FALSE);
  // A handler call under way finishes before the context is let go.
  std::lock_guard lock(gMu);
  gArmed.reset();
}

Result<InterruptWatch> WatchInterrupts(const base::Context& ctx) {
  std::lock_guard lock(gMu);
  if (gArmed) return base::Fail("console interrupts are already watched");
  if (!::SetConsoleCtrlHandler(win::OnConsoleEvent, TRUE)) {
    return std::unexpected(win::LastError("SetConsoleCtrlHandler", "interrupt watch"));
  }
  gArmed = ctx;
  return InterruptWatch(std::make_unique<InterruptWatch::State>());
}

}  // namespace platform
