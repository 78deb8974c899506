// Planning speed on large install roots.
//
//   plan_bench [--files N] [--verify-mib M] [--dir D] [--runs R]
//
// 1. An up-to-date release of N small files (default 100000): plan without Verify, which should
//    look up each file's metadata once and read no content.
// 2. M MiB (default 1024) of installed files, warm in the page cache: plan with Verify, compared
//    with one `openssl dgst -sha256` process hashing the same files in the same run.
//
// Prints the best of R runs (default 3) of each measurement and the throughput ratio.
#include <fmt/format.h>
#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "base/crypto.h"
#include "patch/layout.h"
#include "patch/manifest.h"
#include "patch/plan.h"
#include "platform/platform.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Processor time of the whole process, all threads, in seconds.
double cpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Fast reproducible filler; the content only has to differ between files.
void fill(std::string& buf, uint64_t seed) {
  uint64_t x = seed * 0x9E3779B97F4A7C15ULL + 1;
  for (size_t i = 0; i + 8 <= buf.size(); i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    std::memcpy(buf.data() + i, &x, 8);
  }
}

bool writeFile(const std::string& path, std::string_view data) {
  if (!platform::MakeDirs(platform::Dir(path))) return false;
  auto f = platform::Open(path, platform::OpenMode::kReadWriteTrunc);
  if (!f || !f->Write(data) || !f->Close()) return false;
  return true;
}

patch::File fileOf(std::string path, const std::string& content, int64_t chunk) {
  patch::File f;
  f.Path = std::move(path);
  f.Size = static_cast<int64_t>(content.size());
  f.SHA256 = base::Sha256Hex(content);
  for (int64_t off = 0; off < f.Size; off += chunk) {
    const std::string_view piece = std::string_view(content).substr(off, chunk);
    f.Chunks.push_back({base::Sha256Hex(piece), static_cast<int64_t>(piece.size())});
  }
  return f;
}

template <typename F>
double best(int runs, F&& f) {
  double b = 1e300;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    f();
    b = std::min(b, seconds(Clock::now() - start));
  }
  return b;
}

}  // namespace

int main(int argc, char** argv) {
  int64_t files = 100000;
  int64_t verifyMiB = 1024;
  int runs = 3;
  std::string dir;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view a = argv[i];
    if (a == "--files") {
      files = std::atoll(argv[i + 1]);
    } else if (a == "--verify-mib") {
      verifyMiB = std::atoll(argv[i + 1]);
    } else if (a == "--runs") {
      runs = std::atoi(argv[i + 1]);
    } else if (a == "--dir") {
      dir = argv[i + 1];
    } else {
      std::fprintf(stderr, "unknown option %s\n", argv[i]);
      return 2;
    }
  }
  bool ownDir = false;
  if (dir.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/plan-bench-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) {
      std::perror("mkdtemp");
      return 1;
    }
    dir = tmpl;
    ownDir = true;
  }

  // 1. Up to date, no Verify.
  if (files > 0) {
    const patch::Layout l = patch::MakeLayout(platform::Join({dir, "small"}));
    patch::Manifest m;
    m.Format = 1;
    m.Version = "1";
    m.Files.reserve(files);
    std::string content(256, '\0');
    for (int64_t i = 0; i < files; ++i) {
      fill(content, static_cast<uint64_t>(i));
      patch::File f = fileOf(fmt::format("d{:03}/f{:06}.dat", i % 1000, i), content, 64 << 10);
      if (!writeFile(patch::dest(l, f), content)) {
        std::fprintf(stderr, "cannot write %s\n", patch::dest(l, f).c_str());
        return 1;
      }
      m.Files.push_back(std::move(f));
    }
    size_t changed = 0;
    size_t sources = 0;
    double t = 1e300;
    double cpu = 1e300;
    for (int i = 0; i < runs; ++i) {
      const auto start = Clock::now();
      const double cpuStart = cpuSeconds();
      const patch::planResult r =
          patch::plan(l, patch::planSettings{.verify = false, .ignoreCase = {}}, m, m);
      // The result's release is not part of planning.
      t = std::min(t, seconds(Clock::now() - start));
      cpu = std::min(cpu, cpuSeconds() - cpuStart);
      changed = r.changed.size();
      sources = r.sources.size();
    }
    fmt::print(
        "plan, {} files up to date: {:.3f} s elapsed, {:.3f} s processor (changed {}, local "
        "chunk sources {})\n",
        files, t, cpu, changed, sources);
    fmt::print("  goal under 0.5 s: {}\n", t < 0.5 ? "met" : "missed");
  }

  // 2. Verify over verifyMiB of installed files, against one openssl process.
  if (verifyMiB > 0) {
    const patch::Layout l = patch::MakeLayout(platform::Join({dir, "big"}));
    constexpr int64_t kFileMiB = 8;
    patch::Manifest m;
    m.Format = 1;
    m.Version = "1";
    std::string content(kFileMiB << 20, '\0');
    std::string command = "openssl dgst -sha256";
    for (int64_t i = 0; i * kFileMiB < verifyMiB; ++i) {
      fill(content, static_cast<uint64_t>(i) + 7);
      patch::File f = fileOf(fmt::format("pak{:04}.dat", i), content, 1 << 20);
      if (!writeFile(patch::dest(l, f), content)) return 1;
      command += " " + patch::dest(l, f);
      m.Files.push_back(std::move(f));
    }
    command += " > /dev/null";
    const double bytes = static_cast<double>(m.Files.size() * (kFileMiB << 20));
    // Warm the cache, then measure both in alternation so that both see the same machine load.
    (void)patch::plan(l, patch::planSettings{.verify = true, .ignoreCase = {}}, m, m);
    double tPlan = 1e300;
    double tOpenssl = 1e300;
    size_t changed = 0;
    for (int i = 0; i < runs; ++i) {
      tPlan = std::min(
          tPlan, best(1, [&] {
            changed = patch::plan(l, patch::planSettings{.verify = true, .ignoreCase = {}}, m, m)
                          .changed.size();
          }));
      tOpenssl = std::min(tOpenssl, best(1, [&] {
                            if (std::system(command.c_str()) != 0) std::abort();
                          }));
    }
    const double mibs = bytes / (1 << 20);
    fmt::print("plan with Verify, {:.0f} MiB in {} files: {:.3f} s, {:.0f} MiB/s (changed {})\n",
               mibs, m.Files.size(), tPlan, mibs / tPlan, changed);
    fmt::print("openssl dgst -sha256, same files:   {:.3f} s, {:.0f} MiB/s\n", tOpenssl,
               mibs / tOpenssl);
    const double ratio = tOpenssl / tPlan;
    fmt::print("  throughput ratio {:.2f}x (goal at least 1.6x): {}\n", ratio,
               ratio >= 1.6 ? "met" : "missed");
  }

  if (ownDir) (void)platform::RemoveAll(dir);
  return 0;
}
