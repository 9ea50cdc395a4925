// The encoding queue's hand-overs: the writer pushes a block while every worker waits for work, and waits for the
// block to be ready while its worker encodes it. A wake-up lost on either side leaves the block unencoded or the
// writer waiting for ever.

#include "bundles/EncodingQueue.h"

#include "foundation/MemoryBuffer.h"

#include <gtest/gtest.h>
#include <boost/thread/thread.hpp>

#include <chrono>
#include <future>
#include <memory>
#include <string>

namespace zel {
namespace {

std::unique_ptr<EncodingQueue::Entry> BlockEntry(std::int64_t id) {
  auto entry = std::make_unique<EncodingQueue::Entry>();
  entry->blockId = id;
  const std::string bytes = "block " + std::to_string(id) + std::string(200, 'x');
  entry->block =
      std::make_unique<MemoryBuffer>(bytes.data(), bytes.size(), true, MemoryBuffer::kDefaultMaxCapacity, true);
  return entry;
}

TEST(EncodingQueueTest, EveryBlockPushedToIdleWorkersComesOutReady) {
  // Each block is pushed only once the one before has come out, so every push finds all the workers waiting for
  // work and the writer then waits for that one block: the two wake-ups each round depend on.
  constexpr int kRounds = 2000;
  for (const int threads : {1, 4}) {
    SCOPED_TRACE(threads);
    EncodingQueue queue(threads, nullptr, EncodingQueue::Bounds{});
    std::promise<int> outcome;
    std::future<int> result = outcome.get_future();
    boost::thread writer([&] {
      int round = 0;
      try {
        for (; round < kRounds; ++round) {
          queue.Push(BlockEntry(round));
          const std::unique_ptr<EncodingQueue::Entry> entry = queue.PopFront(true);
          if (!entry || entry->blockId != round || entry->error) {
            break;
          }
        }
      } catch (const boost::thread_interrupted&) {  // NOLINT(bugprone-empty-catch): the round it stalled in
      }
      outcome.set_value(round);
    });
    // Bounded: a lost wake-up gives the round it stalled in after a minute instead of hanging the test.
    if (result.wait_for(std::chrono::minutes(1)) != std::future_status::ready) {
      writer.interrupt();
    }
    writer.join();
    EXPECT_EQ(result.get(), kRounds);
    EXPECT_TRUE(queue.IsEmpty());
  }
}

}  // namespace
}  // namespace zel
