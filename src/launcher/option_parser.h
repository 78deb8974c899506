// The launcher's use of the option grammar (base/option_parser.h): options bound to the fields
// that receive their values, with messages and the usage listing written to a FILE*.
#pragma once

#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "base/option_parser.h"

namespace launcher {

// Where one option's value goes; a target keeps its value when the option is not given.
using optionTarget = std::variant<std::string*, bool*, int64_t*>;

// The options of one program, named in the usage listing's heading. The targets must outlive
// every parseOptions call.
struct optionSet {
  std::string name;
  std::vector<base::option> options;
  std::vector<optionTarget> targets;  // one per option, in the same order
};

// shownDefault is appended to the usage in quotes when not empty.
void addText(optionSet& set, std::string name, std::string* target, std::string usage,
             std::string shownDefault = "");
void addFlag(optionSet& set, std::string name, bool* target, std::string usage);
// A byte count such as 5M or 1.5K (base::parseSize).
void addSize(optionSet& set, std::string name, int64_t* target, std::string usage);

enum class parseOutcome {
  kOk,
  kHelp,   // -h or -help: the usage listing was written
  kError,  // one line naming the fault and the usage listing were written
};

// Parses args (without the program name) into the options' targets. Messages go to err.
[[nodiscard]] parseOutcome parseOptions(const optionSet& set, std::span<const std::string> args,
                                        std::FILE* err);

// Writes the usage listing (base::optionUsage).
void printUsage(const optionSet& set, std::FILE* err);

}  // namespace launcher
