// A release store served over HTTP on loopback, for tests, with scripted faults.
//
// Objects come from a map of key to bytes and, for keys not in the map, from a folder. A key is
// the request path without its leading "/". Range requests ("bytes=a-" or "bytes=a-b") are
// answered 206 with a Content-Range, or 416 beyond the end. Every request is recorded. Faults are
// scripted per key, one per request in arrival order; once a key's script is used up its requests
// are answered normally.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace testenv {

// How to answer one request. The default answers normally.
struct Fault {
  int status = 0;            // answer this status with a short text body instead of the object
  std::string location;      // the Location header of that answer (for redirects)
  std::string retryAfter;    // the Retry-After header of that answer
  int64_t cutAfter = -1;     // announce the full length, then close the connection after this many
                             // body bytes
  int64_t endAfter = -1;     // end the body cleanly (chunked encoding) after this many bytes
  std::string contentRange;  // answer 206 with this Content-Range header and the requested bytes
  bool ignoreRange = false;  // answer 200 with the whole object, even to a Range request
  std::string extra;         // bytes sent after the object's
  bool corrupt = false;      // flip every bit of the body's first byte
  std::chrono::milliseconds delay{0};    // wait this long before answering at all
  std::chrono::milliseconds silence{0};  // send the head, then nothing for this long, then close
  std::chrono::milliseconds pace{0};     // send the body in pieces of paceBytes, one per pace
  int64_t paceBytes = 1;
  bool hold = false;      // send the head, then wait for the gate to open before the body
  bool holdHead = false;  // wait for the gate to open before answering at all
};

// One request as the server saw it.
struct Request {
  std::string key;           // the path without its leading "/"
  std::string range;         // the Range header, "" when absent
  std::string cacheControl;  // the Cache-Control header, "" when absent
  int remotePort = 0;        // the client's port: one value per connection
  bool crowded = false;      // answered with the crowd's fault (Crowd)
};

// Listens on 127.0.0.1 on a free port from construction to destruction. Every method may be
// called from any thread while requests are being served.
class StoreServer {
 public:
  StoreServer();
  // With tls, serves HTTPS with a fresh self-signed certificate for 127.0.0.1, which no client
  // trusts: for tests that certificates are checked.
  explicit StoreServer(bool tls);
  // Whether this build's test server can serve HTTPS (not on Windows).
  static bool TlsAvailable();
  ~StoreServer();
  StoreServer(const StoreServer&) = delete;
  StoreServer& operator=(const StoreServer&) = delete;

  // "http://127.0.0.1:<port>", or "https://..." with tls.
  [[nodiscard]] std::string URL() const;

  void Put(std::string key, std::string bytes);
  void Remove(std::string_view key);
  // Keys not in the map are read from dir/key.
  void ServeDir(std::string dir);
  // Replaces the key's script: faults[i] answers the i-th next request of the key.
  void Script(std::string key, std::vector<Fault> faults);
  // Answers every request that no script answers with this fault, like a broken mirror: one
  // that stalls, corrupts or refuses everything. A default Fault answers normally again.
  void Always(Fault fault);
  // Answers at most most requests at once, like a server that limits its clients: while that
  // many are being answered, a further request gets over instead of its object or script (a
  // status such as 429 or 503, or cutAfter 0 for a connection that ends before the body). Every
  // answer within the limit takes at least linger, so requests overlap as they do at a distance.
  // most 0 lifts the limit.
  void Crowd(int most, Fault over, std::chrono::milliseconds linger);
  // The gate that held answers wait for. It starts closed.
  void Release();  // opens it: every held answer goes on, now and later
  void Hold();     // closes it again

  [[nodiscard]] std::vector<Request> Requests() const;
  // The requests of one key, in arrival order.
  [[nodiscard]] std::vector<Request> RequestsFor(std::string_view key) const;
  void ClearRequests();
  // Waits until at least count requests have been recorded; false when the timeout passed first.
  [[nodiscard]] bool WaitForRequests(size_t count, std::chrono::milliseconds timeout) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Accepts TCP connections on 127.0.0.1 and never reads from or writes to them, like a server
// that hangs after the connection is made.
class SilentServer {
 public:
  SilentServer();
  ~SilentServer();
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;

  [[nodiscard]] int Port() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace testenv
