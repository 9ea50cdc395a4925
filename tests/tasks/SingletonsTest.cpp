/*
 * Checks that a singleton slot keeps a single instance, also when many threads ask together or an
 * earlier creation threw. The first tests use local slots and delete the instances themselves. The
 * later ones use the process-wide singleton of a type, which outlives the test; the last also
 * takes the pool through Run and Stop and expects the same pointer afterwards.
 */
#include "tasks/Singletons.h"

#include "tasks/PoolTestSupport.h"
#include "tasks/Taskmaster.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

namespace zel {
namespace {

// Every thread calls the accessor at once: one instance is created and every caller gets it.
TEST(SingletonsTest, ConcurrentFirstCallsCreateOneInstance) {
  struct Counted {
    explicit Counted(std::atomic<int>& made) { ++made; }
  };
  SingletonSlot<Counted> slot;
  std::atomic<int> made{0};
  constexpr int kThreads = 16;
  // Releases the threads only when all 16 have arrived, so that their first calls to Get overlap
  // instead of running one after another.
  test::Countdown ready(kThreads);
  std::vector<Counted*> seen(kThreads, nullptr);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      ready.CountDown();
      ready.Wait();
      // Each thread writes only its own element of a vector that already has its full size, so no
      // lock is needed.
      seen[i] = slot.Get([&] { return new Counted(made); });
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(made, 1);
  for (Counted* instance : seen) {
    EXPECT_EQ(instance, seen.front());
  }
  delete seen.front();
}

TEST(SingletonsTest, FailedCreationLeavesTheSlotEmptyForTheNextCall) {
  SingletonSlot<int> slot;
  // The return type is spelled out because a lambda that only throws would otherwise return void.
  EXPECT_THROW(slot.Get([]() -> int* { throw std::runtime_error("constructor failed"); }), std::runtime_error);
  int* value = slot.Get([] { return new int(7); });
  ASSERT_NE(value, nullptr);
  EXPECT_EQ(*value, 7);
  // The slot is filled by now, so no 8 may be made: the pointer to the 7 comes back.
  EXPECT_EQ(slot.Get([] { return new int(8); }), value);
  delete value;
}

// Two accessors of one type (each with a create function of its own) reach one instance, made once.
struct SharedByTwoAccessors {
  explicit SharedByTwoAccessors(int maker) : mMaker(maker) {}
  int mMaker;
};
int gSharedMade = 0;
SharedByTwoAccessors* FirstAccessor() {
  return GetOrCreateSingleton<SharedByTwoAccessors>([] {
    ++gSharedMade;
    return new SharedByTwoAccessors(1);
  });
}
SharedByTwoAccessors* SecondAccessor() {
  return GetOrCreateSingleton<SharedByTwoAccessors>([] {
    ++gSharedMade;
    return new SharedByTwoAccessors(2);
  });
}

TEST(SingletonsTest, EveryAccessorOfATypeReachesOneInstance) {
  // This call comes first and decides the maker: mMaker is 2, and the create function of
  // FirstAccessor never runs. Under --gtest_repeat the instance and the count of 1 carry over, so
  // the expectations still hold.
  SharedByTwoAccessors* second = SecondAccessor();
  EXPECT_EQ(FirstAccessor(), second);
  EXPECT_EQ(SecondAccessor(), second);
  EXPECT_EQ(second->mMaker, 2);
  EXPECT_EQ(gSharedMade, 1);
}

TEST(SingletonsTest, TaskmasterInstanceIsCreatedOnceIdleAndOutlivesStop) {
  std::vector<Taskmaster*> seen(8, nullptr);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&, i] { seen[i] = Taskmaster::GetInstance(); });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  Taskmaster* pool = seen.front();
  ASSERT_NE(pool, nullptr);
  for (Taskmaster* instance : seen) {
    EXPECT_EQ(instance, pool);
  }
  // The instance is the process's: only the first pass of this test (under --gtest_repeat) sees it new.
  static bool firstPass = true;
  if (std::exchange(firstPass, false)) {
    EXPECT_EQ(pool->GetState(), Taskmaster::State::Created);
  }
  EXPECT_EQ(pool->GetNumThreads(), 5);

  // On a repeated pass the pool is already shut down, and Run starts it again.
  pool->Run();
  pool->Stop();
  EXPECT_EQ(Taskmaster::GetInstance(), pool);
  EXPECT_EQ(Taskmaster::GetInstance()->GetState(), Taskmaster::State::ShutDown);
}

}  // namespace
}  // namespace zel
