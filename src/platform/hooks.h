// The platform files' side of the test hooks, SetFaultHook and SetChangeObserver.
#pragma once

#include <string_view>

#include "platform/platform.h"

namespace platform {

// One change to the file system, made by a platform file around its system call: construct it
// just before the call, ask Fault whether the fault hook fails it, and call Done with the call's
// outcome. It tells the installed observer of both ends (one not Done counts as not made). While
// no hook is installed it costs one relaxed atomic load and copies nothing, so path and to must
// outlive it.
class Change {
 public:
  Change(ChangeKind kind, std::string_view path, std::string_view to = {});
  ~Change();
  Change(const Change&) = delete;
  Change& operator=(const Change&) = delete;

  // The code the fault hook chose, or kNone.
  [[nodiscard]] SysCode Fault() const { return fault_; }
  // Tells the observer the outcome; at most once.
  void Done(bool ok);

 private:
  ChangeKind kind_;
  std::string_view path_;
  std::string_view to_;
  SysCode fault_ = SysCode::kNone;
  ChangeObserver* observer_ = nullptr;  // the observer waiting for the outcome
};

}  // namespace platform
