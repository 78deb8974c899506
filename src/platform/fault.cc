#include "platform/fault.h"

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "platform/platform.h"

namespace platform {
namespace {

// Set only while a hook is installed, so that the ordinary path costs a single relaxed load.
std::atomic<bool> armed{false};
std::mutex hookMu;                      // guards hook
std::shared_ptr<const FaultHook> hook;  // the installed hook, shared with calls under way

// ---- The power-cut recorder ----
//
// It keeps what a power cut would take back: the data written into files since their last flush,
// and the folder changes (files created, renamed and deleted, folders made and deleted) whose
// folders were not flushed since. A rename counts as flushed once both of its folders are. A cut
// puts every file's data back to what it held at its last flush and undoes the unflushed folder
// changes, latest first. Whatever was on disk when the recorder was armed counts as flushed.

// A folder change, as it happened.
struct dirChange {
  ChangeKind kind;  // kOpen (a file created), kRename, kRemove, kRemoveDir or kMakeDir
  std::string path;
  std::string to;                    // kRename
  std::optional<std::string> saved;  // kRename: the replaced file's bytes; kRemove: the file's
  uint64_t seq = 0;
};

struct recorder {
  std::string root;  // changes below it are recorded; ends with the separator
  uint64_t seq = 0;  // numbers the changes
  std::vector<dirChange> changes;
  std::unordered_map<std::string, uint64_t> dirFlushed;  // folder -> seq of its latest flush
  std::map<std::string, std::string> unflushed;  // file written since its flush -> flushed bytes
  uint64_t allFlushed = 0;                       // seq of the latest flush of everything

