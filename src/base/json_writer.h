// The JSON writer of json.h: compact text in the order of a record's description. Part of
// json.h; include that.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/json_field.h"

namespace base::json::detail {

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
void encodeValue(Writer& w, const T& value);

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <typename T>
bool isEmpty(const T& value) {
  if constexpr (std::same_as<T, std::string> || OtherString<T> || IsVector<T>::value) {
    return value.empty();
  } else if constexpr (TextValue<T>) {
    return std::string_view(JsonText(value)).empty();
  } else if constexpr (std::same_as<T, bool> || Integer<T> || IsOptional<T>::value) {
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
  if constexpr (IsOptional<T>::value) {
    // Only written: a value that may be missing, for readers that tell null from empty.
    if (value) {
      encodeValue(w, *value);
    } else {
      w.Null();
    }
  } else if constexpr (std::same_as<T, std::string> || OtherString<T>) {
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

}  // namespace base::json::detail
