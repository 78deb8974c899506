/*
 * Sets or clears environment variables and reads permission bits for tests.
 */
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

#include "testing/system.h"

namespace testenv {

void SetEnv(const std::string& name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
  ::tzset();
}

std::optional<unsigned> ModeBits(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return st.st_mode & 0777;
}

}  // namespace testenv
