// When the client repeats a request, how long it waits, and how bodies start over.

#include "http/ClientFixture.h"

#include "foundation/MemoryBuffer.h"
#include "foundation/MemoryStream.h"
#include "fs/BinaryUploader.h"
#include "http/BinaryDownloader.h"
#include "http/GenericTextUploader.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <boost/thread/thread.hpp>

#include <algorithm>
#include <atomic>
#include <functional>
#include <latch>
#include <ostream>
#include <random>
#include <string>
#include <vector>

namespace zel {
namespace {

using test::ClientTest;
using test::Connection;
using test::LoopbackServer;
using test::RecordedRequest;

// Two codes share DisconnectedWithoutResponse, and failures without a type of their own, such as a
// failed write or a partial file, become Other. Tests further down set a handler for Other to show
// which failures do not reach it.
TEST(RetryPolicyTest, ClassifiesLibcurlResults) {
  using namespace http::NetworkError;
  const std::vector<std::pair<int, http::NetworkError::Type>> rows = {
      {CURLE_WRITE_ERROR, Other},
      {CURLE_ABORTED_BY_CALLBACK, Other},
      {CURLE_COULDNT_RESOLVE_HOST, CouldNotResolveHost},
      {CURLE_COULDNT_RESOLVE_PROXY, CouldNotResolveProxy},
      {CURLE_COULDNT_CONNECT, CouldNotConnect},
      {CURLE_SSL_CONNECT_ERROR, CouldNotConnectHttps},
      {CURLE_OPERATION_TIMEDOUT, TimedOut},
      {CURLE_SEND_ERROR, DisconnectedDuringUpload},
      {CURLE_RECV_ERROR, DisconnectedWithoutResponse},
      {CURLE_GOT_NOTHING, DisconnectedWithoutResponse},
      {CURLE_SEND_FAIL_REWIND, RewindFailed},
      {CURLE_PEER_FAILED_VERIFICATION, Other},
      {CURLE_PARTIAL_FILE, Other},
  };
  for (const auto& [code, type] : rows) {
    EXPECT_EQ(HttpClient::ClassifyCurlError(code), type) << code;
  }
}

// The wait is 2 to the power of the counter plus the seconds of Retry-After, held at the cap.
// Counter 3 with "120 seconds" gives 8 + 120 = 128.
TEST(RetryPolicyTest, ClientWaitIsAPowerOfTwoPlusRetryAfterSaturated) {
  struct Row {
    std::uint32_t counter;
    std::string retryAfter;  // "-" for no header
    std::uint16_t delay;
    bool errorLogged;
  };
  // Leading digits count and text after them is ignored, as in "120 seconds". A value that does
  // not start with a digit (empty, a date, a leading space) adds nothing and logs one error. In
  // the saturation rows 65536 would become 0 in 16 bits, 2 to the 40th does not fit in 32 bits,
  // and 32 + 3590 = 3622 reaches the cap only as a sum.
  const std::vector<Row> rows = {
      {0, "-", 1, false},
      {1, "-", 2, false},
      {4, "-", 16, false},
      {5, "-", 32, false},
      {0, "120", 121, false},
      {3, "120 seconds", 128, false},
      {0, "", 1, true},
      {0, "Wed, 21 Oct 2015 07:28:00 GMT", 1, true},
      {0, " 5", 1, true},
      // Large values saturate at the cap instead of wrapping to a short wait.
      {0, "65535", HttpClient::kMaxRetryDelaySeconds, false},
      {0, "65536", HttpClient::kMaxRetryDelaySeconds, false},
      {5, "99999999999999999999999", HttpClient::kMaxRetryDelaySeconds, false},
      {5, "3590", HttpClient::kMaxRetryDelaySeconds, false},
      {40, "-", HttpClient::kMaxRetryDelaySeconds, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE("counter " + std::to_string(row.counter) + ", Retry-After '" + row.retryAfter + "'");
    test::LogCapture log;
    HttpResponse::HeaderMap headers;
    if (row.retryAfter != "-") {
      headers["Retry-After"] = row.retryAfter;
    }
    // If this were read, the first row would give 1 + 999 = 1000 instead of 1.
    headers["retry-after"] = "999";  // another spelling is another header
    EXPECT_EQ(HttpClient::ComputeRetryDelay(row.counter, headers, "https://abc/"), row.delay);
    EXPECT_EQ(log.Messages("ERROR").size(), row.errorLogged ? 1u : 0u);
  }
}

TEST(RetryPolicyTest, ShouldRetryPrefersExactThenClassThenTransferFailures) {
  HttpClient client;
  std::vector<int> exactCalls;
  std::vector<int> classCalls;
  // The exact handler says yes and the class handler says no, so both the answer and the two lists
  // show which of them ran.
  client.SetRetryHandler(http::StatusCode::ServiceUnavailable, [&](http::StatusCode::Type status, HttpRequest&) {
    exactCalls.push_back(status);
    return true;
  });
  client.SetRetryHandler(http::StatusCodeClass::ServerError, [&](http::StatusCode::Type status, HttpRequest&) {
    classCalls.push_back(status);
    return false;
  });
  client.SetRetryHandler(http::StatusCode::Conflict, [](auto, HttpRequest&) { return false; });

  HttpRequest request("abc", "/", true, false, false);
  // The arguments are the status, then libcurl's code. With 503 and 56 only the exact handler is
  // asked; 502 falls to the class handler; and the no for 409 stands although a send failure (55)
  // without a handler would be repeated.
  EXPECT_TRUE(client.ShouldRetry(HttpResponse(503, 56, {}, ""), request));
  EXPECT_FALSE(client.ShouldRetry(HttpResponse(502, 0, {}, ""), request));
  EXPECT_FALSE(client.ShouldRetry(HttpResponse(409, 55, {}, ""), request));
  EXPECT_EQ(exactCalls, std::vector<int>{503});
  EXPECT_EQ(classCalls, std::vector<int>{502});
  // 599 has no handler of its own and is covered by the class; 404 is covered by neither.
  EXPECT_TRUE(client.HasStatusRetryHandler(599));
  EXPECT_TRUE(client.HasStatusRetryHandler(409));
  EXPECT_FALSE(client.HasStatusRetryHandler(404));

  // Without a handler only a send or receive failure is repeated, while the counter is at most 5.
  {
    test::LogCapture log;
    EXPECT_FALSE(client.ShouldRetry(HttpResponse(404, 0, {}, ""), request));
    const auto debug = log.Messages("DEBUG");
    // Stops the test here if there are fewer messages, because the index size - 2 would otherwise
    // wrap around.
    ASSERT_GE(debug.size(), 2u);
    EXPECT_EQ(debug[debug.size() - 2],
              "we have no handlers for 404 See zel::http::StatusCode and zel::http::StatusCodeClass enumerations");
    EXPECT_EQ(debug.back(), "Not retrying failed response");
  }
  // ShouldRetry does not raise the counter itself, so the loop does. Codes 56 and 55 are repeated
  // for counters 0 to 5 and refused for 6 and 7, even when the status is 200; a timeout (28) is
  // refused from the start.
  for (std::uint32_t counter = 0; counter <= 7; ++counter) {
    SCOPED_TRACE(counter);
    EXPECT_EQ(client.ShouldRetry(HttpResponse(0, 56, {}, ""), request), counter <= 5);
    EXPECT_EQ(client.ShouldRetry(HttpResponse(200, 55, {}, ""), request), counter <= 5);
    EXPECT_FALSE(client.ShouldRetry(HttpResponse(0, 28, {}, ""), request));
    request.IncrementRetryCounter();
  }

  // Removing the class handler leaves the exact one for 503 in place, so 502 loses its cover and
  // 503 keeps it.
  client.RemoveRetryHandler(http::StatusCodeClass::ServerError);
  client.RemoveRetryHandler(http::StatusCode::Conflict);
  client.RemoveRetryHandler(http::StatusCode::Conflict);  // absent: nothing happens
  EXPECT_FALSE(client.HasStatusRetryHandler(502));
  EXPECT_TRUE(client.HasStatusRetryHandler(503));
  // Setting a handler again replaces the earlier one: the answer changes, and exactCalls stays at
  // the single call from above.
  client.SetRetryHandler(http::StatusCode::ServiceUnavailable, [](auto, HttpRequest&) { return false; });
  EXPECT_FALSE(client.ShouldRetry(HttpResponse(503, 0, {}, ""), request));
  EXPECT_EQ(exactCalls.size(), 1u);
}

// Headers, then half of the announced body, then the connection: closed (FIN) or reset (RST).
LoopbackServer::Handler CutBody(int status, const std::string& body, bool reset, const std::string& extra = "") {
  // Captures by value, since the handler runs later on a thread of the server.
  return [=](Connection& connection, RecordedRequest& request) {
    connection.ReadBody(request);
    const std::string full = test::Response(status, body, extra);
    // Content-Length still names the full size. For a body of 4000 bytes the last 2000 are
    // missing, which libcurl reports as 18 after a FIN and as 56 after an RST.
    connection.Write(full.substr(0, full.size() - body.size() / 2));
    if (reset) {
      connection.Reset();
    } else {
      connection.Close();
    }
  };
}

// Reads the request and answers with the status, always.
LoopbackServer::Handler Answer(int status) {
  return [status](Connection& connection, RecordedRequest& request) {
    connection.ReadBody(request);
    connection.Write(test::Response(status, "scripted"));
  };
}

// Reads the request and hangs up without answering.
void HangUp(Connection& connection, RecordedRequest& request) {
  connection.ReadBody(request);
  connection.Close();
}

// What the handlers of one matrix row were asked, in order: HTTP statuses and network error types.
struct Calls {
  std::vector<int> status;
  std::vector<int> network;
};

class RetryTest : public ClientTest {};

TEST_F(RetryTest, RetryMatrix) {
  // Makes a handler with a fixed answer, for rows that do not look at the calls.
  const auto always = [](bool answer) { return [answer](auto, HttpRequest&) { return answer; }; };
  // One scenario: what the server plays, which handlers the client has, and everything that must
  // be seen afterwards. The rows fill the members by position, so their order matters.
  struct Row {
    std::string name;
    std::function<void(LoopbackServer&)> script;
    std::function<void(HttpClient&, Calls&)> handlers;
    bool closedPort = false;
    bool upload = false;
    // Outcome: the final status, or the code of the exception that left (its originating frame).
    std::uint32_t status = 0;
    // None means that a response is expected, and only then is the status compared.
    ExCode::Type error = ExCode::None;
    // The seconds passed to the sleeper, in order. Their number is also the retry counter expected
    // at the end, so waits of 0 count as well.
    std::vector<std::uint16_t> sleeps;
    std::size_t requests = 0;
    std::vector<int> statusCalls;
    std::vector<int> networkCalls;
  };
  // A repeat without a handler waits by the counter: 1, 2, 4, 8, 16. A repeat that a handler asked
  // for has a wait of 0, whatever the counter or Retry-After says.
  const std::vector<Row> rows = {
      {"transport failure without handler: five waits, then the failure",
       [](LoopbackServer&) {},
       [](HttpClient&, Calls&) {},
       true,
       false,
       0,
       ExCode::HttpRequestFailed,
       {1, 2, 4, 8, 16},
       0,
       {},
       {}},
      {"transport failure with a handler: its answer, no wait of the client's",
       [](LoopbackServer&) {},
       [](HttpClient& client, Calls& calls) {
         // The type is noted before the size is compared, so the answers are yes at 1 and 2 and no
         // at 3. That makes three calls but only two waits, and the failure then leaves as an
         // exception.
         client.SetRetryHandler(http::NetworkError::CouldNotConnect, [&calls](auto type, HttpRequest&) {
           calls.network.push_back(type);
           return calls.network.size() < 3;
         });
       },
       true,
       false,
       0,
       ExCode::HttpRequestFailed,
       {0, 0},
       0,
       {},
       {3, 3, 3}},
      {"hang-up before any answer (52), no handler",
       [](LoopbackServer& server) {
         // The request is read in full and the connection closed before the first byte of an
         // answer.
         server.Then(HangUp);
         server.Then(200, "second");
       },
       [](HttpClient&, Calls&) {},
       false,
       false,
       200,
       ExCode::None,
       {1},
       2,
       {},
       {}},
      {"body cut short (18), no handler",
       [](LoopbackServer& server) {
         // The status is 200 and has no handler, yet the missing half of the body makes the client
         // ask again.
         server.Then(CutBody(200, std::string(4000, 'b'), false));
         server.Then(200, "ok");
       },
       [](HttpClient&, Calls&) {},
       false,
       false,
       200,
       ExCode::None,
       {1},
       2,
       {},
       {}},
      {"status handler says yes twice",
       [](LoopbackServer& server) {
         // Two yeses lead to three requests and two waits of 0.
         server.Then(503);
         server.Then(503);
         server.Then(200);
       },
       [](HttpClient& client, Calls& calls) {
         client.SetRetryHandler(http::StatusCode::ServiceUnavailable, [&calls](auto status, HttpRequest&) {
           calls.status.push_back(status);
           return true;
         });
       },
       false,
       false,
       200,
       ExCode::None,
       {0, 0},
       3,
       {503, 503},
       {}},
      {"class handler gets the full status; the exact handler wins over it",
       [](LoopbackServer& server) {
         // 502 matches the class handler alone and is noted as 502. 503 matches both handlers.
         server.Then(502);
         server.Then(503);
         server.Then(201);
       },
       [](HttpClient& client, Calls& calls) {
         client.SetRetryHandler(http::StatusCodeClass::ServerError, [&calls](auto status, HttpRequest&) {
           calls.status.push_back(status);
           return true;
         });
         client.SetRetryHandler(http::StatusCode::ServiceUnavailable, [&calls](auto status, HttpRequest&) {
           // The minus sign marks calls of the exact handler, so {502, -503} shows who was asked
           // each time.
           calls.status.push_back(-status);
           return true;
         });
       },
       false,
       false,
       201,
       ExCode::None,
       {0, 0},
       3,
       {502, -503},
       {}},
      {"a 404 without handler is the answer",
       [](LoopbackServer& server) { server.Then(404); },
       [](HttpClient&, Calls&) {},
       false,
       false,
       404,
       ExCode::None,
       {},
       1,
       {},
       {}},
      {"a handler that says no returns the failed response",
       [](LoopbackServer& server) { server.Then(401); },
       [&](HttpClient& client, Calls&) { client.SetRetryHandler(http::StatusCode::Unauthorized, always(false)); },
       false,
       false,
       401,
       ExCode::None,
       {},
       1,
       {},
       {}},
      {"an exception other than 2000 is never retried",
       [](LoopbackServer& server) { server.Then(500); },
       [](HttpClient& client, Calls&) {
         client.SetRetryHandler(http::StatusCodeClass::ServerError, [](auto, HttpRequest&) -> bool {
           // Thrown out of the handler itself. It has to reach the caller with its own code in the
           // originating frame.
           throw Exception("handler", "handler", 1, ExCode::AuthenticationRefused, std::string("bad credentials"));
         });
         // Would say yes to a repeat, so the single request shows that the handler's exception was
         // not treated as a network failure.
         client.SetRetryHandler(http::NetworkError::Other, [](auto, HttpRequest&) { return true; });
       },
       false,
       false,
       0,
       ExCode::AuthenticationRefused,
       {},
       1,
       {},
       {}},
      {"receive failure (56) with Retry-After, no handler",
       [](LoopbackServer& server) {
         // The headers arrive before the reset, so Retry-After counts although the body is
         // incomplete: 1 + 120 = 121 seconds.
         server.Then(CutBody(503, std::string(4000, 'r'), true, "Retry-After: 120\r\n"));
         server.Then(200);
       },
       [](HttpClient&, Calls&) {},
       false,
       false,
       200,
       ExCode::None,
       {121},
       2,
       {},
       {}},
      {"receive failure (56) whose status has a handler",
       [](LoopbackServer& server) {
         // The same failure as in the row before, but the handler for 503 is asked and its yes
         // replaces the wait of 121 by 0.
         server.Then(CutBody(503, std::string(4000, 'r'), true, "Retry-After: 120\r\n"));
         server.Then(200);
       },
       [](HttpClient& client, Calls& calls) {
         client.SetRetryHandler(http::StatusCode::ServiceUnavailable, [&calls](auto status, HttpRequest&) {
           calls.status.push_back(status);
           return true;
         });
       },
       false,
       false,
       200,
       ExCode::None,
       {0},
       2,
       {503},
       {}},
      {"GET stops after 100 attempts",
       [](LoopbackServer& server) { server.SetDefault(Answer(503)); },
       [&](HttpClient& client, Calls&) { client.SetRetryHandler(http::StatusCodeClass::ServerError, always(true)); },
       false,
       false,
       503,
       ExCode::None,
       std::vector<std::uint16_t>(100, 0),
       100,
       {},
       {}},
      {"uploads stop after 50 attempts",
       [](LoopbackServer& server) { server.SetDefault(Answer(409)); },
       [&](HttpClient& client, Calls&) { client.SetRetryHandler(http::StatusCode::Conflict, always(true)); },
       false,
       true,
       409,
       ExCode::None,
       std::vector<std::uint16_t>(50, 0),
       50,
       {},
       {}},
  };
  // Client, server and call lists are new for each row, so no handler, request or idle connection
  // carries over. In the two rows that reach the attempt limit, waits and requests are equal in
  // number (100 and 100, 50 and 50): the last yes is still counted and passed to the sleeper, but
  // no request follows it.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    HttpClient client;
    std::vector<std::uint16_t> sleeps;
    // Notes the seconds instead of spending them, so the row with 31 seconds of waits and the one
    // with 121 finish at once.
    client.SetSleeper([&sleeps](std::uint16_t seconds) { sleeps.push_back(seconds); });
    client.SetGovernor([] {});
    LoopbackServer server;
    row.script(server);
    Calls calls;
    row.handlers(client, calls);
    // The server runs in either case; with a closed port it must have seen 0 requests.
    const std::string host = row.closedPort ? "127.0.0.1:" + std::to_string(ClosedPort()) : server.Host();
    HttpRequest request(host, "/matrix", false, true, false);
    HttpResponse response;
    const auto error = test::Thrown(
        [&] { response = row.upload ? client.PutText(request, std::string("body")) : client.GetText(request); });
    if (row.error == ExCode::None) {
      ASSERT_FALSE(error.has_value()) << error->GetFullDescription();
      EXPECT_EQ(response.GetStatusCode(), row.status);
    } else {
      ASSERT_TRUE(error.has_value());
      EXPECT_EQ(error->GetOriginatingErrorCode(), row.error);
      // The outermost code says only that the error was passed on; the cause is in the originating
      // frame.
      EXPECT_EQ(error->GetErrorCode(), ExCode::Rethrown);
    }
    EXPECT_EQ(sleeps, row.sleeps);
    EXPECT_EQ(server.Requests().size(), row.requests);
    EXPECT_EQ(calls.status, row.statusCalls);
    EXPECT_EQ(calls.network, row.networkCalls);
    EXPECT_EQ(request.GetRetryCounter(), row.sleeps.size());
  }
}

// After the last repeat the caller gets the error of the transfer itself, with libcurl's code 7
// (could not connect) and the address in its text. In the log, retry number n waits 2 to the power
// n - 1 seconds: 1 for the first, 16 for the fifth.
TEST_F(RetryTest, ATransportFailureThatOutlastsItsRetriesIsThePerformFailure) {
  const std::string host = "127.0.0.1:" + std::to_string(ClosedPort());
  HttpRequest request(host, "/x", false, false, false);
  test::LogCapture log;
  const auto error = test::Thrown([&] { mClient.GetText(request); });
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->GetOriginatingErrorCode(), ExCode::HttpRequestFailed);
  EXPECT_NE(error->GetOriginatingDescription().find("Could not perform an HTTP request."), std::string::npos);
  EXPECT_NE(error->GetOriginatingDescription().find("(7) for http://" + host + "/x"), std::string::npos);
  const auto info = log.Messages("INFO");
  EXPECT_NE(std::find(info.begin(), info.end(), "HTTP: Retry #1 for http://" + host + "/x in 1 seconds..."),
            info.end());
  EXPECT_NE(std::find(info.begin(), info.end(), "HTTP: Retry #5 for http://" + host + "/x in 16 seconds..."),
            info.end());
}

// The query may carry a signature that grants access, so it must reach the host but no log line.
// The cut body forces a repeat, which makes the client log the address.
TEST_F(RetryTest, ABodyCutShortIsRepeatedWithoutTheQueryOfItsAddressInTheLog) {
  const std::string signature = "9f86d081884c7d659a2feaa0c55ad015";
  LoopbackServer server;
  server.Then(CutBody(200, std::string(4000, 'b'), false));
  server.Then(200, "ok");
  HttpRequest request(server.Host(), "/logs/upload.gz", false, false, false);
  request.SetQueryParameter("temp_url_sig", signature);
  test::LogCapture log;
  EXPECT_EQ(mClient.GetText(request).GetBody(), "ok");
  EXPECT_EQ(Sleeps(), std::vector<std::uint16_t>{1});
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(requests[0].target.find(signature), std::string::npos);  // the host gets it; the log does not
  // Looks through the records of all levels, not only the INFO line about the retry.
  for (const auto& record : log.Records()) {
    EXPECT_EQ(record.message.find(signature), std::string::npos) << record.level << " " << record.message;
  }
  const auto info = log.Messages("INFO");
  // The logged address ends after the path, with no trace of the query.
  EXPECT_NE(std::find(info.begin(), info.end(),
                      "HTTP: Retry #1 for http://" + server.Host() + "/logs/upload.gz in 1 seconds..."),
            info.end());
}

TEST_F(RetryTest, ARepeatedAttemptUsesANewConnection) {
  mClient.SetRetryHandler(http::StatusCode::ServiceUnavailable, [](auto, HttpRequest&) { return true; });
  LoopbackServer server;
  // This answer is complete and the server leaves the connection open, so it could have served the
  // second request too. Different connection indexes show that the client chose another one.
  server.Then(503);
  server.Then(200);
  HttpRequest request(server.Host(), "/", false, true, false);
  EXPECT_TRUE(mClient.GetText(request).IsSuccess());
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(requests[0].connection, requests[1].connection);
}

// Runs four transfers that each fail once and succeed on the second attempt: a download to a sink,
// a text download, a binary upload and a text upload. In each, nothing from the first attempt may
// remain in the result or be missing from the second body.
TEST_F(RetryTest, RetriedBodiesStartOver) {
  LoopbackServer server;
  const std::string object = [] {
    std::string bytes(200'000, '\0');
    // The fixed seed gives the same bytes on each run, and their lack of pattern makes a shifted
    // or doubled piece show up in the comparison.
    std::mt19937 random(7);
    for (char& c : bytes) {
      c = static_cast<char>(random());
    }
    return bytes;
  }();

  // Downloads: the sink seeks back, so it holds the object exactly once.
  server.Then(CutBody(200, object, false));
  server.Then(200, object);
  MemoryBuffer buffer(0, MemoryBuffer::kDefaultMaxCapacity, false);
  MemoryStream stream(buffer);
  http::BinaryDownloader sink(stream);
  HttpRequest download(server.Host(), "/o", false, true, false);
  EXPECT_TRUE(mClient.GetBinary(download, sink).IsSuccess());
  // The first attempt delivers up to 100,000 bytes. A sink that went on from there would end up
  // longer than the 200,000 of the object.
  EXPECT_EQ(stream.GetLength(), object.size());
  EXPECT_TRUE(stream.GetBufferAsString() == object);

  // Text bodies: only the last attempt's bytes.
  server.Then(CutBody(200, std::string(5000, 'x'), false));
  server.Then(200, "final text");
  HttpRequest text(server.Host(), "/t", false, false, false);
  EXPECT_EQ(mClient.GetText(text).GetBody(), "final text");

  // Uploads: the source seeks back and sends everything again.
  server.Then([](Connection& connection, RecordedRequest& request) {
    // Takes at most 1000 bytes and resets, so the source may have been read some way when the
    // attempt fails. ReadSome does not record a body, which is why only the second upload's body
    // is compared below.
    connection.ReadSome(1000);
    connection.Reset();
  });
  server.Then(201);
  MemoryBuffer upload(object, true, false);
  MemoryStream uploadStream(upload);
  http::BinaryUploader source(uploadStream);
  HttpRequest put(server.Host(), "/u", false, true, false);
  EXPECT_EQ(mClient.PutBinary(put, source, object.size()).GetStatusCode(), 201u);

  // Text uploads: the whole text again.
  server.Then(HangUp);
  server.Then(201);
  HttpRequest post(server.Host(), "/p", false, false, false);
  EXPECT_EQ(mClient.PostText(post, std::string("{\"a\":1}")).GetStatusCode(), 201u);

  const auto requests = server.Requests();
  // Four transfers with two attempts each. Indexes 0 and 1 are the download, 2 and 3 the text, 4
  // and 5 the binary upload, 6 and 7 the text upload; request 6 has a body because HangUp reads it
  // before closing.
  ASSERT_EQ(requests.size(), 8u);
  EXPECT_TRUE(requests[5].body == object);
  EXPECT_EQ(requests[6].body, "{\"a\":1}");
  EXPECT_EQ(requests[7].body, "{\"a\":1}");
  // Each transfer has its own HttpRequest, so each counter starts at 0 and each wait is 1 second.
  EXPECT_EQ(Sleeps(), (std::vector<std::uint16_t>{1, 1, 1, 1}));
}

// The handler for 401 fetches a new token through the same client while the outer call is still
// under way. If the client's lock could not be taken again by the thread that holds it, the nested
// request would hang.
TEST_F(RetryTest, AStatusHandlerMayRequestThroughTheClientOnItsOwnThread) {
  LoopbackServer server;
  const auto tokenCheck = [](Connection& connection, RecordedRequest& request) {
    connection.ReadBody(request);
    const bool fresh = request.Header("X-Auth-Token") == "token-2";
    connection.Write(test::Response(fresh ? 200 : 401, fresh ? "data" : "expired"));
  };
  // The script answers in order of arrival, so these four lines are also the expected course: 401,
  // then 500 and 200 for the nested requests, then the data.
  server.Then(tokenCheck);                  // the request with the old token
  server.Then(500, "auth service hiccup");  // the handler's first authentication
  server.Then(200, "token-2");              // its second
  server.Then(tokenCheck);                  // the repeated request

  int handlerCalls = 0;
  mClient.SetRetryHandler(http::StatusCode::Unauthorized, [&](auto, HttpRequest& failed) {
    ++handlerCalls;
    // The 500 has no retry handler and comes back as a normal response, so this loop makes the
    // second attempt itself.
    for (int attempt = 0; attempt < 2; ++attempt) {
      HttpRequest auth(server.Host(), "/auth", false, false, true);
      // A failure of the nested request enters ShouldRetry again on this thread, under the same lock.
      const HttpResponse answer = mClient.PostText(auth, CleanString("{\"key\":\"agent-key\"}"));
      if (answer.IsSuccess()) {
        // Changes the very request that is about to be repeated. The server looks at the first
        // X-Auth-Token header, so the new value has to take the place of "token-1".
        failed.SetHeader("X-Auth-Token", CleanString(answer.GetBody()));
        return true;
      }
    }
    return false;
  });
  HttpRequest request(server.Host(), "/data", false, true, false);
  request.SetHeader("X-Auth-Token", CleanString("token-1"));
  const HttpResponse response = mClient.GetText(request);
  EXPECT_EQ(response.GetBody(), "data");
  EXPECT_EQ(handlerCalls, 1);
  // The nested requests count on their own HttpRequest objects; the outer one was repeated once.
  EXPECT_EQ(request.GetRetryCounter(), 1u);
  EXPECT_EQ(server.Requests().size(), 4u);
  // One wait of 0 for the handler's yes. The nested 500 was not repeated by the client and adds
  // none.
  EXPECT_EQ(Sleeps(), std::vector<std::uint16_t>{0});
}

// Interrupts the thread while libcurl is inside the sink's callback. The interruption must leave
// GetBinary as boost::thread_interrupted and must not be taken for a failed transfer that can be
// repeated.
TEST_F(RetryTest, AnInterruptionInsideABodyCallbackEndsTheCallWithoutRetry) {
  LoopbackServer server;
  auto rest = server.MakeGate();
  server.Then([rest](Connection& connection, RecordedRequest& request) {
    connection.ReadBody(request);
    const std::string full = test::Response(200, std::string(20000, 'i'));
    // Sends the head and the first 10,000 of 20,000 bytes. The gate holds back the rest, so the
    // transfer cannot finish before the interruption is requested.
    connection.Write(full.substr(0, full.size() - 10000));
    rest->Wait();
    connection.Write(full.substr(full.size() - 10000));
  });
  // Even a handler that would repeat every failure does not get the interruption.
  std::atomic<int> handlerCalls{0};
  mClient.SetRetryHandler(http::NetworkError::Other, [&](auto, HttpRequest&) {
    ++handlerCalls;
    return true;
  });

  // Stops the transfer at a known point: the first chunk reports its arrival and then waits until
  // the interruption has been requested. Waiting on a std::latch is not an interruption point of
  // Boost, so the request is still pending when the callback returns.
  class LatchedSink : public StreamFunctor {
   public:
    std::latch firstChunk{1};
    std::latch interrupted{1};
    bool operator()(BinaryStream&, const Headers&, bool) override {
      // Only the first chunk stops here; later ones pass straight through.
      if (!mSeen) {
        mSeen = true;
        firstChunk.count_down();
        interrupted.wait();
      }
      return true;
    }

   private:
    bool mSeen = false;
  } sink;

  bool wasInterrupted = false;
  HttpRequest request(server.Host(), "/big", false, true, false);
  boost::thread worker([&] {
    try {
      mClient.GetBinary(request, sink);
    } catch (const boost::thread_interrupted&) {
      wasInterrupted = true;
    }
  });
  // The order matters. The worker is known to be inside the callback before it is interrupted, and
  // the callback is released only afterwards. The gate is opened before the join so that, if the
  // interruption were lost, the body would complete and the checks would fail instead of the test
  // hanging.
  sink.firstChunk.wait();
  worker.interrupt();
  sink.interrupted.count_down();
  rest->Open();
  worker.join();

  EXPECT_TRUE(wasInterrupted);
  EXPECT_EQ(handlerCalls, 0);
  EXPECT_TRUE(Sleeps().empty());
  EXPECT_EQ(server.Requests().size(), 1u);
  // A connection broken off in the middle of a body still has unread bytes coming and must not
  // return to the pool.
  EXPECT_EQ(mClient.GetKeepAlivePool().GetIdleCount(server.Host()), 0u);
}

// A sink that refuses what it receives (it cannot decrypt it, the object changed, the range is not the one asked
// for) would refuse it again: the transfer ends after the one attempt, with the sink's own error when it gave one,
// even where a handler would repeat every network failure.
TEST_F(RetryTest, ASinksRefusalEndsTheDownloadWithoutRetry) {
  class RefusingSink : public StreamFunctor {
   public:
    explicit RefusingSink(bool throws) : mThrows(throws) {}
    bool operator()(BinaryStream&, const Headers&, bool) override {
      ++calls;
      if (mThrows) {
        // Thrown inside the transfer's callback; it has to come out of GetBinary as the
        // originating error, text included.
        ZEL_THROW(ExCode::IntegrityCheck, "cannot decrypt");
      }
      return false;
    }
    int calls = 0;

   private:
    const bool mThrows;
  };
  // Runs all four combinations on the one client of the fixture, so each round has to set or
  // remove the handler itself.
  for (const bool handler : {false, true}) {
    for (const bool throws : {true, false}) {
      SCOPED_TRACE(std::string(throws ? "throws" : "returns false") + (handler ? ", with a handler" : ""));
      std::atomic<int> handlerCalls{0};
      if (handler) {
        // Set anew in each round because it refers to that round's handlerCalls; the new handler
        // replaces the one before.
        mClient.SetRetryHandler(http::NetworkError::Other, [&](auto, HttpRequest&) {
          ++handlerCalls;
          return true;
        });
      } else {
        mClient.RemoveRetryHandler(http::NetworkError::Other);
      }
      LoopbackServer server;
      // A default handler and not a single scripted answer, so an unwanted repeat would get the
      // same body and show up in the counts.
      server.SetDefault([](Connection& connection, RecordedRequest& request) {
        connection.ReadBody(request);
        connection.Write(test::Response(200, std::string(5000, 's')));
      });
      RefusingSink sink(throws);
      HttpRequest request(server.Host(), "/o", false, true, false);
      const auto error = test::Thrown([&] { mClient.GetBinary(request, sink); });
      ASSERT_TRUE(error.has_value());
      // A sink that only returns false gives no reason of its own, so the caller sees the general
      // failure of the request.
      EXPECT_EQ(error->GetOriginatingErrorCode(), throws ? ExCode::IntegrityCheck : ExCode::HttpRequestFailed);
      if (throws) {
        EXPECT_EQ(error->GetOriginatingDescription(), "cannot decrypt");
      }
      // The refusal of the first chunk ends the transfer, so the sink is not called again for the
      // rest of the 5000 bytes.
      EXPECT_EQ(sink.calls, 1);
      EXPECT_EQ(server.Requests().size(), 1u);
      EXPECT_EQ(handlerCalls, 0);
      EXPECT_EQ(request.GetRetryCounter(), 0u);
    }
  }
  // Covers all four rounds, since the fixture gathers the waits of the whole test.
  EXPECT_TRUE(Sleeps().empty());
}

// A method with the two low-speed windows given to the client. The window that should apply to the
// method is 1 and the other 600, so a wrong choice shows as a transfer that does not end in time.
struct StallCase {
  std::string method;
  std::uint32_t uploadWindow;
  std::uint32_t otherWindow;
};

// GoogleTest finds this overload through the parameter's namespace and prints the method instead
// of the raw bytes of the struct.
void PrintTo(const StallCase& stall, std::ostream* out) {
  *out << stall.method;
}

class StallTest : public ClientTest, public ::testing::WithParamInterface<StallCase> {};

// The windows are shortened for the test; which one applies is what matters: a transfer under the long window
// would outlast the test's time limit. (libcurl measures the speed over several seconds, so each case takes a few.)
TEST_P(StallTest, AStalledTransferEndsAfterTheLowSpeedWindowOfItsMethod) {
  const StallCase& stall = GetParam();
  LoopbackServer server;
  auto never = server.MakeGate();
  server.Then([never](Connection& connection, RecordedRequest& request) {
    connection.ReadBody(request);
    // Announces 100 bytes and sends 10, so the transfer is already under way when it stalls. The
    // connection stays open, which leaves the low-speed limit to end it.
    connection.Write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789");
    // The test does not open this gate itself; the server opens it when it stops, so its worker
    // can be joined.
    never->Wait();
  });
  mClient.SetLowSpeedTimes(stall.uploadWindow, stall.otherWindow);
  std::vector<int> types;
  // Notes the type and says no, so the stall is waited out once and the list holds exactly one
  // entry.
  mClient.SetRetryHandler(http::NetworkError::TimedOut, [&types](auto type, HttpRequest&) {
    types.push_back(type);
    return false;
  });
  HttpRequest request(server.Host(), "/stall", false, false, false);
  http::GenericTextUploader<std::string> body(std::string("b"));
  const auto error = test::Thrown([&] {
    if (stall.method == "GET") {
      mClient.GetText(request);
    } else {
      mClient.UploadBinary(request, body, stall.method, 1);
    }
  });
  ASSERT_TRUE(error.has_value());
  // 28 is libcurl's code for a timeout, which it also reports when the speed stays too low for the
  // whole window.
  EXPECT_NE(error->GetOriginatingDescription().find("(28)"), std::string::npos);
  EXPECT_EQ(types, std::vector<int>{http::NetworkError::TimedOut});
}

// PATCH sends a body but waits like a GET; PUT and POST get the long window.
INSTANTIATE_TEST_SUITE_P(Methods, StallTest, ::testing::Values(StallCase{"PATCH", 600, 1}, StallCase{"PUT", 1, 600}),
                         [](const auto& info) { return info.param.method; });

}  // namespace
}  // namespace zel
