/*
 * Holds MemoryBuffer to its rules for storage, locking, copying, ranges and wiping. A buffer
 * starts with 512 bytes inside the object and moves to heap blocks when it needs more, doubling up
 * to a maximum; a lock fixes how many bytes count as content and makes the writing methods refuse.
 * Tests drive a buffer and compare its capacity, its bytes or the check that failed. The wiping
 * tests instead register an observer with PrivateHeap, which sees a block just before release and
 * records into globals that have to be reset before use.
 */
#include "foundation/Exception.h"
#include "foundation/MemoryBuffer.h"
#include "foundation/MemoryStream.h"
#include "foundation/PrivateHeap.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <limits>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

using zel::MemoryBuffer;

constexpr std::uint64_t kBufferMax = MemoryBuffer::kDefaultMaxCapacity;
constexpr std::uint64_t kBufferU64Max = std::numeric_limits<std::uint64_t>::max();

using zel::test::ExpectError;

// The range is half open, so an empty one yields true, and an end beyond the capacity makes
// ReadByte throw instead of giving false.
bool AllBytesAre(const MemoryBuffer& buffer, std::uint64_t from, std::uint64_t to, unsigned char value) {
  for (std::uint64_t i = from; i < to; ++i) {
    if (buffer.ReadByte(i) != value) {
      return false;
    }
  }
  return true;
}

