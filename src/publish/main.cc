// rodizudizi-publish: publishes game releases into a release store.
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "platform/platform.h"
#include "publish/cli.h"

int main(int argc, char** argv) {
  const platform::ConsoleText console;
  const std::vector<std::string> args = platform::Arguments(argc, argv);
  base::Context stop;
  // Console interrupts end the server cleanly; the other commands are cut short by their default.
  const bool serving = !args.empty() && args[0] == "serve";
  std::optional<platform::InterruptWatch> watch;
  if (serving) {
    if (auto w = platform::WatchInterrupts(stop)) watch = std::move(*w);
  }
  const int code =
      publish::RunCommand(args, std::cout, std::cerr, stop, platform::StandardErrorIsTerminal());
  std::cout.flush();
  return code;
}
