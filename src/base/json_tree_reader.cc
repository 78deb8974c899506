// Decoding rides on simdjson's DOM parser, which checks the whole document before any field is
// filled. Where the conventions accept more than simdjson does (invalid UTF-8 and lone surrogate
// escapes inside strings, numbers too large for simdjson), a copy of the input is repaired and
// parsed again; the same scan finds the byte offset of a real syntax error, which simdjson does
// not report.
#include "base/json_tree_reader.h"

#include <simdjson.h>

#include <algorithm>
#include <bit>
#include <charconv>

#include "base/unicode.h"

namespace base::json::detail {
namespace {

namespace dom = simdjson::dom;

static_assert(sizeof(dom::element) == sizeof(Value));
static_assert(std::is_trivially_copyable_v<dom::element>);

dom::element el(Value v) { return std::bit_cast<dom::element>(v); }
Value val(dom::element e) { return std::bit_cast<Value>(e); }

// A parser keeps its buffers between documents; one per thread is kept for small documents.
constexpr size_t kKeepParserCapacity = 1 << 20;
thread_local std::unique_ptr<dom::parser> tCachedParser;

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

std::string describeByte(unsigned char c) {
  if (c >= 0x20 && c <= 0x7E) return fmt::format("character '{}'", static_cast<char>(c));
  return fmt::format("byte 0x{:02X}", c);
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Checks the JSON syntax of a document byte by byte and, at the same time, builds a repaired
// copy in which what the conventions accept but simdjson refuses is replaced: each invalid UTF-8
// byte inside a string and each lone surrogate escape by U+FFFD, and each number beyond
// simdjson's range by one of the same sign that no integer field takes (1e300).
class Scanner {
 public:
  explicit Scanner(std::string_view in) : in_(in) {}

  // False on the first syntax error, whose offset and reason are then set.
  bool Run();

  size_t errorOffset() const { return errOffset_; }
  const std::string& errorReason() const { return errReason_; }
  bool changed() const { return changed_; }
  // The repaired copy; only meaningful when changed().
  std::string takeRepaired() {
    out_.append(in_.substr(copied_));
    copied_ = in_.size();
    return std::move(out_);
  }

 private:
  bool fail(size_t at, std::string reason) {
    errOffset_ = at;
    errReason_ = std::move(reason);
    return false;
  }
  bool unexpected(size_t at, std::string_view where) {
    return fail(at, fmt::format("unexpected {} {}", describeByte(in_[at]), where));
  }
  bool endOfInput() { return fail(in_.size(), "unexpected end of input"); }
  void replace(size_t from, size_t to, std::string_view with) {
    if (!changed_) out_.reserve(in_.size() + in_.size() / 8);
    out_.append(in_.substr(copied_, from - copied_));
    out_.append(with);
    copied_ = to;
    changed_ = true;
  }
  void skipSpace() {
    while (i_ < in_.size() &&
           (in_[i_] == ' ' || in_[i_] == '\t' || in_[i_] == '\n' || in_[i_] == '\r')) {
      ++i_;
    }
  }
  bool literal(std::string_view word);
  bool string();
  bool hex4(size_t at, unsigned& value);
  bool number();
  void repairNumber(size_t start, bool integer);

  std::string_view in_;
  size_t i_ = 0;
  std::string out_;
  size_t copied_ = 0;
  bool changed_ = false;
  size_t errOffset_ = 0;
  std::string errReason_;
};

bool Scanner::Run() {
  enum class Want { kValue, kKey, kAfterValue };
  std::vector<char> open;  // '{' or '[' of each enclosing container
  Want want = Want::kValue;
  for (;;) {
    skipSpace();
    const bool atEnd = i_ == in_.size();
    switch (want) {
      case Want::kValue: {
        if (atEnd) return endOfInput();
        const char c = in_[i_];
        if (c == '{' || c == '[') {
          ++i_;
          skipSpace();
          const char close = c == '{' ? '}' : ']';
          if (i_ < in_.size() && in_[i_] == close) {
            ++i_;
            want = Want::kAfterValue;
          } else {
            open.push_back(c);
            want = c == '{' ? Want::kKey : Want::kValue;
          }
          continue;
        }
        bool ok;
        if (c == '"') {
          ok = string();
        } else if (c == '-' || isDigit(c)) {
          ok = number();
        } else if (c == 't') {
          ok = literal("true");
        } else if (c == 'f') {
          ok = literal("false");
        } else if (c == 'n') {
          ok = literal("null");
        } else {
          return unexpected(i_, "where a value should begin");
        }
        if (!ok) return false;
        want = Want::kAfterValue;
        continue;
      }
      case Want::kKey:
        if (atEnd) return endOfInput();
        if (in_[i_] != '"') return unexpected(i_, "where an object key should begin");
        if (!string()) return false;
        skipSpace();
        if (i_ == in_.size()) return endOfInput();
        if (in_[i_] != ':') return unexpected(i_, "after an object key");
        ++i_;
        want = Want::kValue;
        continue;
      case Want::kAfterValue: {
        if (open.empty()) {
          if (!atEnd) return unexpected(i_, "after the top-level value");
          return true;
        }
        if (atEnd) return endOfInput();
        const bool inObject = open.back() == '{';
        if (in_[i_] == ',') {
          ++i_;
          want = inObject ? Want::kKey : Want::kValue;
        } else if (in_[i_] == (inObject ? '}' : ']')) {
          ++i_;
          open.pop_back();
        } else {
          return unexpected(i_, inObject ? "after an object member" : "after an array element");
        }
        continue;
      }
    }
  }
}

bool Scanner::literal(std::string_view word) {
  for (char w : word) {
    if (i_ == in_.size()) return endOfInput();
    if (in_[i_] != w) return unexpected(i_, fmt::format("in the literal {}", word));
    ++i_;
  }
  return true;
}

bool Scanner::hex4(size_t at, unsigned& value) {
  value = 0;
  for (size_t k = at; k < at + 4; ++k) {
    if (k >= in_.size()) return endOfInput();
    const int h = hexValue(in_[k]);
    if (h < 0) return unexpected(k, "in a \\u escape");
    value = value << 4 | static_cast<unsigned>(h);
  }
  return true;
}

bool Scanner::string() {
  ++i_;  // the opening quote
  for (;;) {
    if (i_ == in_.size()) return endOfInput();
    const unsigned char c = static_cast<unsigned char>(in_[i_]);
    if (c == '"') {
      ++i_;
      return true;
    }
    if (c < 0x20) return unexpected(i_, "in a string");
    if (c < 0x80 && c != '\\') {
      ++i_;
      continue;
    }
    if (c >= 0x80) {
      const Rune r = DecodeRune(in_, i_);
      if (!r.valid) replace(i_, i_ + 1, kReplacement);
      i_ += r.len;
      continue;
    }
    if (i_ + 1 == in_.size()) return endOfInput();
    const char e = in_[i_ + 1];
    if (e != 'u') {
      if (e != '"' && e != '\\' && e != '/' && e != 'b' && e != 'f' && e != 'n' && e != 'r' &&
          e != 't') {
        return unexpected(i_ + 1, "in a string escape");
      }
      i_ += 2;
      continue;
    }
    unsigned cp;
    if (!hex4(i_ + 2, cp)) return false;
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      // A pair needs a second escape right after; anything else leaves this one alone, and the
      // next escape is judged on its own.
      unsigned low = 0;
      bool pair = i_ + 12 <= in_.size() && in_[i_ + 6] == '\\' && in_[i_ + 7] == 'u';
      for (size_t k = i_ + 8; pair && k < i_ + 12; ++k) {
        const int h = hexValue(in_[k]);
        pair = h >= 0;
        low = low << 4 | static_cast<unsigned>(h);
      }
      if (pair && low >= 0xDC00 && low <= 0xDFFF) {
        i_ += 12;
        continue;
      }
    }
    if (cp >= 0xD800 && cp <= 0xDFFF) replace(i_, i_ + 6, kReplacement);
    i_ += 6;
  }
}

bool Scanner::number() {
  const size_t start = i_;
  if (in_[i_] == '-') ++i_;
  const auto digits = [&] {
    while (i_ < in_.size() && isDigit(in_[i_])) ++i_;
  };
  const auto needDigit = [&] {
    if (i_ == in_.size()) return endOfInput();
    if (!isDigit(in_[i_])) return unexpected(i_, "in a number");
    return true;
  };
  if (!needDigit()) return false;
  if (in_[i_] == '0') {
    ++i_;
  } else {
    digits();
  }
  bool integer = true;
  if (i_ < in_.size() && in_[i_] == '.') {
    integer = false;
    ++i_;
    if (!needDigit()) return false;
    digits();
  }
  if (i_ < in_.size() && (in_[i_] == 'e' || in_[i_] == 'E')) {
    integer = false;
    ++i_;
    if (i_ < in_.size() && (in_[i_] == '+' || in_[i_] == '-')) ++i_;
    if (!needDigit()) return false;
    digits();
  }
  repairNumber(start, integer);
  return true;
}

// simdjson refuses integer literals outside [-2^63, 2^64-1] and numbers whose value overflows a
// double, although both are valid JSON; such a number can only ever fill a skipped member or
// fail an integer field, and a huge double of the same sign does exactly that.
void Scanner::repairNumber(size_t start, bool integer) {
  const std::string_view text = in_.substr(start, i_ - start);
  const bool negative = text.front() == '-';
  const std::string_view unsigned_ = negative ? text.substr(1) : text;
  bool tooBig;
  if (integer) {
    uint64_t magnitude = 0;
    const auto [_, ec] =
        std::from_chars(unsigned_.data(), unsigned_.data() + unsigned_.size(), magnitude);
    tooBig = ec == std::errc::result_out_of_range ||
             (negative && magnitude > uint64_t{1} << 63);
  } else {
    double d;
    const auto [_, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
    if (ec != std::errc::result_out_of_range) return;
    // Out of range is overflow or underflow (which simdjson takes as 0); the decimal exponent of
    // the leading digit tells them apart.
    const size_t ePos = unsigned_.find_first_of("eE");
    const std::string_view mantissa = unsigned_.substr(0, ePos);
    const size_t dot = mantissa.find('.');
    const std::string_view whole = mantissa.substr(0, dot);
    const size_t lead = whole.find_first_not_of('0');
    int64_t magnitude;
    if (lead != std::string_view::npos) {
      magnitude = static_cast<int64_t>(whole.size() - lead) - 1;
    } else {
      const std::string_view frac = dot == std::string_view::npos ? "" : mantissa.substr(dot + 1);
      const size_t first = frac.find_first_not_of('0');
      if (first == std::string_view::npos) return;  // zero
      magnitude = -static_cast<int64_t>(first) - 1;
    }
    int64_t exponent = 0;
    if (ePos != std::string_view::npos) {
      std::string_view e = unsigned_.substr(ePos + 1);
      const bool eNegative = !e.empty() && e.front() == '-';
      if (!e.empty() && (e.front() == '-' || e.front() == '+')) e.remove_prefix(1);
      for (char c : e) exponent = std::min<int64_t>(exponent * 10 + (c - '0'), int64_t{1} << 40);
      if (eNegative) exponent = -exponent;
    }
    tooBig = magnitude + exponent > 0;
  }
  if (tooBig) replace(start, i_, negative ? "-1e300" : "1e300");
}

std::string_view kindName(dom::element_type t) {
  switch (t) {
    case dom::element_type::ARRAY: return "an array";
    case dom::element_type::OBJECT: return "an object";
    case dom::element_type::INT64:
    case dom::element_type::UINT64:
    case dom::element_type::DOUBLE: return "a number";
    case dom::element_type::STRING: return "a string";
    case dom::element_type::BOOL: return "a boolean";
    case dom::element_type::NULL_VALUE: return "null";
  }
  return "an unknown value";
}

std::string describeCode(simdjson::error_code code) {
  switch (code) {
    case simdjson::DEPTH_ERROR: return "invalid JSON: nested too deeply";
    case simdjson::NUMBER_ERROR: return "invalid JSON: a number is out of range";
    case simdjson::CAPACITY: return "invalid JSON: the document is too large";
    case simdjson::MEMALLOC: return "out of memory while decoding JSON";
    default: return fmt::format("invalid JSON: {}", simdjson::error_message(code));
  }
}

}  // namespace

struct TreeReader::Impl {
  std::unique_ptr<dom::parser> parser;
  dom::document doc;
  dom::element root;

