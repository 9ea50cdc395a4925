#include "crypto/KeyDerivation.h"
#include "crypto/KeyFactory.h"
#include "crypto/SecureString.h"
#include "foundation/CleanString.h"
#include "foundation/MemoryBuffer.h"
#include "support/TestSupport.h"
#include "tasks/Schedule.h"
#include "tasks/Task.h"
#include "tasks/Taskmaster.h"

#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using zel::CleanString;
using zel::KeyFactory;
using zel::MemoryBuffer;
using zel::Taskmaster;
using zel::test::ExpectError;

constexpr std::uint64_t kFactoryMax = MemoryBuffer::kDefaultMaxCapacity;
// Only a failing test waits this long (sanitizer builds on a loaded machine are slow).
constexpr std::chrono::seconds kTimeout{60};

const char* const kPassword = "volume master key material";

Taskmaster::Seams OneProcessor() {
  Taskmaster::Seams seams;
  seams.logicalProcessors = 1;
  return seams;
}

// Holds the pool's one worker with a task of its own until Release (or its end, whatever the test's outcome, so
// before the pool stops), so that the tasks queued meanwhile wait behind it.
class HeldWorker {
 public:
  explicit HeldWorker(Taskmaster& pool) : mReleased(mRelease.get_future().share()) {
    std::shared_ptr<std::promise<void>> started = mStarted;
    std::shared_future<void> released = mReleased;
    pool.Queue(new zel::Task(
        "blocker",
        [started, released] {
          started->set_value();
          released.wait();
        },
        zel::IMMEDIATE_SCHEDULE));
  }
  ~HeldWorker() { Release(); }
  HeldWorker(const HeldWorker&) = delete;
  HeldWorker& operator=(const HeldWorker&) = delete;

  // Whether the worker took the task (within the timeout).
  bool Held() { return mStarted->get_future().wait_for(kTimeout) == std::future_status::ready; }
  void Release() {
    if (!mReleaseSent) {
      mReleaseSent = true;
      mRelease.set_value();
    }
  }

 private:
  std::shared_ptr<std::promise<void>> mStarted = std::make_shared<std::promise<void>>();
  std::promise<void> mRelease;
  std::shared_future<void> mReleased;
  bool mReleaseSent = false;
};

struct KeyAndSalt {
  std::string salt;  // hexadecimal
  std::string key;
};

// Takes the next pair and checks it independently: 16 salt bytes, 32 key bytes that OpenSSL's PBKDF2 derives from
// the password and that salt at 10000 iterations.
KeyAndSalt GetChecked(KeyFactory& factory) {
  MemoryBuffer salt(512, kFactoryMax, true);
  MemoryBuffer key(512, kFactoryMax, true);
  factory.Get(salt, key);
  EXPECT_EQ(salt.GetLockedSize(), 16u);
  EXPECT_EQ(key.GetLockedSize(), 32u);
  unsigned char expected[32];
  const std::string password = kPassword;
  EXPECT_EQ(1, PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.RawDataConst(16), 16, 10000,
                                 EVP_sha1(), 32, expected));
  EXPECT_EQ(key.ToHexString(), MemoryBuffer(expected, 32, true, kFactoryMax, false).ToHexString());
  return {salt.ToHexString(), key.ToHexString()};
}

std::size_t Occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

TEST(KeyFactoryTest, PairCounts) {
  Taskmaster pool;  // never run: the generation tasks stay idle
  struct Row {
    std::uint64_t requested;
    std::uint64_t expected;
  };
  const std::uint64_t machine = KeyFactory::GetDefaultPairCount();
  EXPECT_GE(machine, 2u);
  EXPECT_LE(machine, 4u);
  for (const Row& row : std::vector<Row>{{0, machine}, {1, 1}, {3, 3}}) {
    SCOPED_TRACE(row.requested);
    KeyFactory factory(CleanString(kPassword), row.requested, &pool);
    EXPECT_EQ(factory.GetPairCount(), row.expected);
  }
  ExpectError([] { KeyFactory factory(CleanString(kPassword), 2, nullptr); }, zel::ExCode::AssertFailed, "taskmaster");
}