TEST(MemoryBufferTest, GrowthAndLimits) {
  struct Row {
    const char* name;
    std::uint64_t reservation;
    std::uint64_t max;
    std::optional<std::uint64_t> reserveEnd;  // Reserve(end, 0) after construction
    std::uint64_t capacity;                   // expected capacity at the end (unchanged on failure)
    const char* failure;                      // expected 9001 message, or null
  };
  // A reservation above 512 is taken exactly, while growth doubles the current capacity until the
  // end fits and then cuts it to the maximum. From 512 an end of 1300 passes 1024 and lands on
  // 2048, or on 1500 if that is the maximum. A maximum below 512 counts as 512, the size of the
  // inline storage.
  const std::vector<Row> rows = {
      {"reservation 0 is inline", 0, kBufferMax, std::nullopt, 512, nullptr},
      {"reservation 1 is inline", 1, kBufferMax, std::nullopt, 512, nullptr},
      {"reservation 512 is inline", 512, kBufferMax, std::nullopt, 512, nullptr},
      {"reservation 513 is exact", 513, kBufferMax, std::nullopt, 513, nullptr},
      {"reservation equal to the maximum", 5000, 5000, std::nullopt, 5000, nullptr},
      {"reservation above the maximum", 5001, 5000, std::nullopt, 0, "reservedCapacity"},
      {"inline grows to 1024", 512, kBufferMax, 513, 1024, nullptr},
      {"doubles as often as needed", 512, kBufferMax, 1300, 2048, nullptr},
      {"4096 grows to 8192", 4096, kBufferMax, 4097, 8192, nullptr},
      {"stops at the maximum", 4096, 5000, 4097, 5000, nullptr},
      {"stops at a maximum that is no doubling", 512, 1500, 1300, 1500, nullptr},
      {"refuses beyond the maximum", 512, 5000, 5001, 512, "bytes_needed <= mMaxBufferCapacity"},
      {"refuses 9001 from a heap block", 4096, 5000, 5001, 4096, "bytes_needed <= mMaxBufferCapacity"},
      {"maximum below 512 is raised: 512 fits", 16, 100, 512, 512, nullptr},
      {"maximum below 512 is raised: 513 refused", 16, 100, 513, 512, "bytes_needed <= mMaxBufferCapacity"},
      {"no growth needed", 2048, kBufferMax, 100, 2048, nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A failure of Reserve is held back until the capacity has been compared, so the refusal rows
    // also prove that nothing changed. When the constructor itself throws, the comparison is not
    // reached, and the capacity of 0 in that row is not looked at.
    const auto run = [&] {
      MemoryBuffer buffer(row.reservation, row.max, true);
      std::optional<zel::Exception> failure;
      if (row.reserveEnd) {
        try {
          buffer.Reserve(*row.reserveEnd, 0);
        } catch (const zel::Exception& e) {
          failure = e;
        }
      }
      EXPECT_EQ(buffer.GetCapacity(), row.capacity);
      if (failure) {
        throw *failure;
      }
    };
    if (row.failure == nullptr) {
      EXPECT_NO_THROW(run());
    } else {
      ExpectError(run, zel::ExCode::AssertFailed, row.failure);
    }
  }
}

TEST(MemoryBufferTest, MaxCapacityIsTheOneGiven) {
  EXPECT_EQ(MemoryBuffer(512, kBufferMax, true).GetMaxCapacity(), kBufferMax);
  EXPECT_EQ(MemoryBuffer(0, 5000, false).GetMaxCapacity(), 5000u);
  EXPECT_EQ(MemoryBuffer(16, 100, false).GetMaxCapacity(), 512u);
  // Growth to 4096 must leave the configured limit alone.
  MemoryBuffer grown(512, 5000, false);
  grown.Reserve(4000, 0);
  EXPECT_EQ(grown.GetMaxCapacity(), 5000u);
}

TEST(MemoryBufferTest, CheckTextsAndOverflow) {
  zel::test::LogCapture log;
  ExpectError([] { MemoryBuffer(10, 5, true); }, zel::ExCode::AssertFailed, "reservedCapacity");
  MemoryBuffer buffer(512, kBufferMax, true);
  // Adding 1 to the largest value wraps to 0. Reserve and ToString report that as an integer
  // overflow, whereas VerifyCapacity folds it into its own check together with ends beyond the
  // capacity.
  ExpectError([&] { buffer.Reserve(kBufferU64Max, 1); }, zel::ExCode::IntegerOverflow, "Integer overflow");
  ExpectError([&] { buffer.ToString(kBufferU64Max, 1); }, zel::ExCode::IntegerOverflow, "Integer overflow");
  const std::string verify = "SafeAdd(nBytes, offset, bytes_needed) && bytes_needed <= mBufferCapacity";
  ExpectError([&] { buffer.VerifyCapacity(kBufferU64Max, 1); }, zel::ExCode::AssertFailed, verify);
  ExpectError([&] { buffer.VerifyCapacity(1, 512); }, zel::ExCode::AssertFailed, verify);
  EXPECT_NO_THROW(buffer.VerifyCapacity(512, 0));
  // The two overflow failures log nothing at ERROR, so three entries remain from five failures.
  EXPECT_EQ(log.Messages("ERROR"),
            (std::vector<std::string>{"Assert failed! reservedCapacity <= maxBufferCapacitywith {a = 10, b = 5}",
                                      "Assert failed! " + verify, "Assert failed! " + verify}));
}

TEST(MemoryBufferTest, AllocationFailureLeavesBufferUnchanged) {
  // The maximum is set as high as the request, so the limit check passes and the allocation itself
  // is what fails.
  constexpr std::uint64_t kHuge = std::uint64_t{1} << 62;
  zel::test::LogCapture log;
  ExpectError([] { MemoryBuffer(kHuge, kHuge, true); }, zel::ExCode::AssertFailed, "NULL != mBuffer");

  MemoryBuffer buffer(1024, kHuge, true);
  buffer.Write(std::string("keep"));
  // Capacity and bytes must survive the failure, so the old block may not be given up before the
  // new one is in hand.
  ExpectError([&] { buffer.Reserve(kHuge / 2, 7); }, zel::ExCode::AssertFailed, "new_buffer");
  EXPECT_EQ(buffer.GetCapacity(), 1024u);
  EXPECT_EQ(buffer.ToString(4, 0), "keep");

  // Both failures log twice, first the size asked for and then the failed check, and the order is
  // part of the expectation.
  const auto errors = log.Messages("ERROR");
  const std::vector<std::string> expected = {
      "allocating " + std::to_string(kHuge), "Assert failed! NULL != mBuffer",
      "CRITICAL! memory allocation failure! bytes: " + std::to_string(kHuge / 2) + " offset: 7",
      "Null pointer detected! new_buffer"};
  EXPECT_EQ(errors, expected);
}

TEST(MemoryBufferTest, CleanFillPatterns) {
  // Fresh inline bytes hold the wipe value and a fresh heap block holds zero; the difference shows
  // later which range came from where.
  MemoryBuffer inlineBuffer(512, kBufferMax, true);
  EXPECT_TRUE(AllBytesAre(inlineBuffer, 0, 512, 0x4B));

  MemoryBuffer reserved(1000, kBufferMax, true);
  EXPECT_EQ(reserved.GetCapacity(), 1000u);
  EXPECT_TRUE(AllBytesAre(reserved, 0, 1000, 0x00));

  // Inline to heap: the first block is zero beyond the copied inline bytes.
  MemoryBuffer growing(512, kBufferMax, true);
  growing.Write(std::string("head"), 0, 4);
  growing.Reserve(513, 0);
  ASSERT_EQ(growing.GetCapacity(), 1024u);
  EXPECT_EQ(growing.ToString(4, 0), "head");
  EXPECT_TRUE(AllBytesAre(growing, 4, 512, 0x4B));
  EXPECT_TRUE(AllBytesAre(growing, 512, 1024, 0x00));

  // Heap to heap: the added range is wiped, what was there stays.
  growing.Write(std::string(10, 'x'), 1014, 10);
  // The ten bytes just written end at 1023, the last of the old block, so a copy that stopped
  // short would show.
  growing.Reserve(1025, 0);
  ASSERT_EQ(growing.GetCapacity(), 2048u);
  EXPECT_EQ(growing.ToString(4, 0), "head");
  EXPECT_EQ(growing.ToString(10, 1014), std::string(10, 'x'));
  EXPECT_TRUE(AllBytesAre(growing, 1024, 2048, 0x4B));

  growing.WipeAll();
  EXPECT_TRUE(AllBytesAre(growing, 0, 2048, 0x4B));

  // Wipe: checked and done on clean buffers only.
  ExpectError([&] { reserved.Wipe(1, 1000); }, zel::ExCode::AssertFailed,
              "SafeAdd(nBytes, offset, bytes_needed) && bytes_needed <= mBufferCapacity");
  MemoryBuffer plain(512, kBufferMax, false);
  plain.Write(std::string("abc"));
  // The range ends at 1001, beyond the 512 bytes, but on a plain buffer Wipe neither checks it nor
  // changes anything.
  EXPECT_NO_THROW(plain.Wipe(1, 1000));
  plain.WipeAll();
  EXPECT_EQ(plain.ToString(3, 0), "abc");
}

// What the heap sees of each block just before it takes it back.
struct ReleasedBlock {
  const void* block;
  std::size_t size;
  bool wiped;  // nothing but the buffer's own fills (0x00, 0x4B) left in it
};
// A fixed array takes the records, so the observer allocates nothing while the heap is in the
// middle of a release. Once 64 blocks are recorded further ones are dropped, and Find does not see
// them.
std::array<ReleasedBlock, 64> gReleased;
std::size_t gReleasedCount = 0;

void RecordRelease(const void* block, std::size_t size) noexcept {
  if (gReleasedCount < gReleased.size()) {
    // The bytes are judged here because the block may not be read once the heap has it back.
    const auto* bytes = static_cast<const unsigned char*>(block);
    gReleased[gReleasedCount++] = {block, size, std::all_of(bytes, bytes + size, [](unsigned char b) {
                                     return b == MemoryBuffer::kWipeByte || b == 0x00;
                                   })};
  }
}

// Keeps the recorder installed for its own lifetime. The destructor removes the observer and does
// not restore an earlier one, so watches must not be nested, and a copy is ruled out because its
// destructor would end the recording too soon.
class ReleaseWatch {
 public:
  ReleaseWatch() {
    gReleasedCount = 0;
    zel::PrivateHeap::testing::SetReleaseObserver(&RecordRelease);
  }
  ~ReleaseWatch() { zel::PrivateHeap::testing::SetReleaseObserver(nullptr); }
  ReleaseWatch(const ReleaseWatch&) = delete;
  ReleaseWatch& operator=(const ReleaseWatch&) = delete;

  std::optional<ReleasedBlock> Find(const void* block) const {
    // The newest first: the heap reuses addresses.
    for (std::size_t i = gReleasedCount; i-- > 0;) {
      if (gReleased[i].block == block) {
        return gReleased[i];
      }
    }
    return std::nullopt;
  }
};

// A clean buffer leaves no copy of its bytes in memory it gives back: neither the block it grows out of nor the
// block it holds at destruction. A plain buffer is shown for contrast (the observer sees its bytes).
TEST(MemoryBufferTest, StorageIsWipedBeforeRelease) {
  const std::string secret(1000, 's');
  ReleaseWatch watch;
  const void* grownOutOf = nullptr;
  const void* finalBlock = nullptr;
  {
    // 1024 exceeds the inline storage, so the secret starts out in a heap block that growing has
    // to release.
    MemoryBuffer buffer(1024, kBufferMax, true);
    buffer.Write(secret);
    grownOutOf = buffer.RawDataConst(0);
    // Doubling from 1024 until 300 KB fit ends at 512 KB, the size expected of the last block.
    buffer.Reserve(300 * 1024, 0);
    finalBlock = buffer.RawDataConst(0);
    // If the two addresses were equal, the lookups could not tell the old block from the final
    // one.
    ASSERT_NE(grownOutOf, finalBlock);
    EXPECT_EQ(buffer.ToString(1000, 0), secret);
    // The old block is looked up right after growing, because a later release at the same address
    // would hide its record.
    const auto old = watch.Find(grownOutOf);
    ASSERT_TRUE(old.has_value());
    EXPECT_TRUE(old->wiped);
  }
  const auto last = watch.Find(finalBlock);
  ASSERT_TRUE(last.has_value());
  EXPECT_TRUE(last->wiped);
  EXPECT_EQ(last->size, 512u * 1024);

  const void* plainBlock = nullptr;
  {
    MemoryBuffer plain(1024, kBufferMax, false);
    plain.Write(secret);
    plainBlock = plain.RawDataConst(0);
  }
  const auto plainRelease = watch.Find(plainBlock);
  ASSERT_TRUE(plainRelease.has_value());
  // The text is found in the plain buffer's block, which proves that the observer notices bytes
  // left unwiped.
  EXPECT_FALSE(plainRelease->wiped);
}

// A byte none of the buffer's fills uses: where it is found in memory a buffer gave up, something written into the
// buffer was not wiped.
constexpr unsigned char kWriteMarker = 0xA5;
std::size_t gMarkedReleases = 0;

// Counts blocks, however many marker bytes they hold, so 0 means that no released block had any.
void CountMarkedRelease(const void* block, std::size_t size) noexcept {
  const auto* bytes = static_cast<const unsigned char*>(block);
  if (std::find(bytes, bytes + size, kWriteMarker) != bytes + size) {
    ++gMarkedReleases;
  }
}

// Reads the whole capacity with an explicit count, so it works without a lock and finds a marker
// outside a locked range too.
bool HoldsMarker(const MemoryBuffer& buffer) {
  const std::string bytes = buffer.ToString(buffer.GetCapacity(), 0);
  return bytes.find(static_cast<char>(kWriteMarker)) != std::string::npos;
}

// However bytes get into a clean buffer, none of them is left in the memory it gives up: the heap blocks it grows
// out of or releases at destruction, and its inline bytes once it is destroyed. Each row writes the marker through
// one path, as far into the buffer as that path reaches; a path the wipe does not account for leaves it behind.
TEST(MemoryBufferTest, EveryWayOfWritingIsWipedBeforeRelease) {
  const std::string marked(300, static_cast<char>(kWriteMarker));
  // A clean source whose marker lies at the end of its 4096 bytes.
  const auto markedSource = [&](bool locked) {
    // 3796 + 300 is 4096, so the marker fills the end of the block, where a wipe that stops short
    // would miss it.
    MemoryBuffer source(4096, kBufferMax, true);
    source.Write(marked, 3796, 300);
    if (locked) {
      source.Lock(4096, 0);
    }
    return source;
  };
  using Build = std::function<MemoryBuffer*(void* place)>;
  // The caller provides the memory and has to run the destructor itself.
  const auto fresh = [](void* place, std::uint64_t reservation) {
    return new (place) MemoryBuffer(reservation, kBufferMax, true);
  };
  struct Row {
    const char* name;
    Build build;  // constructs the buffer at place and writes the marker into it
  };
  const std::vector<Row> rows = {
      {"constructed from bytes, inline",
       [&](void* place) { return new (place) MemoryBuffer(marked.data(), 300, true, kBufferMax, true); }},
      {"constructed from bytes, on the heap",
       [&](void* place) { return new (place) MemoryBuffer(std::string(3000, 'x') + marked, false, true); }},
      {"Write of raw bytes at an offset",
       [&](void* place) {
         // The numbers are the source size, the source offset, the destination offset and the
         // count, so the marker lands at 7000 to 7299.
         MemoryBuffer* buffer = fresh(place, 8192);
         buffer->Write(marked.data(), marked.size(), 0, 7000, marked.size());
         return buffer;
       }},
      {"Write of text",
       [&](void* place) {
         MemoryBuffer* buffer = fresh(place, 8192);
         buffer->Write(marked, 5000, marked.size());
         return buffer;
       }},
      {"Write of another buffer",
       [&](void* place) {
         MemoryBuffer* buffer = fresh(place, 8192);
         // The temporary source is destroyed at the end of this statement while the observer is
         // installed, so its own block is checked as well.
         buffer->Write(markedSource(false), 3796, 4000, 300);
         return buffer;
       }},
      {"Read of another buffer into it",
       [&](void* place) {
         MemoryBuffer* buffer = fresh(place, 8192);
         markedSource(false).Read(*buffer, 6000, 3796, 300);
         return buffer;
       }},
      {"a stream writing into it",
       [&](void* place) {
         MemoryBuffer* buffer = fresh(place, 1024);
         zel::MemoryStream stream(*buffer);
         // 5000 bytes do not fit in 1024, so the buffer grows under the stream before the marker
         // is written behind them.
         stream.Write(std::string(5000, 'x').data(), 5000, 5000);
         stream.Write(marked.data(), marked.size(), marked.size());
         return buffer;
       }},
      {"RawData: the last byte of the range handed out",
       [&](void* place) {
         MemoryBuffer* buffer = fresh(place, 1 << 20);
         // Byte 99 of a range of 100 at offset 5000 is byte 5099. A write through the pointer is
         // invisible to the buffer, so it has to count the whole range as written.
         buffer->RawData(100, 5000)[99] = kWriteMarker;
         return buffer;
       }},
      {"RawData: decoded hexadecimal",
       [&](void* place) {
         MemoryBuffer* buffer = fresh(place, 0);
         std::string hex;
         // 800 digits decode to 400 bytes, which stay in the inline storage and are looked for
         // there at the end.
         for (int i = 0; i < 400; ++i) {
           hex += "a5";
         }
         buffer->LoadHex(hex);
         return buffer;
       }},
      {"operator[] within the capacity",
       [&](void* place) {
         MemoryBuffer* buffer = fresh(place, 8192);
         (*buffer)[8191] = kWriteMarker;
         return buffer;
       }},
      {"operator[] growing the buffer",
       [&](void* place) {
         // Index 3000 needs 3001 bytes, so 512 doubles to 4096 before the marker is stored.
         MemoryBuffer* buffer = fresh(place, 0);
         (*buffer)[3000] = kWriteMarker;
         return buffer;
       }},
      {"operator[] filling a locked buffer",
       [&](void* place) {
         MemoryBuffer* buffer = fresh(place, 8192);
         // The lock covers 10 bytes, yet operator[] goes on to write as far as offset 8000; a wipe
         // that relied on the locked size would miss those bytes.
         buffer->Lock(10, 0);
         for (std::uint64_t i = 0; i < 8192; i += 1000) {
           (*buffer)[i] = kWriteMarker;
         }
         return buffer;
       }},
      {"assigned an unlocked buffer",
       [&](void* place) {
         MemoryBuffer* buffer = fresh(place, 0);
         *buffer = markedSource(false);
         return buffer;
       }},
      {"assigned a locked buffer",
       [&](void* place) {
         MemoryBuffer* buffer = fresh(place, 0);
         *buffer = markedSource(true);
         return buffer;
       }},
      {"copy-constructed", [&](void* place) { return new (place) MemoryBuffer(markedSource(false)); }},
      {"swapped",
       [&](void* place) {
         MemoryBuffer* buffer = fresh(place, 0);
         // The swap partner is destroyed before the buffer is returned, so a heap block that it
         // gives up is counted as well.
         MemoryBuffer other = markedSource(false);
         std::swap(*buffer, other);
         return buffer;
       }},
      {"grown out of its inline bytes",
       [&](void* place) {
         MemoryBuffer* buffer = fresh(place, 0);
         // 212 + 300 is exactly 512, so the marker runs to the last inline byte. Growing copies it
         // to the heap, and the copy left inside the object must be gone in the end too.
         buffer->Write(marked, 212, marked.size());
         buffer->Reserve(1, 4096);
         return buffer;
       }},
      {"grown out of a heap block",
       [&](void* place) {
         MemoryBuffer* buffer = fresh(place, 1024);
         // 724 + 300 is 1024, so the marker touches the end of the block that growing gives up.
         buffer->Write(marked, 724, marked.size());
         buffer->Reserve(1, 600 * 1024);
         return buffer;
       }},
      {"moved to the front",
       [&](void* place) {
         MemoryBuffer* buffer = fresh(place, 8192);
         buffer->Write(marked, 7000, marked.size());
         // Moving from offset 0 changes nothing. The second call copies the marker to the front
         // and leaves the original at 7000, so a short move must not shrink the range to be wiped.
         buffer->MoveToFront(7300, 0);
         buffer->MoveToFront(300, 7000);
         return buffer;
       }},
      {"written again after WipeAll",
       [&](void* place) {
         MemoryBuffer* buffer = fresh(place, 8192);
         buffer->Write(std::string(8000, 'x'), 0, 8000);
         // WipeAll must not end the tracking: what is written afterwards has to be covered by the
         // final wipe as well.
         buffer->WipeAll();
         buffer->Write(marked, 7000, marked.size());
         return buffer;
       }},
  };

  // Where a buffer keeps its inline bytes within the object.
  const MemoryBuffer probe(0, kBufferMax, true);
  // With no reservation the bytes lie inside the object, so their distance from its start can be
  // measured. A destroyed buffer could no longer be asked for the address.
  const std::ptrdiff_t inlineAt = probe.RawDataConst(0) - reinterpret_cast<const unsigned char*>(&probe);

  struct Watch {
    Watch() { zel::PrivateHeap::testing::SetReleaseObserver(&CountMarkedRelease); }
    ~Watch() { zel::PrivateHeap::testing::SetReleaseObserver(nullptr); }
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The test owns this storage, so the inline bytes can still be examined after the destructor
    // has run.
    alignas(MemoryBuffer) unsigned char place[sizeof(MemoryBuffer)];
    // The watch has to start before the build, or blocks released while the buffer grows would go
    // uncounted.
    Watch watch;
    gMarkedReleases = 0;
    MemoryBuffer* buffer = row.build(place);
    // Without this check a row that failed to write the marker would pass for the wrong reason.
    ASSERT_TRUE(HoldsMarker(*buffer));
    // The object was placed in the array, so its destructor is called by hand; that releases the
    // heap block and leaves the array to inspect.
    buffer->~MemoryBuffer();
    EXPECT_EQ(gMarkedReleases, 0u);
    const unsigned char* inlineBytes = place + inlineAt;
    EXPECT_EQ(std::find(inlineBytes, inlineBytes + MemoryBuffer::kInlineCapacity, kWriteMarker),
              inlineBytes + MemoryBuffer::kInlineCapacity);
  }
}

// The shape of the last released block of kShapedSize bytes: how many leading bytes are wiped, and whether every
// byte after them is still zero.
constexpr std::size_t kShapedSize = std::size_t{1} << 20;
// The count has to be set to 0 before a buffer is built; the two values below describe the latest
// release of matching size.
std::size_t gShapedReleases = 0;
std::size_t gWipedPrefix = 0;
bool gRestIsZero = false;

void RecordShape(const void* block, std::size_t size) noexcept {
  // Blocks of other sizes are passed over, so an unrelated release cannot overwrite the result.
  if (size != kShapedSize) {
    return;
  }
  const auto* bytes = static_cast<const unsigned char*>(block);
  const auto* end = bytes + size;
  const auto* wipedEnd = std::find_if(bytes, end, [](unsigned char b) { return b != MemoryBuffer::kWipeByte; });
  ++gShapedReleases;
  gWipedPrefix = static_cast<std::size_t>(wipedEnd - bytes);
  // An empty rest counts as zero. Content left behind the wiped part, or a wipe with gaps, makes
  // this false.
  gRestIsZero = std::all_of(wipedEnd, end, [](unsigned char b) { return b == 0x00; });
}

// The wipe covers what was written or handed out for writing, and no more: the rest of a fresh block, never
// touched, goes back as it came (zero), so that a large buffer that held little costs little to give up.
TEST(MemoryBufferTest, WipeEndsWhereWritingEnded) {
  struct Row {
    const char* name;
    std::function<void(MemoryBuffer&)> use;
    // An exclusive end, one past the highest byte that was written, handed out or locked.
    std::uint64_t wipedEnd;
  };
  // A Write of 10 bytes at 100 ends at 110. RawData counts 1000 + 24 = 1024 although one byte is
  // stored, operator[] gives 5000 + 1, and Lock counts 2000 + 100. Reserve by itself counts
  // nothing, since it hands out no bytes.
  const std::vector<Row> rows = {
      {"nothing written", [](MemoryBuffer&) {}, 0},
      {"reserved only", [](MemoryBuffer& buffer) { buffer.Reserve(1000, 5000); }, 0},
      {"Write", [](MemoryBuffer& buffer) { buffer.Write(std::string(10, 'w'), 100, 10); }, 110},
      {"RawData: the whole range handed out", [](MemoryBuffer& buffer) { buffer.RawData(1000, 24)[0] = 'w'; }, 1024},
      {"operator[]", [](MemoryBuffer& buffer) { buffer[5000] = 'w'; }, 5001},
      {"Lock", [](MemoryBuffer& buffer) { buffer.Lock(100, 2000); }, 2100},
      {"MoveToFront after a Write",
       [](MemoryBuffer& buffer) {
         buffer.Write(std::string(10, 'w'), 100, 10);
         buffer.MoveToFront(10, 100);
       },
       110},
      {"WipeAll, then a shorter Write",
       [](MemoryBuffer& buffer) {
         // The first 3000 bytes carry the fill after WipeAll, while the bytes beyond stay zero.
         // The prefix therefore measures 3000 although the last write covers just 10 bytes.
         buffer.Write(std::string(3000, 'w'), 0, 3000);
         buffer.WipeAll();
         buffer.Write(std::string(10, 'w'), 0, 10);
       },
       3000},
  };
  zel::PrivateHeap::testing::SetReleaseObserver(&RecordShape);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    gShapedReleases = 0;
    {
      // The buffer lives in a block of its own so that it is released before the results are read.
      MemoryBuffer buffer(kShapedSize, kBufferMax, true);
      row.use(buffer);
    }
    EXPECT_EQ(gShapedReleases, 1u);
    EXPECT_EQ(gWipedPrefix, row.wipedEnd);
    EXPECT_TRUE(gRestIsZero);
  }
  zel::PrivateHeap::testing::SetReleaseObserver(nullptr);
}

