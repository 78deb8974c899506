/*
 * Passes the program's arguments and executable path to run and returns its exit code.
 */
#include "launcher/run.h"
#include "platform/platform.h"

int main(int argc, char** argv) {
  const platform::ConsoleText console;
  launcher::runArgs a;
  a.args = platform::Arguments(argc, argv);
  a.exePath = platform::ExecutablePath().value_or("");
  return launcher::run(a);
}
