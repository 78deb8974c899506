// A small command-line option parser: text and on/off options written with one or two dashes.
//
//   -name=value, -name value   a text option; the next argument is its value even when it begins
//                              with a dash
//   -name, -name=false         an on/off option; it never takes the next argument
//   -name=5M, -name 500K       a size option: a text option whose value must be a byte count
//                              (base::parseSize)
//
// The last occurrence of an option counts. Parsing stops quietly at the first argument that does
// not begin with a dash, or is a lone "-" or "--"; that argument and the rest are not looked at.
#pragma once

#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace launcher {

struct option {
  std::string name;             // without dashes
  std::string usage;            // one line for the usage listing
  std::string shownDefault;     // appended to the usage in quotes when not empty (text options)
  std::string* text = nullptr;  // where a text option's value goes
  bool* flag = nullptr;         // where an on/off option's value goes
  int64_t* size = nullptr;      // where a size option's value goes
};

// The options of one program, named in the usage listing's heading. The targets must outlive
// every parseOptions call.
struct optionSet {
  std::string name;
  std::vector<option> options;
};

void addText(optionSet& set, std::string name, std::string* target, std::string usage,
             std::string shownDefault = "");
void addFlag(optionSet& set, std::string name, bool* target, std::string usage);
void addSize(optionSet& set, std::string name, int64_t* target, std::string usage);

enum class parseOutcome {
  kOk,
  kHelp,   // -h or -help: the usage listing was written
  kError,  // one line naming the fault and the usage listing were written
};

// Parses args (without the program name) into the options' targets. Messages go to err.
[[nodiscard]] parseOutcome parseOptions(const optionSet& set, std::span<const std::string> args,
                                        std::FILE* err);

// Writes the usage listing: a heading, then each option in alphabetical order with its usage
// text on the next line.
void printUsage(const optionSet& set, std::FILE* err);

// Reads an on/off value: 1 t T TRUE true True, 0 f F FALSE false False. False when text is none
// of these.
[[nodiscard]] bool parseBool(std::string_view text, bool& out);

}  // namespace launcher
