#include "publish/serve.h"

#include <httplib.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <memory>
#include <thread>

#include "platform/platform.h"

namespace publish {

base::Result<std::pair<std::string, int>> ParseListen(std::string_view listen) {
  const size_t colon = listen.rfind(':');
  int port = -1;
  if (colon != std::string_view::npos && colon > 0) {
    const std::string_view digits = listen.substr(colon + 1);
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty()) port = -1;
  }
  if (port < 0 || port > 65535) {
    return base::Fail("listen address {} is not host:port", base::Q(listen));
  }
  std::string host(listen.substr(0, colon));
  // "[::1]:8080" names an IPv6 host.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  return std::pair{host, port};
}

base::Result<std::string> ResolveRequest(std::string_view store, std::string_view path) {
  if (path.empty() || path.front() != '/') return base::Fail("not found");
  // Every segment is tested, and every folder on the way must be a real folder: a link inside
  // the store could lead anywhere.
  std::string disk(store);
  std::string_view rest = path.substr(1);
  for (;;) {
    const size_t slash = rest.find('/');
    const std::string_view seg = rest.substr(0, slash);
    if (seg.empty() || seg == "." || seg == ".." ||
        seg.find_first_of(std::string_view("\\\0", 2)) != std::string_view::npos) {
      return base::Fail("not found");
    }
    disk = platform::Join({disk, seg});
    auto info = platform::Lstat(disk);
    const platform::FileType want = slash == std::string_view::npos
                                        ? platform::FileType::kRegular
                                        : platform::FileType::kDirectory;
    if (!info || info->type != want) return base::Fail("not found");
    if (slash == std::string_view::npos) return disk;
    rest.remove_prefix(slash + 1);
  }
}

namespace {

enum class rangeUse { kWhole, kPart, kUnsatisfiable };

// Decides how to answer the Range header of a request for size bytes. One range is answered
// with its part, clamped to the end; several, or a malformed one, with the whole file (which a
// server may always do); one that starts at or past the end with 416.
rangeUse checkRange(httplib::Ranges& ranges, int64_t size) {
  if (ranges.size() != 1) return rangeUse::kWhole;
  auto& [first, last] = ranges[0];
  if (first < 0) {  // "bytes=-N": the last N bytes
    if (last <= 0 || size == 0) return rangeUse::kUnsatisfiable;
    first = std::max<int64_t>(0, size - last);
    last = size - 1;
    return rangeUse::kPart;
  }
  if (last >= 0 && last < first) return rangeUse::kWhole;
  if (first >= size) return rangeUse::kUnsatisfiable;
  if (last < 0 || last >= size) last = size - 1;
  return rangeUse::kPart;
}

// How long one wait for a client's bytes lasts: how soon a connection notices its deadline or the
// server's stop while its client is silent.
constexpr std::chrono::milliseconds kReadSlice{100};

// A connection's stream whose reads fail once the deadline for the current request head has
// passed. The library reads a head a byte at a time, so a client that trickles bytes meets the
// deadline too, not only one that falls silent.
class deadlineStream : public httplib::Stream {
 public:
  deadlineStream(httplib::Stream& inner, const std::atomic<socket_t>& listener)
      : inner_(inner), listener_(listener) {}

  void Arm(std::chrono::steady_clock::time_point until) { until_ = until; }

  bool is_readable() const override { return inner_.is_readable(); }
  bool is_writable() const override { return inner_.is_writable(); }
  ssize_t read(char* ptr, size_t size) override {
    for (;;) {
      const auto start = std::chrono::steady_clock::now();
      if (start >= until_ || listener_ == INVALID_SOCKET) return -1;
      const ssize_t n = inner_.read(ptr, size);
      if (n >= 0) return n;
      // A read that fails before its wait is over failed for another reason than silence.
      if (std::chrono::steady_clock::now() - start < kReadSlice / 2) return -1;
    }
  }
  ssize_t write(const char* ptr, size_t size) override { return inner_.write(ptr, size); }
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    inner_.get_remote_ip_and_port(ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    inner_.get_local_ip_and_port(ip, port);
  }
  socket_t socket() const override { return inner_.socket(); }

 private:
  httplib::Stream& inner_;
  const std::atomic<socket_t>& listener_;  // INVALID_SOCKET once the server stops
  std::chrono::steady_clock::time_point until_;
};

// The library's server with a deadline on every request head: its own only limits each wait
// for bytes, which a client sending one byte at a time never exceeds.
class storeServer : public httplib::Server {
 public:
  explicit storeServer(std::chrono::milliseconds headDeadline) : headDeadline_(headDeadline) {
    set_read_timeout(kReadSlice);
    new_task_queue = [] { return new httplib::ThreadPool(kServeConnections); };
  }

