// The command-line grammar of both programs: options written with one or two dashes, and, for a
// program made of commands, a command word before them.
//
//   -name=value, -name value   a text, size or count option; the next argument is its value even
//                              when it begins with a dash
//   -name, -name=false         an on/off option (parseBool's words); it never takes the next
//                              argument
//   -name=1.5M, -name 500K     a size option: a byte count (parseSize)
//   -name=8, -name 8           a count option: a whole number within the option's bounds
//
// The last occurrence of an option counts. Parsing stops quietly at the first argument that does
// not begin with a dash, or is a lone "-" or "--"; that argument and the rest are not looked at.
// -h and -help, unless declared, ask for help.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace base {

enum class optionKind { kText, kFlag, kSize, kCount };

// One declared option. Made by textOption and its siblings, then refined with the setters:
//   textOption("store").placeholder("DIR").required()
//   countOption("threads", 1, 256).placeholder("N").byDefault(4)
struct option {
  std::string name;  // without dashes
  optionKind kind = optionKind::kText;
  std::string usage;         // one line for the option listing
  std::string valueName;     // what the listing or a command's synopsis calls the value
  std::string text;          // a text option's value when not given; listed when not empty
  int64_t number = 0;        // a size or count option's value when not given
  int64_t min = 0, max = 0;  // a count's bounds, both included
  bool mandatory = false;    // not giving it is an error ("-name is required")

  option placeholder(std::string v) && {
    valueName = std::move(v);
    return std::move(*this);
  }
  option byDefault(std::string v) && {
    text = std::move(v);
    return std::move(*this);
  }
  option byDefault(int64_t v) && {
    number = v;
    return std::move(*this);
  }
  option required() && {
    mandatory = true;
    return std::move(*this);
  }
};

[[nodiscard]] option textOption(std::string name, std::string usage = "");
[[nodiscard]] option flagOption(std::string name, std::string usage = "");
// Not given, a size option reads 0 unless byDefault says otherwise.
[[nodiscard]] option sizeOption(std::string name, std::string usage = "");
// Not given, a count option reads min unless byDefault says otherwise.
[[nodiscard]] option countOption(std::string name, int64_t min, int64_t max,
                                 std::string usage = "");

// What a command line gave each declared option, or the option's default.
struct optionValue {
  std::string text;
  int64_t number = 0;  // a size or count
  bool on = false;     // an on/off option
  bool given = false;  // the command line names it
};

struct optionValues {
  std::map<std::string, optionValue, std::less<>> byName;

  // The value of a declared option; asking for an undeclared one is a bug that ends the program.
  [[nodiscard]] const std::string& text(std::string_view name) const;
  [[nodiscard]] int64_t number(std::string_view name) const;
  [[nodiscard]] bool flag(std::string_view name) const;
  [[nodiscard]] bool given(std::string_view name) const;
  [[nodiscard]] const optionValue& at(std::string_view name) const;
};

// Why a command line was not taken: a help request, or one line naming the fault.
struct usageFault {
  std::string message;  // empty for a help request
  bool help = false;
};

struct parsedOptions {
  optionValues values;
  size_t rest = 0;  // index of the first argument not looked at (args.size() when none)
};

// Parses args (without the program name or command word) against options.
[[nodiscard]] std::expected<parsedOptions, usageFault> parseOptions(
    std::span<const option> options, std::span<const std::string> args);

// The option listing: "Usage of <program>:", then each option in alphabetical order, its name
// and value name on one line and its usage on the next.
[[nodiscard]] std::string optionUsage(std::string_view program, std::span<const option> options);

// What a program does with a command's values: its exit code, or why the command line is
// refused after all (a check across options, say).
using commandRun = std::function<std::expected<int, usageFault>(const optionValues&)>;

// One command of a program made of commands: its word, its options, the lines that describe it in
// the usage listing (each ended by a line feed, not indented) and what it does.
struct command {
  std::string name;
  std::vector<option> options;
  std::string about;
  commandRun run;
};

struct parsedCommand {
  const command* which = nullptr;
  optionValues values;
};

// Parses args whose first element names a command ("help", -h, -help and --help ask for help).
// A command takes nothing but its options: the first other argument is refused.
[[nodiscard]] std::expected<parsedCommand, usageFault> parseCommand(
    std::span<const command> commands, std::span<const std::string> args);

// Parses args with parseCommand and runs the command found.
[[nodiscard]] std::expected<int, usageFault> runCommand(std::span<const command> commands,
                                                        std::span<const std::string> args);

// The usage listing of a program made of commands: "usage: <program> COMMAND [options]", then
// each command's synopsis (mandatory options bare, the others in brackets, wrapped at 90
// columns) and its description, then notes.
[[nodiscard]] std::string commandUsage(std::string_view program, std::span<const command> commands,
                                       std::string_view notes);

// Reads an on/off value: 1 t T TRUE true True, 0 f F FALSE false False. False when text is none
// of these.
[[nodiscard]] bool parseBool(std::string_view text, bool& out);

// Reads a whole number from min to max in decimal digits, such as "8" (a sign only for a
// negative min).
[[nodiscard]] Result<int64_t> parseCount(std::string_view text, int64_t min, int64_t max);

}  // namespace base
