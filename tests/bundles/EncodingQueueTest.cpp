// The encoding queue's hand-overs: the writer pushes a block while every worker waits for work, and waits for the
// block to be ready while its worker encodes it. A wake-up lost on either side leaves the block unencoded or the
// writer waiting for ever. Workers are woken for batches and marks ride with the entry before them, so fewer
// blocks than a batch must still come out when the writer waits, and every entry in the order pushed.

#include "bundles/EncodingQueue.h"

#include "foundation/MemoryBuffer.h"

#include <gtest/gtest.h>
#include <boost/thread/thread.hpp>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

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

std::unique_ptr<EncodingQueue::Entry> MarkEntry(std::uint64_t id) {
  auto entry = std::make_unique<EncodingQueue::Entry>();
  entry->kind = EncodingQueue::Entry::Kind::CloseCheck;
  entry->upcomingBytes = id;
  return entry;
}

TEST(EncodingQueueTest, BlocksAndMarksComeOutInTheOrderPushed) {
  // B: a block, M: a mark. Marks first on an empty queue, after ready entries taken out, fewer blocks than a batch,
  // more than one; "|" takes out what is ready without waiting.
  const std::vector<std::string> patterns = {
      "B", "M", "BM", "MBM", "BMMBMM", "BBB", "BBBMMBM|MBMM", std::string(30, 'B') + "M", "BMM|MM|BB", "MMMM"};
  for (const int threads : {1, 4}) {
    for (const std::string& pattern : patterns) {
      SCOPED_TRACE(std::to_string(threads) + " " + pattern);
      EncodingQueue queue(threads, nullptr, EncodingQueue::Bounds{});
      std::string pushed;
      std::string popped;
      const auto take = [&](const std::unique_ptr<EncodingQueue::Entry>& entry) {
        const bool block = entry->kind == EncodingQueue::Entry::Kind::Block;
        EXPECT_FALSE(entry->error);
        popped += (block ? "B" : "M") + std::to_string(block ? entry->blockId : entry->upcomingBytes) + " ";
      };
      int id = 0;
      for (const char step : pattern) {
        if (step == '|') {
          while (const auto entry = queue.PopFront(false)) {
            take(entry);
          }
          continue;
        }
        ++id;
        pushed += std::string(1, step) + std::to_string(id) + " ";
        queue.Push(step == 'B' ? BlockEntry(id) : MarkEntry(static_cast<std::uint64_t>(id)));
      }
      EXPECT_FALSE(queue.IsEmpty());
      // Bounded as above: a batch never handed to a worker leaves the writer waiting.
      std::promise<void> drained;
      std::future<void> done = drained.get_future();
      boost::thread writer([&] {
        try {
          while (const auto entry = queue.PopFront(true)) {
            take(entry);
          }
        } catch (const boost::thread_interrupted&) {  // NOLINT(bugprone-empty-catch): what came out is compared
        }
        drained.set_value();
      });
      if (done.wait_for(std::chrono::minutes(1)) != std::future_status::ready) {
        writer.interrupt();
      }
      writer.join();
      EXPECT_EQ(popped, pushed);
      EXPECT_TRUE(queue.IsEmpty());
    }
  }
}

}  // namespace
}  // namespace zel