 private:
  bool process_and_close_socket(socket_t sock) override {
    const bool served = httplib::detail::process_client_socket(
        sock, read_timeout_sec_, read_timeout_usec_, write_timeout_sec_, write_timeout_usec_,
        [this](httplib::Stream& socketStream) {
          deadlineStream strm(socketStream, svr_sock_);
          bool ok = true;
          for (size_t left = keep_alive_max_count_; ok && left > 0; --left) {
            strm.Arm(std::chrono::steady_clock::now() + headDeadline_);
            bool closed = false;
            ok = process_request(strm, left == 1, closed, nullptr) && !closed;
          }
          return ok;
        });
    httplib::detail::close_socket(sock);
    return served;
  }

  const std::chrono::milliseconds headDeadline_;
};

}  // namespace

base::Status Serve(const ServeOptions& o, const base::Context& ctx) {
  auto addr = ParseListen(o.listen);
  if (!addr) return std::unexpected(addr.error());
  auto info = platform::Stat(o.store);
  if (!info || info->type != platform::FileType::kDirectory) {
    return base::Fail("store {} is not a folder", base::Q(o.store));
  }

  storeServer server(o.headDeadline);
  server.Get(".*", [&](const httplib::Request& req, httplib::Response& res) {
    auto disk = ResolveRequest(o.store, req.path);
    std::shared_ptr<platform::File> file;
    int64_t size = 0;
    if (disk) {
      auto f = platform::Open(*disk, platform::OpenMode::kRead);
      if (f) {
        auto n = f->Size();
        if (n) {
          size = *n;
          file = std::make_shared<platform::File>(std::move(*f));
        }
      }
    }
    if (!file) {
      res.status = 404;
      res.set_content("not found\n", "text/plain");
      return;
    }
    const std::string type =
        req.path.ends_with(".json") ? "application/json" : "application/octet-stream";
    // The library cuts the requested range out of what the provider gives, but neither clamps a
    // range that runs past the end nor refuses one that starts there; it gets a checked range.
    auto& ranges = const_cast<httplib::Request&>(req).ranges;
    switch (checkRange(ranges, size)) {
      case rangeUse::kWhole:
        ranges.clear();
        break;
      case rangeUse::kPart:
        break;
      case rangeUse::kUnsatisfiable:
        ranges.clear();
        res.status = 416;
        res.set_header("Content-Range", fmt::format("bytes */{}", size));
        return;
    }
    res.set_content_provider(static_cast<size_t>(size), type,
                             [file](size_t offset, size_t length, httplib::DataSink& sink) {
                               std::string buf(std::min<size_t>(length, 256 * 1024), '\0');
                               auto n = file->ReadAt(buf, static_cast<int64_t>(offset));
                               if (!n || *n == 0) return false;
                               return sink.write(buf.data(), *n);
                             });
  });
  if (o.log) {
    server.set_logger([&](const httplib::Request& req, const httplib::Response& res) {
      o.log(fmt::format("{} {} {}", req.method, req.path, res.status));
    });
  }

  const auto& [host, port] = *addr;
  int bound = port;
  if (port == 0) {
    bound = server.bind_to_any_port(host);
  } else if (!server.bind_to_port(host, port)) {
    bound = -1;
  }
  if (bound < 0) return base::Fail("cannot listen on {}", o.listen);
  const bool v6 = host.find(':') != std::string::npos;
  if (o.listening) {
    o.listening(v6 ? fmt::format("[{}]:{}", host, bound) : fmt::format("{}:{}", host, bound));
  }

  // The server's loop runs on this thread; the stopper ends it once ctx is cancelled, or goes
  // once the loop has ended by itself. A stop that comes before the loop runs would be lost, so
  // the stopper waits for the loop to run.
  const base::Context local = ctx.Child();
  std::atomic<bool> finished{false};
  std::thread stopper([&] {
    while (!local.Cancelled()) (void)local.Wait(std::chrono::hours(1));
    while (!finished.load()) {
      if (server.is_running()) {
        server.stop();
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  const bool served = server.listen_after_bind();
  finished.store(true);
  local.Cancel();
  stopper.join();
  if (!served && !ctx.Cancelled()) return base::Fail("serving on {} failed", o.listen);
  return {};
}

}  // namespace publish
