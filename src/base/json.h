// JSON documents (manifest, channel pointer, journal, configuration), read and written with one
// set of conventions.
//
// A record takes part through a description: a function named JsonFields, declared in the
// record's namespace before the Decode or Encode that uses it (it is found by argument-dependent
// lookup), that binds each member name to a field:
//
//   template <typename V>
//   void JsonFields(V& v, Chunk& c) {
//     v("h", c.H);
//     v("n", c.N);
//   }
//
// v(name, field, base::json::kOmitEmpty) also leaves the member out of Encode's output when the
// field is false, 0, empty text or an empty list. Field types: std::string, bool, integers,
// described records, text values, and std::vector of any of these (not of bool). Member names are
// ASCII. A std::basic_string<char> or std::vector with an allocator of its own reads and writes
// like the standard one; such a string is read as a text value is (below). A text value is a type
// of its own read from and written as a JSON string, with two functions beside it (found like
// JsonFields):
//
//   void JsonFromText(std::string_view text, T& field);  // takes any text
//   std::string JsonText(const T& field);
//
// It is read without a copy of the text, where the one-pass reader takes the string.
//
// Decode:
//   - a member fills the field whose name equals the member's name exactly or, failing that,
//     without regard to letter case ("-" and "_" must match); members that match no field are
//     skipped; a member that occurs twice takes its later value;
//   - a missing member leaves its field as it was (callers start from a zeroed record); so does
//     null, except that null empties a list;
//   - invalid UTF-8 inside a string is accepted, each bad byte becoming U+FFFD; so does an
//     escaped surrogate that is not part of a pair (\ud800);
//   - an integer field takes only an integer literal within the field's range (1.0, 1e2 and
//     9223372036854775808 fail for int64); a value of another JSON type is an error;
//   - the document is exactly one JSON value with only white space after it.
// Errors read "invalid JSON at byte N: <reason>" (N counts from 0) for malformed documents and
// "member \"files[2].size\": <reason>" (or just "<reason>" at the top) for values that do not fit.
// On error the output may be partly filled; the input itself is never changed.
//
// Two readers share these rules. A well-formed document of plain strings (valid UTF-8, no \u
// escapes), integers and shallow skipped values is read in one pass straight into a copy of the
// record, with no tree and no copy of the input: memory is the record alone. At anything else,
// an error of any kind included, that reader gives up and the document is read again from the
// start through simdjson's tree, which also gives every error message; that path holds one copy
// of the input plus the parsed tree, both released before Decode returns.
//
// Encode: compact (no white space, no final line feed), members in the order of the
// description, "<", ">", "&", U+2028 and U+2029 escaped as \u003c \u003e \u0026 \u2028 \u2029,
// control characters escaped, invalid UTF-8 written as \ufffd, and an empty list written as null
// (an absent list and an empty one are the same here).
//
// Thread safety: Decode and Encode keep no shared state; any number of threads may call them.
#pragma once

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"

namespace base::json {

// Marks a member that Encode leaves out when its field is empty.
struct OmitEmpty {};
inline constexpr OmitEmpty kOmitEmpty{};

namespace detail {

// One value of a parsed document, valid while its Reader lives. Opaque: the parser's own types
// stay out of this header.
struct Value {
  alignas(8) unsigned char raw[16];
};

// A parsed document and the decoding state: the first error and the path to it. Every reading
// operation returns false after recording an error; a null value reads as "leave the field".
class Reader {
 public:
  Reader();
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  [[nodiscard]] Status Parse(std::string_view bytes);
  Value Root() const;

  bool IsNull(Value v) const;
  bool String(Value v, std::string& out);
  // A string's text, valid while the Reader lives.
  bool Text(Value v, std::string_view& out);
  bool Bool(Value v, bool& out);
  // An integer within [min, max]; bits names the range in the error.
  bool Signed(Value v, int64_t& out, int64_t min, int64_t max, int bits);
  bool Unsigned(Value v, uint64_t& out, uint64_t max, int bits);
  // The element count of an array.
  bool ArraySize(Value v, size_t& count);

  using ElementFn = bool (*)(void* ctx, size_t index, Value element);
  using MemberFn = bool (*)(void* ctx, std::string_view key, Value value);
  // Calls fn for each element or member in document order until fn returns false.
  bool Elements(Value v, ElementFn fn, void* ctx);
  bool Members(Value v, MemberFn fn, void* ctx);

