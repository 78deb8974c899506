#include <stdlib.h>
#include <time.h>

#include "testing/system.h"

namespace testenv {

void SetEnv(const std::string& name, const std::optional<std::string>& value) {
  // An empty value removes the variable.
  ::_putenv_s(name.c_str(), value ? value->c_str() : "");
  ::_tzset();
}

std::optional<unsigned> ModeBits(const std::string&) { return std::nullopt; }

}  // namespace testenv
