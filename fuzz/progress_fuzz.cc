// loadProgress on an arbitrary progress.log, checked against a direct reading of its rules:
// lines end at "\n" (a "\r" before it dropped, the last line may lack it), a line longer than
// 64 KiB with its line end stops the reading, the last tab splits rel from a decimal index.
//
// To reach the line limit from small inputs, each byte 0x01 of the input stands for 4096 'a's.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "patch/layout.h"
#include "patch/progress_log.h"

namespace {

constexpr size_t kMaxLine = 64 * 1024;
constexpr size_t kRun = 4096;
// Past the first overlong line nothing is read; a bound keeps each run quick.
constexpr size_t kMaxContent = 4 * kMaxLine;

using model = std::map<std::string, std::set<int64_t>, std::less<>>;

std::optional<int64_t> index(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  const unsigned __int128 limit = negative ? (unsigned __int128)1 << 63 : ((unsigned __int128)1 << 63) - 1;
  unsigned __int128 v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
    if (v > limit) return std::nullopt;
  }
  if (negative) return v == limit ? INT64_MIN : -static_cast<int64_t>(v);
  return static_cast<int64_t>(v);
}

model expected(std::string_view content) {
  model m;
  while (!content.empty()) {
    const size_t nl = content.find('\n');
    const size_t len = nl == std::string_view::npos ? content.size() : nl + 1;
    if (len > kMaxLine) break;
    std::string_view line = content.substr(0, nl == std::string_view::npos ? len : nl);
    content.remove_prefix(len);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    const size_t tab = line.rfind('\t');
    if (tab == std::string_view::npos) continue;
    if (auto i = index(line.substr(tab + 1))) m[std::string(line.substr(0, tab))].insert(*i);
  }
  return m;
}

struct workspace {
  std::filesystem::path dir;
  patch::progressSet prog;
  workspace() {
    dir = std::filesystem::temp_directory_path() /
          ("rodizudizi-progress-fuzz-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
  }
  ~workspace() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static workspace* ws = new workspace;
  static bool cleanup = (std::atexit([] { delete ws; }), true);
  (void)cleanup;

  std::string content;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 1) {
      content.append(kRun, 'a');
    } else {
      content.push_back(static_cast<char>(data[i]));
    }
    if (content.size() > kMaxContent) return 0;
  }
  const std::string path = (ws->dir / patch::kProgressLogName).string();
  // A new file each time: truncating and rewriting one makes ext4 flush it at every close.
  std::remove(path.c_str());
  std::FILE* f = std::fopen(path.c_str(), "wb");
  FUZZ_CHECK(f != nullptr);
  FUZZ_CHECK(std::fwrite(content.data(), 1, content.size(), f) == content.size());
  FUZZ_CHECK(std::fclose(f) == 0);

  ws->prog.loadProgress(ws->dir.string());

  const model want = expected(content);
  const patch::progressMap got = ws->prog.snapshot();
  FUZZ_CHECK(got.size() == want.size());
  for (const auto& [rel, indexes] : want) {
    auto it = got.find(rel);
    FUZZ_CHECK(it != got.end());
    FUZZ_CHECK(it->second.size() == indexes.size());
    for (int64_t i : indexes) {
      FUZZ_CHECK(it->second.contains(i));
      FUZZ_CHECK(ws->prog.isDone(rel, i));
    }
  }
  return 0;
}
