/*
 * Runs the default client against local test servers that can be scripted to misbehave. A typical
 * test stores a body under a key, scripts faults for the coming requests, calls Get with a handler
 * that records into a seen, and then compares what the handler saw with what the server logged.
 * Tests that need an answer held back release the server afterwards. Where timing matters, they
 * wait for the server to have the request instead of sleeping.
 */
#include "http/http_client.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "testing/store_server.h"

namespace http {
namespace {

using namespace std::chrono_literals;
using base::Status;
using testenv::Fault;
using testenv::StoreServer;

// What a handler saw of one response.
struct seen {
  // Counts calls rather than noting one: 0 proves the handler was never reached, and more than 1
  // would mean a redirect's head got through.
  int responses = 0;
  HttpResponse resp;
  std::string body;
  int pieces = 0;
};

// The callbacks hold a reference to s, so s must outlive the handler. Tests that need other
// behaviour replace one callback afterwards, and the replacement must then do its own recording.
HttpHandler recorder(seen& s) {
  HttpHandler h;
  h.onResponse = [&s](const HttpResponse& r) -> Status {
    ++s.responses;
    s.resp = r;
    return {};
  };
  h.onBody = [&s](std::string_view piece) -> Status {
    ++s.pieces;
    s.body.append(piece);
    return {};
  };
  return h;
}

// An error that no client produces, so finding it in Get's result proves that it came from the
// callback.
BASE_SENTINEL_ERROR(refused, "refused", base::ErrorKind::kOther);

// Each request gets a fresh context and keeps the default LowSpeed, which sets no limit.
HttpRequest request(std::string url, int64_t offset = 0, bool noCache = false) {
  return HttpRequest{std::move(url), offset, noCache, base::Context()};
}

TEST(HttpClientTest, ReportsStatusTextHeadersAndBody) {
  StoreServer server;
  server.Put("a/b", "hello world");
  // Faults are used up one per request, in order; the third request finds none left and gets the
  // stored body.
  server.Script("a/b", {Fault{.status = 503}, Fault{.status = 404}});
  auto client = NewHttpClient();

  struct {
    int status;
    std::string text;
  } const want[] = {{503, "503 Service Unavailable"}, {404, "404 Not Found"}, {200, "200 OK"}};
  for (const auto& w : want) {
    seen s;
    HttpHandler h = recorder(s);
    // Get succeeds for 503 and 404 as well: judging the status is left to the caller.
    ASSERT_TRUE(client->Get(request(server.URL() + "/a/b"), h).has_value());
    EXPECT_EQ(s.responses, 1);
    EXPECT_EQ(s.resp.status, w.status);
    EXPECT_EQ(s.resp.statusText, w.text);
    // The header is asked for in two spellings, neither of which needs to match what the server
    // sent, and an absent header gives an empty string.
    if (w.status == 200) {
      EXPECT_EQ(s.body, "hello world");
      EXPECT_EQ(s.resp.Header("content-length"), "11");
      EXPECT_EQ(s.resp.Header("CONTENT-LENGTH"), "11");
      EXPECT_EQ(s.resp.Header("Content-Range"), "");
    }
  }
}

TEST(HttpClientTest, SendsRangeAndCacheControlOnlyWhenAsked) {
  StoreServer server;
  server.Put("k", std::string(10000, 'x'));
  auto client = NewHttpClient();
  // A negative offset counts as none: -5 sends no Range header and gets the whole body with status
  // 200.
  struct {
    int64_t offset;
    bool noCache;
    std::string range;
    std::string cacheControl;
    int status;
    std::string contentRange;
  } const cases[] = {
      {0, false, "", "", 200, ""},
      {-5, true, "", "no-cache", 200, ""},
      {4096, false, "bytes=4096-", "", 206, "bytes 4096-9999/10000"},
      {1, true, "bytes=1-", "no-cache", 206, "bytes 1-9999/10000"},
  };
  for (const auto& c : cases) {
    // Without this, reqs would still hold the earlier cases' requests and reqs[0] would be the
    // wrong one.
    server.ClearRequests();
    seen s;
    HttpHandler h = recorder(s);
    ASSERT_TRUE(client->Get(request(server.URL() + "/k", c.offset, c.noCache), h).has_value());
    const auto reqs = server.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].range, c.range) << c.offset;
    EXPECT_EQ(reqs[0].cacheControl, c.cacheControl) << c.offset;
    EXPECT_EQ(s.resp.status, c.status);
    EXPECT_EQ(s.resp.Header("Content-Range"), c.contentRange);
    // Offset 4096 leaves 10000 - 4096 = 5904 bytes; max turns -5 into 0, so the full 10000 are
    // expected.
    EXPECT_EQ(s.body.size(), 10000u - static_cast<size_t>(std::max<int64_t>(c.offset, 0)));
  }
}

