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
// description, an std::optional field written as its value or null (Encode only: no reader
// takes one), "<", ">", "&", U+2028 and U+2029 escaped as \u003c \u003e \u0026 \u2028 \u2029,
// control characters escaped, invalid UTF-8 written as \ufffd, and an empty list written as null
// (an absent list and an empty one are the same here).
//
// Thread safety: Decode and Encode keep no shared state; any number of threads may call them.
//
// Behind this interface, included at the end of this file: json_field.h (kOmitEmpty and the kinds
// of field), json_tree_reader.h, json_one_pass_reader.h and json_writer.h.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/json_field.h"

namespace base::json {

// Decodes bytes into out (usually a zeroed record).
template <typename T>
[[nodiscard]] Status Decode(std::string_view bytes, T& out);

// Decodes bytes into a new, zeroed T.
template <typename T>
[[nodiscard]] Result<T> Decode(std::string_view bytes);

// The compact JSON text of value.
template <typename T>
std::string Encode(const T& value);

}  // namespace base::json

#include "base/json_one_pass_reader.h"
#include "base/json_tree_reader.h"
#include "base/json_writer.h"

namespace base::json {

template <typename T>
Status Decode(std::string_view bytes, T& out) {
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

template <typename T>
Result<T> Decode(std::string_view bytes) {
  T out{};
  if (Status st = Decode(bytes, out); !st) return std::unexpected(std::move(st.error()));
  return out;
}

template <typename T>
std::string Encode(const T& value) {
  detail::Writer w;
  detail::encodeValue(w, value);
  return std::move(w.out);
}

}  // namespace base::json
