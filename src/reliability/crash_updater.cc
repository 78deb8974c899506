// crash_updater: runs one update and can kill itself with SIGKILL on the way, so that tests can
// check what the next run makes of the install root. A test tool only; never shipped.
//
//   crash_updater --root=DIR --base=URL [--channel=NAME] [--workers=N] [--downloads=N]
//                 [--retries=N] [--backoff-ms=N] [--stall-ms=N] [--phase-file=PATH]
//                 [--report-file=PATH]
//                 [--kill-before-op=K] [--kill-after-us=N] [--kill-at-call=N]
//                 [--kill-at=OP:SUFFIX:NTH] [--cut-at-commit-call=K] [--cut-data-only=1]
//
// --kill-before-op    dies when the commit is about to carry out journal step K (from 0)
// --kill-after-us     dies N microseconds after the start, wherever the run is then
// --kill-at-call      dies before the N-th (from 1) file-system change below the root
// --kill-at           dies before the NTH (from 1) call OP whose path ends with SUFFIX; a SUFFIX
//                     ending in "*" matches a path whose last segment begins with the text
//                     before the "*" (the temporary files of atomicWrite have names of their own)
// --cut-at-commit-call  cuts the power before the K-th (from 1) file-system change below the root
//                     from the start of the commit (the "install" phase), then dies: what was not
//                     flushed to disk is lost (testenv::CutPower). If the run makes fewer
//                     changes, the power is cut when it ends.
// --cut-data-only     with --cut-at-commit-call, only the files' unflushed data is lost, not the
//                     folders' unflushed changes
// --phase-file        keeps the phase of the latest progress report in this file ("start"
//                     before the first), so a test can tell where a kill hit
// --report-file       after the run, writes three lines: the number of file-system changes below
//                     the root, how many of them came before the commit's first step (-1 when
//                     there was none), the outcome ("ok" or the error), how many came before
//                     the "install" phase, and the number of the change that put the journal
//                     marked done in place (the second rename of journal.json, or the flush of
//                     its folder right after it; -1 without one)
//
// Exit code: 0 when the update succeeded, 1 when it failed (the error also on standard error),
// 2 for a bad command line; a kill shows as the signal.
#include <fmt/format.h>
#include <signal.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "base/context.h"
#include "patch/update.h"
#include "platform/platform.h"
#include "testing/power_cut.h"

namespace {

struct killAt {
  std::string op;
  std::string suffix;
  int64_t nth = 1;
};

struct args {
  patch::Options o;
  std::string phaseFile;
  std::string reportFile;
  std::optional<int> killBeforeOp;
  std::optional<int64_t> killAfterUs;
  std::optional<int64_t> killAtCall;
  std::optional<killAt> killAtOp;
  std::optional<int64_t> cutAtCommitCall;
  bool cutDataOnly = false;
};

[[noreturn]] void die() {
  ::raise(SIGKILL);
  std::abort();  // not reached
}

bool parseInt(std::string_view text, int64_t& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

std::optional<args> parse(int argc, char** argv) {
  args a;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const size_t eq = arg.find('=');
    if (!arg.starts_with("--") || eq == std::string_view::npos) return std::nullopt;
    const std::string_view name = arg.substr(2, eq - 2);
    const std::string_view value = arg.substr(eq + 1);
    int64_t n = 0;
    const bool isInt = parseInt(value, n);
    if (name == "root") {
      a.o.Root = value;
    } else if (name == "base") {
      a.o.BaseURL = value;
    } else if (name == "channel") {
      a.o.Channel = value;
    } else if (name == "phase-file") {
      a.phaseFile = value;
    } else if (name == "report-file") {
      a.reportFile = value;
    } else if (name == "kill-at") {
      const size_t c1 = value.find(':');
      const size_t c2 = value.rfind(':');
      if (c1 == c2 || !parseInt(value.substr(c2 + 1), n)) return std::nullopt;
      a.killAtOp = killAt{std::string(value.substr(0, c1)),
                          std::string(value.substr(c1 + 1, c2 - c1 - 1)), n};
    } else if (!isInt) {
      return std::nullopt;
    } else if (name == "workers") {
      a.o.Workers = static_cast<int>(n);
    } else if (name == "downloads") {
      a.o.Downloads = static_cast<int>(n);
    } else if (name == "retries") {
      a.o.Retries = static_cast<int>(n);
    } else if (name == "backoff-ms") {
      a.o.Backoff = std::chrono::milliseconds(n);
    } else if (name == "stall-ms") {
      a.o.Stall = std::chrono::milliseconds(n);
    } else if (name == "kill-before-op") {
      a.killBeforeOp = static_cast<int>(n);
    } else if (name == "kill-after-us") {
      a.killAfterUs = n;
    } else if (name == "kill-at-call") {
      a.killAtCall = n;
    } else if (name == "cut-at-commit-call") {
      a.cutAtCommitCall = n;
    } else if (name == "cut-data-only") {
      a.cutDataOnly = n != 0;
    } else {
      return std::nullopt;
    }
  }
  if (a.o.Root.empty() || a.o.BaseURL.empty()) return std::nullopt;
  return a;
}

// The phase's name in the phase file, and in the crash tests' statistics.
std::string_view nameOf(patch::Phase phase) {
  switch (phase) {
    case patch::Phase::kCheck:
      return "check";
    case patch::Phase::kDownload:
      return "download";
    case patch::Phase::kVerify:
      return "verify";
    case patch::Phase::kInstall:
      return "install";
  }
  return "";
}

// Keeps the latest progress phase in a file. The callback runs on several threads at once; the
// file is written only when the phase changes.
class phaseRecorder {
 public:
  explicit phaseRecorder(const std::string& path) {
    if (path.empty()) return;
    auto f = platform::Open(path, platform::OpenMode::kReadWriteTrunc);
    if (f) file_ = std::move(*f);
    write("start");
  }