TEST(KeyFactoryTest, HandsOutPreparedPairsInRotation) {
  Taskmaster pool;
  pool.Run();
  KeyFactory factory(zel::SecureString(CleanString(kPassword)), 2, &pool);
  ASSERT_TRUE(factory.WaitForAllKeyGeneration());

  std::vector<KeyAndSalt> handedOut;
  handedOut.push_back(GetChecked(factory));
  EXPECT_EQ(factory.GetIndex(), 1u);
  handedOut.push_back(GetChecked(factory));
  EXPECT_EQ(factory.GetIndex(), 0u);

  // Both pairs were queued again at once; once they are ready the rotation goes on.
  ASSERT_TRUE(factory.WaitForAllKeyGeneration());
  handedOut.push_back(GetChecked(factory));
  EXPECT_EQ(factory.GetIndex(), 1u);

  for (std::size_t i = 0; i < handedOut.size(); ++i) {
    for (std::size_t j = i + 1; j < handedOut.size(); ++j) {
      EXPECT_NE(handedOut[i].salt, handedOut[j].salt);
    }
  }
}

TEST(KeyFactoryTest, DerivesInlineWhilePairsArePending) {
  Taskmaster pool;  // never run, so no pair ever becomes ready
  KeyFactory factory(CleanString(kPassword), 2, &pool);
  // Every task the constructor queues is named after position 0.
  EXPECT_EQ(Occurrences(pool.ListTasks(), "KDF gen(0) (idle)"), 2u);

  const KeyAndSalt first = GetChecked(factory);
  EXPECT_EQ(factory.GetIndex(), 0u);
  const KeyAndSalt second = GetChecked(factory);
  EXPECT_EQ(factory.GetIndex(), 0u);
  EXPECT_NE(first.salt, second.salt);
  // Inline derivation queues nothing more.
  EXPECT_EQ(Occurrences(pool.ListTasks(), "KDF gen("), 2u);

  // Locked output buffers are refused and change nothing.
  MemoryBuffer salt(512, kFactoryMax, true);
  MemoryBuffer key(512, kFactoryMax, true);
  key.Lock(1, 0);
  ExpectError([&] { factory.Get(salt, key); }, zel::ExCode::AssertFailed, "!mLocked");
  EXPECT_EQ(factory.GetIndex(), 0u);
  // The factory ends first; the pool then drops its tasks, which find the shared state still there.
}

// Callers on several threads derive at once (in batches where the processor derives several keys in about the time
// of one, the rest kept for the next calls): every pair is correct and no salt comes twice.
TEST(KeyFactoryTest, CallersOnSeveralThreadsDeriveAtOnce) {
  Taskmaster pool;  // never run: every key is derived by the callers
  KeyFactory factory(CleanString(kPassword), 2, &pool);
  constexpr int kThreads = 4;
  constexpr int kKeysEach = 6;
  std::vector<std::future<std::vector<KeyAndSalt>>> callers;
  for (int t = 0; t < kThreads; ++t) {
    callers.push_back(std::async(std::launch::async, [&factory] {
      std::vector<KeyAndSalt> pairs;
      for (int i = 0; i < kKeysEach; ++i) {
        pairs.push_back(GetChecked(factory));
      }
      return pairs;
    }));
  }
  std::vector<std::string> salts;
  for (auto& caller : callers) {
    ASSERT_EQ(caller.wait_for(kTimeout), std::future_status::ready);
    for (const KeyAndSalt& pair : caller.get()) {
      salts.push_back(pair.salt);
    }
  }
  std::sort(salts.begin(), salts.end());
  EXPECT_EQ(std::unique(salts.begin(), salts.end()), salts.end());
  EXPECT_EQ(salts.size(), static_cast<std::size_t>(kThreads * kKeysEach));
  EXPECT_EQ(factory.GetIndex(), 0u);
}