TEST(MemoryBufferTest, LockRules) {
  zel::test::LogCapture log;
  MemoryBuffer buffer(512, kBufferMax, true);
  buffer.Write(std::string("0123456789"));

  // Asking for the size without a lock fails, but unlike a failed capacity check it logs nothing
  // at ERROR.
  ExpectError([&] { buffer.GetLockedSize(); }, zel::ExCode::AssertFailed,
              "Memory buffer must be locked to determine which bytes are valid.");
  EXPECT_TRUE(log.Messages("ERROR").empty());

  // The locked size is the end of the range, 10 + 5. A second lock replaces it, here with a
  // smaller one, and leaves a trace message.
  buffer.Lock(10, 5);
  EXPECT_TRUE(buffer.IsLocked());
  EXPECT_EQ(buffer.GetLockedSize(), 15u);
  buffer.Lock(10, 0);
  EXPECT_EQ(buffer.GetLockedSize(), 10u);
  EXPECT_EQ(log.Messages("TRACE"), std::vector<std::string>{"Re-locking buffer"});

  // Read-only, even for counts of 0.
  const std::vector<std::pair<const char*, std::function<void()>>> writes = {
      {"Reserve", [&] { buffer.Reserve(0, 0); }},
      {"RawData", [&] { buffer.RawData(0, 0); }},
      {"Write raw", [&] { buffer.Write("x", 1, 0, 0, 0); }},
      {"Write buffer", [&] { buffer.Write(MemoryBuffer(512, kBufferMax, true), 0, 0, 0); }},
      {"Write text", [&] { buffer.Write(std::string()); }},
      {"VerifyWriteable", [&] { buffer.VerifyWriteable(); }},
  };
  for (const auto& [name, write] : writes) {
    SCOPED_TRACE(name);
    ExpectError(write, zel::ExCode::AssertFailed, "!mLocked");
  }

  // Reads still work; the pointer form stays within the locked size.
  EXPECT_EQ(buffer.ToString(), "0123456789");
  EXPECT_NO_THROW(buffer.RawDataConst(4, 6));
  // 4 + 8 is 12, inside the capacity but past the ten locked bytes. In the next check 1 plus the
  // largest value wraps to 0 and has to be refused all the same.
  ExpectError([&] { buffer.RawDataConst(4, 8); }, zel::ExCode::AssertFailed,
              "offset + nBytesNeeded <= mNumLockedBytes");
  ExpectError([&] { buffer.RawDataConst(1, kBufferU64Max); }, zel::ExCode::AssertFailed,
              "offset + nBytesNeeded <= mNumLockedBytes");
  // The writable operator[] within the capacity is not checked.
  buffer[3] = 'X';
  EXPECT_EQ(buffer.ReadByte(3), 'X');
  // The end of 513 exceeds the capacity, and Lock checks that on a buffer that is already locked
  // too.
  ExpectError([&] { buffer.Lock(1, 512); }, zel::ExCode::AssertFailed,
              "SafeAdd(nBytes, offset, bytes_needed) && bytes_needed <= mBufferCapacity");

  buffer.Unlock();
  EXPECT_FALSE(buffer.IsLocked());
  EXPECT_NO_THROW(buffer.Write(std::string("again")));
  EXPECT_THROW(buffer.GetLockedSize(), zel::Exception);
}

