// One launcher run, from the command line to the exit code.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace launcher {

// What a run takes from its process; tests give their own.
struct runArgs {
  std::vector<std::string> args;  // the command line without the program name
  std::string exePath;            // the launcher's executable; empty when unknown
  std::FILE* out = stdout;        // messages, the progress line and the pause prompt
  std::FILE* err = stderr;        // the option parser's messages
  std::FILE* in = stdin;          // read once after a failure, unless -no-pause
};

// Parses the options, merges the settings, prepares the state folder and the log, watches
// console interrupts, takes the lock, hands over to the update and starts the game. Returns the
// exit code: 0 on success or after -version, 1 after a failure, 2 for bad options or help.
// Everything it acquires is given back before it returns: the lock, then the interrupt watch,
// then the log file.
[[nodiscard]] int run(const runArgs& a);

}  // namespace launcher