// A generation task derives a whole batch where the processor derives several keys in about the time of one: the
// pair takes the first key and the others wait as spares, so keys taken back to back (a small file's block each)
// come from work done ahead at the batch's cost per key rather than one key at a time. Every key is correct.
TEST(KeyFactoryTest, GenerationTasksDeriveWholeBatches) {
  const std::size_t batch = zel::crypto::PreferredKdfBatch();
  Taskmaster pool;
  pool.Run();
  std::vector<std::string> salts;
  {
    KeyFactory factory(CleanString(kPassword), 1, &pool);
    ASSERT_TRUE(factory.WaitForAllKeyGeneration());
    EXPECT_EQ(factory.GetSpareCount(), batch - 1);
    // The ready pair first (its generation is queued again), then the spares.
    for (std::size_t i = 0; i < batch; ++i) {
      salts.push_back(GetChecked(factory).salt);
    }
    // Each pair taken queued a generation of a whole batch; no more than batch - 1 spares were taken.
    ASSERT_TRUE(factory.WaitForAllKeyGeneration());
    EXPECT_GE(factory.GetSpareCount(), batch - 1);
    salts.push_back(GetChecked(factory).salt);
  }
  std::sort(salts.begin(), salts.end());
  EXPECT_EQ(std::unique(salts.begin(), salts.end()), salts.end());
}

// Keys derived ahead are kept, never thrown away: however many callers derive batches at once, more of them than the
// spares have room for, every key derived is handed out or waits as a spare, and the spares stay within their bound.
TEST(KeyFactoryTest, BatchesDerivedAtOnceKeepEveryKeyWithinTheBound) {
  const std::size_t batch = zel::crypto::PreferredKdfBatch();
  const std::size_t maxSpares = KeyFactory::GetMaxSpareCount();
  // Twice as many batches as the spares have room for, so that many are derived at once even on a loaded machine.
  const std::size_t threads = batch > 1 ? 2 * maxSpares / (batch - 1) + 4 : 4;
  Taskmaster pool;  // never run: every key is derived by the callers
  KeyFactory factory(CleanString(kPassword), 1, &pool);
  std::latch start(static_cast<std::ptrdiff_t>(threads));
  std::vector<std::future<KeyAndSalt>> callers;
  for (std::size_t t = 0; t < threads; ++t) {
    callers.push_back(std::async(std::launch::async, [&factory, &start] {
      start.arrive_and_wait();
      return GetChecked(factory);
    }));
  }
  std::vector<std::string> salts;
  for (auto& caller : callers) {
    ASSERT_EQ(caller.wait_for(kTimeout), std::future_status::ready);
    salts.push_back(caller.get().salt);
  }
  std::sort(salts.begin(), salts.end());
  EXPECT_EQ(std::unique(salts.begin(), salts.end()), salts.end());
  EXPECT_LE(factory.GetSpareCount(), maxSpares);
  EXPECT_EQ(factory.GetDerivedCount(), threads + factory.GetSpareCount());
  // Taken back to back, the spares keep coming without a derivation, each correct.
  const std::uint64_t derived = factory.GetDerivedCount();
  for (std::size_t spares = factory.GetSpareCount(); spares > 0; --spares) {
    salts.push_back(GetChecked(factory).salt);
  }
  EXPECT_EQ(factory.GetDerivedCount(), derived);
  std::sort(salts.begin(), salts.end());
  EXPECT_EQ(std::unique(salts.begin(), salts.end()), salts.end());
}