TEST(HttpClientTest, FollowsRedirectsAndReportsOnlyTheFinalResponse) {
  StoreServer server;
  server.Put("new", "moved here");
  // The location has no host, so the client must resolve it against the address it asked for.
  server.Script("old", {Fault{.status = 302, .location = "/new"}});
  auto client = NewHttpClient();
  seen s;
  HttpHandler h = recorder(s);
  ASSERT_TRUE(client->Get(request(server.URL() + "/old"), h).has_value());
  EXPECT_EQ(s.responses, 1);
  EXPECT_EQ(s.resp.statusText, "200 OK");
  EXPECT_EQ(s.body, "moved here");
  // The server saw both requests although the handler was told of one response.
  const auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].key, "old");
  EXPECT_EQ(reqs[1].key, "new");
}

TEST(HttpClientTest, CallbackErrorsEndTheTransfer) {
  StoreServer server;
  // 1 MiB is far more than the client hands over in one piece, so a transfer that stops after the
  // first piece is visibly incomplete.
  server.Put("k", std::string(1 << 20, 'y'));
  auto client = NewHttpClient();

  {  // onResponse refuses: no body, its error unchanged
    seen s;
    HttpHandler h = recorder(s);
    h.onResponse = [](const HttpResponse&) -> Status { return std::unexpected(refused); };
    const Status st = client->Get(request(server.URL() + "/k"), h);
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(base::Is(st.error(), refused));
    // No "GET <url>: " in front: a callback's error is passed on as it is, unlike the client's own
    // errors.
    EXPECT_EQ(st.error().message, "refused");
    EXPECT_EQ(s.pieces, 0);
  }
  {  // onBody refuses after the first piece
    seen s;
    HttpHandler h = recorder(s);
    h.onBody = [&s](std::string_view piece) -> Status {
      ++s.pieces;
      s.body.append(piece);
      return std::unexpected(refused);
    };
    const Status st = client->Get(request(server.URL() + "/k"), h);
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(base::Is(st.error(), refused));
    // Data that had already arrived must not be delivered once the callback has refused.
    EXPECT_EQ(s.pieces, 1);
  }
  {  // onBody stops early: success
    seen s;
    HttpHandler h = recorder(s);
    h.onBody = [&s](std::string_view piece) -> Status {
      ++s.pieces;
      s.body.append(piece);
      return std::unexpected(kErrStopBody);
    };
    EXPECT_TRUE(client->Get(request(server.URL() + "/k"), h).has_value());
    EXPECT_EQ(s.pieces, 1);
    // A client that took the success to mean "read to the end" would have collected the full 1
    // MiB.
    EXPECT_LT(s.body.size(), size_t{1} << 20);
  }
  {  // and the client is still usable afterwards
    // The three transfers above were broken off with body bytes outstanding. None of those may
    // turn up in this response, and its size shows that.
    seen s;
    HttpHandler h = recorder(s);
    ASSERT_TRUE(client->Get(request(server.URL() + "/k"), h).has_value());
    EXPECT_EQ(s.body.size(), size_t{1} << 20);
  }
}

TEST(HttpClientTest, BodyEndingEarly) {
  StoreServer server;
  server.Put("k", std::string(800, 'z'));
  // The first request gets the cut, the second the clean end, so the two blocks below depend on
  // their order.
  server.Script("k", {Fault{.cutAfter = 300}, Fault{.endAfter = 300}});
  auto client = NewHttpClient();
  const std::string url = server.URL() + "/k";
  {  // announced 800 bytes, connection closed after 300: the client's error
    seen s;
    HttpHandler h = recorder(s);
    const Status st = client->Get(request(url), h);
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(st.error().message.starts_with("GET " + url + ": ")) << st.error().message;
    EXPECT_FALSE(base::HasKind(st.error(), base::ErrorKind::kFatal));
    // The bytes before the break were delivered even though Get failed, so a caller may keep them
    // and ask for the rest by offset.
    EXPECT_EQ(s.body, std::string(300, 'z'));
  }
  {  // a chunked body that ends cleanly after 300 bytes is a complete response
    seen s;
    HttpHandler h = recorder(s);
    ASSERT_TRUE(client->Get(request(url), h).has_value());
    // A chunked body announces no length, so the client cannot know that 500 bytes are lacking.
    // Callers that know the expected size must compare it themselves.
    EXPECT_EQ(s.body, std::string(300, 'z'));
  }
}

