// Reading one line that a console interrupt can cut short.
#include "platform/internal.h"

namespace platform {

Status DiscardLine(std::FILE* in, const base::Context& ctx) {
  // Unbuffered, the system's readiness says whether the next character would keep us waiting;
  // a buffered stream could hold the rest of a line that the system no longer sees.
  std::setvbuf(in, nullptr, _IONBF, 0);
  for (;;) {
    switch (internal::awaitInput(in, ctx)) {
      case internal::inputState::kCancelled:
        return ctx.Err();
      case internal::inputState::kLineEnded:
        return {};
      case internal::inputState::kReady:
        break;
    }
    const int c = std::getc(in);
    if (c == EOF || c == '\n') return {};
  }
}

}  // namespace platform
