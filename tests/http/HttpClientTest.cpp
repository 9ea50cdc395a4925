// The client's operations against a loopback server: what goes on the wire, what comes back, kept connections and
// what the log may show.

#include "http/ClientFixture.h"

#include "foundation/MemoryBuffer.h"
#include "foundation/MemoryStream.h"
#include "fs/BinaryUploader.h"
#include "http/BinaryDownloader.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>
#include <boost/regex.hpp>

#include <optional>
#include <string>
#include <vector>

namespace zel {
namespace {

using test::ClientTest;
using test::LoopbackServer;
using test::RecordedRequest;

// Gives each test its own server and client, so scripted answers, recorded requests and pooled
// connections do not carry over. Request builds a plain HTTP request to that server, without
// keep-alive unless the test asks for it.
class HttpClientTest : public ClientTest {
 protected:
  HttpRequest Request(const std::string& path, bool keepAlive = false) {
    return HttpRequest(mServer.Host(), path, false, keepAlive, false);
  }
  LoopbackServer mServer;
};

TEST_F(HttpClientTest, GetTextSendsTheClientsHeadersAndReturnsTheResponse) {
  // Then queues one answer, and queued answers are used up in the order of the requests. Extra
  // headers are passed as raw lines, each with its own CRLF.
  mServer.Then(200, "hello", "X-Object-Meta-Color: blue\r\nEtag: abc\r\n");
  HttpRequest request = Request("/v1/AUTH_a/c/o name");
  request.SetHeader("X-Custom", "v");
  request.SetQueryParameter("format", "json");
  const HttpResponse response = mClient.GetText(request);

  EXPECT_EQ(response.GetStatusCode(), 200u);
  EXPECT_TRUE(response.IsSuccess());
  EXPECT_EQ(response.GetBody(), "hello");
  EXPECT_EQ(response.GetHeaders().at("X-Object-Meta-Color"), "blue");
  // Names as received: HTTP/1.1 keeps their case.
  EXPECT_EQ(response.GetHeaders().count("Etag"), 1u);
  EXPECT_EQ(response.GetContentLength(), 5u);
  // The governor is consulted once for this single GET. The fixture replaces it with a counter, so
  // nothing is really slowed down.
  EXPECT_EQ(mGovernorCalls, 1);

  const std::vector<RecordedRequest> requests = mServer.Requests();
  ASSERT_EQ(requests.size(), 1u);
  const RecordedRequest& sent = requests[0];
  EXPECT_EQ(sent.method, "GET");
  EXPECT_EQ(sent.version, "HTTP/1.1");
  // The blank of the path is escaped while its slashes stay, and the query parameter follows after
  // the question mark.
  EXPECT_EQ(sent.target, "/v1/AUTH_a/c/o%20name?format=json");
  EXPECT_EQ(sent.Header("X-Custom"), "v");
  EXPECT_EQ(sent.Header("Accept-Charset"), "UTF-8");
  EXPECT_NE(sent.Header("Accept-Encoding").find("gzip"), std::string::npos);
  // The date changes from run to run, so only its form is checked. regex_match has to match the
  // whole value, so extra text before or after it would fail as well.
  EXPECT_TRUE(boost::regex_match(sent.Header("Date"),
                                 boost::regex("[A-Z][a-z]{2}, \\d{2} [A-Z][a-z]{2} \\d{4} \\d{2}:\\d{2}:\\d{2} GMT")))
      << sent.Header("Date");
  EXPECT_TRUE(boost::regex_match(sent.Header("User-Agent"), boost::regex("HttpClient/1\\.0 uuid/[0-9a-f-]{36}")))
      << sent.Header("User-Agent");
  EXPECT_FALSE(sent.HasHeader("Range"));
}

// A body longer than the request's text limit fails every attempt, unless the request takes answers in parts: then
// the first part is the answer, marked as cut, after one attempt and no wait. A body of the limit exactly is whole.
TEST_F(HttpClientTest, ATextLimitFailsALongerBodyOrCutsIt) {
  const std::string body(10000, 'b');
  // The rows need different numbers of answers, from one to six, so a default handler serves them
  // all instead of a queue.
  mServer.SetDefault([&body](test::Connection& connection, RecordedRequest&) {
    connection.Write(test::Response(200, body));
  });
  struct Row {
    const char* name;
    std::uint64_t limit;
    bool cut;
    std::size_t bytes;  // of the answer; 0: no answer (the attempts failed)
    bool marked;        // as cut
    std::size_t attempts;
  };
  const std::vector<Row> rows = {
      {"no limit set", 0, false, 10000, false, 1},
      {"longer, cut", 4096, true, 4096, true, 1},
      {"the limit exactly, cut", 10000, true, 10000, false, 1},
      {"longer, not cut", 4096, false, 0, false, 6},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The server's record grows over all rows. Only the difference to this count gives the
    // attempts of the current row.
    const std::size_t before = mServer.Requests().size();
    HttpRequest request = Request("/answer");
    if (row.limit != 0) {
      request.SetTextLimit(row.limit, row.cut);
    }
    std::optional<HttpResponse> response;
    const std::optional<Exception> error = test::Thrown([&] { response = mClient.GetText(request); });
    EXPECT_EQ(mServer.Requests().size() - before, row.attempts);
    if (row.bytes == 0) {
      ASSERT_TRUE(error.has_value());
      EXPECT_EQ(error->GetOriginatingErrorCode(), ExCode::HttpRequestFailed);
      continue;
    }
    // The description is read only if the assertion fails, which happens when the call threw and
    // error is therefore set.
    ASSERT_TRUE(response.has_value()) << error->GetFullDescription();
    EXPECT_TRUE(response->IsSuccess());
    EXPECT_EQ(response->GetBody(), body.substr(0, row.bytes));
    EXPECT_EQ(response->IsCut(), row.marked);
  }
  // Only the last row fails. Its six attempts have five waits between them, and there is none
  // after the last attempt.
  EXPECT_EQ(Sleeps().size(), 5u);  // the waits of the attempts that failed, none for the cut one
}

TEST_F(HttpClientTest, CallersDateAndCharsetReplaceTheClientsButUserAgentAndRangeAddUp) {
  mClient.SetUserAgent("stowagent/9.9");
  HttpRequest request = Request("/");
  request.SetHeader("Date", "Thu, 01 Jan 1970 00:00:00 GMT");
  request.SetHeader("Accept-Charset", "latin1");
  request.SetHeader("User-Agent", "caller");
  request.SetHeader("Range", "bytes=1-2");
  // The range is given as offset and count while the header names the last byte, so 100 and 50
  // become 100-149 (100 + 50 - 1).
  request.SetDownloadRange(100, 50);
  mClient.GetText(request);

  const RecordedRequest sent = mServer.Requests().at(0);
  EXPECT_EQ(sent.CountHeader("Date"), 1);
  EXPECT_EQ(sent.Header("Date"), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(sent.CountHeader("Accept-Charset"), 1);
  EXPECT_EQ(sent.Header("Accept-Charset"), "latin1");
  EXPECT_EQ(sent.CountHeader("User-Agent"), 2);
  EXPECT_EQ(sent.CountHeader("Range"), 2);
  // User-Agent and Range arrive twice, once from the caller and once from the client. Their order
  // is not part of the contract, so the loop looks through all headers for the client's values.
  bool clientRange = false;
  bool clientAgent = false;
  for (const auto& [name, value] : sent.headers) {
    clientRange = clientRange || (name == "Range" && value == "bytes=100-149");
    clientAgent = clientAgent || (name == "User-Agent" && value == "stowagent/9.9");
  }
  EXPECT_TRUE(clientRange);
  EXPECT_TRUE(clientAgent);
}

TEST_F(HttpClientTest, MethodsChooseTheirOptions) {
  struct Row {
    std::string method;  // "" for the bodiless operations named by wire
    std::string wire;
    std::string body;
  };
  // "put" and "post" reach the wire in upper case, but "patch" is sent as it was given. The last
  // row uploads nothing and must still announce a Content-Length of 0.
  const std::vector<Row> rows = {
      {"", "GET", ""},          {"", "DELETE", ""},          {"", "HEAD", ""},      {"PUT", "PUT", "put body"},
      {"put", "PUT", "lower"},  {"POST", "POST", "a=1&b=2"}, {"post", "POST", "x"}, {"PATCH", "PATCH", "[{}]"},
      {"patch", "patch", "[]"}, {"PUT", "PUT", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.method + " " + row.wire);
    // A server for each row makes at(0) below the request of that row.
    LoopbackServer server;
    server.Then(204);
    HttpRequest request(server.Host(), "/m", false, false, false);
    HttpResponse response;
    if (row.method.empty()) {
      response = row.wire == "GET"      ? mClient.GetText(request)
                 : row.wire == "DELETE" ? mClient.Delete(request)
                                        : mClient.Head(request);
    } else {
      // The uploader reads from the stream and the stream from the buffer, so all three have to
      // live until UploadBinary returns. The size is passed separately and becomes the
      // Content-Length, which is why no chunked encoding is needed.
      MemoryBuffer buffer(row.body, true, false);
      MemoryStream stream(buffer);
      http::BinaryUploader source(stream);
      response = mClient.UploadBinary(request, source, row.method, row.body.size());
    }
    EXPECT_EQ(response.GetStatusCode(), 204u);
    const RecordedRequest sent = server.Requests().at(0);
    EXPECT_EQ(sent.method, row.wire);
    EXPECT_EQ(sent.body, row.body);
    // Only GET offers compressed answers; DELETE, HEAD and the uploads must not send the header.
    EXPECT_EQ(sent.HasHeader("Accept-Encoding"), row.wire == "GET");
    EXPECT_FALSE(sent.HasHeader("Transfer-Encoding"));
    if (!row.method.empty()) {
      EXPECT_EQ(sent.Header("Content-Length"), std::to_string(row.body.size()));
    }
  }
}

TEST_F(HttpClientTest, TextOperationsSendTheirBodies) {
  // One answer for each of the four operations below. PostText is called with a plain and with a
  // clean string, and both must put the unchanged bytes on the wire.
  for (int i = 0; i < 4; ++i) {
    mServer.Then(201, "{\"ok\":true}");
  }
  HttpRequest post = Request("/states");
  EXPECT_EQ(mClient.PostText(post, std::string("{\"state\":1}")).GetBody(), "{\"ok\":true}");
  HttpRequest clean = Request("/auth");
  EXPECT_EQ(mClient.PostText(clean, CleanString("{\"password\":\"p\"}")).GetStatusCode(), 201u);
  HttpRequest put = Request("/reports/1");
  EXPECT_TRUE(mClient.PutText(put, std::string("report")).IsSuccess());
  HttpRequest patch = Request("/agents/1");
  EXPECT_TRUE(mClient.PatchText(patch, std::string("[{\"op\":\"replace\"}]")).IsSuccess());

  const auto requests = mServer.Requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].method + " " + requests[0].body, "POST {\"state\":1}");
  EXPECT_EQ(requests[1].method + " " + requests[1].body, "POST {\"password\":\"p\"}");
  EXPECT_EQ(requests[2].method + " " + requests[2].body, "PUT report");
  EXPECT_EQ(requests[3].method + " " + requests[3].body, "PATCH [{\"op\":\"replace\"}]");
  // The text [{"op":"replace"}] has 18 bytes.
  EXPECT_EQ(requests[3].Header("Content-Length"), "18");
  // Uploads do not consult the CPU governor.
  EXPECT_EQ(mGovernorCalls, 0);
}

TEST_F(HttpClientTest, ExpectHeaderOfUploads) {
  // PUT never waits for "100 Continue", even for a body above libcurl's own threshold.
  const std::string large(2 * 1024 * 1024, 'L');
  mServer.Then(201);
  HttpRequest put = Request("/big");
  EXPECT_TRUE(mClient.PutText(put, large).IsSuccess());
  EXPECT_FALSE(mServer.Requests().at(0).HasHeader("Expect"));
  // The complete body arriving shows that leaving out Expect did not cut the upload short.
  EXPECT_EQ(mServer.Requests().at(0).body.size(), large.size());

  // POST announces its body when the client is told to (the server answers "100 Continue").
  mClient.SetExpectContinue(true);
  // A body of four bytes is far too small to cause the header by its size, so it can only come
  // from the setting just made.
  mServer.Then(201);
  HttpRequest post = Request("/small");
  EXPECT_TRUE(mClient.PostText(post, std::string("tiny")).IsSuccess());
  EXPECT_EQ(mServer.Requests().at(1).Header("Expect"), "100-continue");
  EXPECT_EQ(mServer.Requests().at(1).body, "tiny");
}

TEST_F(HttpClientTest, ErrorStatusesComeBackAsResponses) {
  // The answer is written by hand because a HEAD response has to declare the length of 14 ("no
  // such object") without sending those bytes. Reading the request body first leaves nothing
  // unread on the connection.
  mServer.SetDefault([](test::Connection& connection, RecordedRequest& request) {
    connection.ReadBody(request);
    const std::string body = request.method == "HEAD" ? "" : "no such object";
    connection.Write("HTTP/1.1 404 Not Found\r\nContent-Length: 14\r\nX-Trans-Id: tx1\r\n\r\n" + body);
  });
  HttpRequest head = Request("/c/o");
  const HttpResponse headResponse = mClient.Head(head);
  EXPECT_EQ(headResponse.GetStatusCode(), 404u);
  EXPECT_EQ(headResponse.GetBody(), "");
  EXPECT_EQ(headResponse.GetHeaders().at("X-Trans-Id"), "tx1");
  // The length comes from the header, so it is 14 although the body of the HEAD response is empty.
  EXPECT_EQ(headResponse.GetContentLength(), 14u);

  HttpRequest get = Request("/c/o");
  EXPECT_EQ(mClient.GetText(get).GetBody(), "no such object");
  HttpRequest remove = Request("/c/o");
  EXPECT_EQ(mClient.Delete(remove).GetStatusCode(), 404u);
  // Three calls made three requests and no waits: a 404 is a final answer and is neither retried
  // nor thrown.
  EXPECT_EQ(mServer.Requests().size(), 3u);
  EXPECT_TRUE(Sleeps().empty());
}

TEST_F(HttpClientTest, GzipBodiesOfGetAreDecoded) {
  // The data contains zero bytes, and a string built from the bare pointer would end at the first
  // of them. The explicit length of 35 keeps them all and has to change together with the data.
  const std::string gzipped(
      "\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\xff\xcb\x48\xcd\xc9\xc9\x57\x48\xaf\xca\x2c\x50\x48\xca\x4f\xa9\x04\x00"
      "\xad\xd6\xc9\x4c\x0f\x00\x00\x00",
      35);
  mServer.Then(200, gzipped, "Content-Encoding: gzip\r\n");
  HttpRequest request = Request("/config");
  EXPECT_EQ(mClient.GetText(request).GetBody(), "hello gzip body");
}

TEST_F(HttpClientTest, GetBinaryStreamsIntoTheSinkWithRangeOrResume) {
  // The bytes run 3, 10, 17 and so on, modulo 256, and repeat only after 256 positions. A slice
  // that starts 10 or 100 bytes off therefore differs from the expected one, which a constant fill
  // would not reveal.
  std::string object(300'000, '\0');
  for (std::size_t i = 0; i < object.size(); ++i) {
    object[i] = static_cast<char>(i * 7 + 3);
  }
  // The answers are queued in the order of the calls below: range, whole object, resume.
  mServer.Then(206, object.substr(100, 50), "Content-Range: bytes 100-149/300000\r\n");
  mServer.Then(200, object);
  mServer.Then(206, object.substr(10), "Content-Range: bytes 10-299999/300000\r\n");

  MemoryBuffer rangeBuffer(0, MemoryBuffer::kDefaultMaxCapacity, false);
  MemoryStream rangeStream(rangeBuffer);
  http::BinaryDownloader rangeSink(rangeStream);
  HttpRequest range = Request("/c/o");
  range.SetDownloadRange(100, 50);
  const HttpResponse ranged = mClient.GetBinary(range, rangeSink);
  EXPECT_EQ(ranged.GetStatusCode(), 206u);
  // The bytes go to the sink, so the response's own body stays empty. The total of 300000 is the
  // number after the slash in Content-Range, not the 50 bytes transferred.
  EXPECT_EQ(ranged.GetBody(), "");
  EXPECT_EQ(ranged.GetTotalLength(), 300000u);
  EXPECT_EQ(rangeStream.GetBufferAsString(), object.substr(100, 50));

  MemoryBuffer wholeBuffer(0, MemoryBuffer::kDefaultMaxCapacity, false);
  MemoryStream wholeStream(wholeBuffer);
  http::BinaryDownloader wholeSink(wholeStream);
  HttpRequest whole = Request("/c/o");
  mClient.GetBinary(whole, wholeSink);
  EXPECT_EQ(wholeStream.GetBufferAsString(), object);

  MemoryBuffer resumeBuffer(0, MemoryBuffer::kDefaultMaxCapacity, false);
  MemoryStream resumeStream(resumeBuffer);
  http::BinaryDownloader resumeSink(resumeStream);
  HttpRequest resume = Request("/c/o");
  // Resuming names only the first byte, so the header is the open "bytes=10-" and the sink
  // receives just the remaining 299990 bytes.
  resume.SetResumeDownloadFrom(10);
  mClient.GetBinary(resume, resumeSink);
  EXPECT_EQ(resumeStream.GetBufferAsString(), object.substr(10));

  const auto requests = mServer.Requests();
  EXPECT_EQ(requests[0].Header("Range"), "bytes=100-149");
  EXPECT_FALSE(requests[1].HasHeader("Range"));
  EXPECT_EQ(requests[2].Header("Range"), "bytes=10-");
}

TEST_F(HttpClientTest, GetBinaryKeepsErrorPagesOutOfTheSink) {
  // A failed condition, a missing object, and a retried 503 followed by the object: the sink holds only the object.
  mServer.Then(412, "<html>Precondition Failed</html>");
  mServer.Then(404, "<html>Not Found</html>");
  mServer.Then(503, "<html>Service Unavailable</html>", "Retry-After: 0\r\n");
  mServer.Then(200, "the object");
  // Returning true asks for another attempt. The third call below therefore uses up both the 503
  // and the 200, which is how three calls consume four answers.
  mClient.SetRetryHandler(http::StatusCode::ServiceUnavailable,
                          [](http::StatusCode::Type, HttpRequest&) { return true; });
  for (const std::uint32_t status : {412u, 404u, 200u}) {
    SCOPED_TRACE(status);
    // A new sink for each call, so that the content found in it can only come from that call.
    MemoryBuffer buffer(0, MemoryBuffer::kDefaultMaxCapacity, false);
    MemoryStream stream(buffer);
    http::BinaryDownloader sink(stream);
    HttpRequest request = Request("/c/o");
    EXPECT_EQ(mClient.GetBinary(request, sink).GetStatusCode(), status);
    EXPECT_EQ(stream.GetBufferAsString(), status == 200 ? "the object" : "");
  }
}

TEST_F(HttpClientTest, KeptConnectionsAreReusedPerHost) {
  for (int i = 0; i < 3; ++i) {
    HttpRequest request = Request("/k" + std::to_string(i), true);
    // The third request is an upload, which shows that text uploads and downloads draw on the same
    // pool.
    EXPECT_TRUE((i == 2 ? mClient.PutText(request, std::string("b")) : mClient.GetText(request)).IsSuccess());
    // The count stays at 1 because each call takes the idle handle out and puts it back. A call
    // that opened a new one would leave 2.
    EXPECT_EQ(mClient.GetKeepAlivePool().GetIdleCount(mServer.Host()), 1u);
  }
  // A failed status still gives the handle back.
  mServer.Then(404);
  HttpRequest missing = Request("/missing", true);
  EXPECT_EQ(mClient.GetText(missing).GetStatusCode(), 404u);
  EXPECT_EQ(mClient.GetKeepAlivePool().GetIdleCount(mServer.Host()), 1u);
  // The server numbers its connections from 0, so the value 0 on all four requests proves that
  // they shared a single one.
  for (const RecordedRequest& sent : mServer.Requests()) {
    EXPECT_EQ(sent.connection, 0u) << sent.target;
  }

  // Requests without the flag take a fresh handle and leave the pool alone.
  HttpRequest fresh = Request("/fresh");
  mClient.GetText(fresh);
  EXPECT_EQ(mServer.Requests().back().connection, 1u);
  EXPECT_EQ(mClient.GetKeepAlivePool().GetIdleCount(mServer.Host()), 1u);

  // Clearing drops the idle handle, so the next request has to connect anew and gets number 2,
  // after 0 for the kept connection and 1 for the fresh one.
  mClient.ClearKeepAliveConnections(mServer.Host());
  EXPECT_EQ(mClient.GetKeepAlivePool().GetIdleCount(mServer.Host()), 0u);
  HttpRequest again = Request("/again", true);
  mClient.GetText(again);
  EXPECT_EQ(mServer.Requests().back().connection, 2u);
  test::ExpectError([&] { mClient.ClearKeepAliveConnections(""); }, ExCode::AssertFailed);
}

TEST_F(HttpClientTest, AHandleWhoseCallFailedIsNotPooled) {
  const std::string host = "127.0.0.1:" + std::to_string(ClosedPort());
  // Returning false ends the call at the first refused connection instead of trying again.
  mClient.SetRetryHandler(http::NetworkError::CouldNotConnect, [](auto, HttpRequest&) { return false; });
  HttpRequest get(host, "/", false, true, false);
  EXPECT_TRUE(test::Thrown([&] { mClient.GetText(get); }).has_value());
  HttpRequest put(host, "/", false, true, false);
  EXPECT_TRUE(test::Thrown([&] { mClient.PutText(put, std::string("x")); }).has_value());
  // Both requests asked for keep-alive, so an empty pool means that their handles were dropped
  // because of the failure. The download and the upload are checked separately.
  EXPECT_EQ(mClient.GetKeepAlivePool().GetIdleCount(host), 0u);
}

TEST_F(HttpClientTest, LimitsAreConsultedForEveryAttempt) {
  // A limit in an unknown mode fails the attempt's set-up.
  mClient.SetDownloadBandwidthLimit(HttpBandwidthLimit(10, 3));
  HttpRequest request = Request("/");
  const auto error = test::Thrown([&] { mClient.GetText(request); });
  ASSERT_TRUE(error.has_value());
  // The assertion error comes through as it is, unlike the HttpRequestFailed that ends a series of
  // failed attempts.
  EXPECT_EQ(error->GetOriginatingErrorCode(), ExCode::AssertFailed);
  EXPECT_TRUE(mServer.Requests().empty());

  // Caps that apply only restrict the speed; the transfer is the same.
  mClient.SetDownloadBandwidthLimit(HttpBandwidthLimit(65535, 1));
  // A limit of 0 in mode 1 is in force, and yet the body must still be sent.
  mClient.SetUploadBandwidthLimit(HttpBandwidthLimit(0, 1));
  HttpRequest capped = Request("/");
  EXPECT_EQ(mClient.PutText(capped, std::string("body")).GetStatusCode(), 200u);
}

TEST_F(HttpClientTest, NoSecretReachesTheLog) {
  // The capture has to exist before the first call, or the records of that call would be missed.
  test::LogCapture log;
  mServer.Then(200, "{\"token\":\"RESPONSE-BODY-SECRET\"}", "X-Subject-Token: RESPONSE-HEADER-SECRET\r\n");
  mServer.Then(200, "{\"config\":\"VOLUME-PASSWORD\"}");
  mServer.Then(200, "public response");

  HttpRequest auth = Request("/tokens");
  auth.SetHeader("X-Custom", "visible-value");
  // The clean body makes the whole exchange secret: the token in the answer's header and the one
  // in its body must stay out of the log too, although neither is marked itself.
  mClient.PostText(auth, CleanString("{\"password\":\"CLEAN-BODY-SECRET\"}"));
  HttpRequest config = Request("/configuration");
  // Two ways for a header to be secret: this one has a clean value, while Cookie is a plain string
  // recognised by its name. Either way the answer's body, with the volume password, has to be
  // withheld.
  config.SetHeader("X-Auth-Token", CleanString("TOKEN-SECRET"));
  config.SetHeader("Cookie", "COOKIE-SECRET");
  mClient.GetText(config);
  HttpRequest notice = Request("/notice");
  mClient.PutText(notice, std::string("plain notice body"));

  const auto records = log.Records();
  // Every record is searched whatever its level, so a secret is not tolerated at TRACE either.
  for (const auto& record : records) {
    for (const char* secret : {"CLEAN-BODY-SECRET", "RESPONSE-BODY-SECRET", "RESPONSE-HEADER-SECRET", "TOKEN-SECRET",
                               "VOLUME-PASSWORD", "COOKIE-SECRET"}) {
      EXPECT_EQ(record.message.find(secret), std::string::npos) << record.level << ": " << record.message;
    }
  }
  // Looks for a text at exactly the given level. These checks also show that the exchanges were
  // logged at all; with an empty log the search for secrets would pass without proving anything.
  const auto has = [&records](const std::string& level, const std::string& text) {
    for (const auto& record : records) {
      if (record.level == level && record.message.find(text) != std::string::npos) {
        return true;
      }
    }
    return false;
  };
  // A clean body is replaced by its size: {"password":"CLEAN-BODY-SECRET"} has 32 bytes.
  EXPECT_TRUE(has("INFO", "HTTP BODY {bytes=32}"));
  EXPECT_TRUE(has("DEBUG", "HTTP HEADER X-Custom: visible-value"));
  EXPECT_TRUE(has("DEBUG", "HTTP HEADER X-Auth-Token: <redacted>"));
  // Bodies of exchanges without secrets reach TRACE only.
  EXPECT_TRUE(has("TRACE", "HTTP BODY plain notice body"));
  EXPECT_TRUE(has("TRACE", "resp body: public response"));
  EXPECT_FALSE(has("INFO", "plain notice body"));
  EXPECT_FALSE(has("INFO", "public response"));
}

}  // namespace
}  // namespace zel
