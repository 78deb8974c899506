#include "testing/power_cut.h"

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/platform.h"

namespace testenv {
namespace {

using platform::ChangeKind;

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

struct record {
  std::string root;  // changes below it are recorded; ends with the separator
  uint64_t seq = 0;  // numbers the changes
  std::vector<dirChange> changes;
  std::unordered_map<std::string, uint64_t> dirFlushed;  // folder -> seq of its latest flush
  std::map<std::string, std::string> unflushed;  // file written since its flush -> flushed bytes
  uint64_t allFlushed = 0;                       // seq of the latest flush of everything
  // The change under way, which holds the turn.
  bool existed = false;              // kOpen: the file was there before
  std::optional<std::string> saved;  // kRename, kRemove: the durable bytes of what it takes away

  // The root itself (whose entries change too) and everything below it.
  bool covers(std::string_view path) const {
    return path.starts_with(root) || path == std::string_view(root).substr(0, root.size() - 1);
  }
};

// The recorder's turn, held from the Before of a recorded change to its After.
thread_local std::unique_lock<std::mutex> turn;
thread_local bool cutting = false;  // this thread is undoing: its own changes pass unrecorded

bool isFile(std::string_view path) {
  auto info = platform::Lstat(path);
  return info && info->type == platform::FileType::kRegular;
}

// The bytes of path as the disk holds them for sure: those of its last flush.
std::optional<std::string> flushedBytes(const record& r, const std::string& path) {
  if (auto it = r.unflushed.find(path); it != r.unflushed.end()) return it->second;
  if (!isFile(path)) return std::nullopt;
  auto got = platform::ReadFile(path);
  if (!got) return std::nullopt;
  return std::move(*got);
}

void putBytes(const std::string& path, const std::string& bytes) {
  (void)platform::MakeDirs(platform::Dir(path));
  if (auto f = platform::Open(path, platform::OpenMode::kReadWriteTrunc)) {
    (void)f->Write(bytes);
    (void)f->Close();
  }
}

bool below(std::string_view path, std::string_view dir) {
  return path.size() > dir.size() && path.starts_with(dir) &&
         path[dir.size()] == platform::kSeparator;
}

// The process's one recorder; it is the change observer while armed.
class recorder final : public platform::ChangeObserver {
 public:
  bool Before(ChangeKind kind, std::string_view path, std::string_view to) override;
  void After(ChangeKind kind, std::string_view path, std::string_view to, bool ok) override;
  void arm(std::string_view root);
  PowerCutReport cut(PowerCut how);

 private:
  std::mutex turnMu_;            // the turn: guards rec_ and the changes below its root
  std::unique_ptr<record> rec_;  // present while armed
};

bool recorder::Before(ChangeKind kind, std::string_view path, std::string_view to) {
  if (cutting || turn.owns_lock()) return false;
  std::unique_lock lock(turnMu_);
  // A flush of the whole file system covers the recorded files wherever it was asked for.
  if (!rec_ || !(rec_->covers(path) || rec_->covers(to) || kind == ChangeKind::kSyncAll)) {
    return false;
  }
  record& r = *rec_;
  r.existed = false;
  r.saved.reset();
  switch (kind) {
    case ChangeKind::kOpen:
      r.existed = platform::Lstat(path).has_value();
      [[fallthrough]];
    case ChangeKind::kWrite:
    case ChangeKind::kTruncate:
      if (const std::string p(path); !r.unflushed.contains(p)) {
        if (auto bytes = flushedBytes(r, p)) r.unflushed[p] = std::move(*bytes);
      }
      break;
    case ChangeKind::kRename:
      r.saved = flushedBytes(r, std::string(to));
      break;
    case ChangeKind::kRemove:
      r.saved = flushedBytes(r, std::string(path));
      break;
    default:
      break;
  }
  turn = std::move(lock);
  return true;
}

void recorder::After(ChangeKind kind, std::string_view path, std::string_view to, bool ok) {
  // Only a change whose Before returned true comes here, so this thread holds the turn.
  const std::unique_lock lock = std::move(turn);
  // A cut from the fault hook of this very change has disarmed the recorder.
  if (!ok || !rec_) return;
  record& r = *rec_;
  const uint64_t seq = ++r.seq;
  const std::string p(path);
  const std::string t(to);
  switch (kind) {
    case ChangeKind::kOpen:
      if (!r.existed) {
        r.changes.push_back({ChangeKind::kOpen, p, {}, std::nullopt, seq});
        r.unflushed[p] = "";
      }
      break;
    case ChangeKind::kSync:
      r.unflushed.erase(p);
      break;
    case ChangeKind::kRename: {
      r.changes.push_back({kind, p, t, std::move(r.saved), seq});
      auto it = r.unflushed.find(p);
      if (it != r.unflushed.end()) {
        r.unflushed[t] = std::move(it->second);
        r.unflushed.erase(p);
      } else {
        r.unflushed.erase(t);
      }
      break;
    }
    case ChangeKind::kRemove:
      r.changes.push_back({kind, p, {}, std::move(r.saved), seq});
      r.unflushed.erase(p);
      break;
    case ChangeKind::kRemoveDir:
    case ChangeKind::kMakeDir:
      r.changes.push_back({kind, p, {}, std::nullopt, seq});
      break;
    case ChangeKind::kSyncDir:
      r.dirFlushed[platform::Clean(p)] = seq;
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

void recorder::arm(std::string_view root) {
  std::lock_guard lock(turnMu_);
  rec_ = std::make_unique<record>();
  rec_->root = platform::Clean(root);
  if (!rec_->root.ends_with(platform::kSeparator)) rec_->root += platform::kSeparator;
  platform::SetChangeObserver(this);
}

PowerCutReport recorder::cut(PowerCut how) {
  // From inside a fault hook the calling thread already holds the turn.
  std::unique_lock<std::mutex> own;
  if (!turn.owns_lock()) own = std::unique_lock(turnMu_);
  PowerCutReport report;
  if (!rec_) return report;
  cutting = true;
  record& r = *rec_;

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
      const std::string dir = platform::Dir(path);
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
          if (isFile(c->path)) (void)platform::Remove(c->path);
          break;
        case ChangeKind::kMakeDir:
          // A folder that still holds something stays with it.
          (void)platform::RemoveDir(c->path);
          break;
        case ChangeKind::kRename:
          // Skipped when a later change that stays has taken the old name again.
          if (platform::Lstat(c->to) && !platform::Lstat(c->path)) {
            (void)platform::MakeDirs(platform::Dir(c->path));
            (void)platform::Rename(c->to, c->path);
            if (c->saved) putBytes(c->to, *c->saved);
          }
          break;
        case ChangeKind::kRemove:
          if (c->saved && !platform::Lstat(c->path)) putBytes(c->path, *c->saved);
          break;
        case ChangeKind::kRemoveDir:
          (void)platform::MakeDirs(c->path);
          break;
        default:
          break;
      }
    }
  }
  rec_.reset();
  platform::SetChangeObserver(nullptr);
  cutting = false;
  return report;
}

// Never destroyed: a change of another thread may still reach it while the process ends.
recorder& theRecorder() {
  static recorder& r = *new recorder;
  return r;
}

}  // namespace

void ArmPowerCut(std::string_view root) { theRecorder().arm(root); }

PowerCutReport CutPower(PowerCut how) { return theRecorder().cut(how); }

}  // namespace testenv