  // The root itself (whose entries change too) and everything below it.
  bool covers(std::string_view path) const {
    return path.starts_with(root) || path == std::string_view(root).substr(0, root.size() - 1);
  }
};

std::atomic<bool> recording{false};
std::mutex turnMu;              // the recorder's turn: guards rec and the changes below its root
std::unique_ptr<recorder> rec;  // present while armed
thread_local bool holdsTurn = false;
thread_local bool cutting = false;  // this thread is undoing: its own changes pass unrecorded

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

bool isFile(std::string_view path) {
  auto info = Lstat(path);
  return info && info->type == FileType::kRegular;
}

// The bytes of path as the disk holds them for sure: those of its last flush.
std::optional<std::string> flushedBytes(const recorder& r, const std::string& path) {
  if (auto it = r.unflushed.find(path); it != r.unflushed.end()) return it->second;
  if (!isFile(path)) return std::nullopt;
  auto got = ReadFile(path);
  if (!got) return std::nullopt;
  return std::move(*got);
}

void putBytes(const std::string& path, const std::string& bytes) {
  (void)MakeDirs(Dir(path));
  if (auto f = Open(path, OpenMode::kReadWriteTrunc)) {
    (void)f->Write(bytes);
    (void)f->Close();
  }
}

bool below(std::string_view path, std::string_view dir) {
  return path.size() > dir.size() && path.starts_with(dir) && path[dir.size()] == kSeparator;
}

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

SysCode InjectedFault(std::string_view op, std::string_view path) {
  if (!armed.load(std::memory_order_relaxed)) return SysCode::kNone;
  std::shared_ptr<const FaultHook> h;
  {
    std::lock_guard lock(hookMu);
    h = hook;
  }
  // Called without the lock: a hook may take its time, or end the process.
  return h ? (*h)(op, path) : SysCode::kNone;
}

Change::Change(ChangeKind kind, std::string_view path, std::string_view to)
    : kind_(kind), path_(path), to_(to) {
  if (recording.load(std::memory_order_acquire) && !cutting && !holdsTurn) {
    turn_ = std::unique_lock(turnMu);
    // A flush of the whole file system covers the recorded files wherever it was asked for.
    if (rec && (rec->covers(path_) || rec->covers(to_) || kind_ == ChangeKind::kSyncAll)) {
      recorded_ = true;
      holdsTurn = true;
      switch (kind_) {
        case ChangeKind::kOpen:
          existed_ = Lstat(path_).has_value();
          [[fallthrough]];
        case ChangeKind::kWrite:
        case ChangeKind::kTruncate:
          if (!rec->unflushed.contains(path_)) {
            if (auto bytes = flushedBytes(*rec, path_)) rec->unflushed[path_] = std::move(*bytes);
          }
          break;
        case ChangeKind::kRename:
          if (auto bytes = flushedBytes(*rec, to_)) {
            saved_ = std::move(*bytes);
            hadSaved_ = true;
          }
          break;
        case ChangeKind::kRemove:
          if (auto bytes = flushedBytes(*rec, path_)) {
            saved_ = std::move(*bytes);
            hadSaved_ = true;
          }
          break;
        default:
          break;
      }
    } else {
      turn_.unlock();
    }
  }
  // The hook runs while this change holds the turn, so that it may cut the power right here.
  fault_ = InjectedFault(opName(kind), path);
}

Change::~Change() {
  if (recorded_) holdsTurn = false;
}

void Change::Done(bool ok) {
  if (!recorded_ || !ok || !rec || cutting) return;
  recorder& r = *rec;
  const uint64_t seq = ++r.seq;
  std::optional<std::string> saved;
  if (hadSaved_) saved = std::move(saved_);
  switch (kind_) {
    case ChangeKind::kOpen:
      if (!existed_) {
        r.changes.push_back({ChangeKind::kOpen, path_, {}, std::nullopt, seq});
        r.unflushed[path_] = "";
      }
      break;
    case ChangeKind::kSync:
      r.unflushed.erase(path_);
      break;
    case ChangeKind::kRename: {
      r.changes.push_back({kind_, path_, to_, std::move(saved), seq});
      auto it = r.unflushed.find(path_);
      if (it != r.unflushed.end()) {
        r.unflushed[to_] = std::move(it->second);
        r.unflushed.erase(path_);
      } else {
        r.unflushed.erase(to_);
      }
      break;
    }
    case ChangeKind::kRemove:
      r.changes.push_back({kind_, path_, {}, std::move(saved), seq});
      r.unflushed.erase(path_);
      break;
    case ChangeKind::kRemoveDir:
    case ChangeKind::kMakeDir:
      r.changes.push_back({kind_, path_, {}, std::nullopt, seq});
      break;
    case ChangeKind::kSyncDir:
      r.dirFlushed[Clean(path_)] = seq;
      break;
    case ChangeKind::kSyncAll:
      r.unflushed.clear();
      r.allFlushed = seq;
      break;
    case ChangeKind::kWrite:
    case ChangeKind::kTruncate:
      break;
  }
}

void ArmPowerCut(std::string_view root) {
  std::lock_guard lock(turnMu);
  rec = std::make_unique<recorder>();
  rec->root = Clean(root);
  if (!rec->root.ends_with(kSeparator)) rec->root += kSeparator;
  recording.store(true, std::memory_order_release);
}

PowerCutReport CutPower(PowerCut how) {
  // From inside a fault hook the calling thread already holds the turn.
  std::unique_lock<std::mutex> turn;
  if (!holdsTurn) turn = std::unique_lock(turnMu);
  PowerCutReport report;
  if (!rec) return report;
  cutting = true;
  recorder& r = *rec;

  // Data first, at the files' present names; undoing the renames then takes it along.
  for (const auto& [path, bytes] : r.unflushed) {
    if (!isFile(path)) continue;
    putBytes(path, bytes);
    ++report.filesReverted;
  }

  if (how == PowerCut::kLoseUnflushed) {
    const auto flushedAfter = [&](const std::string& dir, uint64_t seq) {
      if (r.allFlushed > seq) return true;
      auto it = r.dirFlushed.find(dir);
      return it != r.dirFlushed.end() && it->second > seq;
    };
    // Folders whose deletion is on disk for sure: nothing below them can come back.
    std::vector<std::pair<std::string, uint64_t>> goneDirs;
    const auto inGoneDir = [&](const std::string& dir, uint64_t seq) {
      for (const auto& [gone, at] : goneDirs) {
        if (at > seq && (dir == gone || below(dir, gone))) return true;
      }
      return false;
    };
    const auto durable = [&](const std::string& path, uint64_t seq) {
      const std::string dir = Dir(path);
      return flushedAfter(dir, seq) || inGoneDir(dir, seq);
    };
    for (auto c = r.changes.rbegin(); c != r.changes.rend(); ++c) {
      bool kept = durable(c->path, c->seq);
      if (c->kind == ChangeKind::kRename) kept = kept && durable(c->to, c->seq);
      if (kept) {
        if (c->kind == ChangeKind::kRemoveDir) goneDirs.emplace_back(c->path, c->seq);
        continue;
      }
      ++report.changesLost;
      switch (c->kind) {
        case ChangeKind::kOpen:
          if (isFile(c->path)) (void)Remove(c->path);
          break;
        case ChangeKind::kMakeDir:
          // A folder that still holds something stays with it.
          (void)RemoveDir(c->path);
          break;
        case ChangeKind::kRename:
          // Skipped when a later change that stays has taken the old name again.
          if (Lstat(c->to) && !Lstat(c->path)) {
            (void)MakeDirs(Dir(c->path));
            (void)Rename(c->to, c->path);
            if (c->saved) putBytes(c->to, *c->saved);
          }
          break;
        case ChangeKind::kRemove:
          if (c->saved && !Lstat(c->path)) putBytes(c->path, *c->saved);
          break;
        case ChangeKind::kRemoveDir:
          (void)MakeDirs(c->path);
          break;
        default:
          break;
      }
    }
  }
  rec.reset();
  recording.store(false, std::memory_order_release);
  cutting = false;
  return report;
}

}  // namespace platform