TEST(MemoryBufferTest, CopySemantics) {
  MemoryBuffer source(std::string(40, 'a'), true, true);
  source.SetMaxBufferCapacity(4096);

  MemoryBuffer locked(std::string(100, 'b'), true, false);
  // Assignment takes over the lock, its size, the clean flag and the maximum along with the bytes.
  locked = source;
  EXPECT_TRUE(locked.IsLocked());
  EXPECT_EQ(locked.GetLockedSize(), 40u);
  EXPECT_TRUE(locked.IsClean());
  EXPECT_EQ(locked.ToString(), std::string(40, 'a'));
  EXPECT_EQ(locked.ToString(60, 40), std::string(60, 'b'));  // beyond the copy: the old bytes
  // The lock came with the copy and would make Reserve refuse for that reason, so it is released
  // to reach the maximum of 4096.
  locked.Unlock();
  ExpectError([&] { locked.Reserve(4097, 0); }, zel::ExCode::AssertFailed, "bytes_needed <= mMaxBufferCapacity");

  // An unlocked source is copied over its whole capacity; the copy is deep and never shrinks.
  MemoryBuffer big(2048, kBufferMax, false);
  big.Write(std::string(2048, 'z'));
  MemoryBuffer copy(big);
  EXPECT_FALSE(copy.IsLocked());
  EXPECT_FALSE(copy.IsClean());
  EXPECT_EQ(copy.GetCapacity(), 2048u);
  EXPECT_EQ(copy.ToString(2048, 0), std::string(2048, 'z'));
  // The source is changed after copying; if the two shared a block, the copy would show it.
  big.Write(std::string("changed"));
  EXPECT_EQ(copy.ToString(7, 0), "zzzzzzz");

  MemoryBuffer small(512, kBufferMax, true);
  // The source brings 512 bytes, so the target takes those, keeps its capacity of 2048 and still
  // holds the old z beyond them.
  copy = small;
  EXPECT_EQ(copy.GetCapacity(), 2048u);
  EXPECT_TRUE(AllBytesAre(copy, 0, 512, 0x4B));
  EXPECT_TRUE(AllBytesAre(copy, 512, 2048, 'z'));

  copy = copy;
  EXPECT_EQ(copy.GetCapacity(), 2048u);

  // The byte-string constructor locks at the text's length when asked.
  const MemoryBuffer text(std::string("a\0b", 3), true, true);
  // The zero byte in the middle counts, since the length comes from the string and not from a
  // terminator.
  EXPECT_EQ(text.GetLockedSize(), 3u);
  EXPECT_EQ(text.ToString(), std::string("a\0b", 3));
}

