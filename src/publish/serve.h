// A static file server for a store folder, for local use and demonstrations.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace publish {

inline constexpr std::string_view kDefaultListen = "127.0.0.1:8080";

struct ServeOptions {
  std::string store;
  std::string listen{kDefaultListen};  // host:port; port 0 picks a free one
  // Called once the server listens, with its address as host:port (the real port).
  std::function<void(const std::string& address)> listening;
  // Called once per request with a short line ("GET /channels/stable.json 200"); may be empty.
  std::function<void(const std::string& line)> log;
};

// Splits "host:port" (the port 0 to 65535).
[[nodiscard]] base::Result<std::pair<std::string, int>> ParseListen(std::string_view listen);

// The store file that a request path names, or an error when it names none: only regular files
// below the store folder are served, and a path with an empty, "." or ".." segment, a backslash
// or a NUL is refused before the file system is asked. Symbolic links are not followed.
[[nodiscard]] base::Result<std::string> ResolveRequest(std::string_view store,
                                                       std::string_view path);

// Serves GET and HEAD requests for files below the store folder, with byte ranges, until ctx is
// cancelled.
[[nodiscard]] base::Status Serve(const ServeOptions& options, const base::Context& ctx);

}  // namespace publish