// Keys taken from the spares are made again ahead on the pool, a whole batch at a time, so that callers taking keys
// back to back (a small file's block each) find them there instead of deriving on their own thread. At most two
// refills are queued at once.
TEST(KeyFactoryTest, SparesTakenAreRefilledAheadOnThePool) {
  const std::size_t batch = zel::crypto::PreferredKdfBatch();
  if (batch <= 1) {
    GTEST_SKIP() << "this processor derives no batches, so the factory keeps no spares";
  }
  Taskmaster pool(OneProcessor());
  pool.SetNumThreads(1);  // one worker: the tasks run one after another in the order they were queued
  pool.Run();
  // Holds the one worker, so that the factory's tasks wait behind it.
  HeldWorker blocker(pool);
  ASSERT_TRUE(blocker.Held());

  std::vector<std::string> salts;
  KeyFactory factory(CleanString(kPassword), 1, &pool);
  // The pair is pending: the first call derives a batch, the next two take spares; each asks for a refill, and the
  // third finds two queued already.
  for (int i = 0; i < 3; ++i) {
    salts.push_back(GetChecked(factory).salt);
  }
  EXPECT_EQ(factory.GetDerivedCount(), batch);
  EXPECT_EQ(factory.GetSpareCount(), batch - 3);
  EXPECT_EQ(Occurrences(pool.ListTasks(), "KDF ahead"), 2u);

  // In order: the pair's generation (a batch: the pair and its spares), both refills (a batch of spares each), the
  // marker.
  std::promise<void> marked;
  pool.Queue(new zel::Task(
      "marker", [&marked] { marked.set_value(); }, zel::IMMEDIATE_SCHEDULE));
  blocker.Release();
  ASSERT_EQ(marked.get_future().wait_for(kTimeout), std::future_status::ready);
  EXPECT_EQ(factory.GetDerivedCount(), 4 * batch);
  const std::size_t spares = factory.GetSpareCount();
  EXPECT_EQ(spares, (batch - 3) + (batch - 1) + 2 * batch);

  // Every key made ahead is handed out as it is, each correct: the pair, then the spares.
  salts.push_back(GetChecked(factory).salt);
  for (std::size_t i = 0; i < spares; ++i) {
    salts.push_back(GetChecked(factory).salt);
  }
  std::sort(salts.begin(), salts.end());
  EXPECT_EQ(std::unique(salts.begin(), salts.end()), salts.end());
  EXPECT_EQ(salts.size(), 4 * batch);
}

