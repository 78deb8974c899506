// rodizudizi-publish: publishes game releases into a release store.
#include <atomic>
#include <chrono>
#include <csignal>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "publish/cli.h"

namespace {

std::atomic<bool> gStop{false};  // lock-free, so the handler may set it

extern "C" void onStop(int) { gStop.store(true); }

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  base::Context stop;
  // Interrupts end the server cleanly; the other commands are cut short by their default.
  const bool serving = !args.empty() && args[0] == "serve";
  std::jthread watcher;
  if (serving) {
    std::signal(SIGINT, onStop);
    std::signal(SIGTERM, onStop);
    watcher = std::jthread([stop](std::stop_token token) {
      while (!token.stop_requested() && !gStop.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      stop.Cancel();
    });
  }
  const int code = publish::RunCommand(args, std::cout, std::cerr, stop);
  std::cout.flush();
  return code;
}
