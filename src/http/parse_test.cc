/*
 * Checks the head and address parsing on plain strings, with no network. Most tests run a table of
 * inputs through one function and compare the results, printing the input on failure so the bad
 * row can be found. The response tests go from single lines to whole heads and then to the values
 * read from the headers; the address tests cover splitting, refusals with their exact messages,
 * and redirect targets.
 */
#include "http/parse.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace http {
namespace {

using headerList = std::vector<std::pair<std::string, std::string>>;

// The rows cover a full line, a missing reason, extra blanks with a trailing CR, and lines without
// a three-digit code. For 599 no standard reason is found, so the text keeps the code and its
// space, "599 ".
TEST(ParseTest, StatusLines) {
  struct statusCase {
    std::string line;
    int status;
    std::string text;
  };
  const statusCase cases[] = {
      {"HTTP/1.1 503 Service Unavailable", 503, "503 Service Unavailable"},
      {"HTTP/1.1 200 OK", 200, "200 OK"},
      // HTTP/2 has no reason phrase: the standard one fills in.
      {"HTTP/2 206", 206, "206 Partial Content"},
      {"HTTP/2 206 ", 206, "206 Partial Content"},
      {"HTTP/1.1  404   Gone Fishing \r", 404, "404 Gone Fishing"},
      {"HTTP/1.1 599", 599, "599 "},
      {"HTTP/1.1 20", 0, ""},
      {"HTTP/1.1 abc Nope", 0, ""},
      {"HTTP/1.1", 0, ""},
  };
  for (const statusCase& c : cases) {
    HttpResponse resp;
    // A header left from before shows that ReadStatusLine resets the whole response, also on lines
    // it cannot read.
    resp.headers.emplace_back("Old", "value");
    ReadStatusLine(c.line, resp);
    EXPECT_EQ(resp.status, c.status) << c.line;
    EXPECT_EQ(resp.statusText, c.text) << c.line;
    EXPECT_TRUE(resp.headers.empty()) << c.line;
  }
}

// The lines go into one response in order, since a continuation depends on the header stored
// before it. "Folded" takes two continuations, one starting with a space and one with a tab.
TEST(ParseTest, HeaderLines) {
  HttpResponse resp;
  for (const char* line : {"Content-Length: 11", "X-Spaced :\t a b \t", "Folded: first",
                           " second part", "\tthird", "no colon here", "Empty:"}) {
    ReadHeaderLine(line, resp);
  }
  // The line without a colon leaves no entry, while "Empty:" is kept with an empty value.
  const headerList want = {{"Content-Length", "11"},
                           {"X-Spaced", "a b"},
                           {"Folded", "first second part third"},
                           {"Empty", ""}};
  EXPECT_EQ(resp.headers, want);
  // A continuation without a header before it has nothing to continue.
  HttpResponse none;
  ReadHeaderLine("  orphan", none);
  EXPECT_TRUE(none.headers.empty());
}

// Lookup ignores letter case but needs the whole name, and an absent header reads as an empty
// string.
TEST(ParseTest, HeaderNamesCompareWithoutLetterCase) {
  HttpResponse resp;
  resp.headers = {{"Content-Length", "11"}, {"LOCATION", "/a"}, {"location", "/b"}};
  EXPECT_EQ(resp.Header("content-length"), "11");
  EXPECT_EQ(resp.Header("CONTENT-LENGTH"), "11");
  EXPECT_EQ(resp.Header("Location"), "/a");  // the first of two
  EXPECT_EQ(resp.Header("Content-Range"), "");
  // One letter short of a stored name: a prefix must not match.
  EXPECT_EQ(resp.Header("Content-Lengt"), "");
}

TEST(ParseTest, WholeHeads) {
  // The folded line joins "X-Long", and the text after the empty line must not become a header.
  const HttpResponse crlf = ParseHead(
      "HTTP/1.1 302 Found\r\nLocation: /next\r\nX-Long: a\r\n  b\r\n\r\nIgnored: after the "
      "end\r\n");
  EXPECT_EQ(crlf.status, 302);
  EXPECT_EQ(crlf.statusText, "302 Found");
  // The parentheses keep the macro from splitting the braced list at its commas.
  EXPECT_EQ(crlf.headers, (headerList{{"Location", "/next"}, {"X-Long", "a b"}}));

  // Bare LF line ends, no reason phrase and no closing empty line: the head simply ends with its
  // text.
  const HttpResponse lf = ParseHead("HTTP/2 200\nContent-Length: 5\n");
  EXPECT_EQ(lf.statusText, "200 OK");
  EXPECT_EQ(lf.headers, (headerList{{"Content-Length", "5"}}));

  // With no lines to read, the response keeps its default status 0.
  const HttpResponse empty = ParseHead("");
  EXPECT_EQ(empty.status, 0);
  EXPECT_TRUE(empty.headers.empty());
}

TEST(ParseTest, ContentLengthAndRedirects) {
  // Builds a response directly, so values reach the functions without the trimming ReadHeaderLine
  // would do.
  const auto with = [](int status, headerList headers) {
    HttpResponse r;
    r.status = status;
    r.headers = std::move(headers);
    return r;
  };
  EXPECT_EQ(ContentLength(with(200, {{"content-length", "11"}})), 11);
  EXPECT_EQ(ContentLength(with(200, {{"Content-Length", "0"}})), 0);
  // In turn: no digits, a negative number, a stray letter, a leading blank, and a number too large
  // for int64_t.
  for (const char* bad : {"", "-1", "1x", " 1", "99999999999999999999"}) {
    EXPECT_EQ(ContentLength(with(200, {{"Content-Length", bad}})), std::nullopt) << bad;
  }
  EXPECT_EQ(ContentLength(with(200, {})), std::nullopt);

  for (int status : {301, 302, 303, 307, 308}) {
    EXPECT_EQ(RedirectLocation(with(status, {{"Location", "/x"}})), "/x") << status;
  }
  // A Location alone is not enough: 304 and 200 are refused even though they carry one.
  EXPECT_EQ(RedirectLocation(with(304, {{"Location", "/x"}})), std::nullopt);
  EXPECT_EQ(RedirectLocation(with(302, {})), std::nullopt);
  EXPECT_EQ(RedirectLocation(with(200, {{"Location", "/x"}})), std::nullopt);
}

// The host keeps its letter case while the origin lowers it. The rows also cover default and empty
// ports, a dropped fragment and user name, and a query without a path.
TEST(ParseTest, Addresses) {
  struct addressCase {
    std::string url;
    bool secure;
    std::string host;
    uint16_t port;
    std::string target;
    std::string origin;
  };
  const addressCase cases[] = {
      {"http://example.com", false, "example.com", 80, "/", "http://example.com:80"},
      {"HTTPS://Example.COM/a/b?c=d#frag", true, "Example.COM", 443, "/a/b?c=d",
       "https://example.com:443"},
      {"http://127.0.0.1:8080/x", false, "127.0.0.1", 8080, "/x", "http://127.0.0.1:8080"},
      {"https://[::1]:8443/x", true, "::1", 8443, "/x", "https://::1:8443"},
      {"http://[fe80::1]/", false, "fe80::1", 80, "/", "http://fe80::1:80"},
      {"http://host?q", false, "host", 80, "/?q", "http://host:80"},
      {"http://host:/x", false, "host", 80, "/x", "http://host:80"},
      {"http://user:pw@host/x", false, "host", 80, "/x", "http://host:80"},
  };
  for (const addressCase& c : cases) {
    auto a = ParseAddress(c.url);
    // Stops the test here on failure, because the lines below dereference the result.
    ASSERT_TRUE(a.has_value()) << c.url << ": " << a.error().message;
    EXPECT_EQ(a->secure, c.secure) << c.url;
    EXPECT_EQ(a->host, c.host) << c.url;
    EXPECT_EQ(a->port, c.port) << c.url;
    EXPECT_EQ(a->target, c.target) << c.url;
    EXPECT_EQ(a->Origin(), c.origin) << c.url;
  }
}

TEST(ParseTest, AddressesThatDoNotParse) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "the address's scheme is neither http nor https"},
      {"no scheme here", "the address's scheme is neither http nor https"},
      {"bogus://host/x", "the address's scheme is neither http nor https"},
      {"http:/host/x", "the address's scheme is neither http nor https"},
      {"http://", "the address has no valid host"},
      {"http:///x", "the address has no valid host"},
      {"http://:80/x", "the address has no valid host"},
      {"http://[::1/x", "the address has no valid host"},
      {"http://[::1]x/", "the address has no valid host"},
      {"http://[host]/", "the address has no valid host"},
      {"http://a]b/", "the address has no valid host"},
      {"http://host:0/", "the address has no valid port"},
      {"http://host:65536/", "the address has no valid port"},
      {"http://host:8o/", "the address has no valid port"},
      {"http://::1/", "the address has no valid host"},
      {"http://host/a b", "the address holds a blank or a control character"},
      {"http://host/\x7f", "the address holds a blank or a control character"},
  };
  for (const auto& [url, why] : cases) {
    auto a = ParseAddress(url);
    ASSERT_FALSE(a.has_value()) << url;
    EXPECT_EQ(a.error().message, "GET " + url + ": " + why);
    // The kind matters as well as the text: it marks an error that repeating the request cannot
    // cure.
    EXPECT_TRUE(base::HasKind(a.error(), base::ErrorKind::kFatal)) << url;
  }
}

