// ParseManifest (decode and validate) on a large generated manifest, against simdjson's own
// parse of the same bytes in the same run.
//
//   manifest_bench [--files N] [--rounds R]
//
// Writes the JSON text of a valid manifest of N files (default 1,000,000, about 250 MB) straight
// into a string, never holding it as a record, so that the process's resident memory before the
// first parse is the text and little else. Each round then times, one after the other on this
// thread:
//   - the reference: simdjson's DOM parser on the text (the padded copy it needs included), the
//     parser then freed;
//   - ParseManifest (decoding and Validate);
//   - Validate alone on the record just decoded.
// Every figure is given by wall-clock time and by this thread's CPU time (user and system, page
// faults included), which a busy machine disturbs less; the summary holds the medians and the
// ratio of ParseManifest's throughput to the reference's. Peak memory is the peak resident size
// of the process (the text included) while one operation runs, as a multiple of the manifest's
// size: the kernel's high-water mark is reset before each.
//
// Paths carry upper-case letters, as game files often do, so that every duplicate-test key is
// lower-cased: the slower case.
#include <fmt/format.h>
#include <malloc.h>
#include <simdjson.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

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

// The peak resident size since the last resetPeak (VmHWM), in bytes; -1 if unknown.
int64_t peakResidentBytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtoll(line.c_str() + 6, nullptr, 10) * 1024;
  }
  return -1;
}

bool resetPeak() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  clear.flush();
  return static_cast<bool>(clear);
}

double threadSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

struct Sample {
  double wall = 0, cpu = 0;  // seconds
  double peak = 0;           // peak resident bytes / manifest bytes
};

// Runs op once; cleanup (untimed) releases what it kept so that the next operation starts from
// the text alone.
Sample measure(const std::function<void()>& op, const std::function<void()>& cleanup) {
  malloc_trim(0);
  const bool reset = resetPeak();
  const auto wall0 = std::chrono::steady_clock::now();
  const double cpu0 = threadSeconds();
  op();
  Sample s;
  s.cpu = threadSeconds() - cpu0;
  s.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
  s.peak =
      reset ? static_cast<double>(peakResidentBytes()) / static_cast<double>(gText.size()) : -1;
  cleanup();
  malloc_trim(0);
  return s;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double loadAverage() {
  double load[1] = {0};
  return getloadavg(load, 1) == 1 ? load[0] : -1;
}

}  // namespace

int main(int argc, char** argv) {
  size_t files = 1000000;
  int rounds = 5;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--files") == 0 && i + 1 < argc) {
      files = std::strtoull(argv[++i], nullptr, 10);
    } else if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) {
      rounds = std::max(1, std::atoi(argv[++i]));
    } else {
      fmt::print(stderr, "usage: manifest_bench [--files N] [--rounds R]\n");
      return 2;
    }
  }

  gText = generate(files);
  gText.shrink_to_fit();
  const double size = static_cast<double>(gText.size());
  const double mb = size / 1e6;
  fmt::print(
      "manifest: {} files, {:.1f} MB ({:.0f} bytes per file); resident before parsing "
      "{:.1f} MB; load average {:.2f}\n",
      files, mb, size / static_cast<double>(files), static_cast<double>(residentBytes()) / 1e6,
      loadAverage());

  std::vector<Sample> ref, parse, validate;
  for (int round = 0; round < rounds; ++round) {
    ref.push_back(measure(
        [] {
          simdjson::dom::parser parser;
          simdjson::dom::element root;
          if (parser.parse(gText).get(root) != simdjson::SUCCESS) std::abort();
        },
        [] {}));
    base::Result<patch::Manifest> m;
    parse.push_back(measure([&] { m = patch::ParseManifest(gText); }, [] {}));
    if (!m) {
      fmt::print("the generated manifest does not parse: {}\n", m.error());
      return 1;
    }
    validate.push_back(measure(
        [&] {
          if (!m->Validate()) std::abort();
        },
        [&] { m = base::Result<patch::Manifest>(); }));
    fmt::print(
        "round {}: simdjson {:.0f} ms ({:.0f} ms CPU), peak {:.2f}x; ParseManifest {:.0f} ms "
        "({:.0f} ms CPU), peak {:.2f}x; Validate {:.0f} ms ({:.0f} ms CPU)\n",
        round + 1, ref.back().wall * 1e3, ref.back().cpu * 1e3, ref.back().peak,
        parse.back().wall * 1e3, parse.back().cpu * 1e3, parse.back().peak,
        validate.back().wall * 1e3, validate.back().cpu * 1e3);
  }

  const auto med = [](const std::vector<Sample>& v, double Sample::*field) {
    std::vector<double> x;
    for (const Sample& s : v) x.push_back(s.*field);
    return median(x);
  };
  const auto line = [&](std::string_view name, const std::vector<Sample>& v) {
    fmt::print(
        "{:<26} {:7.1f} MB/s by wall clock, {:7.1f} MB/s by CPU time, peak {:.2f}x the "
        "manifest\n",
        name, mb / med(v, &Sample::wall), mb / med(v, &Sample::cpu), med(v, &Sample::peak));
  };
  fmt::print("medians of {} rounds:\n", rounds);
  line("simdjson DOM (reference)", ref);
  line("ParseManifest", parse);
  line("Validate alone", validate);
  fmt::print(
      "ParseManifest / simdjson: {:.2f}x by wall clock, {:.2f}x by CPU time; load average "
      "{:.2f}\n",
      med(ref, &Sample::wall) / med(parse, &Sample::wall),
      med(ref, &Sample::cpu) / med(parse, &Sample::cpu), loadAverage());
  return 0;
}
