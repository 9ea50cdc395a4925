// TLS verification and redirects, against loopback servers that present a certificate of the test CA.

#include "http/ClientFixture.h"

#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace zel {
namespace {

using test::ClientTest;
using test::Connection;
using test::LoopbackServer;
using test::RecordedRequest;
using test::TestPki;

// Each test gets its own client and its own TLS server, so an empty mServer.Requests() proves that
// no request of that test got through. A refused handshake shows up twice: as an exception whose
// description holds libcurl's code in brackets, and as that empty list.
class TlsTest : public ClientTest {
 protected:
  TlsTest() {
    mClient.SetCaCertPath(Path(TestPki::Get().caCert.string(), PathStyle::Unix));
    // One attempt per request: a failed handshake is final here.
    mClient.SetRetryHandler(http::NetworkError::Other, [](auto, HttpRequest&) { return false; });
  }

  // The token is optional because the redirect rules depend on it. keepAlive is off unless asked
  // for, so a test about connection reuse must pass true.
  static HttpRequest Request(const LoopbackServer& server, const std::string& path, bool withToken,
                             bool keepAlive = false) {
    HttpRequest request(server.Host(), path, true, keepAlive, false);
    if (withToken) {
      request.SetHeader("X-Auth-Token", CleanString("AUTH_tk-secret"));
    }
    return request;
  }

