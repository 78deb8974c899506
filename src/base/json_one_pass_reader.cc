#include "base/json_one_pass_reader.h"

#include <bit>
#include <cstring>

#include "base/unicode.h"

namespace base::json::detail {
namespace {

static_assert(std::endian::native == std::endian::little, "findSpecial reads words low byte first");

bool isSpecial(unsigned char c) { return c == '"' || c == '\\' || c < 0x20 || c >= 0x80; }

// The first byte from p on that ends a run of plain string bytes: a quote, a backslash, a control
// byte or a byte of a multi-byte character; end if none. Eight bytes at a time: digests and paths
// are most of a manifest.
const char* findSpecial(const char* p, const char* end) {
  constexpr uint64_t kOnes = 0x0101010101010101;
  constexpr uint64_t kHigh = 0x8080808080808080;
  while (end - p >= 8) {
    uint64_t x;
    std::memcpy(&x, p, 8);
    const uint64_t quote = x ^ (kOnes * '"');
    const uint64_t backslash = x ^ (kOnes * '\\');
    // Each term sets the high bit of a byte it finds; a borrow can only set bits above a byte
    // found before it, so the lowest bit set marks the first special byte.
    const uint64_t found = (((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash) |
                            ((x - kOnes * 0x20) & ~x) | x) &
                           kHigh;
    if (found != 0) return p + std::countr_zero(found) / 8;
    p += 8;
  }
  while (p != end && !isSpecial(static_cast<unsigned char>(*p))) ++p;
  return p;
}

}  // namespace

bool OnePassReader::TakeNull() {
  space();
  if (p_ == end_ || *p_ != 'n') return false;
  return literal("null");
}

bool OnePassReader::literal(std::string_view word) {
  if (static_cast<size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) {
    return false;
  }
  p_ += word.size();
  return true;
}

bool OnePassReader::Key(std::string_view& key) {
  space();
  if (p_ == end_ || *p_ != '"' || !string(nullptr, &key)) return false;
  return Take(':');
}

bool OnePassReader::String(std::string& out) {
  space();
  if (p_ == end_) return false;
  if (*p_ == 'n') return literal("null");
  return *p_ == '"' && string(&out, nullptr);
}

// Reads the string that starts at p_ into out or raw, or neither (skipping it). Gives up at an
// invalid UTF-8 sequence (the tree-based reader replaces it), a \u escape (surrogates), an
// escape in raw text, a control byte and the end of input.
bool OnePassReader::string(std::string* out, std::string_view* raw) {
  const char* const start = ++p_;
  const char* run = start;  // after an escape: the first byte not yet in out
  bool escaped = false;
  const char* q = start;
  for (;;) {
    q = findSpecial(q, end_);
    if (q == end_) return false;
    const unsigned char c = static_cast<unsigned char>(*q);
    if (c == '"') break;
    if (c >= 0x80) {
      const Rune r = DecodeRune(std::string_view(q, static_cast<size_t>(end_ - q)), 0);
      if (!r.valid) return false;
      q += r.len;
      continue;
    }
    if (c != '\\' || raw != nullptr || end_ - q < 2) return false;
    char e;
    switch (q[1]) {
      case '"':
        e = '"';
        break;
      case '\\':
        e = '\\';
        break;
      case '/':
        e = '/';
        break;
      case 'b':
        e = '\b';
        break;
      case 'f':
        e = '\f';
        break;
      case 'n':
        e = '\n';
        break;
      case 'r':
        e = '\r';
        break;
      case 't':
        e = '\t';
        break;
      default:
        return false;
    }
    if (out != nullptr) {
      if (!escaped) out->clear();
      out->append(run, q);
      out->push_back(e);
    }
    escaped = true;
    q += 2;
    run = q;
  }
  if (raw != nullptr) *raw = std::string_view(start, static_cast<size_t>(q - start));
  if (out != nullptr) {
    if (escaped) {
      out->append(run, q);
    } else {
      out->assign(start, q);
    }
  }
  p_ = q + 1;
  return true;
}

bool OnePassReader::Text(std::string_view& out) {
  space();
  return p_ != end_ && *p_ == '"' && string(nullptr, &out);
}

bool OnePassReader::Bool(bool& out) {
  space();
  if (p_ == end_) return false;
  switch (*p_) {
    case 't':
      out = true;
      return literal("true");
    case 'f':
      out = false;
      return literal("false");
    case 'n':
      return literal("null");
    default:
      return false;
  }
}

// An integer literal of at most 19 digits (so no overflow); a fraction or exponent gives up.
bool OnePassReader::integer(bool& negative, uint64_t& magnitude) {
  const char* p = p_;
  negative = *p == '-';
  if (negative) ++p;
  if (p == end_ || !isDigit(*p)) return false;
  magnitude = 0;
  if (*p == '0') {
    ++p;
  } else {
    const char* const first = p;
    for (; p != end_ && isDigit(*p); ++p) {
      if (p - first == 19) return false;
      magnitude = magnitude * 10 + static_cast<uint64_t>(*p - '0');
    }
  }
  if (p != end_ && (*p == '.' || *p == 'e' || *p == 'E')) return false;
  p_ = p;
  return true;
}

bool OnePassReader::Signed(int64_t& out, int64_t min, int64_t max) {
  space();
  if (p_ == end_) return false;
  if (*p_ == 'n') return literal("null");
  bool negative;
  uint64_t magnitude;
  if (!integer(negative, magnitude)) return false;
  // At most 19 digits: below 2^63 unless negative, where -2^63 is one more than fits positive.
  if (magnitude > uint64_t{1} << 63 || (!negative && magnitude == uint64_t{1} << 63)) {
    return false;
  }
  const int64_t x =
      negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
  if (x < min || x > max) return false;
  out = x;
  return true;
}

bool OnePassReader::Unsigned(uint64_t& out, uint64_t max) {
  space();
  if (p_ == end_) return false;
  if (*p_ == 'n') return literal("null");
  bool negative;
  uint64_t magnitude;
  if (!integer(negative, magnitude) || negative || magnitude > max) return false;
  out = magnitude;
  return true;
}

bool OnePassReader::skip(int depth) {
  // Far below simdjson's own depth limit, so that what it would refuse is left to it.
  constexpr int kMaxDepth = 32;
  space();
  if (p_ == end_) return false;
  switch (*p_) {
    case '"':
      return string(nullptr, nullptr);
    case 't':
      return literal("true");
    case 'f':
      return literal("false");
    case 'n':
      return literal("null");
    case '{':
    case '[': {
      if (depth == kMaxDepth) return false;
      const bool object = *p_++ == '{';
      const char close = object ? '}' : ']';
      if (Take(close)) return true;
      do {
        std::string_view key;
        if (object && !Key(key)) return false;
        if (!skip(depth + 1)) return false;
      } while (Take(','));
      return Take(close);
    }
    default:
      break;
  }
  // A number of any size: the tree-based reader takes every well-formed one in a skipped member.
  const char* p = p_;
  const auto digits = [&] {
    if (p == end_ || !isDigit(*p)) return false;
    while (p != end_ && isDigit(*p)) ++p;
    return true;
  };
  if (*p == '-') ++p;
  if (p == end_ || !isDigit(*p)) return false;
  if (*p == '0') {
    ++p;
  } else {
    digits();
  }
  if (p != end_ && *p == '.') {
    ++p;
    if (!digits()) return false;
  }
  if (p != end_ && (*p == 'e' || *p == 'E')) {
    ++p;
    if (p != end_ && (*p == '+' || *p == '-')) ++p;
    if (!digits()) return false;
  }
  p_ = p;
  return true;
}

}  // namespace base::json::detail
