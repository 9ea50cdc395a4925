/*
 * Checks the request and response values on their own, without a server or a client. Tables of
 * inputs cover which hosts are accepted and how URLs and query values are written, and further
 * tests cover header storage, secrecy marks, ranges and the retry counter. Refused input is
 * expected to throw and, where a test looks at the request afterwards, to leave it as it was. The
 * response tests build values by hand to pin down what counts as success and how the lengths are
 * parsed from headers.
 */
#include "http/HttpRequest.h"
#include "http/HttpResponse.h"

#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace zel {
namespace {

using test::ExpectError;
using test::PlainText;

// A host is DNS labels (letters, digits and inner hyphens, 1-63 each, 253 in all) or a dotted IPv4 address, then
// optionally ":" and a port 1-65535; nothing else, wherever in the text it stands.
TEST(HttpRequestTest, TheHostIsANameOrAnAddressWithAnOptionalPort) {
  struct Row {
    std::string host;
    bool accepted;
  };
  const std::string label63(63, 'a');
  // Three labels of 63 with their dots make 192 characters, and 61 more give exactly 253. The
  // refused variant with one more "b" has a last label of only 62, so it fails on the total length
  // alone.
  const std::string name253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
  const std::vector<Row> rows = {
      // Names and addresses.
      {"localhost", true},
      {"localhost:8443", true},
      {"127.0.0.1:80", true},
      {"a.b-c.example", true},
      {"a", true},
      {"Storage.Example.COM:443", true},
      {"xn--bcher-kva.example", true},
      {"255.255.255.255:65535", true},
      {"h:1", true},
      {label63 + ".example", true},
      {name253, true},
      // Something other than a label's characters, anywhere: a path, a blank, a user, a scheme.
      {"x/host", false},
      {"x host", false},
      {"x@host", false},
      {"l/ocalhost:8443", false},
      {"https://host", false},
      {"x_y", false},
      {"host\n", false},
      {"h\xc3\xa9te", false},
      {"", false},
      // Labels: empty, too long, a hyphen at either end; a name too long.
      {"a..b", false},
      {".host", false},
      {"host.", false},
      {"-host", false},
      {"host-", false},
      {label63 + "a.example", false},
      {name253 + "b", false},
      // Ports: missing, out of range, not a plain number, twice.
      {"host:", false},
      {"host:99999", false},
      {"host:65536", false},
      {"host:0", false},
      {"host:+80", false},
      {"host: 80", false},
      {"host:80:80", false},
      {":80", false},
      // Numbers that are not four decimal parts 0-255: the resolver would read them as some other address.
      {"999.1.1.1", false},
      {"1.2.3", false},
      {"1.2.3.4.5", false},
      {"127.0.0.010", false},
      {"1234", false},
      // IPv6 literals are not taken.
      {"[::1]", false},
      {"[::1]:443", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE("host '" + row.host + "'");
    // The free function and the constructor have to agree on each host; the constructor turns a
    // refusal into an exception.
    EXPECT_EQ(IsValidHostName(row.host), row.accepted);
    if (row.accepted) {
      EXPECT_NO_THROW(HttpRequest(row.host, "/", true, false, false));
    } else {
      ExpectError([&] { HttpRequest(row.host, "/", true, false, false); }, ExCode::HttpRequestFailed,
                  "Invalid host name");
    }
  }
}

TEST(HttpRequestTest, GetUrl) {
  struct Row {
    bool https;
    std::string path;
    std::vector<std::pair<std::string, std::string>> query;
    std::string url;
  };
  // A path without a leading slash gets one, and an empty path becomes "/". Query values are
  // escaped more strictly than the path: "a b-c.d_e" turns into a%20b%2dc%2ed%5fe, although
  // hyphen, dot and underscore could stand in a URL unescaped.
  const std::vector<Row> rows = {
      {false, "a/x y", {}, "http://abc/a/x%20y"},
      {false, "", {}, "http://abc/"},
      {true, "/v1/AUTH_x/c/o", {}, "https://abc/v1/AUTH_x/c/o"},
      {true, "p", {{"k", ""}}, "https://abc/p?k="},
      {true, "p", {{"k", "a b-c.d_e~!*()'"}}, "https://abc/p?k=a%20b%2dc%2ed%5fe~!*()'"},
      // Keys are written unchanged, in ascending order.
      {true,
       "/c",
       {{"last-known-id", "0"}, {"events", "parent"}, {"my key", "v"}},
       "https://abc/c?events=parent&last-known-id=0&my key=v"},
      // Only blanks of the path change.
      {true, "/a%2Fb/é?", {}, "https://abc/a%2Fb/é?"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.url);
    HttpRequest request("abc", row.path, row.https, false, false);
    for (const auto& [key, value] : row.query) {
      request.SetQueryParameter(key, value);
    }
    EXPECT_EQ(request.GetUrl(), row.url);
  }

  HttpRequest twice("abc", "/", true, false, false);
  // Setting a key again replaces its value; the parameter is not repeated in the URL.
  twice.SetQueryParameter("k", "1");
  twice.SetQueryParameter("k", "2");
  EXPECT_EQ(twice.GetUrl(), "https://abc/?k=2");
}

TEST(HttpRequestTest, UrlEncode) {
  // Letters, digits and ~!*()' stay, and each other byte becomes a percent sign with two
  // lower-case hex digits. Encoding works on bytes, so a two-byte UTF-8 character gives two
  // escapes. The last row needs its explicit length because it starts with a zero byte, and its
  // \xFF must give %ff even where char is signed.
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"", ""},
      {"AZaz09~!*()'", "AZaz09~!*()'"},
      {" ", "%20"},
      {"-._", "%2d%2e%5f"},
      {"\xC3\xA9", "%c3%a9"},
      {"a/b?c=d&e", "a%2fb%3fc%3dd%26e"},
      {std::string("\0\x7F\xFF", 3), "%00%7f%ff"},
  };
  for (const auto& [value, encoded] : rows) {
    SCOPED_TRACE(encoded);
    EXPECT_EQ(HttpRequest::UrlEncode(value), encoded);
  }
}

