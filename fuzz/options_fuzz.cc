// parseCommandLine on arbitrary argument lists (the input split at NUL bytes, which no real
// argument holds): no crash, no undefined behaviour, and the game arguments are exactly those
// after the first "--".
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.h"
#include "launcher/settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::FILE* sink = std::fopen("/dev/null", "w");
  std::vector<std::string> args;
  if (size > 0) {
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    for (;;) {
      const size_t nul = rest.find('\0');
      args.emplace_back(rest.substr(0, nul));
      if (nul == std::string_view::npos) break;
      rest.remove_prefix(nul + 1);
    }
  }
  auto cl = launcher::parseCommandLine(args, "/default/root", sink);
  if (!cl) return 0;

  std::vector<std::string> game;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--") {
      game.assign(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      break;
    }
  }
  FUZZ_CHECK(cl->gameArgs == game);
  return 0;
}
