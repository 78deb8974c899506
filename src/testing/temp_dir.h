// A temporary folder for one test, deleted with everything in it when the object goes.
#pragma once

#include <string>
#include <string_view>

namespace testenv {

class TempDir {
 public:
  TempDir();
  // Below parent instead of TMPDIR (an empty parent means TMPDIR), its name beginning with
  // prefix: any UTF-8 text, for tests of names that are not ASCII.
  explicit TempDir(const std::string& parent, std::string_view prefix = "rodizudizi-test");
  ~TempDir();
  TempDir(TempDir&& other) noexcept;
  TempDir& operator=(TempDir&& other) noexcept;
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace testenv
