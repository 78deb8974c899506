#include "platform/fault.h"

#include <atomic>
#include <memory>
#include <mutex>

#include "platform/platform.h"

namespace platform {
namespace {

// Set only while a hook is installed, so that the ordinary path costs a single relaxed load.
std::atomic<bool> armed{false};
std::mutex hookMu;                      // guards hook
std::shared_ptr<const FaultHook> hook;  // the installed hook, shared with calls under way

}  // namespace

void SetFaultHook(FaultHook h) {
  std::lock_guard lock(hookMu);
  if (h) {
    hook = std::make_shared<const FaultHook>(std::move(h));
  } else {
    hook.reset();
  }
  armed.store(hook != nullptr, std::memory_order_relaxed);
}

int InjectedFault(std::string_view op, std::string_view path) {
  if (!armed.load(std::memory_order_relaxed)) return 0;
  std::shared_ptr<const FaultHook> h;
  {
    std::lock_guard lock(hookMu);
    h = hook;
  }
  // Called without the lock: a hook may take its time, or end the process.
  return h ? (*h)(op, path) : 0;
}

}  // namespace platform