TEST(HttpClientTest, AddressesThatDoNotParseAreFatal) {
  auto client = NewHttpClient();
  // In turn: empty, no scheme, an IPv6 bracket that is not closed, and a scheme the client does
  // not speak.
  for (const std::string url : {"", "no scheme here", "http://[::1/x", "bogus://host/x"}) {
    seen s;
    HttpHandler h = recorder(s);
    const Status st = client->Get(request(url), h);
    ASSERT_FALSE(st.has_value()) << url;
    EXPECT_TRUE(base::HasKind(st.error(), base::ErrorKind::kFatal)) << url;
    EXPECT_TRUE(st.error().message.starts_with("GET " + url + ": ")) << st.error().message;
    EXPECT_EQ(s.responses, 0);
  }
}

// A refused connection and a name under .invalid, which never resolves (RFC 6761): the server
// cannot be reached, an ordinary error that is worth another try, and no resolver is asked to
// wait.
TEST(HttpClientTest, AStoreThatCannotBeReachedIsAnOrdinaryError) {
  std::string refused;
  {
    // The server lives only for this block. Its address was valid a moment ago, and once the
    // server is gone nothing listens there, so connecting is refused.
    StoreServer gone;
    refused = gone.URL() + "/k";
  }
  for (const std::string& url : {refused, std::string("http://rodizudizi-store.invalid/k")}) {
    SCOPED_TRACE(url);
    auto client = NewHttpClient();
    seen s;
    HttpHandler h = recorder(s);
    const Status st = client->Get(request(url), h);
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(st.error().message.starts_with("GET " + url + ": ")) << st.error().message;
    EXPECT_TRUE(base::Is(st.error(), kErrUnreachable)) << st.error().message;
    EXPECT_FALSE(base::HasKind(st.error(), base::ErrorKind::kFatal));
    // Callers treat a cancellation as the user's wish, so a network failure must not look like
    // one.
    EXPECT_FALSE(base::HasKind(st.error(), base::ErrorKind::kCancelled));
    EXPECT_EQ(s.responses, 0);
  }
}

TEST(HttpClientTest, CancellationAbortsAWaitForTheHead) {
  StoreServer server;
  server.Put("k", "data");
  server.Script("k", {Fault{.holdHead = true}});
  auto client = NewHttpClient();
  HttpRequest req = request(server.URL() + "/k");
  // Waits until the request has arrived, so the cancellation hits a Get that is already waiting
  // and not one yet to start. Declared after server and req, the thread is joined before either of
  // them is destroyed.
  std::jthread canceller([&] {
    ASSERT_TRUE(server.WaitForRequests(1, 60s));
    req.ctx.Cancel();
  });
  seen s;
  HttpHandler h = recorder(s);
  // Returns while the server still holds the answer: only the cancellation can end the wait.
  const Status st = client->Get(req, h);
  // Lets the server finish the answer it still holds.
  server.Release();
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(base::Is(st.error(), base::kErrCancelled));
  EXPECT_EQ(st.error().message, "GET " + req.url + ": operation cancelled");
  EXPECT_EQ(s.responses, 0);
}

TEST(HttpClientTest, CancellationAbortsABodyInProgress) {
  StoreServer server;
  server.Put("k", std::string(5000, 'q'));
  server.Script("k", {Fault{.hold = true}});
  auto client = NewHttpClient();
  HttpRequest req = request(server.URL() + "/k");
  seen s;
  HttpHandler h = recorder(s);
  // Replaces the recorder's callback, so it repeats the recording. It returns success on purpose:
  // were it to return an error, the transfer would end for that reason and the test would prove
  // nothing about the context.
  h.onResponse = [&](const HttpResponse& r) -> Status {
    ++s.responses;
    s.resp = r;
    req.ctx.Cancel();  // from inside the transfer, while the body is held back
    return {};
  };
  const Status st = client->Get(req, h);
  server.Release();
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(base::Is(st.error(), base::kErrCancelled));
  EXPECT_EQ(s.responses, 1);
  // The server holds the body back until Release, which comes after Get returned, so no byte can
  // have arrived.
  EXPECT_EQ(s.body, "");
}

