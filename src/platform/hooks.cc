#include "platform/hooks.h"

#include <atomic>
#include <memory>
#include <utility>

#include "base/mutex.h"

namespace platform {
namespace {

// Set while a fault hook or an observer is installed, so that the ordinary path costs a single
// relaxed load.
std::atomic<bool> hooked{false};
base::Mutex hookMu;  // also serialises the stores to observer and hooked
// The installed hook, shared with calls under way.
std::shared_ptr<const FaultHook> hook GUARDED_BY(hookMu);
std::atomic<ChangeObserver*> observer{nullptr};

void updateHooked() REQUIRES(hookMu) {
  hooked.store(hook != nullptr || observer.load(std::memory_order_relaxed) != nullptr,
               std::memory_order_relaxed);
}

std::string_view opName(ChangeKind kind) {
  switch (kind) {
    case ChangeKind::kOpen:
      return "open";
    case ChangeKind::kWrite:
      return "write";
    case ChangeKind::kTruncate:
      return "truncate";
    case ChangeKind::kSync:
      return "sync";
    case ChangeKind::kRename:
      return "rename";
    case ChangeKind::kRemove:
      return "remove";
    case ChangeKind::kRemoveDir:
      return "remove";
    case ChangeKind::kMakeDir:
      return "mkdir";
    case ChangeKind::kSyncDir:
      return "syncdir";
    case ChangeKind::kSyncAll:
      return "syncfs";
  }
  return "";
}

SysCode injectedFault(std::string_view op, std::string_view path) {
  std::shared_ptr<const FaultHook> h;
  {
    base::MutexLock lock(hookMu);
    h = hook;
  }
  // Called without the lock: a hook may take its time, or end the process.
  return h ? (*h)(op, path) : SysCode::kNone;
}

}  // namespace

void SetFaultHook(FaultHook h) {
  base::MutexLock lock(hookMu);
  if (h) {
    hook = std::make_shared<const FaultHook>(std::move(h));
  } else {
    hook.reset();
  }
  updateHooked();
}

void SetChangeObserver(ChangeObserver* o) {
  base::MutexLock lock(hookMu);
  observer.store(o, std::memory_order_release);
  updateHooked();
}

Change::Change(ChangeKind kind, std::string_view path, std::string_view to)
    : kind_(kind), path_(path), to_(to) {
  if (!hooked.load(std::memory_order_relaxed)) return;
  ChangeObserver* o = observer.load(std::memory_order_acquire);
  if (o != nullptr && o->Before(kind, path, to)) observer_ = o;
  // After the observer's Before, so that a hook may act on what the observer holds (the
  // recorder's turn: a power cut right before this change).
  fault_ = injectedFault(opName(kind), path);
}

Change::~Change() { Done(false); }

void Change::Done(bool ok) {
  if (observer_ != nullptr) std::exchange(observer_, nullptr)->After(kind_, path_, to_, ok);
}

}  // namespace platform
