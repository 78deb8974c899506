#include "testing/temp_dir.h"

#include <fmt/format.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include "platform/platform.h"

namespace testenv {

TempDir::TempDir() : TempDir("") {}

TempDir::TempDir(const std::string& parent, std::string_view prefix) {
  std::string base = parent;
  if (base.empty()) {
    const char* env = std::getenv("TMPDIR");
    std::error_code ec;
    const std::u8string tmp = std::filesystem::temp_directory_path(ec).u8string();
    base = env && *env ? std::string(env) : std::string(tmp.begin(), tmp.end());
  }
  // A name no other test process picks; creating the folder is what claims it. Not through the
  // platform's calls, so that a fault hook or the power-cut recorder never sees it.
  static std::atomic<unsigned> next{0};
  static const unsigned salt = std::random_device{}();
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string path =
        platform::Join({base, fmt::format("{}-{}-{:x}-{}", prefix, platform::ProcessId(), salt,
                                          next.fetch_add(1))});
    // The name is UTF-8 on every system (a plain string would be the Windows code page's).
    const std::u8string name(reinterpret_cast<const char8_t*>(path.data()), path.size());
    std::error_code ec;
    if (std::filesystem::create_directory(std::filesystem::path(name), ec)) {
      path_ = path;
      return;
    }
    if (ec) {
      std::fprintf(stderr, "making a temporary folder in %s: %s\n", base.c_str(),
                   ec.message().c_str());
      std::abort();
    }
  }
  std::fprintf(stderr, "no free temporary folder name in %s\n", base.c_str());
  std::abort();
}

TempDir::~TempDir() {
  if (!path_.empty()) (void)platform::RemoveAll(path_);
}

// A moved-from string may keep its text, so it is cleared explicitly; otherwise both objects would
// delete the folder.
TempDir::TempDir(TempDir&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }

TempDir& TempDir::operator=(TempDir&& other) noexcept {
  if (this != &other) {
    if (!path_.empty()) (void)platform::RemoveAll(path_);
    path_ = std::move(other.path_);
    other.path_.clear();
  }
  return *this;
}

}  // namespace testenv
