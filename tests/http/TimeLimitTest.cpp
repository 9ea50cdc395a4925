// Every attempt's time limits: a peer that drips its answer fast enough for the low-speed check (2 bytes a second) is
// given up at the limit of a transfer's known size or, for a request of no known size, once its answer falls behind
// the least pace; an answer of no known size that keeps the pace is received however long it takes.

#include "http/ClientFixture.h"

#include "foundation/MemoryBuffer.h"
#include "foundation/MemoryStream.h"
#include "http/BinaryDownloader.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <algorithm>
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

// Reads the request, then answers 200 with kDripBytes of body in ticks of 100 ms, a share of it per tick: ten times the
// share a second, far above the low-speed check's 2 bytes. Ends early when the server stops.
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

// An answer of no known size is measured as it comes against the limit of a transfer of the bytes it has brought.
TEST(TimeLimitPolicyTest, AnAnswerOfNoKnownSizeIsBehindItsPaceOnlyWhenItOutlastsWhatItBrought) {
  constexpr std::uint64_t kMax = HttpClient::kMaxTimeLimitSeconds;
  constexpr std::uint64_t kRate = HttpClient::kMinTransferBytesPerSecond;
  struct Row {
    const char* name;
    std::uint64_t milliseconds;
    std::uint64_t bytes;
    std::int64_t cap;
    bool behind;
  };
  const std::vector<Row> rows = {
      {"nothing within the floor", 120000, 0, 0, false},
      {"nothing past the floor", 120001, 0, 0, true},
      {"a drip of 3 bytes a second at 121 s", 121000, 363, 0, false},
      {"a drip of 3 bytes a second at 122 s", 122000, 366, 0, true},
      {"a restore selection of 3.89 MB at 25,000 bytes a second, at its end", 155000, 3875000, 0, false},
      {"4 MiB at 25,000 bytes a second, at its end", 167773, 4194304, 0, false},
      {"a second's bytes short of the pace", 130000, 10 * kRate - kRate, 0, true},
      {"ten seconds' bytes at half a download cap of 800 bytes a second", 130000, 4000, 800, false},
      {"the same bytes with no cap", 130000, 4000, 0, true},
      {"the largest answer at the pace, at its end", (120 + 409600) * 1000ull, HttpClient::kLargestAnswerBytes, 0,
       false},
      {"any size is behind past libcurl's longest limit", kMax * 1000 + 1, std::numeric_limits<std::uint64_t>::max(), 0,
       true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(HttpClient::IsBehindPace(row.milliseconds, row.bytes, 120, kRate, row.cap), row.behind);
  }
}

class TimeLimitTest : public ClientTest {};

// The limits are shortened: a floor of 1 s and 100 bytes a second, so the 3000 bytes of a known size give 31 s, and an
// answer of no known size must come at 100 bytes a second on average once the attempt is past its first second.
TEST_F(TimeLimitTest, AnAnswerIsGivenUpWhenItFallsBehindItsPaceNotForItsLength) {
  enum class Kind { Poll, UnknownSize, KnownSize, Range, Upload };
  struct Row {
    const char* name;
    Kind kind;
    std::size_t ticks;  // of the drip: 15 ticks last 1.5 s at 2000 bytes a second, 1000 would last 100 s at 30
    bool givenUp;
  };
  const std::vector<Row> rows = {
      {"a poll flowing steadily past the floor", Kind::Poll, 15, false},
      {"a poll dripping under the pace", Kind::Poll, 1000, true},
      {"a download of no known size flowing steadily", Kind::UnknownSize, 15, false},
      {"a download whose caller knows its size", Kind::KnownSize, 15, false},
      {"a download of a range", Kind::Range, 15, false},
      {"an upload of its own size", Kind::Upload, 15, false},
  };
  mClient.SetTimeLimits(1, 100);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    LoopbackServer server;
    server.Then(Drip(row.ticks, server.MakeGate()));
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
      case Kind::UnknownSize:
        response = mClient.GetBinary(request, sink);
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
    if (row.givenUp) {
      // Given up with libcurl's time-out, repeated after the client's usual first wait, and answered.
      EXPECT_TRUE(response.GetBody() == "next") << response.GetBody().size() << " bytes";
      EXPECT_EQ(sleeps, std::vector<std::uint16_t>{1});
      EXPECT_EQ(server.Requests().size(), 2u);
      EXPECT_EQ(log.Messages("WARN"),
                std::vector<std::string>{"HTTP: Connection timed out while waiting for " + request.GetLoggableUrl()});
      const std::vector<std::string> infos = log.Messages("INFO");
      EXPECT_EQ(std::count_if(infos.begin(), infos.end(),
                              [](const std::string& line) {
                                return line.find(
                                           "Timeout was reached after the request was sent, the answer behind "
                                           "its least pace (") != std::string::npos;
                              }),
                1)
          << "the time-out says why";
    } else {
      EXPECT_GT(elapsed, std::chrono::seconds(1)) << "outlasted the floor";
      const std::string received =
          row.kind == Kind::Upload || row.kind == Kind::Poll ? response.GetBody() : stream.GetBufferAsString();
      EXPECT_TRUE(received == std::string(kDripBytes, 'd')) << received.size() << " bytes";
      EXPECT_TRUE(sleeps.empty());
      EXPECT_EQ(server.Requests().size(), 1u);
      EXPECT_TRUE(log.Messages("WARN").empty());
    }
  }
}

}  // namespace
}  // namespace zel