TEST(HttpClientTest, TimeLimitsForTheHandshakeAndTheHead) {
  // One server that never says anything serves both blocks; the scheme decides which limit is met.
  // With https the client waits for the handshake (200 ms), with http it connects, sends and waits
  // for the head (300 ms).
  testenv::SilentServer silent;
  auto client = NewHttpClient(
      HttpClientOptions{.tlsHandshakeTimeout = 200ms, .responseHeaderTimeout = 300ms});
  {  // the TLS handshake never ends; libcurl words the error
    const std::string url = fmt::format("https://127.0.0.1:{}/k", silent.Port());
    seen s;
    HttpHandler h = recorder(s);
    const Status st = client->Get(request(url), h);
    ASSERT_FALSE(st.has_value());
    const std::string& msg = st.error().message;
    EXPECT_TRUE(msg.starts_with("GET " + url + ": ")) << msg;
    // Either wording will do, because this text comes from the library beneath; the header timeout
    // below has a fixed text and is compared exactly.
    EXPECT_TRUE(msg.find("timeout") != std::string::npos ||
                msg.find("timed out") != std::string::npos)
        << msg;
    EXPECT_EQ(s.responses, 0);
  }
  {  // the request is sent and never answered
    const std::string url = fmt::format("http://127.0.0.1:{}/k", silent.Port());
    seen s;
    HttpHandler h = recorder(s);
    const Status st = client->Get(request(url), h);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message, "GET " + url + ": timeout awaiting response headers");
    EXPECT_EQ(s.responses, 0);
  }
}

TEST(HttpClientTest, ReusesConnectionsAndKeepsAtMostTheIdleLimit) {
  StoreServer server;
  server.Put("k", "v");
  auto client = NewHttpClient(HttpClientOptions{.maxIdleConnsPerHost = 3});
  const std::string url = server.URL() + "/k";

  // One after another: one connection.
  for (int i = 0; i < 4; ++i) {
    seen s;
    HttpHandler h = recorder(s);
    ASSERT_TRUE(client->Get(request(url), h).has_value());
  }
  // The client's port identifies a connection as the server sees it: four requests from one port
  // used one connection.
  std::set<int> ports;
  for (const auto& r : server.Requests()) ports.insert(r.remotePort);
  EXPECT_EQ(ports.size(), 1u);

  // n requests at once, each answer held until all n have arrived: n connections.
  const auto concurrent = [&](size_t n) {
    // Each round ends with Release, so each must call Hold again before its requests start.
    server.ClearRequests();
    server.Hold();
    server.Script("k", std::vector<Fault>(n, Fault{.holdHead = true}));
    std::vector<std::jthread> threads;
    for (size_t i = 0; i < n; ++i) {
      threads.emplace_back([&] {
        seen s;
        HttpHandler h = recorder(s);
        EXPECT_TRUE(client->Get(request(url), h).has_value());
      });
    }
    // EXPECT rather than ASSERT, which cannot be used in a lambda that returns a value. Going on
    // after a failure is also needed: Release is what lets the threads finish and be joined.
    EXPECT_TRUE(server.WaitForRequests(n, 60s));
    server.Release();
    // Destroying the jthreads joins them, so every Get has returned before the ports are read and
    // before the next round looks for idle connections.
    threads.clear();
    std::set<int> used;
    for (const auto& r : server.Requests()) used.insert(r.remotePort);
    return used;
  };
  const std::set<int> first = concurrent(5);
  EXPECT_EQ(first.size(), 5u);
  // Only 3 of the 5 stayed open for reuse; the second round opens 2 new ones.
  const std::set<int> second = concurrent(5);
  EXPECT_EQ(second.size(), 5u);
  int reused = 0;
  // A port that appears in both rounds is a connection that stayed open in between.
  for (int port : second) reused += first.contains(port) ? 1 : 0;
  // WinHTTP keeps its own pool of idle connections, with no limit to set: there, at least the
  // limit's worth are reused.
  if (kHttpClientCapsIdleConnections) {
    EXPECT_EQ(reused, 3);
  } else {
    EXPECT_GE(reused, 3);
  }
}

TEST(HttpClientTest, CertificatesAreChecked) {
  if (!StoreServer::TlsAvailable()) {
    GTEST_SKIP() << "no HTTPS test server in this build; the Windows end-to-end test checks "
                    "certificates against nginx";
  }
  StoreServer server(/*tls=*/true);
  server.Put("k", "secret");
  // The client is given no certificate of the test server, so verification has to fail.
  auto client = NewHttpClient();
  const std::string url = server.URL() + "/k";
  ASSERT_TRUE(url.starts_with("https://"));
  seen s;
  HttpHandler h = recorder(s);
  const Status st = client->Get(request(url), h);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().message.starts_with("GET " + url + ": ")) << st.error().message;
  EXPECT_NE(st.error().message.find("certificate"), std::string::npos) << st.error().message;
  // A certificate that does not verify will not verify on the next attempt either.
  EXPECT_TRUE(base::Is(st.error(), kErrCertificate)) << st.error().message;
  EXPECT_TRUE(base::HasKind(st.error(), base::ErrorKind::kFatal));
  EXPECT_EQ(s.responses, 0);
  // The server's own log shows that the client stopped before sending anything, which its error
  // alone could not prove.
  EXPECT_TRUE(server.Requests().empty()) << "no request may pass an untrusted handshake";
}

