#include "launcher/run.h"
#include "platform/platform.h"

int main(int argc, char** argv) {
  launcher::runArgs a;
  a.args.assign(argv + 1, argv + argc);
  a.exePath = platform::ExecutablePath().value_or("");
  return launcher::run(a);
}