TEST(HttpRequestTest, HeadersKeepTheLastValueAndKnowTheirSecrets) {
  HttpRequest request("abc", "/", true, false, false);
  request.SetHeader("Content-Type", "text/plain");
  request.SetHeader("Content-Type", std::string("application/json"));
  request.SetHeader("X-Object-Meta-Key", CleanString("s3cret"));
  request.SetHeader("x-auth-token", "plain but a credential");
  // Header names are stored with their case, so this is a new entry beside Content-Type, while
  // setting the identical name twice replaced the value. That makes four entries from five calls.
  request.SetHeader("content-type", "another entry");

  ASSERT_EQ(request.GetHeaders().size(), 4u);
  EXPECT_EQ(PlainText(request.GetHeaders().at("Content-Type")), "application/json");
  EXPECT_FALSE(request.IsSecretHeader("Content-Type"));
  EXPECT_TRUE(request.IsSecretHeader("X-Object-Meta-Key"));
  // This value was a plain string, so the mark comes from the name alone.
  EXPECT_TRUE(request.IsSecretHeader("x-auth-token"));
  EXPECT_TRUE(request.CarriesSecrets());

  // A plain value replacing a clean one drops the mark, unless the name is a credential's.
  request.SetHeader("X-Object-Meta-Key", "public");
  EXPECT_FALSE(request.IsSecretHeader("X-Object-Meta-Key"));
  // Unlike the storage of headers, the recognition of credential names ignores case, as COOKIE
  // shows.
  for (const char* name : {"Authorization", "COOKIE", "X-Storage-Token", "Proxy-Authorization", "X-Auth-Key"}) {
    EXPECT_TRUE(HttpRequest::IsCredentialHeaderName(name)) << name;
  }
  EXPECT_FALSE(HttpRequest("abc", "/", true, false, false).CarriesSecrets());
}

TEST(HttpRequestTest, HeadersThatWouldSplitTheHeaderBlockAreRefused) {
  HttpRequest request("abc", "/", true, false, false);
  // A line break in a name or value could start a header of its own, and a colon would end the
  // name early. An empty name and a zero byte are refused as well; the explicit length of 2 keeps
  // that zero byte in the string.
  for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{{"X-A", "1\r\nX-Injected: 1"},
                                                                                    {"X-A", "1\n"},
                                                                                    {"X-A\r\nX-B", "1"},
                                                                                    {"", "1"},
                                                                                    {"X:A", "1"},
                                                                                    {"X-A", std::string("1\0", 2)}}) {
    ExpectError([&] { request.SetHeader(name, value); }, ExCode::RequestCreation);
  }
  // The check comes before the header is stored, so a refused one leaves no trace.
  EXPECT_TRUE(request.GetHeaders().empty());
}

TEST(HttpRequestTest, RangesAndResumeExcludeEachOther) {
  HttpRequest range("abc", "/", true, false, false);
  EXPECT_FALSE(range.HasDownloadRange());
  // The last byte is offset + count - 1, so one byte from offset 0 is "bytes=0-0". A later call
  // simply replaces the range.
  range.SetDownloadRange(0, 1);
  EXPECT_EQ(range.GetRangeHeaderValue(), "bytes=0-0");
  range.SetDownloadRange(100, 50);
  EXPECT_EQ(range.GetRangeHeaderValue(), "bytes=100-149");
  EXPECT_TRUE(range.HasDownloadRange());
  ExpectError([&] { range.SetResumeDownloadFrom(5); }, ExCode::AssertFailed, "mDownloadRangeNumBytes == 0");
  // The refused call must not have stored its offset.
  EXPECT_EQ(range.GetResumeDownloadFrom(), 0u);

  HttpRequest zero("abc", "/", true, false, false);
  // A count of 0 stands for "no range", so it cannot be requested as one.
  ExpectError([&] { zero.SetDownloadRange(10, 0); }, ExCode::AssertFailed, "nBytes != 0");
  EXPECT_FALSE(zero.HasDownloadRange());
  // A resume offset of 0 does not block a range; a real one does.
  zero.SetResumeDownloadFrom(0);
  zero.SetDownloadRange(0, 100);
  EXPECT_EQ(zero.GetRangeHeaderValue(), "bytes=0-99");

  HttpRequest resume("abc", "/", true, false, false);
  resume.SetResumeDownloadFrom(7);
  ExpectError([&] { resume.SetDownloadRange(0, 10); }, ExCode::AssertFailed, "mResumeDownloadFrom == 0");
  EXPECT_EQ(resume.GetResumeDownloadFrom(), 7u);
}

