/*
 * Turns command-line arguments into option values by a table of declared options, and prints usage
 * text from the same table. One loop reads the options and stops at the first argument that is
 * none; mandatory options are checked only after it succeeds. Parsing for a command picks the
 * command by the first word, reads its options from the rest and refuses leftovers, while plain
 * option parsing reports where it stopped. A request for help travels as a fault with an empty
 * message.
 */
#include "base/option_parser.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>

#include "base/human.h"

namespace base {
namespace {

// A command's synopsis wraps at this column, its continuation lines under the first option.
constexpr size_t kSynopsisWidth = 90;

template <typename... Args>
std::unexpected<usageFault> fault(fmt::format_string<Args...> format, Args&&... args) {
  return std::unexpected(usageFault{fmt::format(format, std::forward<Args>(args)...)});
}

// The result points into the caller's table, and null means that the name is not declared.
const option* find(std::span<const option> options, std::string_view name) {
  for (const option& o : options) {
    if (o.name == name) return &o;
  }
  return nullptr;
}

option make(std::string name, optionKind kind, std::string usage, std::string valueName) {
  option o;
  o.name = std::move(name);
  o.kind = kind;
  o.usage = std::move(usage);
  o.valueName = std::move(valueName);
  return o;
}

// Reads the options up to the first argument that is none; mandatory options are not checked.
std::expected<parsedOptions, usageFault> parseArgs(std::span<const option> options,
                                                   std::span<const std::string> args) {
  parsedOptions p;
  // Every declared option gets an entry with its defaults before any argument is read, so a lookup
  // later succeeds even for an option that was not given.
  for (const option& o : options) p.values.byName[o.name] = optionValue{o.text, o.number};
  size_t i = 0;
  while (i < args.size()) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) break;
    }
    std::string_view name = std::string_view(arg).substr(dashes);
    // Refuses forms such as "---x" and "-=x", which leave no usable name after the dashes.
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return fault("bad option syntax: {}", arg);
    }
    ++i;

    bool hasValue = false;
    std::string_view value;
    // Only the first '=' splits, so "-a=b=c" sets a to "b=c". The value has to be cut out before
    // name is shortened, since both come from the same view.
    if (const size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    const option* o = find(options, name);
    if (o == nullptr) {
      // Reached only when the table has no such option, so a program can declare its own -h or
      // -help.
      if (name == "h" || name == "help") return std::unexpected(usageFault{"", true});
      return fault("option provided but not defined: -{}", name);
    }
    optionValue& v = p.values.byName[o->name];
    v.given = true;
    if (o->kind == optionKind::kFlag) {
      v.on = true;
      // A flag never takes the next argument as its value: "-x false" turns x on and leaves
      // "false" as the first non-option. Turning it off needs "-x=false", which still counts as
      // given.
      if (hasValue && !parseBool(value, v.on)) {
        return fault("invalid boolean value {} for -{}", Q(value), name);
      }
      continue;
    }
    if (!hasValue) {
      // The index has already moved past the option, so it names the value here. That argument is
      // taken as it is, even if it begins with a dash.
      if (i == args.size()) return fault("option needs an argument: -{}", name);
      value = args[i++];
    }
    // The spelling is kept for sizes and counts too, beside the parsed number. A repeated option
    // overwrites both, so the last one wins.
    v.text = std::string(value);
    if (o->kind == optionKind::kText) continue;
    auto n = o->kind == optionKind::kSize ? parseSize(value) : parseCount(value, o->min, o->max);
    if (!n) return fault("invalid value {} for -{}: {}", Q(value), name, n.error().message);
    v.number = *n;
  }
  p.rest = i;
  return p;
}

std::expected<void, usageFault> checkMandatory(std::span<const option> options,
                                               const optionValues& values) {
  for (const option& o : options) {
    // Tests whether the option appeared, not what it holds: "-name=" with an empty text satisfies
    // a mandatory text option.
    if (o.mandatory && !values.given(o.name)) return fault("-{} is required", o.name);
  }
  return {};
}

// "-store DIR" for a mandatory option, "[-key FILE]" or "[-dry-run]" for the others.
std::string synopsisWord(const option& o) {
  std::string word = "-" + o.name;
  if (o.kind != optionKind::kFlag) word += " " + o.valueName;
  return o.mandatory ? word : "[" + word + "]";
}

}  // namespace

option textOption(std::string name, std::string usage) {
  return make(std::move(name), optionKind::kText, std::move(usage), "string");
}

option flagOption(std::string name, std::string usage) {
  return make(std::move(name), optionKind::kFlag, std::move(usage), "");
}

option sizeOption(std::string name, std::string usage) {
  return make(std::move(name), optionKind::kSize, std::move(usage), "size");
}

option countOption(std::string name, int64_t min, int64_t max, std::string usage) {
  option o = make(std::move(name), optionKind::kCount, std::move(usage), "number");
  o.min = min;
  o.max = max;
  // An option that is not given reads as the minimum, which keeps its number within the range.
  o.number = min;
  return o;
}

