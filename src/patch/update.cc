#include "patch/update.h"

#include <unordered_set>

#include "base/human.h"
#include "base/scope_guard.h"
#include "patch/build.h"
#include "patch/commit.h"
#include "patch/plan.h"
#include "patch/progress_log.h"
#include "patch/recover.h"
#include "patch/resolve.h"
#include "patch/shape.h"
#include "patch/updater.h"
#include "patch/verify.h"
#include "platform/platform.h"

namespace patch {
namespace {

// A release with a name this system cannot hold (a name or a path longer than the system takes
// below this install root) is refused before anything is written, so the installed game stays
// whole. Device names were refused with the manifest already (ValidName).
base::Status checkNames(const Layout& l, const Manifest& m) {
  for (const File& f : m.Files) {
    for (size_t start = 0;;) {
      size_t end = f.Path.find('/', start);
      if (end == std::string::npos) end = f.Path.size();
      if (auto s = platform::CheckNameLength(std::string_view(f.Path).substr(start, end - start));
          !s) {
        return base::Fail("file {}: {}", base::Q(f.Path), base::W(s.error()));
      }
      if (end == f.Path.size()) break;
      start = end + 1;
    }
    // The staged copy has the longest path a file takes.
    if (const std::string longest = staged(l, m.Version, f); longest.size() > platform::kMaxPath) {
      return base::Fail("file {}: the path {} is longer than this system allows ({} bytes)",
                        base::Q(f.Path), longest, platform::kMaxPath);
    }
  }
  return {};
}

// The bytes this build will still write on the install root's volume: each changed file's
// chunks that no earlier run staged (rounded up to whole blocks), the part files of the chunks in
// flight (one per build task, as large as the object downloaded: compressed where the store
// offers it), the part files of the patches chosen, and the new installed manifest. The commit
// only renames, so its backups take no room.
int64_t spaceNeeded(updater& u, const planResult& p, int64_t manifestBytes) {
  const std::vector<File>& changed = p.changed;
  constexpr int64_t kBlock = 4096;
  int64_t need = manifestBytes;
  int64_t largestPart = 0;
  for (const File& f : changed) {
    const std::string rel = destRel(f);
    int64_t left = f.Size;
    for (size_t i = 0; i < f.Chunks.size(); ++i) {
      const Chunk& c = f.Chunks[i];
      largestPart = std::max(largestPart, c.Fetched());
      if (u.prog.isDone(rel, static_cast<int64_t>(i))) left -= f.Chunks[i].N;
    }
    need += (left + kBlock - 1) / kBlock * kBlock;
    if (auto patch = p.patches.find(rel); patch != p.patches.end()) {
      need += (patch->second.p.N + kBlock - 1) / kBlock * kBlock;
    }
  }
  return need + static_cast<int64_t>(std::max(u.o.Workers, u.o.Downloads)) * largestPart;
}

// Stops an update that cannot fit before anything is downloaded, instead of when the disk fills
// halfway through the build.
base::Status checkSpace(updater& u, const planResult& p, int64_t manifestBytes) {
  const int64_t need = spaceNeeded(u, p, manifestBytes);
  auto free = platform::FreeSpace(u.layout.state);
  if (!free) {
    // Not knowing is no reason to refuse: the build reports a full disk if it meets one.
    u.log(fmt::format("free disk space unknown ({})", free.error()));
    return {};
  }
  if (*free < need) {
    return base::Fail("not enough disk space: {} needed, {} free", base::human(need),
                      base::human(*free));
  }
  return {};
}

// Logs the bases marked failed since the last call. The marks are set by whichever task met the
// failure; only the driver's thread may log.
void logFailedBases(updater& u) {
  for (const failedBase& b : u.f.bases.takeFailures()) {
    u.log(fmt::format("skipping {} for the rest of this run: {}", b.address, b.why));
  }
}

// The first steps of every run: the install root's folders and the recovery of an interrupted
// commit.
base::Status prepare(updater& u) {
  const Layout& l = u.layout;
  // The root itself may be a link (the player's choice); below it the engine follows none, so a
  // link in place of its own folders is replaced by a real folder.
  if (auto s = platform::MakeDirs(l.root); !s) return s;
  if (auto s = makeDirsBelow(l.root, l.game); !s) return s;
  if (auto s = makeDirsBelow(l.root, l.state); !s) return s;
  if (auto s = recover(l, commitHooks{u.o.BeforeOp, u.log}); !s) {
    return base::Fail("recovering from an interrupted update: {}", base::W(s.error()));
  }
  return {};
}

// The installed release, or none when there is none or it cannot be read (then why says why).
std::optional<InstalledRelease> readInstalled(updater& u, std::optional<base::Error>& why) {
  auto got = ReadInstalled(u.layout.root);
  if (got) return std::move(*got);
  u.log(fmt::format("installed manifest unreadable ({}), treating the game as not installed",
                    got.error()));
  why = std::move(got.error());
  return std::nullopt;
}

// Resolves the release the channel names and checks that this system can hold its names.
base::Result<fetchedManifest> resolve(updater& u, const base::Context& ctx,
                                      const std::optional<InstalledRelease>& installed) {
  // With a version to fall back on, a server that trickles cannot keep the player from the game:
  // the check has a deadline, and a store that cannot be reached at all is given up quickly.
  // Without one there is nothing else to do but wait for the store (the low-speed limit still
  // ends a trickle).
  u.f.unreachableRetries = installed ? kUnreachableRetries : -1;
  auto fetched = fetchManifest(u, ctx, installed ? deadline::after(u.o.CheckDeadline) : deadline{},
                               installed ? &*installed : nullptr);
  // The chunk downloads keep their retries: by then the store has answered.
  u.f.unreachableRetries = -1;
  logFailedBases(u);
  if (!fetched) return fetched;
  if (auto s = checkNames(u.layout, fetched->manifest); !s) return std::unexpected(s.error());
  return fetched;
}

std::optional<Manifest> manifestOf(std::optional<InstalledRelease>&& installed) {
  if (!installed) return std::nullopt;
  return std::move(installed->manifest);
}

// What the build of plan p would download: each chunk it cannot copy locally once, as the
// object it fetches (the compressed one where the store has it).
int64_t downloadBytes(const planResult& p) {
  std::unordered_set<Hash> fetched;
  int64_t n = 0;
  for (const File& f : p.changed) {
    for (const Chunk& c : f.Chunks) {
      if (p.sources.contains(c.H) || !fetched.insert(c.H).second) continue;
      n += c.Fetched();
    }
  }
  return n;
}

}  // namespace

base::Result<CheckResult> Check(const base::Context& ctx, Options opts) {
  updater u(std::move(opts));
  const base::ScopeGuard logBases([&u] { logFailedBases(u); });
  if (auto s = prepare(u); !s) return std::unexpected(s.error());

  CheckResult r;
  std::optional<InstalledRelease> installed = readInstalled(u, r.InstalledError);
  if (installed) r.From = installed->manifest.Version;
  auto fetched = resolve(u, ctx, installed);
  if (!fetched) return std::unexpected(fetched.error());
  r.To = fetched->manifest.Version;
  const planResult p = plan(u, manifestOf(std::move(installed)), fetched->manifest);
  r.UpToDate = p.changed.empty() && p.removed.empty();
  r.Download = downloadBytes(p);
  return r;
}

base::Result<UpdateResult> Update(const base::Context& ctx, Options opts) {
  updater u(std::move(opts));
  const Layout& l = u.layout;
  const commitHooks hooks{u.o.BeforeOp, u.log};
  // Whatever way the run ends, the bases it gave up on are in the log.
  const base::ScopeGuard logBases([&u] { logFailedBases(u); });

  if (auto s = prepare(u); !s) return std::unexpected(s.error());
  platform::TryRemoveAll(backupDir(l));
  removeTemporaryFiles(l.state);
  // Downloads write below the parts folder: a link there, or in place of a part file, goes.
  dropLink(partsDir(l));
  if (auto parts = platform::ListDir(partsDir(l))) {
    for (const platform::DirEntry& e : *parts) {
      if (e.type == platform::FileType::kSymlink) {
        (void)platform::Remove(platform::Join({partsDir(l), e.name}));
      }
    }
  }

  std::optional<base::Error> unreadable;
  std::optional<InstalledRelease> have = readInstalled(u, unreadable);
  auto fetched = resolve(u, ctx, have);
  if (!fetched) return std::unexpected(fetched.error());
  const Manifest& next = fetched->manifest;
  const std::optional<Manifest> installed = manifestOf(std::move(have));

  UpdateResult r;
  r.To = next.Version;
  if (installed) r.From = installed->Version;

  const planResult p = plan(u, installed, next);
  for (const File& f : p.changed) r.PlanTotalBytes += f.Size;
  u.total = r.PlanTotalBytes;
  r.FilesChanged = static_cast<int>(p.changed.size());
  r.FilesRemoved = static_cast<int>(p.removed.size());

  if (p.changed.empty() && p.removed.empty()) {
    if (!installed || installed->Version != next.Version) {
      if (auto s = atomicWrite(installedPath(l), fetched->bytes); !s) {
        return std::unexpected(s.error());
      }
    }
    applyShape(l, next, installed ? &*installed : nullptr, u.log);
    r.UpToDate = true;
    return r;
  }

  const std::string stage = versionStagingDir(l, next.Version);
  cleanOtherStages(stagingRoot(l), next.Version);
  if (auto s = makeDirsBelow(l.state, stage); !s) return std::unexpected(s.error());
  removeTemporaryFiles(stage);
  dropLink(platform::Join({stage, kProgressLogName}));
  u.prog.loadProgress(stage);
  if (auto s = checkSpace(u, p, static_cast<int64_t>(fetched->bytes.size())); !s) {
    return std::unexpected(s.error());
  }

  for (int pass = 1;; ++pass) {
    if (auto s =
            buildAll(u, ctx, next.Version, next.Launch, stage, p.sources, p.changed, p.patches);
        !s) {
      return std::unexpected(s.error());
    }
    logFailedBases(u);
    const std::vector<File> bad = verifyAll(u, next.Version, p.changed);
    if (bad.empty()) break;
    if (pass == 2) {
      return base::Fail("{} failed its hash check twice; nothing was installed", bad.front().Path);
    }
    for (const File& f : bad) {
      u.log(fmt::format("{} did not verify, rebuilding it", f.Path));
      (void)platform::Remove(staged(l, next.Version, f));
      u.prog.clearProgress(destRel(f));
    }
    u.prog.saveProgress(stage);
  }
  u.prog.closeProgress();

  for (const File& f : p.changed) r.SelfUpdated = r.SelfUpdated || f.Self;
  u.report(Phase::kInstall);
  if (auto s = commit(l, hooks, next, fetched->bytes, p.changed, p.removed); !s) {
    return std::unexpected(s.error());
  }
  applyShape(l, next, installed ? &*installed : nullptr, u.log);

  platform::TryRemoveAll(stagingRoot(l));
  platform::TryRemoveAll(partsDir(l));
  // After a self-update the previous launcher's file stays while that launcher still runs.
  platform::TryRemoveAll(backupDir(l));
  r.Downloaded = u.f.objBytes.load();
  r.Reused = u.reused.load();
  return r;
}

}  // namespace patch