  // Record where an error happened, innermost first, while unwinding.
  void AtMember(std::string_view name);
  void AtIndex(size_t index);
  Error TakeError();

 private:
  bool typeError(Value v, std::string_view want);

  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::string what_;
  std::vector<std::string> path_;  // innermost first
};

// True when a, a member name read from a document, equals the ASCII name b without regard to
// case (simple Unicode folding: also U+212A KELVIN SIGN for "k" and U+017F LONG S for "s").
bool EqualFoldName(std::string_view a, std::string_view b);

// The one-pass reader: a cursor over the input that reads what the record asks for and fails
// (false) at the first thing the tree-based reader might judge differently. Values read as
// null leave the field alone, as there.
class Direct {
 public:
  explicit Direct(std::string_view in)
      : begin_(in.data()), p_(in.data()), end_(in.data() + in.size()) {}

  // Consumes c, after white space, when it comes next.
  bool Take(char c) {
    space();
    if (p_ == end_ || *p_ != c) return false;
    ++p_;
    return true;
  }
  // Consumes the literal null when it comes next.
  bool TakeNull();
  // A member name without escapes, and the colon after it.
  bool Key(std::string_view& key);
  bool String(std::string& out);
  // A string without escapes, as it lies in the input.
  bool Text(std::string_view& out);
  bool Bool(bool& out);
  bool Signed(int64_t& out, int64_t min, int64_t max);
  bool Unsigned(uint64_t& out, uint64_t max);
  // Any value, nested at most a few levels.
  bool Skip() { return skip(0); }
  // Bytes read so far, and left.
  size_t Offset() const { return static_cast<size_t>(p_ - begin_); }
  size_t Remaining() const { return static_cast<size_t>(end_ - p_); }
  // Only white space is left.
  bool AtEnd() {
    space();
    return p_ == end_;
  }

 private:
  void space() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }
  bool string(std::string* out, std::string_view* raw);
  bool literal(std::string_view word);
  bool integer(bool& negative, uint64_t& magnitude);
  bool skip(int depth);

  const char* begin_;
  const char* p_;
  const char* end_;
};

// Builds compact JSON text.
class Writer {
 public:
  std::string out;
  void String(std::string_view s);
  void Signed(int64_t v);
  void Unsigned(uint64_t v);
  void Bool(bool v) { out.append(v ? "true" : "false"); }
  void Null() { out.append("null"); }
  void Char(char c) { out.push_back(c); }
};

template <typename T>
struct IsVector : std::false_type {};
template <typename T, typename A>
struct IsVector<std::vector<T, A>> : std::true_type {};

template <typename T>
concept Integer = std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, char>;

// A string whose allocator is not the standard one: the record chose where its text lives.
template <typename T>
concept OtherString =
    !std::same_as<T, std::string> &&
    std::same_as<T, std::basic_string<char, std::char_traits<char>, typename T::allocator_type>>;

template <typename T>
concept TextValue = requires(T& field, std::string_view text) {
  JsonFromText(text, field);
  { JsonText(std::as_const(field)) } -> std::convertible_to<std::string_view>;
};

template <typename T>
bool decodeValue(Reader& r, Value v, T& field);

// Whether a member named key fills the field named name, on the exact pass or the folding one.
inline bool memberMatches(std::string_view key, std::string_view name, bool fold) {
  return fold ? EqualFoldName(key, name) : key == name;
}

// Matches one member against a record's description and decodes it into the first field that
// takes it: exact names on the first pass, case-insensitive ones on the second.
struct MemberDecoder {
  Reader& r;
  std::string_view key;
  Value value;
  bool fold = false;
  bool matched = false;
  bool ok = true;