const optionValue& optionValues::at(std::string_view name) const {
  const auto it = byName.find(name);
  if (it == byName.end()) {
    std::fprintf(stderr, "option -%.*s is read but not declared\n", static_cast<int>(name.size()),
                 name.data());
    // Asking for an undeclared name is a mistake in the program, not in the user's input, so it
    // stops here instead of returning a fault.
    std::abort();
  }
  return it->second;
}

const std::string& optionValues::text(std::string_view name) const { return at(name).text; }
int64_t optionValues::number(std::string_view name) const { return at(name).number; }
bool optionValues::flag(std::string_view name) const { return at(name).on; }
bool optionValues::given(std::string_view name) const { return at(name).given; }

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

Result<int64_t> parseCount(std::string_view text, int64_t min, int64_t max) {
  int64_t n = 0;
  const char* end = text.data() + text.size();
  const auto [stop, ec] = std::from_chars(text.data(), end, n);
  // The whole text has to be the number: for "12x" the conversion succeeds but stops at the x.
  // Numbers too large for 64 bits fail through ec.
  if (text.empty() || ec != std::errc() || stop != end || n < min || n > max) {
    return Fail("{} is not a count from {} to {}", Q(text), min, max);
  }
  return n;
}

std::expected<parsedOptions, usageFault> parseOptions(std::span<const option> options,
                                                      std::span<const std::string> args) {
  auto p = parseArgs(options, args);
  if (!p) return p;
  if (auto m = checkMandatory(options, p->values); !m) return std::unexpected(m.error());
  return p;
}

std::string optionUsage(std::string_view program, std::span<const option> options) {
  std::vector<const option*> sorted;
  for (const option& o : options) sorted.push_back(&o);
  // Sorts pointers, so the caller's table keeps its order.
  std::ranges::sort(sorted, [](const option* a, const option* b) { return a->name < b->name; });
  std::string text = fmt::format("Usage of {}:\n", program);
  for (const option* o : sorted) {
    text += fmt::format("  -{}{}\n      {}", o->name,
                        o->kind == optionKind::kFlag ? "" : " " + o->valueName, o->usage);
    if (o->kind == optionKind::kText && !o->text.empty()) {
      text += fmt::format(" (default {})", Q(o->text));
    }
    text += '\n';
  }
  return text;
}

std::expected<parsedCommand, usageFault> parseCommand(std::span<const command> commands,
                                                      std::span<const std::string> args) {
  if (args.empty()) return fault("no command given");
  const std::string& word = args[0];
  if (word == "help" || word == "-h" || word == "-help" || word == "--help") {
    return std::unexpected(usageFault{"", true});
  }
  const auto c = std::ranges::find(commands, word, &command::name);
  if (c == commands.end()) return fault("unknown command {}", Q(word));
  const auto rest = args.subspan(1);
  auto p = parseArgs(c->options, rest);
  if (!p) return std::unexpected(p.error());
  // The index counts from the argument after the command word, so it has to be applied to rest and
  // not to args.
  if (p->rest < rest.size()) return fault("unexpected argument {}", Q(rest[p->rest]));
  if (auto m = checkMandatory(c->options, p->values); !m) return std::unexpected(m.error());
  // The result points at the entry in the caller's table, which has to outlive it.
  return parsedCommand{&*c, std::move(p->values)};
}

std::expected<int, usageFault> runCommand(std::span<const command> commands,
                                          std::span<const std::string> args) {
  auto p = parseCommand(commands, args);
  if (!p) return std::unexpected(p.error());
  return p->which->run(p->values);
}

std::string commandUsage(std::string_view program, std::span<const command> commands,
                         std::string_view notes) {
  size_t width = 0;
  // One more than the longest name, for a gap: with names of 3 and 6 letters width is 7, and the
  // options start after 2 + 7 = 9 columns.
  for (const command& c : commands) width = std::max(width, c.name.size() + 1);
  std::string text = fmt::format("usage: {} COMMAND [options]\n\ncommands:\n", program);
  for (const command& c : commands) {
    std::string line = fmt::format("  {:{}}", c.name, width);
    bool first = true;
    for (const option& o : c.options) {
      const std::string word = synopsisWord(o);
      // The 1 is the space before the word: a line of 60 takes a word of 29 to reach 90, while one
      // of 30 wraps. The first option stays beside the name however long it is.
      if (!first && line.size() + 1 + word.size() > kSynopsisWidth) {
        text += line + "\n";
        line = std::string(2 + width, ' ') + word;
      } else {
        line += (first ? "" : " ") + word;
      }
      first = false;
    }
    while (line.ends_with(' ')) line.pop_back();
    text += line + "\n";
    for (size_t i = 0; i < c.about.size();) {
      // Without a further newline find returns npos, which min cuts down to the end of the text. A
      // final newline therefore adds no blank line.
      const size_t end = std::min(c.about.find('\n', i), c.about.size());
      text += "      " + c.about.substr(i, end - i) + "\n";
      i = end + 1;
    }
  }
  return text + "\n" + std::string(notes);
}

}  // namespace base
