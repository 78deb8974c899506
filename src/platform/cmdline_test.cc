/*
 * Checks the Windows quoting code in two ways: against exact expected text, and by splitting the
 * result again to see that the arguments come back unchanged. The splitter is a small model of the
 * Windows parsing rules, so the round trip runs on every system. Both tests use it, one for single
 * arguments and one for a whole line.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/platform.h"

namespace platform {
namespace {

// Splits a command line the way the C runtime and CommandLineToArgvW do for arguments after
// the first: 2n backslashes before a quote give n and toggle quoting, 2n+1 give n and a literal
// quote, other backslashes are literal, and blanks or tabs outside quotes separate.
std::vector<std::string> splitWindows(std::string_view line) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i == line.size()) break;
    std::string arg;
    bool quoted = false;
    while (i < line.size()) {
      const char c = line[i];
      if (!quoted && (c == ' ' || c == '\t')) break;
      if (c == '\\') {
        size_t n = 0;
        while (i < line.size() && line[i] == '\\') ++n, ++i;
        // Three backslashes and a quote give one backslash and a literal quote, consumed here.
        // After an even count the quote stays unread, so the next pass toggles quoting.
        if (i < line.size() && line[i] == '"') {
          arg.append(n / 2, '\\');
          if (n % 2 == 1) {
            arg.push_back('"');
            ++i;
          }
        } else {
          arg.append(n, '\\');
        }
        continue;
      }
      if (c == '"') {
        quoted = !quoted;
        ++i;
        continue;
      }
      arg.push_back(c);
      ++i;
    }
    // Pushed even when empty, so that a bare pair of quotes still counts as an argument.
    out.push_back(std::move(arg));
  }
  return out;
}

TEST(CommandLineTest, QuotesOneArgument) {
  struct Case {
    std::string_view arg, want;
  };
  // A trailing backslash is doubled only when blanks force closing quotes after it; otherwise it
  // stays single.
  const Case cases[] = {
      {"plain", "plain"},
      {"", R"("")"},
      {"a b", R"("a b")"},
      {"a\tb", "\"a\tb\""},
      {" ", R"(" ")"},
      {R"(a"b)", R"(a\"b)"},
      {R"(")", R"(\")"},
      {R"(a\b)", R"(a\b)"},
      {R"(a\)", R"(a\)"},
      {R"(a\\)", R"(a\\)"},
      {R"(a\"b)", R"(a\\\"b)"},
      {R"(a\\"b)", R"(a\\\\\"b)"},
      {R"(a b\)", R"("a b\\")"},
      {R"(a b\\)", R"("a b\\\\")"},
      {R"(C:\Program Files\Game\)", R"("C:\Program Files\Game\\")"},
      {R"(say "hi" now)", R"("say \"hi\" now")"},
      {R"(x\y z)", R"("x\y z")"},
      {"--", "--"},
      {"-root=a b", R"("-root=a b")"},
      {"\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(WindowsQuoteArg(c.arg), c.want) << c.arg;
    // The leading word takes the program's place, since the splitter models only the arguments
    // after it.
    const std::vector<std::string> back = splitWindows("prog " + WindowsQuoteArg(c.arg));
    ASSERT_EQ(back.size(), 2u) << c.arg;
    EXPECT_EQ(back[1], c.arg);
  }
}

TEST(CommandLineTest, JoinsArgumentsWithOneBlank) {
  const std::vector<std::string> args = {
      R"(C:\Games\X\game\bin\run.exe)", "-x", "", "a b", "--", R"(q"uote)", R"(end\)"};
  const std::string line = WindowsCommandLine(args);
  EXPECT_EQ(line, R"(C:\Games\X\game\bin\run.exe -x "" "a b" -- q\"uote end\)");
  EXPECT_EQ(splitWindows(line), args);
  EXPECT_EQ(WindowsCommandLine({}), "");
  // An empty argument must stay visible, unlike an empty list.
  EXPECT_EQ(WindowsCommandLine({""}), R"("")");
}

}  // namespace
}  // namespace platform