TEST(HttpClientTest, AFailedHandshakeThatIsNotTheCertificatesIsRepeatable) {
  // https to a server that speaks plain HTTP: no TLS handshake can succeed, and no certificate
  // is to blame, so this is an ordinary failure that a later attempt may get past.
  StoreServer server;
  server.Put("k", "data");
  const std::string url = "https://" + server.URL().substr(std::string("http://").size()) + "/k";
  auto client = NewHttpClient();
  seen s;
  HttpHandler h = recorder(s);
  const Status st = client->Get(request(url), h);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().message.starts_with("GET " + url + ": ")) << st.error().message;
  EXPECT_FALSE(base::Is(st.error(), kErrCertificate)) << st.error().message;
  EXPECT_FALSE(base::HasKind(st.error(), base::ErrorKind::kFatal)) << st.error().message;
  EXPECT_EQ(s.responses, 0);
}

TEST(HttpClientTest, AnAnswer407SaysTheProxyAsksForCredentials) {
  StoreServer server;
  server.Put("k", "data");
  // The 407 comes from the server itself, with no proxy involved: the client goes by the status
  // alone.
  server.Script("k", {Fault{.status = 407}});
  auto client = NewHttpClient();
  const std::string url = server.URL() + "/k";
  seen s;
  HttpHandler h = recorder(s);
  const Status st = client->Get(request(url), h);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message,
            "GET " + url + ": the proxy asks for credentials (407 Proxy Authentication Required)");
  EXPECT_TRUE(base::Is(st.error(), kErrProxyAuth));
  EXPECT_TRUE(base::HasKind(st.error(), base::ErrorKind::kFatal));
  // Unlike the 503 and 404 of the first test, this status is kept from the handler and turned into
  // an error.
  EXPECT_EQ(s.responses, 0);
}

TEST(HttpClientTest, LowSpeedLimitEndsATrickleButNotASlowSteadyTransfer) {
  StoreServer server;
  server.Put("k", std::string(64 * 1024, 'x'));
  auto client = NewHttpClient();
  const std::string url = server.URL() + "/k";
  const LowSpeed limit{1024, 1s};
  {  // one byte every 100 ms: the stall watchdog would never fire, the low-speed limit does
    // Ten bytes a second against a limit of 1024. At that pace the 64 KiB would take well over an
    // hour, so the test ends in reasonable time only if the limit works.
    server.Script("k", {Fault{.pace = 100ms, .paceBytes = 1}});
    seen s;
    HttpHandler h = recorder(s);
    HttpRequest req = request(url);
    req.lowSpeed = limit;
    const Status st = client->Get(req, h);
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(base::Is(st.error(), kErrTooSlow)) << st.error().message;
    EXPECT_FALSE(base::HasKind(st.error(), base::ErrorKind::kFatal));
    EXPECT_EQ(st.error().message,
              "GET " + url + ": the server is too slow (less than 1024 bytes/s for 1 s)");
    // Reaching 1024 bytes would take more than 100 seconds at this pace, so the bound shows that
    // the transfer was given up early.
    EXPECT_LT(s.body.size(), 1024u);
  }
  {  // 4 KiB every 100 ms (40 KiB/s) is slow but steady, and passes
    // 64 KiB in pieces of 4096 makes 16 pieces and about 1.6 s. That is longer than the limit's 1
    // s, so the transfer passes because of its speed and not because it ended first.
    server.Script("k", {Fault{.pace = 100ms, .paceBytes = 4096}});
    seen s;
    HttpHandler h = recorder(s);
    HttpRequest req = request(url);
    req.lowSpeed = limit;
    const Status st = client->Get(req, h);
    ASSERT_TRUE(st.has_value()) << st.error().message;
    EXPECT_EQ(s.body.size(), 64u * 1024);
  }
}

TEST(HttpClientTest, StatusReasons) {
  EXPECT_EQ(StatusReason(206), "Partial Content");
  EXPECT_EQ(StatusReason(416), "Requested Range Not Satisfiable");
  EXPECT_EQ(StatusReason(503), "Service Unavailable");
  // An unknown code gives an empty string, not a made-up phrase.
  EXPECT_EQ(StatusReason(599), "");
}

}  // namespace
}  // namespace http
