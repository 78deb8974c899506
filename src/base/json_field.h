// What the readers and the writer of json.h share: the marker a description gives a member, the
// kinds of field a description binds, and how a member name finds its field. Part of json.h;
// include that.
#pragma once

#include <concepts>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace base::json {

// Marks a member that Encode leaves out when its field is empty.
struct OmitEmpty {};
inline constexpr OmitEmpty kOmitEmpty{};

namespace detail {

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

// True when a, a member name read from a document, equals the ASCII name b without regard to
// case (simple Unicode folding: also U+212A KELVIN SIGN for "k" and U+017F LONG S for "s").
bool EqualFoldName(std::string_view a, std::string_view b);

inline bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Whether a member named key fills the field named name, on the exact pass or the folding one.
inline bool memberMatches(std::string_view key, std::string_view name, bool fold) {
  return fold ? EqualFoldName(key, name) : key == name;
}

// Matches a member named key against a record's description and reads its value into the first
// field that takes it: exact names on a first pass over the description, case-insensitive ones
// on a second. read(name, field) reads the value and says whether that worked.
template <typename Read>
struct MemberMatch {
  std::string_view key;
  Read read;
  bool fold = false;
  bool matched = false;
  bool ok = true;

  template <typename F>
  void operator()(std::string_view name, F& field, OmitEmpty = {}) {
    if (matched || !memberMatches(key, name, fold)) return;
    matched = true;
    ok = read(name, field);
  }
};

// Both passes over rec's description; the result tells whether a field took the member and
// whether reading it worked.
template <typename T, typename Read>
MemberMatch<Read> matchMember(T& rec, std::string_view key, Read read) {
  MemberMatch<Read> m{key, read};
  JsonFields(m, rec);
  if (!m.matched) {
    m.fold = true;
    JsonFields(m, rec);
  }
  return m;
}

}  // namespace detail
}  // namespace base::json
