// The platform files' side of SetFaultHook and of the power-cut recorder.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"

namespace platform {

// The code that the installed fault hook chooses for op on path, or kNone (also when none is
// installed).
base::SysCode InjectedFault(std::string_view op, std::string_view path);

// What a change to the file system does, as the power-cut recorder tells them apart.
enum class ChangeKind {
  kOpen,       // an open that may write (and may create the file)
  kWrite,      // data written into an open file
  kTruncate,   // an open file's length set
  kSync,       // an open file's data flushed
  kRename,     // path moved to to
  kRemove,     // a file (or link) deleted
  kRemoveDir,  // an empty folder deleted
  kMakeDir,    // one folder made
  kSyncDir,    // a folder's entries flushed
  kSyncAll,    // every file's data and every folder's entries flushed
};

// One change to the file system, made by a platform file around its system call: construct it
// just before the call, ask Fault whether the fault hook fails it, and call Done with the call's
// outcome. While the power-cut recorder is armed, changes below its root are made one at a time
// (a Change holds the recorder's turn until it is destroyed), so that a cut sees none half made.
class Change {
 public:
  Change(ChangeKind kind, std::string_view path, std::string_view to = {});
  ~Change();
  Change(const Change&) = delete;
  Change& operator=(const Change&) = delete;

  // The code the fault hook chose, or kNone.
  [[nodiscard]] base::SysCode Fault() const { return fault_; }
  // Records the change if it succeeded.
  void Done(bool ok);

 private:
  ChangeKind kind_;
  std::string path_;
  std::string to_;
  base::SysCode fault_ = base::SysCode::kNone;
  bool recorded_ = false;  // the recorder is watching this change
  bool existed_ = false;   // kOpen: the file was there before
  std::string saved_;      // kRename, kRemove: the durable bytes of what the change takes away
  bool hadSaved_ = false;
  std::unique_lock<std::mutex> turn_;
};

}  // namespace platform