  void operator()(const patch::Progress& p) {
    if (!file_.IsOpen()) return;
    std::lock_guard lock(mu_);
    if (const std::string_view name = nameOf(p.Phase); name != last_) write(name);
  }

 private:
  void write(std::string_view phase) {
    last_ = phase;
    // Fixed width, so a later phase overwrites an earlier one whole.
    (void)file_.WriteAt(fmt::format("{:<16}", phase), 0);
  }

  std::mutex mu_;  // guards last_ and the writes
  std::string last_;
  platform::File file_;
};

}  // namespace

bool matches(const killAt& k, std::string_view op, std::string_view path) {
  if (op != k.op) return false;
  if (!k.suffix.ends_with('*')) return path.ends_with(k.suffix);
  const std::string_view start = std::string_view(k.suffix).substr(0, k.suffix.size() - 1);
  const size_t at = path.rfind(start);
  return at != std::string_view::npos &&
         path.find('/', at + start.size()) == std::string_view::npos;
}

[[noreturn]] void cutAndDie(const args& a) {
  (void)testenv::CutPower(a.cutDataOnly ? testenv::PowerCut::kLoseUnflushedData
                                        : testenv::PowerCut::kLoseUnflushed);
  die();
}

int main(int argc, char** argv) {
  std::optional<args> parsed = parse(argc, argv);
  if (!parsed) {
    std::fprintf(stderr, "usage: crash_updater --root=DIR --base=URL [options]\n");
    return 2;
  }
  args& a = *parsed;

  std::jthread timer;
  if (a.killAfterUs) {
    timer = std::jthread([us = *a.killAfterUs](std::stop_token stop) {
      std::mutex mu;
      std::condition_variable_any cv;
      std::unique_lock lock(mu);
      if (!cv.wait_for(lock, stop, std::chrono::microseconds(us), [] { return false; }) &&
          !stop.stop_requested()) {
        die();
      }
    });
  }

  // Counts the changes below the root; the phase file lies outside it and is not counted.
  const std::string under = platform::Clean(a.o.Root) + "/";
  std::atomic<int64_t> calls{0};
  std::atomic<int64_t> matched{0};
  std::atomic<int64_t> installFrom{-1};  // calls before the "install" phase
  std::atomic<int64_t> journalRenames{0};
  std::atomic<int64_t> doneRename{-1};
  std::atomic<int64_t> doneAt{-1};
  if (a.cutAtCommitCall) testenv::ArmPowerCut(a.o.Root);
  platform::SetFaultHook([&](std::string_view op, std::string_view path) {
    if (!path.starts_with(under)) return platform::SysCode::kNone;
    const int64_t n = calls.fetch_add(1) + 1;
    // The journal marked done is in place once its rename is flushed; a write that does not
    // flush it is done at the rename.
    if (const int64_t r = doneRename.load(); r >= 0 && n == r + 1) {
      doneAt.store(op == "syncdir" ? n : r);
    }
    if (matches({"rename", "journal.json.*"}, op, path) && journalRenames.fetch_add(1) + 1 == 2) {
      doneRename.store(n);
    }
    if (a.killAtCall && n == *a.killAtCall) die();
    if (a.killAtOp && matches(*a.killAtOp, op, path) &&
        matched.fetch_add(1) + 1 == a.killAtOp->nth) {
      die();
    }
    if (const int64_t from = installFrom.load();
        a.cutAtCommitCall && from >= 0 && n == from + *a.cutAtCommitCall) {
      cutAndDie(a);
    }
    return platform::SysCode::kNone;
  });

  std::atomic<int64_t> callsBeforeCommit{-1};
  a.o.BeforeOp = [&](int op) -> base::Status {
    if (op == 0) callsBeforeCommit.store(calls.load());
    if (a.killBeforeOp && op == *a.killBeforeOp) die();
    return {};
  };
  phaseRecorder phases(a.phaseFile);
  a.o.Progress = [&](const patch::Progress& p) {
    // The commit follows the only "install" report at once, on the same thread.
    if (p.Phase == patch::Phase::kInstall) installFrom.store(calls.load());
    phases(p);
  };

  auto got = patch::Update(base::Context(), a.o);
  platform::SetFaultHook(nullptr);
  timer = {};  // stops the kill timer and waits for it
  if (a.cutAtCommitCall) cutAndDie(a);

  const std::string outcome = got ? "ok" : got.error().message;
  if (!a.reportFile.empty()) {
    if (auto f = platform::Open(a.reportFile, platform::OpenMode::kReadWriteTrunc)) {
      (void)f->Write(fmt::format("{}\n{}\n{}\n{}\n{}\n", calls.load(), callsBeforeCommit.load(),
                                 outcome, installFrom.load(), doneAt.load()));
    }
  }
  if (!got) {
    std::fprintf(stderr, "%s\n", outcome.c_str());
    return 1;
  }
  return 0;
}