  simdjson::error_code parse(std::string_view bytes) {
    if (!parser) parser = tCachedParser ? std::move(tCachedParser) : std::make_unique<dom::parser>();
    simdjson::error_code code;
    {
      // The document holds its own copies of strings and numbers, so the padded input goes as
      // soon as it is parsed.
      const simdjson::padded_string padded(bytes);
      code = parser->parse_into_document(doc, padded.data(), padded.size(), false).get(root);
    }
    // The parser's buffers (its structural index alone is four bytes per input byte of address
    // space) are not needed to read the document: a small parser goes back to the thread's cache,
    // a large one is freed before the fields are filled.
    if (parser->capacity() <= kKeepParserCapacity) {
      tCachedParser = std::move(parser);
    } else {
      parser.reset();
    }
    return code;
  }
};

TreeReader::TreeReader() : impl_(std::make_unique<Impl>()) {}

TreeReader::~TreeReader() = default;

Status TreeReader::Parse(std::string_view bytes) {
  simdjson::error_code code = impl_->parse(bytes);
  if (code == simdjson::SUCCESS) return {};
  if (code == simdjson::MEMALLOC) return std::unexpected(Error{describeCode(code)});

  Scanner scan(bytes);
  if (!scan.Run()) {
    return Fail("invalid JSON at byte {}: {}", scan.errorOffset(), scan.errorReason());
  }
  if (scan.changed()) {
    code = impl_->parse(scan.takeRepaired());
    if (code == simdjson::SUCCESS) return {};
  }
  return std::unexpected(Error{describeCode(code)});
}

Value TreeReader::Root() const { return val(impl_->root); }

bool TreeReader::typeError(Value v, std::string_view want) {
  what_ = fmt::format("expected {}, not {}", want, kindName(el(v).type()));
  return false;
}

bool TreeReader::IsNull(Value v) const { return el(v).is_null(); }

bool TreeReader::String(Value v, std::string& out) {
  const dom::element e = el(v);
  std::string_view s;
  if (e.get_string().get(s) == simdjson::SUCCESS) {
    out.assign(s);
    return true;
  }
  return e.is_null() || typeError(v, "a string");
}

bool TreeReader::Text(Value v, std::string_view& out) {
  if (el(v).get_string().get(out) == simdjson::SUCCESS) return true;
  return typeError(v, "a string");
}

bool TreeReader::Bool(Value v, bool& out) {
  const dom::element e = el(v);
  if (e.get_bool().get(out) == simdjson::SUCCESS) return true;
  return e.is_null() || typeError(v, "a boolean");
}

bool TreeReader::Signed(Value v, int64_t& out, int64_t min, int64_t max, int bits) {
  const dom::element e = el(v);
  switch (e.type()) {
    case dom::element_type::INT64: {
      const int64_t x = e.get_int64().value_unsafe();
      if (x < min || x > max) break;
      out = x;
      return true;
    }
    case dom::element_type::UINT64:
    case dom::element_type::DOUBLE: break;
    case dom::element_type::NULL_VALUE: return true;
    default: return typeError(v, "an integer");
  }
  what_ = fmt::format("number is not a {}-bit signed integer", bits);
  return false;
}

bool TreeReader::Unsigned(Value v, uint64_t& out, uint64_t max, int bits) {
  const dom::element e = el(v);
  switch (e.type()) {
    case dom::element_type::INT64: {
      const int64_t x = e.get_int64().value_unsafe();
      if (x < 0 || static_cast<uint64_t>(x) > max) break;
      out = static_cast<uint64_t>(x);
      return true;
    }
    case dom::element_type::UINT64: {
      const uint64_t x = e.get_uint64().value_unsafe();
      if (x > max) break;
      out = x;
      return true;
    }
    case dom::element_type::DOUBLE: break;
    case dom::element_type::NULL_VALUE: return true;
    default: return typeError(v, "an integer");
  }
  what_ = fmt::format("number is not a {}-bit unsigned integer", bits);
  return false;
}

bool TreeReader::ArraySize(Value v, size_t& count) {
  dom::array a;
  if (el(v).get_array().get(a) != simdjson::SUCCESS) return typeError(v, "an array");
  count = a.size();
  return true;
}

bool TreeReader::Elements(Value v, ElementFn fn, void* ctx) {
  dom::array a;
  if (el(v).get_array().get(a) != simdjson::SUCCESS) return typeError(v, "an array");
  size_t index = 0;
  for (dom::element e : a) {
    if (!fn(ctx, index++, val(e))) return false;
  }
  return true;
}

bool TreeReader::Members(Value v, MemberFn fn, void* ctx) {
  const dom::element e = el(v);
  if (e.is_null()) return true;
  dom::object o;
  if (e.get_object().get(o) != simdjson::SUCCESS) return typeError(v, "an object");
  for (const dom::key_value_pair& kv : o) {
    if (!fn(ctx, kv.key, val(kv.value))) return false;
  }
  return true;
}

void TreeReader::AtMember(std::string_view name) { path_.emplace_back(name); }

void TreeReader::AtIndex(size_t index) { path_.push_back(fmt::format("[{}]", index)); }

Error TreeReader::TakeError() {
  if (path_.empty()) return Error{std::move(what_)};
  std::string path;
  for (auto it = path_.rbegin(); it != path_.rend(); ++it) {
    if (!path.empty() && it->front() != '[') path.push_back('.');
    path.append(*it);
  }
  return Errorf("member {}: {}", Q(path), what_);
}

}  // namespace base::json::detail
