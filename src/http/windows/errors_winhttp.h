// WinHTTP's failures in words and in kinds: the texts a player reads, and which failures are a
// certificate problem (final) or a server that cannot be reached. Only the WinHTTP client uses
// this.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace http {

// The text of a WinHTTP or Winsock error code: FormatMessage has none for them on every system
// (wine has none at all), and a player needs to read what went wrong.
[[nodiscard]] std::string errorText(DWORD code);

// The error a request for url fails with when a step of it failed with code, given what
// WINHTTP_CALLBACK_STATUS_SECURE_FAILURE reported for it (secureFlags, 0 when nothing): a
// certificate problem (kErrCertificate), a server that cannot be reached (kErrUnreachable) or
// another failure, each naming what went wrong.
[[nodiscard]] base::Error stepFailure(std::string_view url, DWORD code, DWORD secureFlags);

}  // namespace http
