// A static file server for a store folder, for local use and demonstrations.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace publish {

inline constexpr std::string_view kDefaultListen = "127.0.0.1:8080";
// How long a client has to send a whole request head, from its connection or the previous
// answer: a client that sends it a byte at a time holds a connection for no longer than this.
inline constexpr std::chrono::milliseconds kDefaultHeadDeadline{10'000};
// Connections answered at once; more wait until one ends.
inline constexpr int kServeConnections = 64;

struct ServeOptions {
  std::string store;
  std::string listen{kDefaultListen};  // host:port; port 0 picks a free one
  // Called once the server listens, with its address as host:port (the real port).
  std::function<void(const std::string& address)> listening;
  // Called once per request with a short line ("GET /channels/stable.json 200"); may be empty.
  std::function<void(const std::string& line)> log;
  std::chrono::milliseconds headDeadline = kDefaultHeadDeadline;
};

// Splits "host:port" (the port 0 to 65535).
[[nodiscard]] base::Result<std::pair<std::string, int>> ParseListen(std::string_view listen);

// The store file that a request path names, or an error when it names none: only regular files
// below the store folder are served, and a path with an empty, "." or ".." segment, a backslash
// or a NUL is refused before the file system is asked. Symbolic links are not followed.
[[nodiscard]] base::Result<std::string> ResolveRequest(std::string_view store,
                                                       std::string_view path);

// Serves GET and HEAD requests for files below the store folder, with byte ranges, until ctx is
// cancelled. Up to kServeConnections connections are answered at once, and a connection whose
// request head is not all there by its deadline is closed, so slow clients cannot hold the
// server for long.
[[nodiscard]] base::Status Serve(const ServeOptions& options, const base::Context& ctx);

}  // namespace publish