TEST(MemoryBufferTest, WriteAndReadRanges) {
  const std::string twenty = "abcdefghijklmnopqrst";
  MemoryBuffer buffer(512, kBufferMax, false);
  buffer.Write(twenty.data(), 20, 15, 0, 10);  // only 5 bytes left after offset 15
  EXPECT_EQ(buffer.ToString(5, 0), "pqrst");
  buffer.Write(twenty.data(), 20, 20, 1000, 10);  // nothing to copy, but the range is still reserved
  // The reserved range ends at 1000 + 10, so 512 doubles once.
  EXPECT_EQ(buffer.GetCapacity(), 1024u);
  EXPECT_EQ(buffer.ToString(5, 0), "pqrst");

  MemoryBuffer other(512, kBufferMax, true);
  ExpectError([&] { buffer.Write(other, 512, 0, 1); }, zel::ExCode::AssertFailed,
              "sourceOffset < source.mBufferCapacity");

  // Writing a buffer into itself past its capacity: the source moves with the growth.
  MemoryBuffer self(512, kBufferMax, true);
  self.Write(std::string(512, 'q'));
  self.Write(self, 0, 512, 512);
  EXPECT_EQ(self.GetCapacity(), 1024u);
  EXPECT_EQ(self.ToString(1024, 0), std::string(1024, 'q'));

  // Overlapping move to the front.
  MemoryBuffer chunk(std::string("0123456789"), false, true);
  // The seven bytes from offset 3 reach the front in order although the ranges overlap. Bytes 7 to
  // 9 keep their old values, hence the repeated 789.
  chunk.MoveToFront(7, 3);
  EXPECT_EQ(chunk.ToString(10, 0), "3456789789");
  ExpectError([&] { chunk.MoveToFront(1, 512); }, zel::ExCode::AssertFailed,
              "SafeAdd(nBytes, offset, bytes_needed) && bytes_needed <= mBufferCapacity");

  std::array<char, 8> out{};
  // The numbers after the size are the destination offset, the source offset and the count, so the
  // two leading bytes of the array keep their zeros.
  chunk.Read(out.data(), out.size(), 2, 0, 6);
  EXPECT_EQ(std::string(out.data(), 8), std::string("\0\0"
                                                    "345678",
                                                    8));
  // The source range fails at 510 + 3 = 513 and where the sum wraps; the destination fails at 3 +
  // 6 = 9, and at offset 9 even for a count of 0. The cast to const selects the reading
  // operator[], because the writable one would grow the buffer instead of failing.
  const std::vector<std::pair<const char*, std::function<void()>>> failures = {
      {"bytes_needed <= mBufferCapacity", [&] { chunk.Read(out.data(), out.size(), 0, 510, 3); }},
      {"bytes_needed <= mBufferCapacity", [&] { chunk.Read(out.data(), out.size(), 0, kBufferU64Max, 2); }},
      {"nBytes <= destCapacity", [&] { chunk.Read(out.data(), out.size(), 3, 0, 6); }},
      {"nBytes <= destCapacity", [&] { chunk.Read(out.data(), out.size(), 9, 0, 0); }},
      {"bytes_needed <= mBufferCapacity", [&] { chunk.Read(other, 0, 511, 2); }},
      {"index < mBufferCapacity", [&] { chunk.ReadByte(512); }},
      {"index < mBufferCapacity", [&] { std::as_const(chunk)[512]; }},
      {"bytes_needed <= mBufferCapacity", [&] { chunk.ToString(2, 511); }},
  };
  for (const auto& [message, failure] : failures) {
    SCOPED_TRACE(message);
    ExpectError(failure, zel::ExCode::AssertFailed, message);
  }

  // Reading into a buffer writes at the destination offset and grows the destination.
  chunk.Read(other, 600, 0, 4);
  // The range ends at 604, so a single doubling from 512 holds it.
  EXPECT_EQ(other.GetCapacity(), 1024u);
  EXPECT_EQ(other.ToString(4, 600), "3456");
  MemoryBuffer key(16, kBufferMax, true);
  // The short form copies from the start of one buffer to the start of the other.
  chunk.Read(key, 3);
  EXPECT_EQ(key.ToString(3, 0), "345");

  // The writable operator[] grows at or beyond the capacity.
  MemoryBuffer indexed(512, kBufferMax, true);
  indexed[512] = 7;
  EXPECT_EQ(indexed.GetCapacity(), 1024u);
  EXPECT_EQ(indexed.ReadByte(512), 7);
}