  template <typename F>
  void operator()(std::string_view name, F& field, OmitEmpty = {}) {
    if (matched || !memberMatches(key, name, fold)) return;
    matched = true;
    if (!decodeValue(r, value, field)) {
      r.AtMember(name);
      ok = false;
    }
  }
};

template <typename T>
bool decodeRecord(Reader& r, Value v, T& rec) {
  auto member = [&](std::string_view key, Value value) {
    MemberDecoder m{r, key, value};
    JsonFields(m, rec);
    if (!m.matched) {
      m.fold = true;
      JsonFields(m, rec);
    }
    return m.ok;
  };
  return r.Members(
      v,
      [](void* ctx, std::string_view key, Value value) {
        return (*static_cast<decltype(member)*>(ctx))(key, value);
      },
      &member);
}

template <typename E, typename A>
bool decodeList(Reader& r, Value v, std::vector<E, A>& list) {
  static_assert(!std::same_as<E, bool>, "std::vector<bool> is not supported");
  if (r.IsNull(v)) {
    list.clear();
    return true;
  }
  size_t count = 0;
  if (!r.ArraySize(v, count)) return false;
  list.clear();
  list.reserve(count);
  auto element = [&](size_t index, Value e) {
    if (decodeValue(r, e, list.emplace_back())) return true;
    r.AtIndex(index);
    return false;
  };
  return r.Elements(
      v,
      [](void* ctx, size_t index, Value e) {
        return (*static_cast<decltype(element)*>(ctx))(index, e);
      },
      &element);
}

template <typename T>
bool decodeValue(Reader& r, Value v, T& field) {
  if constexpr (std::same_as<T, std::string>) {
    return r.String(v, field);
  } else if constexpr (OtherString<T>) {
    if (r.IsNull(v)) return true;
    std::string_view text;
    if (!r.Text(v, text)) return false;
    field.assign(text);
    return true;
  } else if constexpr (TextValue<T>) {
    if (r.IsNull(v)) return true;
    std::string_view text;
    if (!r.Text(v, text)) return false;
    JsonFromText(text, field);
    return true;
  } else if constexpr (std::same_as<T, bool>) {
    return r.Bool(v, field);
  } else if constexpr (Integer<T> && std::is_signed_v<T>) {
    int64_t x = field;
    if (!r.Signed(v, x, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(),
                  std::numeric_limits<T>::digits + 1)) {
      return false;
    }
    field = static_cast<T>(x);
    return true;
  } else if constexpr (Integer<T>) {
    uint64_t x = field;
    if (!r.Unsigned(v, x, std::numeric_limits<T>::max(), std::numeric_limits<T>::digits)) {
      return false;
    }
    field = static_cast<T>(x);
    return true;
  } else if constexpr (IsVector<T>::value) {
    return decodeList(r, v, field);
  } else {
    return decodeRecord(r, v, field);
  }
}

template <typename T>
bool directValue(Direct& d, T& field);

// The one-pass reader's MemberDecoder.
struct DirectMember {
  Direct& d;
  std::string_view key;
  bool fold = false;
  bool matched = false;
  bool ok = true;

  template <typename F>
  void operator()(std::string_view name, F& field, OmitEmpty = {}) {
    if (matched || !memberMatches(key, name, fold)) return;
    matched = true;
    ok = directValue(d, field);
  }
};

template <typename T>
bool directRecord(Direct& d, T& rec) {
  if (d.TakeNull()) return true;
  if (!d.Take('{')) return false;
  if (d.Take('}')) return true;
  do {
    DirectMember m{d, {}};
    if (!d.Key(m.key)) return false;
    JsonFields(m, rec);
    if (!m.matched) {
      m.fold = true;
      JsonFields(m, rec);
    }
    if (!(m.matched ? m.ok : d.Skip())) return false;
  } while (d.Take(','));
  return d.Take('}');
}

template <typename E, typename A>
bool directList(Direct& d, std::vector<E, A>& list) {
  if (d.TakeNull()) {
    list.clear();
    return true;
  }
  if (!d.Take('[')) return false;
  list.clear();
  if (d.Take(']')) return true;
  const size_t start = d.Offset();
  do {
    if (list.size() == list.capacity() && list.size() >= 256) {
      // The elements of one list tend to be alike: room for what the rest of the input holds at
      // the length per element so far saves the copies and fresh pages of repeated doubling
      // (a manifest's files). Bounded by 16 times the elements read, and by one per two bytes
      // left, the least an element and its comma take.
      const size_t n = list.size();
      const size_t guess = n + n * d.Remaining() / (d.Offset() - start) + n / 16;
      list.reserve(std::max(2 * n, std::min({guess, 16 * n, n + d.Remaining() / 2})));
    }
    if (!directValue(d, list.emplace_back())) return false;
  } while (d.Take(','));
  return d.Take(']');
}

template <typename T>
bool directValue(Direct& d, T& field) {
  if constexpr (std::same_as<T, std::string>) {
    return d.String(field);
  } else if constexpr (OtherString<T>) {
    if (d.TakeNull()) return true;
    std::string_view text;
    if (!d.Text(text)) return false;
    field.assign(text);
    return true;
  } else if constexpr (TextValue<T>) {
    if (d.TakeNull()) return true;
    std::string_view text;
    if (!d.Text(text)) return false;
    JsonFromText(text, field);
    return true;
  } else if constexpr (std::same_as<T, bool>) {
    return d.Bool(field);
  } else if constexpr (Integer<T> && std::is_signed_v<T>) {
    int64_t x = field;
    if (!d.Signed(x, std::numeric_limits<T>::min(), std::numeric_limits<T>::max())) return false;
    field = static_cast<T>(x);
    return true;
  } else if constexpr (Integer<T>) {
    uint64_t x = field;
    if (!d.Unsigned(x, std::numeric_limits<T>::max())) return false;
    field = static_cast<T>(x);
    return true;
  } else if constexpr (IsVector<T>::value) {
    return directList(d, field);
  } else {
    return directRecord(d, field);
  }
}

// The one-pass reader alone: true when it read the whole document into out; false when it gave
// up, leaving out partly filled.
template <typename T>
bool DecodeDirect(std::string_view bytes, T& out) {
  // simdjson refuses documents of 4 GiB and more; such a one is left to it.
  if (bytes.size() >= (uint64_t{1} << 32) - 64) return false;
  Direct d(bytes);
  return directValue(d, out) && d.AtEnd();
}

// The tree-based reader alone: decides every document, with the error messages.
template <typename T>
[[nodiscard]] Status DecodeTree(std::string_view bytes, T& out) {
  Reader r;
  if (Status st = r.Parse(bytes); !st) return st;
  if (!decodeValue(r, r.Root(), out)) return std::unexpected(r.TakeError());
  return {};
}

template <typename T>
void encodeValue(Writer& w, const T& value);

template <typename T>
bool isEmpty(const T& value) {
  if constexpr (std::same_as<T, std::string> || OtherString<T> || IsVector<T>::value) {
    return value.empty();
  } else if constexpr (TextValue<T>) {
    return std::string_view(JsonText(value)).empty();
  } else if constexpr (std::same_as<T, bool> || Integer<T>) {
    return !value;
  } else {
    return false;  // a record is never empty
  }
}

// Writes the members of one record in the order of its description.
struct MemberEncoder {
  Writer& w;
  bool first = true;