// Derivers of the factory's own keep the spares stocked: the keys taken come from them, each correct and none
// twice, the spares stay within their bound, and the factory's end stops them (a batch in progress is cut short)
// before it returns.
TEST(KeyFactoryTest, DeriversKeepTheSparesStocked) {
  const std::size_t batch = std::max<std::size_t>(1, zel::crypto::PreferredKdfBatch());
  Taskmaster pool;  // never run: the pair stays pending, so every key comes from the spares or the caller
  std::vector<std::string> salts;
  {
    KeyFactory factory(CleanString(kPassword), 1, &pool);
    factory.DeriveAhead(2);
    factory.DeriveAhead(5);  // once only
    // They run at idle priority, slowly on a busy machine: only a few batches are waited for.
    const auto deadline = std::chrono::steady_clock::now() + kTimeout;
    while (factory.GetSpareCount() < 2 * batch && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_GE(factory.GetSpareCount(), 2 * batch);
    for (std::size_t i = 0; i < 2 * batch; ++i) {
      salts.push_back(GetChecked(factory).salt);
    }
    EXPECT_EQ(Occurrences(pool.ListTasks(), "KDF gen("), 1u);
    EXPECT_LE(factory.GetSpareCount(), KeyFactory::GetMaxStockCount());
    // The derivers go on while the factory ends.
  }
  std::sort(salts.begin(), salts.end());
  EXPECT_EQ(std::unique(salts.begin(), salts.end()), salts.end());
  {
    // Stopped before they start: nothing is derived.
    KeyFactory factory(CleanString(kPassword), 1, &pool);
    factory.Stop();
    factory.DeriveAhead(2);
    EXPECT_EQ(factory.GetDerivedCount(), 0u);
  }
}

// Derivers that fall behind (their processor busy with other work, as on a loaded machine) leave a caller that
// finds no spare to derive as without them: a whole batch, its spares kept, and a refill queued on the pool. Here
// there are as many derivers as a machine of GetMaxSpareCount() / batch processors starts, all on one processor that
// a thread at normal priority keeps busy; the caller runs on the others.
//
// A round shows whether their places count in the callers' bound only while every deriver holds them and none
// finishes a batch: from before the spares are taken until after the call. On a loaded machine the derivers' idle
// share of their processor comes now and then: they take their places late, or finish batches (and keep spares)
// in the middle of a round. Such a round judges nothing and is taken again, a bounded number of times; when none
// could judge, the test skips and says what happened.
TEST(KeyFactoryTest, DeriversFallingBehindLeaveCallersBatchesAndRefillsAsBefore) {
  const std::size_t batch = zel::crypto::PreferredKdfBatch();
  cpu_set_t all;
  CPU_ZERO(&all);
  ASSERT_EQ(pthread_getaffinity_np(pthread_self(), sizeof all, &all), 0);
  if (batch <= 1 || CPU_COUNT(&all) < 2) {
    GTEST_SKIP() << "needs batches and two processors";
  }
  int first = 0;
  while (!CPU_ISSET(first, &all)) {
    ++first;
  }
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  cpu_set_t others = all;
  CPU_CLR(first, &others);
  // The test's thread gets all its processors back however the test ends.
  struct AffinityBack {
    cpu_set_t set;
    ~AffinityBack() { pthread_setaffinity_np(pthread_self(), sizeof set, &set); }
  } affinityBack{all};
  // The pool's one worker is held, so that what the factory queues stays listed, and the refills a round queued can
  // be dropped before the next (at most two are queued at once).
  Taskmaster pool(OneProcessor());
  pool.SetNumThreads(1);
  pool.Run();
  HeldWorker blocker(pool);
  ASSERT_TRUE(blocker.Held());
  KeyFactory factory(CleanString(kPassword), 1, &pool);
  std::atomic<bool> busyDone{false};
  struct Busy {
    std::atomic<bool>& done;
    std::thread thread;
    ~Busy() {
      done = true;
      if (thread.joinable()) {
        thread.join();
      }
    }
  } busy{busyDone, {}};
  // Threads inherit the affinity of the thread that starts them: the spinner and the derivers stay on that processor.
  ASSERT_EQ(pthread_setaffinity_np(pthread_self(), sizeof one, &one), 0);
  busy.thread = std::thread([&busyDone] {
    while (!busyDone.load(std::memory_order_relaxed)) {
    }
  });
  const std::size_t derivers = KeyFactory::GetMaxSpareCount() / batch;
  const std::size_t places = derivers * batch;
  factory.DeriveAhead(derivers);
  ASSERT_EQ(pthread_setaffinity_np(pthread_self(), sizeof others, &others), 0);

  // What each round that judged nothing met.
  int placesNotHeld = 0;    // some deriver had not (yet, or again) taken its places
  int sparesKept = 0;       // the derivers kept spares after they were all taken
  int batchesFinished = 0;  // a deriver finished a batch during the round
  bool emptied = false;
  bool judged = false;
  std::uint64_t derived = 0;  // by the judged call
  std::size_t refills = 0;    // queued in the judged round
  const auto deadline = std::chrono::steady_clock::now() + kTimeout;
  for (int round = 0; round < 20 && !judged && std::chrono::steady_clock::now() < deadline; ++round) {
    for (int i = 0; i < 4 && pool.HasTaskContaining("KDF ahead"); ++i) {
      pool.Cancel("KDF ahead", false);
    }
    ASSERT_FALSE(pool.HasTaskContaining("KDF ahead"));
    // Every deriver takes its batch's places (at its idle share of that processor: a while on a busy machine).
    while (factory.GetDerivingAheadCount() < places && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const std::uint64_t derivedBefore = factory.GetDerivedCount();
    if (factory.GetDerivingAheadCount() != places) {
      ++placesNotHeld;
      continue;
    }
    // The pair is pending (its generation waits behind the held worker): the spares made so far are taken, then
    // one more key is derived here.
    const std::size_t spares = factory.GetSpareCount();
    for (std::size_t i = 0; i < spares; ++i) {
      MemoryBuffer salt(512, kFactoryMax, true);
      MemoryBuffer key(512, kFactoryMax, true);
      factory.Get(salt, key);
    }
    if (factory.GetSpareCount() != 0) {
      ++sparesKept;
      continue;
    }
    emptied = true;
    const std::uint64_t derivedBeforeCall = factory.GetDerivedCount();
    GetChecked(factory);
    derived = factory.GetDerivedCount() - derivedBeforeCall;
    refills = Occurrences(pool.ListTasks(), "KDF ahead");
    // Keys derived by anyone but the call (a deriver's batch), or places given back since the round began, mean a
    // deriver finished a batch: the call may then have found room that a faulty bound would also have left it.
    if (factory.GetDerivingAheadCount() != places || factory.GetDerivedCount() - derivedBefore != derived ||
        derived == 0 || derived > batch) {
      ++batchesFinished;
      continue;
    }
    judged = true;
  }
  // Spares that were never all taken mean the setup is broken, not the machine busy.
  ASSERT_TRUE(emptied || sparesKept == 0) << "the spares were never empty before the call";
  if (!judged) {
    GTEST_SKIP() << "no round could judge within " << kTimeout.count()
                 << " s: the derivers had not all taken their places in " << placesNotHeld
                 << ", kept spares after they were taken in " << sparesKept << ", finished batches in "
                 << batchesFinished;
  }
  // With the derivers' places kept out of the callers' bound, the call derived a whole batch, not a single key, and
  // the round queued a refill.
  EXPECT_EQ(derived, batch) << "the caller derived a single key, not a batch";
  EXPECT_GE(refills, 1u) << "no refill queued";
}

// A generation the pool drops ends the wait instead of leaving it hanging, and the pair is queued again by the
// next Get, which derives inline meanwhile.
TEST(KeyFactoryTest, DroppedGenerationEndsTheWait) {
  Taskmaster pool(OneProcessor());
  pool.SetNumThreads(1);
  pool.Run();

  // Holds the one worker, so the generation tasks stay queued until they are cancelled.
  HeldWorker blocker(pool);
  ASSERT_TRUE(blocker.Held());

  KeyFactory factory(CleanString(kPassword), 2, &pool);
  auto waitAll = std::async(std::launch::async, [&factory] { return factory.WaitForAllKeyGeneration(); });
  pool.Cancel("KDF gen", false);
  pool.Cancel("KDF gen", false);
  ASSERT_EQ(waitAll.wait_for(kTimeout), std::future_status::ready) << "the wait did not end";
  EXPECT_FALSE(waitAll.get());
  EXPECT_EQ(Occurrences(pool.ListTasks(), "KDF gen("), 0u);

  // The next Get derives inline and queues the pair again.
  GetChecked(factory);
  EXPECT_EQ(factory.GetIndex(), 0u);
  EXPECT_EQ(Occurrences(pool.ListTasks(), "KDF gen(0)"), 1u);
  blocker.Release();
  ASSERT_TRUE(factory.WaitForKeyGeneration(0));
  GetChecked(factory);
  EXPECT_EQ(factory.GetIndex(), 1u);
}

TEST(KeyFactoryTest, StopAndPoolDestructionEndWaits) {
  {
    Taskmaster pool;  // never run
    KeyFactory factory(CleanString(kPassword), 2, &pool);
    auto waitAll = std::async(std::launch::async, [&factory] { return factory.WaitForAllKeyGeneration(); });
    factory.Stop();
    ASSERT_EQ(waitAll.wait_for(kTimeout), std::future_status::ready);
    EXPECT_FALSE(waitAll.get());
  }
  {
    auto pool = std::make_unique<Taskmaster>();  // never run
    KeyFactory factory(CleanString(kPassword), 3, pool.get());
    auto waitAll = std::async(std::launch::async, [&factory] { return factory.WaitForAllKeyGeneration(); });
    pool.reset();  // drops the idle generation tasks
    ASSERT_EQ(waitAll.wait_for(kTimeout), std::future_status::ready);
    EXPECT_FALSE(waitAll.get());
  }
  {
    // The factory ends while its generation tasks derive, their spares' places reserved: they finish on the
    // shared state (the sanitizers check that nothing freed is touched) and the pool ends after them.
    Taskmaster pool;
    pool.Run();
    auto factory = std::make_unique<KeyFactory>(CleanString(kPassword), 4, &pool);
    GetChecked(*factory);
    factory.reset();
  }
}

}  // namespace
