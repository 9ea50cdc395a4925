/*
 * Checks how the pool hands out idle handles and takes them back, host by host, mostly without
 * touching libcurl. The fake operations give out small numbers cast to pointers and note create,
 * reset and destroy calls in static lists, which the fixture empties around each of its tests. The
 * tests push and pop through the pool, then compare those lists and the idle counts. The last test
 * uses the pool's default operations instead.
 */
#include "http/KeepAlivePool.h"

#include "support/LogCapture.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace zel {
namespace {

// Handles are numbers the fake hands out; the calls are noted. One pool test at a time uses them.
struct FakeHandles {
  // Starts at 1 because 0 would become a null pointer, which Push refuses.
  static inline std::uintptr_t next = 1;
  static inline std::vector<void*> created, reset, destroyed;

  static void Clear() {
    next = 1;
    created.clear();
    reset.clear();
    destroyed.clear();
  }
  static KeepAlivePool::HandleOps Ops() {
    return KeepAlivePool::HandleOps{
        []() -> void* {
          void* handle = reinterpret_cast<void*>(next++);
          created.push_back(handle);
          return handle;
        },
        [](void* handle) { reset.push_back(handle); },
        [](void* handle) { destroyed.push_back(handle); },
    };
  }
};

class KeepAlivePoolTest : public ::testing::Test {
 protected:
  KeepAlivePoolTest() { FakeHandles::Clear(); }
  ~KeepAlivePoolTest() override { FakeHandles::Clear(); }
};

void* Handle(std::uintptr_t n) {
  return reinterpret_cast<void*>(n);
}

TEST_F(KeepAlivePoolTest, HandlesComeBackOldestFirstPerHost) {
  KeepAlivePool pool(FakeHandles::Ops());
  // Nothing is idle yet, so Pop makes a handle; while the caller holds it, it does not count as
  // idle.
  EXPECT_EQ(pool.Pop("store:443"), Handle(1));
  EXPECT_EQ(FakeHandles::created.size(), 1u);
  EXPECT_EQ(pool.GetIdleCount("store:443"), 0u);

  pool.Push("store:443", Handle(100));
  pool.Push("store:443", Handle(101));
  // Push itself resets the handles, before they are popped again.
  EXPECT_EQ(FakeHandles::reset, (std::vector<void*>{Handle(100), Handle(101)}));
  // The same host without its port is another queue.
  EXPECT_EQ(pool.Pop("store"), Handle(2));
  EXPECT_EQ(pool.Pop("store:443"), Handle(100));
  EXPECT_EQ(pool.Pop("store:443"), Handle(101));
  // The queue is used up, so a handle is made: number 3, as 1 went to the first Pop and 2 to the
  // host without a port.
  EXPECT_EQ(pool.Pop("store:443"), Handle(3));
  EXPECT_TRUE(FakeHandles::destroyed.empty());
}

TEST_F(KeepAlivePoolTest, AtMostFiveIdlePerHost) {
  test::LogCapture log;
  KeepAlivePool pool(FakeHandles::Ops());
  for (std::uintptr_t n = 1; n <= 6; ++n) {
    pool.Push("store", Handle(n));
  }
  pool.Push("other", Handle(7));
  EXPECT_EQ(pool.GetIdleCount("store"), 5u);
  EXPECT_EQ(pool.GetIdleCount("other"), 1u);
  // The sixth push finds five idle handles and frees the newcomer, not the oldest one.
  EXPECT_EQ(FakeHandles::destroyed, std::vector<void*>{Handle(6)});
  const auto debug = log.Messages("DEBUG");
  EXPECT_EQ(std::count(debug.begin(), debug.end(), "Discarded extra connection for store"), 1);
}

TEST_F(KeepAlivePoolTest, ClearAndDestructionFreeIdleHandles) {
  {
    KeepAlivePool pool(FakeHandles::Ops());
    for (std::uintptr_t n = 1; n <= 3; ++n) {
      pool.Push("store", Handle(10 + n));
    }
    pool.Push("other", Handle(20));
    pool.Clear("never-seen");
    EXPECT_TRUE(FakeHandles::destroyed.empty());
    pool.Clear("store");
    EXPECT_EQ(FakeHandles::destroyed, (std::vector<void*>{Handle(11), Handle(12), Handle(13)}));
    // Still number 1, because the pushed handles were made by the test and not by the create
    // operation.
    EXPECT_EQ(pool.Pop("store"), Handle(1));  // a new one
    // Emptied so that the list then shows only what the destructor frees: 20, but not 1, which was
    // popped and not given back.
    FakeHandles::destroyed.clear();
  }
  EXPECT_EQ(FakeHandles::destroyed, std::vector<void*>{Handle(20)});
}

TEST_F(KeepAlivePoolTest, RefusesNullHandlesAndEmptyHosts) {
  KeepAlivePool pool(FakeHandles::Ops());
  test::ExpectError([&] { pool.Push("store", nullptr); }, ExCode::AssertFailed, "NULL != connection");
  test::ExpectError([&] { pool.Push("", Handle(5)); }, ExCode::AssertFailed, "!host.empty()");
  test::ExpectError([&] { pool.Clear(""); }, ExCode::AssertFailed, "!host.empty()");
  // The refused handle stays the caller's; the lock was released on the way out.
  EXPECT_TRUE(FakeHandles::destroyed.empty());
  pool.Push("store", Handle(5));
  EXPECT_EQ(pool.Pop("store"), Handle(5));
}

TEST(KeepAlivePoolCurlTest, RealHandlesAreMadeAndFreed) {
  KeepAlivePool pool;
  void* handle = pool.Pop("abc");
  ASSERT_NE(handle, nullptr);
  pool.Push("abc", handle);
  EXPECT_EQ(pool.Pop("abc"), handle);
  // Given back again so that Clear has a handle to free.
  pool.Push("abc", handle);
  pool.Clear("abc");
  EXPECT_EQ(pool.GetIdleCount("abc"), 0u);
}

}  // namespace
}  // namespace zel
