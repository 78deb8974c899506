// ParseManifest (decode and validate) on a large generated manifest.
//
//   manifest_bench [--files N] [Google Benchmark flags]
//
// Writes the JSON text of a valid manifest of N files (default 1,000,000, about 250 MB) straight
// into a string, never holding it as a record, so that the process's resident memory before the
// first parse is the text and little else. Then times ParseManifest and Validate alone, and
// prints the peak resident memory (getrusage) as a multiple of the manifest's size, once for the
// whole process and once counting only what came on top of the text.
//
// Paths carry upper-case letters, as game files often do, so that every duplicate-test key is a
// lower-cased copy: the slower case.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "patch/manifest.h"

namespace {

std::string gText;

// xorshift64: fast and reproducible; the digests only need the right form.
struct Rng {
  uint64_t x = 0x9E3779B97F4A7C15ULL;
  uint64_t next() {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
  }
};

void appendHex64(std::string& out, Rng& rng) {
  static constexpr char kDigits[] = "0123456789abcdef";
  for (int word = 0; word < 4; ++word) {
    uint64_t v = rng.next();
    for (int i = 0; i < 16; ++i, v >>= 4) out.push_back(kDigits[v & 15]);
  }
}

std::string generate(size_t files) {
  std::string out;
  out.reserve(files * 280 + 256);
  out.append(
      R"({"format":1,"version":"2026.10.22.151928","commit":"0123456789abcdef",)"
      R"("created":"2026-10-22T15:19:28Z","launch":"Content/Bin/Game.exe","files":[)");
  Rng rng;
  for (size_t i = 0; i < files; ++i) {
    if (i > 0) out.push_back(',');
    out.append(R"({"path":")");
    if (i == 0) {
      out.append("Content/Bin/Game.exe");
    } else {
      fmt::format_to(std::back_inserter(out), "Content/Data{:03}/Pack{:02}/File{:07}.pak", i % 1000,
                     (i / 1000) % 100, i);
    }
    // Mostly one chunk of up to 4 MiB; some empty files, some with several chunks.
    const uint64_t r = rng.next() % 100;
    const int chunks = r < 8 ? 0 : r < 80 ? 1 : r < 95 ? 2 : 3 + static_cast<int>(r % 4);
    int64_t lengths[8];
    int64_t size = 0;
    for (int c = 0; c < chunks; ++c) {
      lengths[c] = 1 + static_cast<int64_t>(rng.next() % (4 << 20));
      size += lengths[c];
    }
    fmt::format_to(std::back_inserter(out), R"(","size":{},"sha256":")", size);
    appendHex64(out, rng);
    out.append(R"(","chunks":[)");
    for (int c = 0; c < chunks; ++c) {
      out.append(c == 0 ? R"({"h":")" : R"(,{"h":")");
      appendHex64(out, rng);
      fmt::format_to(std::back_inserter(out), R"(","n":{}}})", lengths[c]);
    }
    out.append("]}");
  }
  out.append("]}");
  return out;
}

int64_t residentBytes() {
  std::ifstream statm("/proc/self/statm");
  int64_t total = 0, resident = 0;
  statm >> total >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

int64_t peakResidentBytes() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<int64_t>(ru.ru_maxrss) * 1024;
}

void BM_ParseManifest(benchmark::State& state) {
  for (auto _ : state) {
    base::Result<patch::Manifest> m = patch::ParseManifest(gText);
    if (!m) {
      state.SkipWithError(m.error().message.c_str());
      return;
    }
    benchmark::DoNotOptimize(m->Files.data());
    // Freeing the record and handing the freed heap back keeps one iteration's leftovers out of
    // the next one's peak, as in a process that parses once.
    state.PauseTiming();
    m = base::Result<patch::Manifest>();
    malloc_trim(0);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(gText.size()));
  state.counters["peak_rss_x"] =
      static_cast<double>(peakResidentBytes()) / static_cast<double>(gText.size());
}
BENCHMARK(BM_ParseManifest)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

void BM_Validate(benchmark::State& state) {
  base::Result<patch::Manifest> m = patch::ParseManifest(gText);
  if (!m) {
    state.SkipWithError(m.error().message.c_str());
    return;
  }
  for (auto _ : state) {
    base::Status st = m->Validate();
    benchmark::DoNotOptimize(st);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(gText.size()));
}
BENCHMARK(BM_Validate)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

}  // namespace

int main(int argc, char** argv) {
  size_t files = 1000000;
  // Our own flag first; the rest goes to Google Benchmark.
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--files") == 0 && i + 1 < argc) {
      files = std::strtoull(argv[++i], nullptr, 10);
    } else {
      argv[kept++] = argv[i];
    }
  }
  argc = kept;

  gText = generate(files);
  gText.shrink_to_fit();
  const int64_t baseline = residentBytes();
  const double size = static_cast<double>(gText.size());
  fmt::print("manifest: {} files, {:.1f} MB ({:.0f} bytes per file); resident before parsing "
             "{:.1f} MB\n",
             files, size / 1e6, size / static_cast<double>(files),
             static_cast<double>(baseline) / 1e6);
  {
    base::Result<patch::Manifest> m = patch::ParseManifest(gText);
    if (!m) {
      fmt::print("the generated manifest does not parse: {}\n", m.error());
      return 1;
    }
    fmt::print("resident with the parsed manifest held: {:.1f} MB (the record: {:.2f} x the text); "
               "peak so far {:.2f} x the text\n",
               static_cast<double>(residentBytes()) / 1e6,
               static_cast<double>(residentBytes() - baseline) / size,
               static_cast<double>(peakResidentBytes()) / size);
  }

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  const int64_t peak = peakResidentBytes();
  fmt::print("peak resident: {:.1f} MB = {:.2f} x the manifest; above the text before parsing: "
             "{:.1f} MB = {:.2f} x\n",
             static_cast<double>(peak) / 1e6, static_cast<double>(peak) / size,
             static_cast<double>(peak - baseline) / 1e6,
             static_cast<double>(peak - baseline) / size);
  return 0;
}