  template <typename F>
  void operator()(std::string_view name, const F& field) {
    w.Char(first ? '{' : ',');
    first = false;
    w.String(name);
    w.Char(':');
    encodeValue(w, field);
  }
  template <typename F>
  void operator()(std::string_view name, const F& field, OmitEmpty) {
    if (!isEmpty(field)) (*this)(name, field);
  }
};

template <typename T>
void encodeValue(Writer& w, const T& value) {
  if constexpr (std::same_as<T, std::string> || OtherString<T>) {
    w.String(value);
  } else if constexpr (TextValue<T>) {
    w.String(JsonText(value));
  } else if constexpr (std::same_as<T, bool>) {
    w.Bool(value);
  } else if constexpr (Integer<T> && std::is_signed_v<T>) {
    w.Signed(value);
  } else if constexpr (Integer<T>) {
    w.Unsigned(value);
  } else if constexpr (IsVector<T>::value) {
    if (value.empty()) {
      w.Null();
      return;
    }
    w.Char('[');
    for (size_t i = 0; i < value.size(); ++i) {
      if (i > 0) w.Char(',');
      encodeValue(w, value[i]);
    }
    w.Char(']');
  } else {
    MemberEncoder m{w};
    // The description takes a mutable record so that one function serves both directions;
    // MemberEncoder only reads.
    JsonFields(m, const_cast<T&>(value));
    if (m.first) w.Char('{');
    w.Char('}');
  }
}

}  // namespace detail

// Decodes bytes into out (usually a zeroed record).
template <typename T>
[[nodiscard]] Status Decode(std::string_view bytes, T& out) {
  {
    // A copy, so that a document the one-pass reader gives up on is read from out as it was.
    T direct = out;
    if (detail::DecodeDirect(bytes, direct)) {
      out = std::move(direct);
      return {};
    }
  }
  return detail::DecodeTree(bytes, out);
}

// Decodes bytes into a new, zeroed T.
template <typename T>
[[nodiscard]] Result<T> Decode(std::string_view bytes) {
  T out{};
  if (Status st = Decode(bytes, out); !st) return std::unexpected(std::move(st.error()));
  return out;
}

// The compact JSON text of value.
template <typename T>
std::string Encode(const T& value) {
  detail::Writer w;
  detail::encodeValue(w, value);
  return std::move(w.out);
}

}  // namespace base::json
