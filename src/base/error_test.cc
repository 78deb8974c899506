#include "base/error.h"

#include <gtest/gtest.h>

namespace base {
namespace {

BASE_SENTINEL_ERROR(kErrTest, "test sentinel", ErrorKind::kOther);

TEST(ErrorTest, WrapKeepsCauseFindableByIdentityAndKind) {
  const Error fatal = Fatal(Errorf("{} is larger than {} bytes", "k", 5));
  // The inner Errorf result is a temporary that W only refers to; it lives until the full
  // expression ends, by which time the outer Errorf has copied it into its cause. The fatal kind
  // sits two links below wrapped, so HasKind has to walk the chain.
  const Error wrapped = Errorf("outer: {}", W(Errorf("middle {}: {}", Q("x"), W(fatal))));
  EXPECT_EQ(wrapped.message, "outer: middle \"x\": k is larger than 5 bytes");
  EXPECT_TRUE(HasKind(wrapped, ErrorKind::kFatal));
  EXPECT_FALSE(HasKind(wrapped, ErrorKind::kCancelled));
  EXPECT_FALSE(Is(wrapped, kErrTest));

  const Error range = Errorf("objects/ab: {}", W(kErrTest));
  EXPECT_TRUE(Is(range, kErrTest));
  EXPECT_FALSE(Is(range, kErrCancelled));
  EXPECT_FALSE(Is(Errorf("test sentinel"), kErrTest)) << "same text is not the same error";
  EXPECT_EQ(range.Cause()->message, "test sentinel");
}

// Whether Errorf and Fail accept arguments of these types (the format is checked at run time here,
// so that only the arguments decide).
template <typename... Args>
concept Formats = requires(Args&&... args) {
  Errorf(fmt::runtime("{}"), std::forward<Args>(args)...);
  Fail(fmt::runtime("{}"), std::forward<Args>(args)...);
};

// A second cause is refused when compiling: Errorf("{}: {}", W(a), W(b)) does not build.
static_assert(Formats<>);
static_assert(Formats<int, Quoted>);
static_assert(Formats<Wrapped, int>);
static_assert(Formats<const Wrapped&, Error>);
static_assert(!Formats<Wrapped, Wrapped>);
static_assert(!Formats<int, Wrapped&, const Wrapped&>);

TEST(ErrorTest, FatalKeepsMessage) {
  const Error e = Fatal(Errorf("404 Not Found"));
  EXPECT_EQ(fmt::format("{}", e), "404 Not Found");
  EXPECT_EQ(e.kind, ErrorKind::kFatal);
}

TEST(QuoteTest, Table) {
  struct Case {
    // An owning string with a length lets the input hold a zero byte, which a plain literal would
    // end at.
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("nul\0x", 5), R"("nul\x00x")"},
      {"\x1b[0m", R"("\x1b[0m")"},
      {"\x7f", R"("\x7f")"},
      {"é/ü 日本", "\"é/ü 日本\""},
      {"bad\xff\xfe", R"("bad\xff\xfe")"},
      {"\xc3", R"("\xc3")"},                   // truncated sequence
      {"\xc0\xaf", R"("\xc0\xaf")"},           // overlong slash
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},   // encoded surrogate
      {"\xc2\x85", R"("\u0085")"},             // C1 control
      {"\xe2\x80\xa8", R"("\u2028")"},         // line separator
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},  // emoji is printable
  };
  for (const Case& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.want;
}

}  // namespace
}  // namespace base
