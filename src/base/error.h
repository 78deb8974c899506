// Errors as values.
//
// Every failure is an Error returned up the call chain; nothing is thrown across our code. An
// error may wrap a cause (the "%w" of a message format): the wrapping error's message already
// contains the cause's text, and the cause stays findable through any number of wrappings, by
// identity (Is, against a sentinel such as kErrCancelled) or by kind (HasKind).
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

namespace base {

// What sort of failure an error link is. A chain has the kinds of all its links.
enum class ErrorKind : unsigned char {
  kOther,
  kFatal,      // must not be retried (a 404, a size limit)
  kNotFound,   // a file or folder that does not exist
  kCancelled,  // a context was cancelled
};

// What a failed system call meant, in terms every system shares. The system's own number and
// text stay in the error beside it.
enum class SysCode : unsigned char {
  kNone,               // not a system error
  kNotFound,           // no such file or folder (also: a path part is not a folder)
  kExists,             // the file or folder exists already
  kAccessDenied,       // permission denied, or a read-only file
  kSharingViolation,   // another handle keeps the file from being opened, moved or deleted
  kNoSpace,            // the disk or the user's quota is full
  kIO,                 // the device failed
  kInterrupted,        // the call was interrupted
  kElevationRequired,  // the program asks to run as administrator (Windows)
  kOther,
};

struct Error {
  std::string message;
  ErrorKind kind = ErrorKind::kOther;
  SysCode sys = SysCode::kNone;        // the neutral meaning, if it came from the system
  int sysNumber = 0;                   // the system's own error number (errno or GetLastError)
  const void* id = nullptr;            // identity of a sentinel error, compared by Is
  std::shared_ptr<const Error> cause;  // the wrapped error, if any

  const std::string& Message() const { return message; }
  const Error* Cause() const { return cause.get(); }
};

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline Status Ok() { return {}; }

// True when err or one of the errors it wraps is the sentinel (same identity).
bool Is(const Error& err, const Error& sentinel);
// True when err or one of the errors it wraps has the kind.
bool HasKind(const Error& err, ErrorKind kind);
// The first error in the chain that has the kind, or null.
const Error* FindKind(const Error& err, ErrorKind kind);

// Marks err as fatal by wrapping it; the message stays the same.
Error Fatal(Error err);

// A sentinel error: one shared value whose identity callers test with Is.
#define BASE_SENTINEL_ERROR(name, text, errkind) \
  inline const ::base::Error name{text, errkind, ::base::SysCode::kNone, 0, &name, nullptr}

BASE_SENTINEL_ERROR(kErrCancelled, "operation cancelled", ErrorKind::kCancelled);

// The "%q" verb: Quote(text) formats as a double-quoted, escaped text.
struct Quoted {
  std::string_view text;
};
inline Quoted Q(std::string_view text) { return Quoted{text}; }

// The "%w" verb: W(err) formats as the error's message and, given to Errorf, records err as the
// new error's cause. At most one W per format (AtMostOneCause, checked when compiling).
struct Wrapped {
  const Error& err;
};
inline Wrapped W(const Error& err) { return Wrapped{err}; }

// The double-quoted form of a text: quotes and backslashes escaped, control characters as
// \a \b \f \n \r \t \v or \xNN / \uNNNN, each byte that is not valid UTF-8 as \xNN, printable
// Unicode kept as it is.
std::string Quote(std::string_view text);

namespace detail {
template <typename T>
constexpr bool kIsWrapped = std::is_same_v<std::remove_cvref_t<T>, Wrapped>;
}

// An error wraps one cause: arguments with a second W(err) do not compile, since Is and HasKind
// could find only one of the two.
template <typename... Args>
concept AtMostOneCause = (0 + ... + int{detail::kIsWrapped<Args>}) <= 1;

// Formats a new error with {fmt} syntax. Use Q(text) for "%q" and W(err) for "%w".
template <typename... Args>
requires AtMostOneCause<Args...>
[[nodiscard]] Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  Error err{fmt::vformat(format, fmt::make_format_args(args...))};
  (
      [&] {
        if constexpr (detail::kIsWrapped<Args>) err.cause = std::make_shared<const Error>(args.err);
      }(),
      ...);
  return err;
}

// Shorthand for returning a new error from a function that returns Result or Status.
template <typename... Args>
requires AtMostOneCause<Args...>
[[nodiscard]] std::unexpected<Error> Fail(fmt::format_string<Args...> format, Args&&... args) {
  return std::unexpected(Errorf(format, std::forward<Args>(args)...));
}

}  // namespace base

template <>
struct fmt::formatter<base::Error> : fmt::formatter<std::string_view> {
  auto format(const base::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message, ctx);
  }
};

template <>
struct fmt::formatter<base::Wrapped> : fmt::formatter<std::string_view> {
  auto format(const base::Wrapped& w, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(w.err.message, ctx);
  }
};

template <>
struct fmt::formatter<base::Quoted> : fmt::formatter<std::string_view> {
  auto format(const base::Quoted& q, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(base::Quote(q.text), ctx);
  }
};
