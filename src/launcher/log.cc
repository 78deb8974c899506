#include "launcher/log.h"

#include "launcher/events.h"
#include "patch/layout.h"

namespace launcher {

void logFunc::line(std::string_view message) const {
  if (out != nullptr) {
    if (json) {
      std::fputs(messageLine(message).c_str(), out);
    } else {
      std::fwrite(message.data(), 1, message.size(), out);
      std::fputc('\n', out);
    }
    std::fflush(out);
  }
  if (file != nullptr && file->IsOpen()) {
    // One write per line, so lines of two launchers appending to one file never mix.
    (void)file->Write(fmt::format("{} {}\n", platform::LocalTimeText(now()), message));
  }
}

int failFunc::line(std::string_view message) const {
  log->line(message);
  if (failure != nullptr) *failure = std::string(message);
  if (noPause) return 1;
  std::fputs("Press Enter to close. ", out);
  std::fflush(out);
  // Whatever was typed up to the line feed is discarded. Ctrl+C ends the wait as Enter does: the
  // player may not know that Enter is wanted, and the window's close button should not be the
  // only other way out.
  const base::Context never;
  if (!platform::DiscardLine(in, interrupt != nullptr ? *interrupt : never)) {
    std::fputc('\n', out);
    std::fflush(out);
  }
  return 1;
}

std::optional<platform::File> openLog(std::string_view stateDir) {
  const std::string path = platform::Join({stateDir, patch::kLogName});
  // A link, FIFO or hard link planted in the log's place is replaced, never appended through.
  auto f = platform::OpenBelow(stateDir, path, platform::OpenMode::kAppend, 0644,
                               platform::Foreign::kReplace);
  if (!f) return std::nullopt;
  if (auto size = f->Size(); size && *size > kLogLimit) (void)f->SetLength(0);
  return std::move(*f);
}

}  // namespace launcher