TEST(ParseTest, RedirectTargets) {
  struct locationCase {
    std::string base, location, want;
  };
  const locationCase cases[] = {
      {"http://a/b/c", "https://d/e", "https://d/e"},
      {"https://a/b/c", "HTTP://d/e", "HTTP://d/e"},
      {"https://a/b/c", "//d/e", "https://d/e"},
      {"http://a:81/b/c?q", "/x", "http://a:81/x"},
      {"http://a/b/c?q#f", "x", "http://a/b/x"},
      {"http://a/b/", "x?y", "http://a/b/x?y"},
      {"http://a", "x", "http://a/x"},
      {"http://a?q", "x", "http://a/x"},
      {"http://a/b/c", "  /x \t", "http://a/x"},
      {"http://a/b/c", "../x", "http://a/b/../x"},
  };
  for (const locationCase& c : cases) {
    EXPECT_EQ(ResolveLocation(c.base, c.location), c.want) << c.base << " + " << c.location;
  }
  EXPECT_TRUE(IsHttps("HTTPS://a"));
  EXPECT_FALSE(IsHttps("http://a"));
  // A scheme-relative address names no scheme, so it does not count as https until it is resolved
  // against a base.
  EXPECT_FALSE(IsHttps("//a"));
}

}  // namespace
}  // namespace http
