/*
 * Parses command-line options into variables that the caller registers beforehand. The add
 * functions store a pointer to each target in the set, and parseOptions writes through it as it
 * reads, so the targets must outlive the parse. A bad option prints its error and the usage text
 * and ends the parse, but values written before it stay.
 */
#include "launcher/option_parser.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/error.h"
#include "base/human.h"

namespace launcher {
namespace {

// Names must match exactly, case included; if a name was added twice, the first one wins.
const option* find(const optionSet& set, std::string_view name) {
  for (const option& o : set.options) {
    if (o.name == name) return &o;
  }
  return nullptr;
}

parseOutcome fail(const optionSet& set, std::FILE* err, const std::string& line) {
  fmt::print(err, "{}\n", line);
  printUsage(set, err);
  return parseOutcome::kError;
}

}  // namespace

void addText(optionSet& set, std::string name, std::string* target, std::string usage,
             std::string shownDefault) {
  // An option has one target pointer that is set, and parseOptions tells its kind by which one
  // that is.
  set.options.push_back(
      option{std::move(name), std::move(usage), std::move(shownDefault), target, nullptr});
}

void addFlag(optionSet& set, std::string name, bool* target, std::string usage) {
  set.options.push_back(option{std::move(name), std::move(usage), "", nullptr, target});
}

void addSize(optionSet& set, std::string name, int64_t* target, std::string usage) {
  set.options.push_back(option{std::move(name), std::move(usage), "", nullptr, nullptr, target});
}

// Leaves out untouched when the text is none of the listed spellings, "yes" for example.
bool parseBool(std::string_view text, bool& out) {
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  if (std::ranges::find(kTrue, text) != std::end(kTrue)) {
    out = true;
    return true;
  }
  if (std::ranges::find(kFalse, text) != std::end(kFalse)) {
    out = false;
    return true;
  }
  return false;
}

parseOutcome parseOptions(const optionSet& set, std::span<const std::string> args, std::FILE* err) {
  size_t i = 0;
  while (i < args.size()) {
    const std::string& arg = args[i];
    // The first argument that is not an option ends the parse, and so does a single "-".
    if (arg.size() < 2 || arg[0] != '-') return parseOutcome::kOk;
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) return parseOutcome::kOk;
    }
    std::string_view name = std::string_view(arg).substr(dashes);
    // Refuses forms such as "---x", "-=x" and "--=x".
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return fail(set, err, fmt::format("bad option syntax: {}", arg));
    }
    ++i;

    bool hasValue = false;
    std::string_view value;
    // Splits at the first "=", so "-base=a=b" gives the value "a=b", and "-base=" gives an empty
    // value that still counts as given.
    if (const size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    const option* o = find(set, name);
    if (o == nullptr) {
      // Looked at only after find fails, so a set may define its own h or help.
      if (name == "h" || name == "help") {
        printUsage(set, err);
        return parseOutcome::kHelp;
      }
      return fail(set, err, fmt::format("option provided but not defined: -{}", name));
    }
    // A flag takes a value only after "=". In "-verify false" the flag becomes true and "false"
    // ends the parse.
    if (o->flag != nullptr) {
      bool on = true;
      if (hasValue && !parseBool(value, on)) {
        return fail(set, err,
                    fmt::format("invalid boolean value {} for -{}", base::Q(value), name));
      }
      *o->flag = on;
      continue;
    }
    if (!hasValue) {
      if (i == args.size())
        return fail(set, err, fmt::format("option needs an argument: -{}", name));
      // The next argument is taken whatever it looks like, even when it begins with a dash.
      value = args[i++];
    }
    if (o->size != nullptr) {
      auto n = base::parseSize(value);
      if (!n) {
        return fail(
            set, err,
            fmt::format("invalid value {} for -{}: {}", base::Q(value), name, n.error().message));
      }
      *o->size = *n;
      continue;
    }
    *o->text = std::string(value);
  }
  return parseOutcome::kOk;
}

void printUsage(const optionSet& set, std::FILE* err) {
  std::vector<const option*> sorted;
  for (const option& o : set.options) sorted.push_back(&o);
  // Sorts pointers, so the set itself keeps its order.
  std::ranges::sort(sorted, [](const option* a, const option* b) { return a->name < b->name; });
  std::string text = fmt::format("Usage of {}:\n", set.name);
  for (const option* o : sorted) {
    text +=
        fmt::format("  -{}{}\n      {}", o->name,
                    o->text != nullptr ? " string" : (o->size != nullptr ? " size" : ""), o->usage);
    if (!o->shownDefault.empty()) text += fmt::format(" (default {})", base::Q(o->shownDefault));
    text += '\n';
  }
  std::fputs(text.c_str(), err);
}

}  // namespace launcher
