#include "launcher/run.h"

#include <optional>

#include "base/context.h"
#include "launcher/build_info.h"
#include "launcher/events.h"
#include "launcher/game.h"
#include "launcher/handoff.h"
#include "launcher/lock.h"
#include "launcher/log.h"
#include "launcher/settings.h"
#include "launcher/status.h"
#include "patch/layout.h"
#include "patch/manifest.h"
#include "platform/platform.h"

namespace launcher {

int run(const runArgs& a) {
  const std::string dir = exeDir(a.exePath);
  const auto cl = parseCommandLine(a.args, dir, a.err);
  if (!cl) return 2;
  if (cl->version) {
    fmt::print(a.out, "RoDizudizi {}\n", BuildVersion());
    std::fflush(a.out);
    return 0;
  }
  const auto file = readConfig(dir);
  const settings s =
      mergeSettings(*cl, BuiltinBaseURL(), BuiltinPublicKey(),
                    file ? *file : std::optional<config>(), BuiltinRequireSignedChannels());

  const std::string stateDir = patch::MakeLayout(s.root).state;
  // A state folder that cannot be made shows up in the steps that need it. A link in its place is
  // replaced: the log and the lock are never written through one.
  (void)platform::MakeDirs(s.root);
  (void)patch::makeDirsBelow(s.root, stateDir);

  // -status prints only its object; -json turns every console line into an event, and since a
  // program reads them, nothing waits for Enter.
  const bool json = s.json && !s.status;
  runResult result;

  // Declared in the order of acquisition, so they are given back in reverse: the lock first,
  // then the interrupt watch, the log file last.
  std::optional<platform::File> logFile = openLog(stateDir);
  const logFunc log{s.status ? nullptr : a.out, logFile ? &*logFile : nullptr, platform::Clock::now,
                    json};
  std::string failure;
  const base::Context interrupt;
  const failFunc fail{&log, s.noPause || json, a.out, a.in, &failure, &interrupt};
  if (!file) log("Ignoring the configuration file {}.", file.error());
  for (const std::string& warning : s.warnings) log("{}", warning);

  // Without a watch an interrupt ends the process as usual; nothing more can be done about it.
  auto watch = platform::WatchInterrupts(interrupt);

  auto held = takeLock(s.root, {}, interrupt);
  if (s.status) {
    statusReport r;
    if (held) {
      r = checkStatus(s, interrupt, log);
    } else {
      r = blankStatus(s);
      r.error = held.error().message;
      log("{}", held.error());
    }
    std::fputs(statusLine(r).c_str(), a.out);
    std::fflush(a.out);
    return 0;
  }

  const int code = [&]() -> int {
    if (!held) {
      if (base::Is(held.error(), base::kErrCancelled)) return fail("{}", kInterrupted);
      return fail("{}", held.error());
    }
    if (!s.noUpdate) {
      if (!s.base.empty()) {
        if (auto handed = handOff({s, interrupt, log, fail, **held, a.out, &result}))
          return *handed;
      } else {
        log("No download address is configured; starting the installed game.");
      }
    }
    if (s.noLaunch) return 0;
    const int started = startGame(s.root, s.gameArgs, log, fail);
    result.started = started == 0;
    return started;
  }();
  if (json) {
    if (!failure.empty()) result.error = failure;
    if (auto installed = patch::Installed(s.root); installed && *installed) {
      result.version = (*installed)->Version;
    }
    std::fputs(resultLine(result).c_str(), a.out);
    std::fflush(a.out);
  }
  return code;
}

}  // namespace launcher
