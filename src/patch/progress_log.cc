#include "patch/progress_log.h"

#include <fmt/format.h>

#include <charconv>
#include <optional>
#include <string>

#include "patch/layout.h"
#include "platform/platform.h"

namespace patch {
namespace {

// Longest line, its line end included. Bounds the memory a damaged log can cost.
constexpr size_t kMaxLine = 64 * 1024;

std::string logPath(std::string_view versionStagingDir) {
  return platform::Join({versionStagingDir, kProgressLogName});
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// A decimal integer with an optional sign, digits only, within the 64-bit signed range.
std::optional<int64_t> parseIndex(std::string_view text) {
  size_t first = 0;
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
  } else if (!text.empty() && text.front() == '-') {
    first = 1;  // from_chars takes the minus sign itself
  }
  if (text.size() <= first) return std::nullopt;
  for (size_t i = first; i < text.size(); ++i) {
    if (!isDigit(text[i])) return std::nullopt;
  }
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

void addLine(progressMap& prog, std::string_view line) {
  const size_t tab = line.rfind('\t');
  if (tab == std::string_view::npos) return;
  auto index = parseIndex(line.substr(tab + 1));
  if (!index) return;
  auto it = prog.find(line.substr(0, tab));
  if (it == prog.end()) it = prog.emplace(std::string(line.substr(0, tab)), chunkSet{}).first;
  it->second.insert(*index);
}

std::string lineOf(std::string_view rel, int64_t index) {
  return fmt::format("{}\t{}\n", rel, index);
}

}  // namespace

void progressFile::append(std::string_view versionStagingDir, std::string_view line) {
  if (file_ && dir_ != versionStagingDir) close();
  if (!file_) {
    // A link, FIFO or hard link in the log's place is replaced: what it held is not ours.
    auto f = platform::OpenBelow(versionStagingDir, logPath(versionStagingDir),
                                 platform::OpenMode::kAppend, 0644, platform::Foreign::kReplace);
    if (!f) return;
    file_ = std::move(*f);
    dir_ = versionStagingDir;
  }
  (void)file_->Write(line);
}

void progressFile::close() {
  if (!file_) return;
  (void)file_->Close();
  file_.reset();
}

void progressSet::loadProgress(std::string_view versionStagingDir) {
  base::MutexLock lock(mu_);
  done_ = progressMap{};
  auto file = platform::Open(logPath(versionStagingDir), platform::OpenMode::kRead);
  if (!file) return;
  int64_t read = 0;
  std::string pending;  // bytes after the last line feed seen
  std::string buf(kMaxLine, '\0');
  for (;;) {
    auto n = file->Read(std::span(buf.data(), buf.size()));
    if (!n) return;
    if (*n == 0) break;
    read += static_cast<int64_t>(*n);
    // What lies beyond costs its chunks a rebuild; a line cut here would name a wrong chunk.
    if (read > kMaxProgressLogBytes) return;
    pending.append(buf.data(), *n);
    size_t start = 0;
    for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      if (nl + 1 - start > kMaxLine) return;
      size_t end = nl;
      if (end > start && pending[end - 1] == '\r') --end;
      addLine(done_, std::string_view(pending).substr(start, end - start));
    }
    pending.erase(0, start);
    // Whatever follows, this line is already too long.
    if (pending.size() > kMaxLine) return;
  }
  if (!pending.empty()) addLine(done_, pending);
}

bool progressSet::isDone(std::string_view rel, int64_t index) const {
  base::MutexLock lock(mu_);
  auto it = done_.find(rel);
  return it != done_.end() && it->second.contains(index);
}

void progressSet::markDone(std::string_view versionStagingDir, std::string_view rel,
                           int64_t index) {
  base::MutexLock lock(mu_);
  auto it = done_.find(rel);
  if (it == done_.end()) it = done_.emplace(std::string(rel), chunkSet{}).first;
  it->second.insert(index);
  // One write per line while the lock is held, so lines of several workers never interleave.
  file_.append(versionStagingDir, lineOf(rel, index));
}

void progressSet::clearProgress(std::string_view rel) {
  base::MutexLock lock(mu_);
  if (auto it = done_.find(rel); it != done_.end()) done_.erase(it);
}

void progressSet::saveProgress(std::string_view versionStagingDir) {
  base::MutexLock lock(mu_);
  std::string content;
  for (const auto& [rel, indexes] : done_) {
    for (int64_t index : indexes) content += lineOf(rel, index);
  }
  // The rewrite replaces the file: appends must go to the new one, and a file that is open cannot
  // be replaced everywhere.
  file_.close();
  (void)atomicWrite(logPath(versionStagingDir), content);
}

void progressSet::closeProgress() {
  base::MutexLock lock(mu_);
  file_.close();
}

progressMap progressSet::snapshot() const {
  base::MutexLock lock(mu_);
  return done_;
}

}  // namespace patch