  LoopbackServer mServer{true};
};

// The control for the refusals below: with the right CA and host name the same server does answer,
// so their failures come from verification and not from an unreachable server.
TEST_F(TlsTest, ThePeerIsVerifiedAgainstTheConfiguredCa) {
  HttpRequest request = Request(mServer, "/ok", false);
  EXPECT_EQ(mClient.GetText(request).GetBody(), "ok");
  EXPECT_EQ(mServer.Requests().size(), 1u);
}

TEST_F(TlsTest, WithoutACaFileTheSystemStoreDecides) {
  // The test CA is in no system store: the handshake fails instead of going on unverified.
  mClient.SetCaCertPath(Path());
  HttpRequest request = Request(mServer, "/ok", false);
  const auto error = test::Thrown([&] { mClient.GetText(request); });
  ASSERT_TRUE(error.has_value());
  // 60 is libcurl's code for a peer certificate that failed verification; a refused connection or
  // a time-out would carry another number.
  EXPECT_NE(error->GetOriginatingDescription().find("(60)"), std::string::npos) << error->GetOriginatingDescription();
  // The handshake comes before any HTTP, so a refusal leaves the server without a request line or
  // a header.
  EXPECT_TRUE(mServer.Requests().empty());
}

// The CA set by the fixture stays in place and the address reaches the same server, so the name is
// the only thing left that can fail.
TEST_F(TlsTest, TheHostNameIsVerified) {
  // The certificate names "localhost" only.
  HttpRequest request("127.0.0.1:" + std::to_string(mServer.Port()), "/ok", true, false, false);
  const auto error = test::Thrown([&] { mClient.GetText(request); });
  ASSERT_TRUE(error.has_value());
  EXPECT_NE(error->GetOriginatingDescription().find("(60)"), std::string::npos) << error->GetOriginatingDescription();
  EXPECT_TRUE(mServer.Requests().empty());
}

// A refused certificate is refused again at every attempt: the transfer ends at the first, whatever a handler of
// its type answers (a handler is still told, for the person who waits for the reason). A signed address's query
// never reaches the log on the way.
TEST_F(TlsTest, ACertificateRefusalEndsTheTransferAtTheFirstAttemptWithoutItsQueryInTheLog) {
  const std::string signature = "9f86d081884c7d659a2feaa0c55ad015";
  const std::string testCa = TestPki::Get().caCert.string();
  struct Row {
    std::string name;
    std::string caFile;  // empty: the system store
    bool byAddress;      // the certificate names "localhost" only
    // 60 stands for a certificate that failed verification, 77 for a CA file that could not be
    // read.
    std::string curlCode;
  };
  const std::vector<Row> rows = {
      {"an authority the system store lacks", "", false, "(60)"},
      {"a certificate for another name", testCa, true, "(60)"},
      {"a trusted-certificates file that is missing", testCa + ".missing", false, "(77)"},
  };
  for (const Row& row : rows) {
    for (const bool handlerSaysYes : {false, true}) {
      SCOPED_TRACE(row.name + (handlerSaysYes ? ", a handler that says yes" : ", no handler"));
      // A new client for each run, because the fixture's own already has a handler for
      // NetworkError::Other and the "no handler" runs need one without.
      HttpClient client;
      std::vector<std::uint16_t> sleeps;
      // Waits are recorded and not slept, so one retry would leave an entry here.
      client.SetSleeper([&sleeps](std::uint16_t seconds) { sleeps.push_back(seconds); });
      client.SetGovernor([] {});
      client.SetCaCertPath(Path(row.caFile, PathStyle::Unix));
      int handlerCalls = 0;
      if (handlerSaysYes) {
        client.SetRetryHandler(http::NetworkError::Other, [&handlerCalls](auto, HttpRequest&) {
          ++handlerCalls;
          return true;
        });
      }
      const std::string host = row.byAddress ? "127.0.0.1:" + std::to_string(mServer.Port()) : mServer.Host();
      HttpRequest request(host, "/logs/upload.gz", true, false, false);
      request.SetQueryParameter("temp_url_sig", signature);
      request.SetQueryParameter("temp_url_expires", "1700000000");
      test::LogCapture log;
      const auto error = test::Thrown([&] { client.PutText(request, std::string("log bytes")); });
      ASSERT_TRUE(error.has_value());
      EXPECT_NE(error->GetOriginatingDescription().find(row.curlCode), std::string::npos)
          << error->GetOriginatingDescription();
      EXPECT_EQ(error->GetFullDescription().find(signature), std::string::npos);
      // These three belong together: the handler that says yes is called exactly once, yet there
      // is no wait and the counter stays at 0, so its answer did not start a second attempt.
      EXPECT_TRUE(sleeps.empty());
      EXPECT_EQ(request.GetRetryCounter(), 0u);
      EXPECT_EQ(handlerCalls, handlerSaysYes ? 1 : 0);
      bool pathLogged = false;
      for (const auto& record : log.Records()) {
        EXPECT_EQ(record.message.find(signature), std::string::npos) << record.level << " " << record.message;
        pathLogged = pathLogged || record.message.find("/logs/upload.gz") != std::string::npos;
      }
      // Guards the check above: with nothing logged the signature would be absent too, so the path
      // must have been seen.
      EXPECT_TRUE(pathLogged);
    }
  }
  EXPECT_TRUE(mServer.Requests().empty());
}

TEST_F(TlsTest, RedirectsStayOnHttpsAndCredentialsStayOnTheirHost) {
  LoopbackServer other(true);
  LoopbackServer plain;
  // A location may be a signed address: its query never reaches the log.
  const std::string signature = "temp_url_sig=9f86d081884c7d659a2feaa0c55ad015";
  // Same name as the certificate's but another port: the first row passes verification, and the
  // token rows show that a different port already counts as another host.
  const std::string toOther = "https://localhost:" + std::to_string(other.Port()) + "/moved?" + signature;
  const std::string toPlain = "http://" + plain.Host() + "/moved";
  struct Row {
    std::string name;
    std::string location;
    bool withToken;
    int redirect;          // the status that names the location
    std::uint32_t status;  // of the answer the caller gets
    std::size_t otherRequests;
    std::size_t plainRequests;
  };
  const std::vector<Row> rows = {
      {"another host, no credentials: followed", toOther, false, 302, 200, 1, 0},
      {"another host with a token: refused", toOther, true, 302, 302, 0, 0},
      {"another host with a token, any 3xx: refused", toOther, true, 300, 300, 0, 0},
      {"plain http: refused", toPlain, false, 301, 301, 0, 0},
      {"plain http with a token: refused", toPlain, true, 302, 302, 0, 0},
      {"same host with a token: followed", "/here", true, 302, 200, 0, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // This server lives through all rows and its list keeps growing, so each row compares the
    // difference. The plain server needs none, as every row expects 0 there.
    const std::size_t otherBefore = other.Requests().size();
    mServer.Then(row.redirect, "moved", "Location: " + row.location + "\r\nX-Redirect-Only: 1\r\n");
    // Only this row comes back to mServer for a second answer. Queued for the other rows, it would
    // be left over and answer the next row's "/start".
    if (row.location == "/here") {
      mServer.Then(200, "here", "X-Final: 1\r\n");
    }
    test::LogCapture log;
    HttpRequest request = Request(mServer, "/start", row.withToken);
    const HttpResponse response = mClient.GetText(request);
    // A refused redirect does not throw: the caller gets the 3xx answer itself, with its headers.
    EXPECT_EQ(response.GetStatusCode(), row.status);
    EXPECT_EQ(other.Requests().size() - otherBefore, row.otherRequests);
    EXPECT_EQ(plain.Requests().size(), row.plainRequests);
    // Headers of the redirect never leak into a followed answer.
    const bool refused = row.status / 100 == 3;
    EXPECT_EQ(response.GetHeaders().count("X-Redirect-Only"), refused ? 1u : 0u);
    EXPECT_EQ(response.GetHeaders().count("Location"), refused ? 1u : 0u);
    EXPECT_TRUE(Sleeps().empty());
    if (refused) {
      EXPECT_FALSE(log.Messages("WARN").empty());
    }
    for (const auto& record : log.Records()) {
      EXPECT_EQ(record.message.find(signature), std::string::npos) << record.level << " " << record.message;
    }
  }
  // The token reached its own host only.
  for (const RecordedRequest& sent : other.Requests()) {
    EXPECT_FALSE(sent.HasHeader("X-Auth-Token"));
  }
}

// Each row makes three requests: "/a" is redirected to "/b", then "/c" follows on its own. The 302
// row is the control, showing that connections are reused when nothing forbids it.
TEST_F(TlsTest, AConnectionIsNotReusedAfterA307) {
  struct Row {
    int status;
    bool reused;
  };
  for (const Row& row : {Row{302, true}, Row{307, false}}) {
    SCOPED_TRACE(row.status);
    // A server for each row, so no idle connection of the row before can be picked up.
    LoopbackServer server(true);
    server.Then(row.status, "", "Location: /b\r\n");
    server.Then(200, "b");
    server.Then(200, "c");
    HttpRequest first = Request(server, "/a", true, true);
    EXPECT_EQ(mClient.GetText(first).GetBody(), "b");
    HttpRequest second = Request(server, "/c", true, true);
    EXPECT_EQ(mClient.GetText(second).GetBody(), "c");
    const auto requests = server.Requests();
    // Must stop the test here, since the next line indexes the list.
    ASSERT_EQ(requests.size(), 3u);
    // Index 1 is "/b", the followed redirect, and index 2 is "/c": the question is whether the
    // later request shares the connection that ended the redirect.
    EXPECT_EQ(requests[2].connection == requests[1].connection, row.reused);
  }
}

}  // namespace
}  // namespace zel
