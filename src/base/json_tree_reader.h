// The tree-based JSON reader of json.h: simdjson's DOM parser checks the whole document, then
// the record's description walks the tree. It decides every document and words every error. Part
// of json.h; include that.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"
#include "base/json_field.h"

namespace base::json::detail {

// One value of a parsed document, valid while its TreeReader lives. Opaque: the parser's own types
// stay out of this header.
struct Value {
  alignas(8) unsigned char raw[16];
};

// A parsed document and the decoding state: the first error and the path to it. Every reading
// operation returns false after recording an error; a null value reads as "leave the field".
class TreeReader {
 public:
  TreeReader();
  ~TreeReader();
  TreeReader(const TreeReader&) = delete;
  TreeReader& operator=(const TreeReader&) = delete;

  [[nodiscard]] Status Parse(std::string_view bytes);
  Value Root() const;

  bool IsNull(Value v) const;
  bool String(Value v, std::string& out);
  // A string's text, valid while the TreeReader lives.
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

template <typename T>
bool decodeValue(TreeReader& r, Value v, T& field);

template <typename T>
bool decodeRecord(TreeReader& r, Value v, T& rec) {
  auto member = [&](std::string_view key, Value value) {
    const auto read = [&](std::string_view name, auto& field) {
      if (decodeValue(r, value, field)) return true;
      r.AtMember(name);
      return false;
    };
    return matchMember(rec, key, read).ok;
  };
  return r.Members(
      v,
      [](void* ctx, std::string_view key, Value value) {
        return (*static_cast<decltype(member)*>(ctx))(key, value);
      },
      &member);
}

template <typename E, typename A>
bool decodeList(TreeReader& r, Value v, std::vector<E, A>& list) {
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
bool decodeValue(TreeReader& r, Value v, T& field) {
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

// The tree-based reader alone: decides every document, with the error messages.
template <typename T>
[[nodiscard]] Status DecodeTree(std::string_view bytes, T& out) {
  TreeReader r;
  if (Status st = r.Parse(bytes); !st) return st;
  if (!decodeValue(r, r.Root(), out)) return std::unexpected(r.TakeError());
  return {};
}

}  // namespace base::json::detail