TEST(MemoryBufferTest, Checksum) {
  const MemoryBuffer two(std::string("\xFF\xFF"), true, true);
  EXPECT_EQ(two.GetChecksum(2, 0), 510u);
  // 255 * 16843010 is 4294967550, and taking off 4294967296 leaves 254.
  const std::uint64_t count = 16843010;  // 0xFF * count wraps modulo 2^32 to 254
  MemoryBuffer many(count, kBufferMax, true);
  std::fill_n(many.RawData(count, 0), count, 0xFF);
  EXPECT_EQ(many.GetChecksum(count, 0), 254u);
  // The range ends one byte past the capacity.
  ExpectError([&] { many.GetChecksum(2, count - 1); }, zel::ExCode::AssertFailed,
              "SafeAdd(nBytes, offset, bytes_needed) && bytes_needed <= mBufferCapacity");
}

TEST(MemoryBufferTest, IsEqualTo) {
  MemoryBuffer mac(std::string(32, 'm'), true, true);
  MemoryBuffer stored(512, kBufferMax, true);
  stored.Write(std::string(32, 'm'));
  EXPECT_TRUE(mac.IsEqualTo(stored));  // this locked: its 32 bytes

  // Flipping one bit in the first, a middle or the last byte shows that the comparison reaches
  // both ends of the 32 bytes, in all three forms called below.
  for (const std::uint64_t at : {0u, 17u, 31u}) {
    SCOPED_TRACE(at);
    // A fresh copy per round keeps an earlier flip from hiding a miss in this one.
    MemoryBuffer forged(stored);
    forged[at] ^= 1;
    EXPECT_FALSE(mac.IsEqualTo(forged));
    EXPECT_FALSE(mac.IsEqualTo(forged, 0, 0, 32));
    EXPECT_FALSE(mac.IsEqualTo(forged.RawDataConst(32), 32, 0, 0, 32));
  }

  // Other locked, this unlocked: other's locked size.
  EXPECT_TRUE(stored.IsEqualTo(mac));
  // Both unlocked: this capacity, which must fit the other's.
  MemoryBuffer large(1024, kBufferMax, true);
  const std::string bothText = "this_bytes_needed <= mBufferCapacity && other_bytes_needed <= other.mBufferCapacity";
  // The count would be 1024 and the other side has 512 bytes. That is a failed check, while a lock
  // that reaches beyond the other's capacity, as below, merely compares unequal.
  ExpectError([&] { large.IsEqualTo(stored); }, zel::ExCode::AssertFailed, bothText);
  // This locked beyond other's capacity: false.
  MemoryBuffer longMac(std::string(600, 'm'), true, true);
  EXPECT_FALSE(longMac.IsEqualTo(stored));

  // Ranges: the other side first, then this offset, then the count.
  MemoryBuffer shifted(std::string("xxmmmm"), true, true);
  EXPECT_TRUE(shifted.IsEqualTo(mac, 0, 2, 4));
  // From offset 1 the bytes are xmmm, which proves that the second number applies to this buffer.
  EXPECT_FALSE(shifted.IsEqualTo(mac, 0, 1, 4));
  // The other offset wraps to 1 when 2 is added, so a bare comparison of the sum with the capacity
  // would let it through.
  ExpectError([&] { shifted.IsEqualTo(mac, kBufferU64Max, 0, 2); }, zel::ExCode::AssertFailed, bothText);
  const std::string raw = "mmmm";
  EXPECT_TRUE(shifted.IsEqualTo(raw.data(), 4, 0, 2, 4));
  // Even a stated capacity of the largest value must not let a wrapping end pass.
  ExpectError([&] { shifted.IsEqualTo(raw.data(), kBufferU64Max, kBufferU64Max, 0, 2); }, zel::ExCode::AssertFailed,
              "this_bytes_needed <= mBufferCapacity && other_bytes_needed <= otherCapacity");
}

TEST(MemoryBufferTest, PeakIsLoggedOnceForHeapBuffers) {
  zel::test::LogCapture log;
  { MemoryBuffer inlineBuffer(512, kBufferMax, true); }
  // 64 MB is the 65536 KB of the message. The peak outlasts the buffer that set it, so the second
  // one of equal size reports nothing, and neither does the inline buffer above.
  const std::uint64_t size = 64 * 1024 * 1024;  // beyond any other buffer of these tests
  { MemoryBuffer first(size, kBufferMax, true); }
  { MemoryBuffer second(size, kBufferMax, true); }
  EXPECT_EQ(log.Messages("DEBUG"), std::vector<std::string>{"New buffer peak size: 65536 KB"});
}

}  // namespace
