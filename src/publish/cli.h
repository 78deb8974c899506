// The command line of rodizudizi-publish.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "base/context.h"

namespace publish {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

// Runs one command. args holds the arguments after the program name. Results go to out,
// progress, problems and errors to err; errTerminal says err is a terminal, where progress is one
// line redrawn in place. A running server stops when stop is cancelled.
int RunCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
               const base::Context& stop, bool errTerminal = false);

}  // namespace publish
