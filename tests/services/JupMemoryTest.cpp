// The event-endpoint client when memory runs out while it reads one event of an answer.
//
// The test program's own operator new (replacing the library's, in this program alone: the sanitizers no longer tell
// new from malloc here) fails once, when armed, the first allocation of the size it is armed with; otherwise it
// allocates from malloc as the library's does.

#include "services/JupClientTestSupport.h"

#include "services/JupClient.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

namespace {

std::atomic<std::size_t> gFailingSize{0};  // 0: none fails

void* Allocate(std::size_t size) {
  std::size_t armed = gFailingSize.load(std::memory_order_relaxed);
  if (armed != 0 && size == armed && gFailingSize.compare_exchange_strong(armed, 0)) {
    throw std::bad_alloc();
  }
  if (void* block = std::malloc(size == 0 ? 1 : size)) {
    return block;
  }
  throw std::bad_alloc();
}

}  // namespace

// Every form without an alignment of its own, so that what one allocates another frees.
void* operator new(std::size_t size) { return Allocate(size); }
void* operator new[](std::size_t size) { return Allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return Allocate(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t& nothrow) noexcept { return operator new(size, nothrow); }
void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t) noexcept { std::free(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { std::free(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { std::free(block); }

namespace zel {
namespace {

using test::LogCapture;

// A suite of its own name: the suites of the test programs are tests of one list.
class JupMemoryTest : public test::jup::JupPlainTest {};


// Memory that runs out while one event is read costs that event alone: it is dropped with one WARN line, as one the
// reader cannot take, its id read from its text, and the events after it are handed on. Thrown on, it left the poll
// with the id already past the answer, and every event after it was lost for good.
TEST_F(JupMemoryTest, MemoryThatRunsOutReadingAnEventCostsThatEventAlone) {
  LoadDocument();
  Configure();
  // The reader copies the text of "data" into a string of its own: 100,000 bytes and its terminating zero, a size
  // nothing else allocates while the answer is fetched and read.
  mEndpoint.Answer(200, R"({"events":[{"id":1,"data":{}},{"id":2,"data":")" + std::string(100000, 'a') +
                            R"("},{"id":3,"data":{}}]})");
  LogCapture capture;
  std::vector<nlohmann::json> events;
  gFailingSize = 100001;
  EXPECT_NO_THROW(events = Poll());
  const bool failed = gFailingSize == 0;
  gFailingSize = 0;
  ASSERT_TRUE(failed) << "no allocation of the armed size";
  EXPECT_EQ(events, (std::vector<nlohmann::json>{nlohmann::json::parse(R"({"id":1,"data":{}})"),
                                                 nlohmann::json::parse(R"({"id":3,"data":{}})")}));
  EXPECT_EQ(capture.Messages("WARN"),
            std::vector<std::string>{
                "JUP: Dropping an event that cannot be read {channel=agents/4242, id=2, reason=memory ran out reading it}"});
  EXPECT_EQ(Id(), 3u);
}

}  // namespace
}  // namespace zel
