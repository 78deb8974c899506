#include "testing/store_server.h"

#include <fmt/format.h>
#include <httplib.h>

#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "base/scope_guard.h"
#include "platform/platform.h"
#include "testing/tls_server.h"

namespace testenv {
namespace {

// Both ends are inclusive, as in the Range header.
struct byteRange {
  int64_t first = 0;
  int64_t last = -1;  // -1: to the end
};

// "bytes=a-" or "bytes=a-b"; anything else is treated as no range.
std::optional<byteRange> parseRange(std::string_view h) {
  if (!h.starts_with("bytes=")) return std::nullopt;
  h.remove_prefix(6);
  const size_t dash = h.find('-');
  // A dash in front asks for the last bytes ("bytes=-500"); that form counts as no range, so the
  // whole object is sent.
  if (dash == std::string_view::npos || dash == 0) return std::nullopt;
  byteRange r;
  const std::string_view a = h.substr(0, dash);
  const std::string_view b = h.substr(dash + 1);
  if (std::from_chars(a.data(), a.data() + a.size(), r.first).ptr != a.data() + a.size()) {
    return std::nullopt;
  }
  // The number must use up all the text. In "bytes=0-1,4-5" parsing stops at the comma, so a list
  // of ranges is refused.
  if (!b.empty() &&
      std::from_chars(b.data(), b.data() + b.size(), r.last).ptr != b.data() + b.size()) {
    return std::nullopt;
  }
  return r;
}

// Refuses an empty key, a leading slash and any "." or ".." segment, since the key is joined to
// the folder being served.
bool safeKey(std::string_view key) {
  if (key.empty() || key.front() == '/') return false;
  size_t start = 0;
  // The bound includes key.size() so that an empty segment after a final slash is visited too; the
  // last pass moves start beyond it.
  while (start <= key.size()) {
    size_t end = key.find('/', start);
    if (end == std::string_view::npos) end = key.size();
    const std::string_view seg = key.substr(start, end - start);
    if (seg == ".." || seg == ".") return false;
    start = end + 1;
  }
  return true;
}

std::unique_ptr<httplib::Server> newServer(bool tls) {
  if (!tls) return std::make_unique<httplib::Server>();
  auto server = NewSelfSignedTlsServer();
  // TlsServerAvailable tells beforehand whether this can succeed; a test that asks for TLS
  // regardless ends the process.
  if (!server) {
    fmt::print(stderr, "store server: this build has no TLS server\n");
    std::abort();
  }
  return server;
}

// Binds server to a free port of 127.0.0.1 and gives the port (0 or less on failure). The
// library listens with a queue of 5 pending connections; a run that opens dozens at once would
// overflow it, and each dropped connection attempt is retried by the client's system only a
// second later, so the queue is made as long as the system allows.
int bindLoopback(httplib::Server& server) {
  std::optional<socket_t> listening;
  // The library shows its listening socket only to this callback. The callback replaces the
  // default options, so it has to apply them itself.
  server.set_socket_options([&listening](socket_t sock) {
    httplib::default_socket_options(sock);
    listening = sock;
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  // The callback refers to a local variable, so it must be replaced before this function returns.
  server.set_socket_options(httplib::default_socket_options);
  // Calling listen again on a socket that already listens only changes the length of its queue.
  if (port > 0 && listening && ::listen(*listening, SOMAXCONN) != 0) return -1;
  return port;
}

}  // namespace

struct StoreServer::Impl {
  // server refers to what serverPtr owns, so serverPtr must stay declared before it: members are
  // initialized in the order of declaration.
  explicit Impl(bool tls_) : tls(tls_), serverPtr(newServer(tls_)), server(*serverPtr) {}

  bool tls;
  std::unique_ptr<httplib::Server> serverPtr;
  httplib::Server& server;
  int port = 0;
  std::thread listener;

  mutable std::mutex mu;  // guards everything below
  mutable std::condition_variable cv;
  std::map<std::string, std::string, std::less<>> objects;
  std::string dir;
  std::map<std::string, std::deque<Fault>, std::less<>> scripts;
  Fault always;  // for requests no script answers
  std::vector<Request> requests;
  bool gateOpen = false;
  bool stopping = false;
  int crowdMost = 0;  // 0: no limit
  Fault crowdOver;
  std::chrono::milliseconds crowdLinger{0};
  int answering = 0;  // requests within the crowd limit being answered

  // Sleeps for d, or less when the server stops. False when it stops.
  bool pause(std::chrono::milliseconds d) {
    std::unique_lock lock(mu);
    // New requests and Release notify cv too; the condition sends the sleeper back for the rest of
    // its time unless the server is stopping.
    cv.wait_for(lock, d, [this] { return stopping; });
    return !stopping;
  }

  bool waitRelease() {
    std::unique_lock lock(mu);
    // An open gate lets callers through at once; stopping also ends the wait, or shutdown would
    // hang on held requests.
    cv.wait(lock, [this] { return gateOpen || stopping; });
    return !stopping;
  }

  // An object given to Put hides a file of the same key in the folder. The file is read after the
  // lock is released, so other requests need not wait for the disk.
  std::optional<std::string> lookup(const std::string& key) {
    std::string folder;
    {
      std::lock_guard lock(mu);
      if (auto it = objects.find(key); it != objects.end()) return it->second;
      folder = dir;
    }
    if (folder.empty() || !safeKey(key)) return std::nullopt;
    auto data = platform::ReadFile(platform::Join({folder, key}));
    if (!data) return std::nullopt;
    return std::move(*data);
  }

  // Runs on a worker thread for each GET. The log entry and the choice of fault happen under one
  // lock, so concurrent requests for a key take its scripted faults in the order they were logged.
  // The early returns after a failed wait happen only while the server stops.
  void handle(const httplib::Request& req, httplib::Response& res) {
    // The library would apply the Range header on its own; the answers here must be able to
    // ignore it or get it wrong, so they build range responses themselves.
    const_cast<httplib::Request&>(req).ranges.clear();

    const std::string key = req.path.size() > 1 ? req.path.substr(1) : "";
    Fault fault;
    bool inCrowd = false;
    std::chrono::milliseconds linger{0};
    {
      std::lock_guard lock(mu);
      requests.push_back({key, req.get_header_value("Range"), req.get_header_value("Cache-Control"),
                          req.remote_port});
      // Checking and counting under the same lock keeps the limit exact. A request over the limit
      // leaves its key's script untouched for a later one.
      if (crowdMost > 0 && answering >= crowdMost) {
        requests.back().crowded = true;
        fault = crowdOver;
      } else {
        if (crowdMost > 0) {
          inCrowd = true;
          ++answering;
          linger = crowdLinger;
        }
        // Each request uses up one scripted fault; once the queue is empty the key gets the
        // default.
        if (auto it = scripts.find(key); it != scripts.end() && !it->second.empty()) {
          fault = std::move(it->second.front());
          it->second.pop_front();
        } else {
          fault = always;
        }
      }
    }
    // Wakes WaitForRequests as soon as the request is logged, before any delay or hold.
    cv.notify_all();
    // Gives the place back on every return from here on. A streamed body is sent after this
    // function returns, so its sending does not count towards the crowd.
    const base::ScopeGuard leaveCrowd([this, inCrowd] {
      if (!inCrowd) return;
      std::lock_guard lock(mu);
      --answering;
    });
    // Lingering while counted makes requests overlap, so that a client opening too many at once
    // really meets the limit.
    if (linger.count() > 0 && !pause(linger)) return;

    if (fault.delay.count() > 0 && !pause(fault.delay)) return;
    if (fault.holdHead && !waitRelease()) return;
    // A scripted status answers without looking up the object, so the key need not exist.
    if (fault.status != 0) {
      res.status = fault.status;
      if (!fault.location.empty()) res.set_header("Location", fault.location);
      if (!fault.retryAfter.empty()) res.set_header("Retry-After", fault.retryAfter);
      res.set_content(fmt::format("status {}\n", fault.status), "text/plain");
      return;
    }
    std::optional<std::string> object = lookup(key);
    if (!object) {
      res.status = 404;
      res.set_content("not found\n", "text/plain");
      return;
    }

    std::string body = std::move(*object);
    const auto size = static_cast<int64_t>(body.size());
    const std::optional<byteRange> range = parseRange(req.get_header_value("Range"));
    std::string contentRange;
    if (range && !fault.ignoreRange) {
      // For an empty object every range starts beyond the end and gets 416.
      if (range->first >= size) {
        res.status = 416;
        res.set_header("Content-Range", fmt::format("bytes */{}", size));
        return;
      }
      // With 10 bytes, "bytes=2-100" ends at 9: 8 bytes are sent as "bytes 2-9/10".
      const int64_t last = range->last < 0 ? size - 1 : std::min(range->last, size - 1);
      body = body.substr(range->first, last - range->first + 1);
      res.status = 206;
      contentRange = fmt::format("bytes {}-{}/{}", range->first, last, size);
    } else {
      res.status = 200;
    }
    // Replaces only the header and the status; the body stays as chosen above, so the two can
    // disagree.
    if (!fault.contentRange.empty()) {
      res.status = 206;
      contentRange = fault.contentRange;
    }
    if (!contentRange.empty()) res.set_header("Content-Range", contentRange);
    // Flipping the bits of the first byte sent changes the content but not its length.
    if (fault.corrupt && !body.empty()) body[0] = static_cast<char>(~body[0]);
    // Added after the range was worked out, so Content-Range does not count these bytes.
    body += fault.extra;

    const bool streamed = fault.cutAfter >= 0 || fault.endAfter >= 0 || fault.silence.count() > 0 ||
                          fault.pace.count() > 0 || fault.hold;
    if (!streamed) {
      res.set_content(std::move(body), "application/octet-stream");
      return;
    }
    // The providers below run after this function has returned, so they share ownership of the
    // body.
    auto data = std::make_shared<std::string>(std::move(body));
    // A chunked answer declares no length, so the shortened body ends like a complete one. This
    // branch comes first: cutAfter, silence and pace have no effect with endAfter.
    if (fault.endAfter >= 0) {
      const auto end = static_cast<size_t>(fault.endAfter);
      res.set_chunked_content_provider("application/octet-stream",
                                       [this, data, end, fault](size_t, httplib::DataSink& sink) {
                                         if (fault.hold && !waitRelease()) return false;
                                         sink.write(data->data(), std::min(end, data->size()));
                                         sink.done();
                                         return true;
                                       });
      return;
    }
    // The full size is declared as the length, so returning false partway breaks the transfer and
    // the client can tell that bytes are missing.
    res.set_content_provider(
        data->size(), "application/octet-stream",
        [this, data, fault](size_t offset, size_t length, httplib::DataSink& sink) {
          // The library calls this again with a rising offset until all is sent; only the first
          // call waits at the gate.
          if (offset == 0 && fault.hold && !waitRelease()) return false;
          if (fault.silence.count() > 0) {
            (void)pause(fault.silence);
            return false;
          }
          size_t n = length;
          if (fault.cutAfter >= 0) {
            const auto cut = static_cast<size_t>(fault.cutAfter);
            if (offset >= cut) return false;
            // With cutAfter 5 and paceBytes 2 the calls send 2, 2 and 1 bytes, and the next one
            // breaks off. A body no longer than the cut arrives whole.
            n = std::min(n, cut - offset);
          }
          if (fault.pace.count() > 0) {
            if (!pause(fault.pace)) return false;
            n = std::min(n, static_cast<size_t>(fault.paceBytes));
          }
          return sink.write(data->data() + offset, n);
        });
  }
};

StoreServer::StoreServer() : StoreServer(false) {}

bool StoreServer::TlsAvailable() { return TlsServerAvailable(); }

StoreServer::StoreServer(bool tls) : impl_(std::make_unique<Impl>(tls)) {
  Impl& s = *impl_;
  // A delayed or held request occupies its worker, so the pool must be larger than the number of
  // requests a test keeps waiting.
  s.server.new_task_queue = [] { return new httplib::ThreadPool(32); };
  s.server.set_keep_alive_max_count(100000);
  s.server.set_keep_alive_timeout(2);
  // Head and body go out in separate writes; with Nagle's algorithm the body would wait for the
  // client's delayed acknowledgement, some 40 ms per request.
  s.server.set_tcp_nodelay(true);
  s.server.Get(R"(/.*)",
               [&s](const httplib::Request& req, httplib::Response& res) { s.handle(req, res); });
  s.port = bindLoopback(s.server);
  if (s.port <= 0) {
    fmt::print(stderr, "store server: cannot listen on 127.0.0.1\n");
    std::abort();
  }
  // The thread refers to the Impl on the heap; the destructor joins it before that is freed.
  s.listener = std::thread([&s] { s.server.listen_after_bind(); });
  // stop() does nothing before the accept loop runs, so the destructor could never end it.
  while (!s.server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

StoreServer::~StoreServer() {
  {
    std::lock_guard lock(impl_->mu);
    // Set before stop, so that handlers waiting in pause or at the gate give up and the listener
    // can be joined.
    impl_->stopping = true;
  }
  impl_->cv.notify_all();
  impl_->server.stop();
  impl_->listener.join();
}

std::string StoreServer::URL() const {
  return fmt::format("{}://127.0.0.1:{}", impl_->tls ? "https" : "http", impl_->port);
}

void StoreServer::Put(std::string key, std::string bytes) {
  std::lock_guard lock(impl_->mu);
  impl_->objects.insert_or_assign(std::move(key), std::move(bytes));
}

void StoreServer::Remove(std::string_view key) {
  std::lock_guard lock(impl_->mu);
  if (auto it = impl_->objects.find(key); it != impl_->objects.end()) impl_->objects.erase(it);
}

void StoreServer::ServeDir(std::string dir) {
  std::lock_guard lock(impl_->mu);
  impl_->dir = std::move(dir);
}

void StoreServer::Script(std::string key, std::vector<Fault> faults) {
  std::lock_guard lock(impl_->mu);
  // Replaces what is left of an earlier script for the key; nothing is appended.
  impl_->scripts.insert_or_assign(std::move(key), std::deque<Fault>(faults.begin(), faults.end()));
}

void StoreServer::Always(Fault fault) {
  std::lock_guard lock(impl_->mu);
  impl_->always = std::move(fault);
}

void StoreServer::Crowd(int most, Fault over, std::chrono::milliseconds linger) {
  std::lock_guard lock(impl_->mu);
  // Requests that began while there was no limit are not counted against a new one.
  impl_->crowdMost = most;
  impl_->crowdOver = std::move(over);
  impl_->crowdLinger = linger;
}

void StoreServer::Release() {
  {
    std::lock_guard lock(impl_->mu);
    // The gate stays open, so later held requests pass too until Hold closes it.
    impl_->gateOpen = true;
  }
  impl_->cv.notify_all();
}

void StoreServer::Hold() {
  std::lock_guard lock(impl_->mu);
  impl_->gateOpen = false;
}

std::vector<Request> StoreServer::Requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

std::vector<Request> StoreServer::RequestsFor(std::string_view key) const {
  std::lock_guard lock(impl_->mu);
  std::vector<Request> out;
  for (const Request& r : impl_->requests) {
    // Keys are logged without the leading slash, so key must be given that way.
    if (r.key == key) out.push_back(r);
  }
  return out;
}

void StoreServer::ClearRequests() {
  std::lock_guard lock(impl_->mu);
  // WaitForRequests counts the entries of this list, so its count starts again from zero.
  impl_->requests.clear();
}

bool StoreServer::WaitForRequests(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  // Returns at once when enough requests are already logged, and false when the time runs out
  // first.
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->requests.size() >= count; });
}

namespace {

// Keeps every accepted connection unserved until shutdown, then lets the server close them.
class parkingQueue final : public httplib::TaskQueue {
 public:
  // The library hands over each accepted connection as a task. Left unrun, the connection stays
  // open and gets no answer.
  void enqueue(std::function<void()> fn) override {
    std::lock_guard lock(mu_);
    parked_.push_back(std::move(fn));
  }
  void shutdown() override {
    std::vector<std::function<void()>> parked;
    {
      std::lock_guard lock(mu_);
      // Taken out under the lock and run without it, so a task cannot block on this mutex.
      parked.swap(parked_);
    }
    // The server has stopped, so each task only closes its connection.
    for (auto& fn : parked) fn();
  }

 private:
  std::mutex mu_;
  std::vector<std::function<void()>> parked_;
};

}  // namespace

struct SilentServer::Impl {
  httplib::Server server;
  int port = 0;
  std::thread listener;
};

SilentServer::SilentServer() : impl_(std::make_unique<Impl>()) {
  Impl& s = *impl_;
  // The library takes ownership of the queue and deletes it.
  s.server.new_task_queue = [] { return new parkingQueue; };
  s.port = bindLoopback(s.server);
  if (s.port <= 0) {
    fmt::print(stderr, "silent server: cannot listen on 127.0.0.1\n");
    std::abort();
  }
  s.listener = std::thread([&s] { s.server.listen_after_bind(); });
  while (!s.server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

SilentServer::~SilentServer() {
  // Stopping ends the accept loop, which shuts the queue down and so closes the parked connections
  // before the join returns.
  impl_->server.stop();
  impl_->listener.join();
}

int SilentServer::Port() const { return impl_->port; }

}  // namespace testenv
