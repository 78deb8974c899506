// The one-pass JSON reader of json.h: reads a plain document straight into the record, with no
// tree and no copy of the input, and gives up wherever the tree-based reader might judge
// differently. Part of json.h; include that.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/json_field.h"

namespace base::json::detail {

// The one-pass reader: a cursor over the input that reads what the record asks for and fails
// (false) at the first thing the tree-based reader might judge differently. Values read as
// null leave the field alone, as there.
class OnePassReader {
 public:
  explicit OnePassReader(std::string_view in)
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

template <typename T>
bool directValue(OnePassReader& d, T& field);

template <typename T>
bool directRecord(OnePassReader& d, T& rec) {
  if (d.TakeNull()) return true;
  if (!d.Take('{')) return false;
  if (d.Take('}')) return true;
  do {
    std::string_view key;
    if (!d.Key(key)) return false;
    const auto m =
        matchMember(rec, key, [&](std::string_view, auto& field) { return directValue(d, field); });
    if (!(m.matched ? m.ok : d.Skip())) return false;
  } while (d.Take(','));
  return d.Take('}');
}

template <typename E, typename A>
bool directList(OnePassReader& d, std::vector<E, A>& list) {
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
bool directValue(OnePassReader& d, T& field) {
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
  OnePassReader d(bytes);
  return directValue(d, out) && d.AtEnd();
}

}  // namespace base::json::detail
