#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "platform/internal.h"

namespace platform {

std::vector<std::string> Arguments(int argc, char** argv) {
  if (argc <= 1) return {};
  return std::vector<std::string>(argv + 1, argv + argc);
}

namespace internal {

inputState awaitInput(std::FILE* in, const base::Context& ctx) {
  const int fd = ::fileno(in);
  if (fd < 0) return inputState::kReady;
  // The interrupt watch only cancels the context, so it is looked at between short waits.
  constexpr int kSliceMs = 50;
  for (;;) {
    if (ctx.Cancelled()) return inputState::kCancelled;
    pollfd p{fd, POLLIN, 0};
    const int n = ::poll(&p, 1, kSliceMs);
    if (n > 0 || (n < 0 && errno != EINTR)) return inputState::kReady;
  }
}

}  // namespace internal

bool StandardErrorIsTerminal() { return ::isatty(STDERR_FILENO) == 1; }

// Linux terminals take UTF-8 as they are.
ConsoleText::ConsoleText() = default;
ConsoleText::~ConsoleText() = default;

}  // namespace platform
