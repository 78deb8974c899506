/*
 * Ties options of the base grammar to typed pointers and copies the parsed values through them.
 * Each add function appends to options and targets together, so an index means the same option in
 * both lists. parseOptions relies on that pairing, and writes to no target until the whole line
 * has parsed.
 */
#include "launcher/option_parser.h"

#include <fmt/format.h>

#include <type_traits>

namespace launcher {

void addText(optionSet& set, std::string name, std::string* target, std::string usage,
             std::string shownDefault) {
  set.options.push_back(
      base::textOption(std::move(name), std::move(usage)).byDefault(std::move(shownDefault)));
  set.targets.emplace_back(target);
}

void addFlag(optionSet& set, std::string name, bool* target, std::string usage) {
  set.options.push_back(base::flagOption(std::move(name), std::move(usage)));
  set.targets.emplace_back(target);
}

void addSize(optionSet& set, std::string name, int64_t* target, std::string usage) {
  set.options.push_back(base::sizeOption(std::move(name), std::move(usage)));
  set.targets.emplace_back(target);
}

parseOutcome parseOptions(const optionSet& set, std::span<const std::string> args, std::FILE* err) {
  auto parsed = base::parseOptions(set.options, args);
  if (!parsed) {
    // A request for help is not a fault, so it gets the listing without a message line.
    if (!parsed.error().help) fmt::print(err, "{}\n", parsed.error().message);
    printUsage(set, err);
    return parsed.error().help ? parseOutcome::kHelp : parseOutcome::kError;
  }
  for (size_t i = 0; i < set.options.size(); ++i) {
    const base::optionValue& v = parsed->values.at(set.options[i].name);
    // Skipping here lets the caller's initial values serve as the defaults; shownDefault is only
    // usage text.
    if (!v.given) continue;
    std::visit(
        [&](auto* target) {
          using T = std::remove_pointer_t<decltype(target)>;
          // The pointer's type picks the field to copy, so it must match the kind of option added.
          if constexpr (std::is_same_v<T, std::string>) {
            *target = v.text;
          } else if constexpr (std::is_same_v<T, bool>) {
            *target = v.on;
          } else {
            *target = v.number;
          }
        },
        set.targets[i]);
  }
  return parseOutcome::kOk;
}

void printUsage(const optionSet& set, std::FILE* err) {
  std::fputs(base::optionUsage(set.name, set.options).c_str(), err);
}

}  // namespace launcher
