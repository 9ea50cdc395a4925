// Every attempt's total time limit: a peer that drips its answer fast enough for the low-speed check (2 bytes a second)
// is given up at the limit of the request, which grows with a transfer's known size.

#include "http/ClientFixture.h"

#include "foundation/MemoryBuffer.h"
#include "foundation/MemoryStream.h"
#include "http/BinaryDownloader.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace zel {
namespace {

using test::ClientTest;
using test::Connection;
using test::Gate;
using test::LoopbackServer;
using test::RecordedRequest;

using Clock = std::chrono::steady_clock;

constexpr std::size_t kDripBytes = 3000;

// Reads the request, then answers 200 with kDripBytes of body in ticks of 100 ms, a share of it per tick: some hundred
// bytes a second, far above the low-speed floor. Ends early when the server stops.
LoopbackServer::Handler Drip(std::size_t ticks, std::shared_ptr<Gate> stop) {
  return [ticks, stop](Connection& connection, RecordedRequest& request) {
    connection.ReadBody(request);
    connection.Write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kDripBytes) + "\r\n\r\n");
    const std::size_t share = kDripBytes / ticks;
    for (std::size_t tick = 0; tick < ticks; ++tick) {
      if (stop->WaitFor(std::chrono::milliseconds(100))) {
        return;
      }
      connection.Write(std::string(tick + 1 == ticks ? kDripBytes - share * tick : share, 'd'));
    }
  };
}

TEST(TimeLimitPolicyTest, TheLimitGrowsWithTheKnownSizeAndIsNeverNone) {
  constexpr std::uint64_t kMax = HttpClient::kMaxTimeLimitSeconds;
  constexpr std::uint64_t kHuge = std::numeric_limits<std::uint64_t>::max();
  struct Row {
    const char* name;
    std::uint32_t floor;
    std::uint64_t rate;
    std::uint64_t bytes;
    std::int64_t cap;
    std::uint64_t seconds;
  };
  const std::vector<Row> rows = {
      {"no known size: the floor", 120, 4096, 0, 0, 120},
      // Up to four bundles upload at once on one link, each retried from its start: at the default rate four of
      // them still get through a link of 2 KiB a second.
      {"a bundle of 10.5 MiB at the default rate", 120, HttpClient::kMinTransferBytesPerSecond, 0xA80000, 0,
       120 + 21504},
      {"a bundle of 10.5 MiB at 4096 bytes a second", 120, 4096, 0xA80000, 0, 120 + 2688},
      {"a part of a second counts as one", 120, 4096, 4097, 0, 122},
      {"a cap above twice the rate changes nothing", 120, 4096, 4096 * 10, 10000, 130},
      {"under a cap of 4000 bytes a second, half of it", 120, 4096, 20000, 4000, 130},
      {"a cap of 1 byte a second still moves something", 120, 4096, 10, 1, 130},
      {"the largest size stops at libcurl's largest limit", 120, 4096, kHuge, 0, kMax},
      {"at one byte a second too", 120, 1, kHuge, 0, kMax},
      {"a zero rate counts as one byte a second", 0, 0, 5, 0, 5},
      {"never 0, which libcurl reads as no limit", 0, 4096, 0, 0, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(HttpClient::ComputeTimeLimit(row.floor, row.rate, row.bytes, row.cap), row.seconds);
  }
}

class TimeLimitTest : public ClientTest {};

// The limits are shortened: a floor of 1 s and 500 bytes a second, so the 3000 bytes of a known size give 7 s.
TEST_F(TimeLimitTest, ADrippingAnswerIsGivenUpAtItsLimitUnlessItsKnownSizeAllowsIt) {
  enum class Kind { Poll, KnownSize, Range, Upload };
  struct Row {
    const char* name;
    Kind kind;
  };
  const std::vector<Row> rows = {
      {"a poll: no known size, the floor", Kind::Poll},
      {"a download whose caller knows its size", Kind::KnownSize},
      {"a download of a range", Kind::Range},
      {"an upload of its own size", Kind::Upload},
  };
  mClient.SetTimeLimits(1, 500);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    LoopbackServer server;
    const bool poll = row.kind == Kind::Poll;
    // The poll's drip would last 10 s, the transfers' 2.5 s: longer than the floor, well within their own limit.
    server.Then(Drip(poll ? 100 : 25, server.MakeGate()));
    server.Then(200, "next");
    HttpRequest request(server.Host(), "/events", false, false, false);
    MemoryBuffer buffer(0, MemoryBuffer::kDefaultMaxCapacity, false);
    MemoryStream stream(buffer);
    http::BinaryDownloader sink(stream);
    const std::size_t sleepsBefore = Sleeps().size();
    test::LogCapture log;
    const Clock::time_point start = Clock::now();
    HttpResponse response;
    switch (row.kind) {
      case Kind::Poll:
        response = mClient.GetText(request);
        break;
      case Kind::KnownSize:
        request.SetTransferSize(kDripBytes);
        response = mClient.GetBinary(request, sink);
        break;
      case Kind::Range:
        request.SetDownloadRange(0, kDripBytes);
        response = mClient.GetBinary(request, sink);
        break;
      case Kind::Upload:
        response = mClient.PutText(request, std::string(kDripBytes, 'u'));
        break;
    }
    const Clock::duration elapsed = Clock::now() - start;
    EXPECT_EQ(response.GetStatusCode(), 200u);
    const std::vector<std::uint16_t> all = Sleeps();
    const std::vector<std::uint16_t> sleeps(all.begin() + static_cast<std::ptrdiff_t>(sleepsBefore), all.end());
    if (poll) {
      // Given up at 1 s with libcurl's time-out, repeated after the client's usual first wait, and answered.
      EXPECT_LT(elapsed, std::chrono::seconds(5));
      EXPECT_TRUE(response.GetBody() == "next") << response.GetBody().size() << " bytes";
      EXPECT_EQ(sleeps, std::vector<std::uint16_t>{1});
      EXPECT_EQ(server.Requests().size(), 2u);
      EXPECT_EQ(log.Messages("WARN"),
                std::vector<std::string>{"HTTP: Connection timed out while waiting for " + request.GetLoggableUrl()});
    } else {
      EXPECT_GT(elapsed, std::chrono::seconds(1)) << "outlasted the floor";
      const std::string received = row.kind == Kind::Upload ? response.GetBody() : stream.GetBufferAsString();
      EXPECT_TRUE(received == std::string(kDripBytes, 'd')) << received.size() << " bytes";
      EXPECT_TRUE(sleeps.empty());
      EXPECT_EQ(server.Requests().size(), 1u);
    }
  }
}

}  // namespace
}  // namespace zel