TEST(HttpRequestTest, FlagsAndRetryCounter) {
  // The three flags are HTTPS, keep-alive and the SSL session cache, in this order.
  HttpRequest request("abc", "/", false, true, false);
  EXPECT_TRUE(request.IsKeepAlive());
  EXPECT_FALSE(request.UsesSslSessionIdCache());
  EXPECT_FALSE(request.IsLongRetry());
  request.SetLongRetry(true);
  EXPECT_TRUE(request.IsLongRetry());
  EXPECT_EQ(request.GetRetryCounter(), 0u);
  request.IncrementRetryCounter();
  request.IncrementRetryCounter();
  EXPECT_EQ(request.GetRetryCounter(), 2u);

  // A copy is an independent value.
  HttpRequest copy = request;
  copy.IncrementRetryCounter();
  EXPECT_EQ(request.GetRetryCounter(), 2u);
  EXPECT_EQ(copy.GetRetryCounter(), 3u);
}

TEST(HttpResponseTest, SuccessAndLengths) {
  EXPECT_FALSE(HttpResponse().IsSuccess());
  EXPECT_TRUE(HttpResponse(200, 0, {}, "").IsSuccess());
  EXPECT_TRUE(HttpResponse(299, 0, {}, "").IsSuccess());
  EXPECT_FALSE(HttpResponse(199, 0, {}, "").IsSuccess());
  EXPECT_FALSE(HttpResponse(300, 0, {}, "").IsSuccess());
  // A non-zero second argument rules out success even when the status is 200.
  EXPECT_FALSE(HttpResponse(200, 56, {}, "").IsSuccess());

  // A 204 has no body, so its Content-Length is ignored.
  EXPECT_EQ(HttpResponse(204, 0, {{"Content-Length", "10"}}, "").GetContentLength(), 0u);
  EXPECT_EQ(HttpResponse(200, 0, {{"Content-Length", "10"}}, "").GetContentLength(), 10u);
  EXPECT_EQ(HttpResponse(200, 0, {}, "").GetContentLength(), 0u);
  // The lookup is case-sensitive: a lower-case name is not found and counts as a missing header,
  // which gives 0.
  EXPECT_EQ(HttpResponse(200, 0, {{"content-length", "10"}}, "").GetContentLength(), 0u);
  // The largest 64-bit value is still accepted; the list below holds the number one above it.
  EXPECT_EQ(HttpResponse(200, 0, {{"Content-Length", "18446744073709551615"}}, "").GetContentLength(),
            18446744073709551615u);
  // The whole text has to be a decimal number in range. A trailing blank, a sign, a hex prefix or
  // an empty value throws instead of giving a partial result or 0.
  for (const char* bad : {"10 ", "-1", "", "*", "0x10", "18446744073709551616"}) {
    SCOPED_TRACE(bad);
    EXPECT_ANY_THROW(HttpResponse(200, 0, {{"Content-Length", bad}}, "").GetContentLength());
    // The first check shows only that something is thrown, so the call is repeated to look at the
    // type. The project's own Exception is caught first and reported as a failure; reaching the
    // empty handler is the expected outcome.
    try {
      HttpResponse(200, 0, {{"Content-Length", bad}}, "").GetContentLength();
    } catch (const Exception&) {
      ADD_FAILURE() << "a conversion error is a standard exception";
    } catch (const std::exception&) {
    }
  }

  // The total is the number after the slash. A missing header gives 0, but a header with "*", no
  // slash or nothing after the slash throws, so callers have to be ready for both.
  EXPECT_EQ(HttpResponse(206, 0, {{"Content-Range", "bytes 0-99/1234"}}, "").GetTotalLength(), 1234u);
  EXPECT_EQ(HttpResponse(206, 0, {}, "").GetTotalLength(), 0u);
  EXPECT_ANY_THROW(HttpResponse(206, 0, {{"Content-Range", "bytes 0-99/*"}}, "").GetTotalLength());
  EXPECT_ANY_THROW(HttpResponse(206, 0, {{"Content-Range", "bytes 0-99"}}, "").GetTotalLength());
  EXPECT_ANY_THROW(HttpResponse(206, 0, {{"Content-Range", "bytes 0-99/"}}, "").GetTotalLength());
}

}  // namespace
}  // namespace zel
