// The write-behind of a restored file: bytes in submission order across files, a failing target, and files ended
// behind the caller.

#include "restore/FileWriteBehind.h"

#include "bundles/BlockCodec.h"

#include "crypto/Digest.h"
#include "foundation/BinaryStream.h"
#include "foundation/Checks.h"
#include "foundation/Exception.h"
#include "foundation/MemoryBuffer.h"
#include "foundation/MemoryStream.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zel {
namespace {

// Appends what it is given; throws 3001 once more than limit bytes would have arrived. Counts its writes; with a
// hold, the first write waits for it.
class Sink : public BinaryStream {
 public:
  explicit Sink(std::uint64_t limit = UINT64_MAX) : BinaryStream(false, true, false), mLimit(limit) {}
  std::string bytes;
  int writes = 0;
  std::shared_future<void> hold;

 protected:
  void PerformWrite(const void* buffer, std::uint64_t, std::uint64_t offset, std::uint64_t count) override {
    Append(static_cast<const char*>(buffer) + offset, count);
  }
  void PerformWrite(const MemoryBuffer& buffer, std::uint64_t offset, std::uint64_t count) override {
    Append(reinterpret_cast<const char*>(buffer.RawDataConst(count, offset)), count);
  }

 private:
  void Append(const char* data, std::uint64_t count) {
    if (writes++ == 0 && hold.valid()) {
      hold.wait();
    }
    if (bytes.size() + count > mLimit) {
      ZEL_THROW(ExCode::WriteFailed, "disk full");
    }
    bytes.append(data, count);
  }
  std::uint64_t mLimit;
};

constexpr int kSha512 = 674;

// The block the test submits as piece i of a file: sizes from 0 to a few hundred KiB, content by position.
std::string Piece(std::size_t file, std::size_t i) {
  const std::size_t size = (i * 7919 + file * 104729) % 300000;
  std::string piece(size, '\0');
  for (std::size_t k = 0; k < size; ++k) {
    piece[k] = static_cast<char>((k * 31 + i * 7 + file) & 0xFF);
  }
  return piece;
}

void SubmitPiece(FileWriteBehind& behind, const std::string& piece) {
  std::uint64_t offset = 0;
  MemoryBuffer& buffer = behind.Buffer(offset);
  MemoryStream stream(buffer, offset);
  stream.Seek(0, SeekOrigin::End);
  if (!piece.empty()) {
    stream.Write(piece.data(), piece.size(), 0, piece.size());
  }
  buffer.Lock(stream.GetPosition(), 0);
  behind.Submit();
}

// More pieces than the queue holds, in several files one after another through one write-behind: every file
// receives exactly its own bytes in order, and its digest, when it has one, covers exactly those bytes.
TEST(FileWriteBehindTest, FilesReceiveTheirBytesInOrder) {
  FileWriteBehind behind;
  for (std::size_t file = 0; file < 3; ++file) {
    SCOPED_TRACE(file);
    Sink sink;
    std::string expected;
    // Files 1 and 2 are also digested, on the second thread.
    Digest sum(kSha512);
    behind.Begin(sink, file > 0 ? &sum : nullptr);
    for (std::size_t i = 0; i < 5 * FileWriteBehind::QUEUE_DEPTH; ++i) {
      const std::string piece = Piece(file, i);
      expected += piece;
      SubmitPiece(behind, piece);
    }
    behind.End();
    EXPECT_EQ(sink.bytes.size(), expected.size());
    EXPECT_TRUE(sink.bytes == expected);
    if (file > 0) {
      Digest direct(kSha512);
      direct.Update(expected.data(), expected.size());
      EXPECT_EQ(sum.ToBase64(), direct.ToBase64());
    }
  }
}

// A block goes to an idle writing thread at once; while it is busy, the small blocks after it go together, in order.
TEST(FileWriteBehindTest, SmallBlocksGoTogetherWhileTheWriterIsBusy) {
  FileWriteBehind behind;
  Sink sink;
  std::promise<void> release;
  sink.hold = release.get_future().share();
  std::string expected;
  behind.Begin(sink);
  // The first block goes at once and holds the writer; the next five (about 630 KB) wait for it, gathered.
  for (std::size_t i = 0; i < 6; ++i) {
    expected += Piece(1, i);
    SubmitPiece(behind, Piece(1, i));
  }
  release.set_value();
  behind.End();
  EXPECT_EQ(sink.writes, 2);
  EXPECT_EQ(sink.bytes.size(), expected.size());
  EXPECT_TRUE(sink.bytes == expected);
}

// A target that fails: the failure reaches the caller (by the next call or by End) as it was thrown, nothing after
// it is written, and the next file starts clean. Abandon drops the failure.
TEST(FileWriteBehindTest, FailureReachesTheCallerAndEndsWithTheFile) {
  FileWriteBehind behind;
  Sink failing(500000);
  behind.Begin(failing);
  const auto e = test::CatchError([&] {
    for (std::size_t i = 0; i < 5 * FileWriteBehind::QUEUE_DEPTH; ++i) {
      SubmitPiece(behind, Piece(0, i));
    }
    behind.End();
  });
  ASSERT_TRUE(e);
  EXPECT_EQ(e->GetOriginatingErrorCode(), ExCode::WriteFailed);
  EXPECT_EQ(e->GetOriginatingDescription(), "disk full");
  behind.Abandon();
  EXPECT_LE(failing.bytes.size(), 500000u);

  Sink next;
  behind.Begin(next);
  SubmitPiece(behind, "after");
  behind.End();
  EXPECT_EQ(next.bytes, "after");

  Sink dropped(0);
  behind.Begin(dropped);
  SubmitPiece(behind, "lost");
  behind.Abandon();
  EXPECT_EQ(dropped.bytes, "");
  Sink last;
  behind.Begin(last);
  behind.End();
  EXPECT_EQ(last.bytes, "");
}

// Files ended behind the caller, several in flight at once: each end runs once, in order, after every byte of its
// file is written and digested, with its own file's failure (here a write of the last block); the files after a
// failing one are whole. Abandon of the file being filled still lets the files ended before it end.
TEST(FileWriteBehindTest, FilesEndedBehindEndInOrderEachWithItsOwnFailure) {
  constexpr std::size_t kFiles = 6;
  constexpr std::size_t kFailing = 2;
  constexpr std::size_t kPieces = 3;
  std::vector<std::string> expected(kFiles);
  std::vector<std::unique_ptr<Sink>> sinks;
  std::vector<std::unique_ptr<Digest>> sums;
  for (std::size_t file = 0; file < kFiles; ++file) {
    for (std::size_t i = 0; i < kPieces; ++i) {
      expected[file] += Piece(file, i);
    }
    // The failing file takes all but its last piece.
    const std::uint64_t limit = file == kFailing ? Piece(file, 0).size() + Piece(file, 1).size() : UINT64_MAX;
    sinks.push_back(std::make_unique<Sink>(limit));
    sums.push_back(std::make_unique<Digest>(kSha512));
  }
  struct Ended {
    std::size_t file = 0;
    bool whole = false;
    std::string digest;
    std::string failure;
  };
  std::mutex mutex;
  std::vector<Ended> ended;
  FileWriteBehind behind;
  for (std::size_t file = 0; file < kFiles; ++file) {
    behind.Begin(*sinks[file], sums[file].get());
    for (std::size_t i = 0; i < kPieces; ++i) {
      SubmitPiece(behind, Piece(file, i));
    }
    behind.EndBehind([&, file](const std::exception_ptr& failure) {
      Ended end{file, sinks[file]->bytes == expected[file], sums[file]->ToBase64(), ""};
      if (failure) {
        const auto e = test::CatchError([&] { std::rethrow_exception(failure); });
        end.failure = e ? e->GetOriginatingDescription() : "not an Exception";
      }
      const std::lock_guard<std::mutex> lock(mutex);
      ended.push_back(end);
    });
  }
  Sink dropped(0);
  behind.Begin(dropped);
  SubmitPiece(behind, "lost");
  behind.Abandon();
  EXPECT_EQ(dropped.bytes, "");
  behind.Wait();
  ASSERT_EQ(ended.size(), kFiles);
  for (std::size_t file = 0; file < kFiles; ++file) {
    SCOPED_TRACE(file);
    EXPECT_EQ(ended[file].file, file);
    if (file == kFailing) {
      EXPECT_EQ(ended[file].failure, "disk full");
      EXPECT_FALSE(ended[file].whole);
      continue;
    }
    EXPECT_EQ(ended[file].failure, "");
    EXPECT_TRUE(ended[file].whole);
    Digest direct(kSha512);
    direct.Update(expected[file].data(), expected[file].size());
    EXPECT_EQ(ended[file].digest, direct.ToBase64());
  }
}

// More files in flight than there are digest threads, large ones before small ones so that the threads take files
// while others are still digested, and one without a digest: each file gets exactly its own bytes and digest and its
// own failure, the ends run once each and in order, and the last file, ended at once or dropped (a stop mid-file),
// comes after them all. The write-behind is whole again for the next file.
TEST(FileWriteBehindTest, FilesInFlightOnSeveralDigestThreads) {
  enum class Last { Behind, AtOnce, Dropped };
  struct Case {
    const char* name;
    std::size_t failing;     // the file whose target fails, kNone for none
    std::uint64_t accepts;   // and the bytes it takes
    Last last;
  };
  constexpr std::size_t kNone = SIZE_MAX;
  constexpr std::size_t kFiles = 3 * FileWriteBehind::DIGEST_THREADS + 2;
  constexpr std::size_t kUndigested = 4;
  const Case cases[] = {
      {"all whole", kNone, 0, Last::Behind},
      {"a write fails within a file", 1, 300000, Last::Behind},
      {"the first write of a small file fails", kFiles - 3, 0, Last::Behind},
      {"a file without a digest fails", kUndigested, 1000, Last::Behind},
      {"the last file is ended at once", 2, 200000, Last::AtOnce},
      {"the last file is dropped mid-file", kNone, 0, Last::Dropped},
  };
  // The earlier files have the more pieces: a digest thread is still busy with one while the next ones come.
  const auto pieces = [&](std::size_t file) { return kFiles - file + 1; };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> expected(kFiles);
    std::vector<std::unique_ptr<Sink>> sinks;
    std::vector<std::unique_ptr<Digest>> sums;
    for (std::size_t file = 0; file < kFiles; ++file) {
      for (std::size_t i = 0; i < pieces(file); ++i) {
        expected[file] += Piece(file, i + 1);
      }
      sinks.push_back(std::make_unique<Sink>(file == c.failing ? c.accepts : UINT64_MAX));
      sums.push_back(std::make_unique<Digest>(kSha512));
    }
    std::mutex mutex;
    std::vector<std::pair<std::size_t, std::string>> ended;  // file, failure
    const std::size_t last = kFiles - 1;
    std::size_t endedBeforeLast = 0;
    FileWriteBehind behind;
    for (std::size_t file = 0; file < kFiles; ++file) {
      behind.Begin(*sinks[file], file == kUndigested ? nullptr : sums[file].get());
      std::optional<Exception> e;
      try {
        for (std::size_t i = 0; i < pieces(file); ++i) {
          SubmitPiece(behind, Piece(file, i + 1));
          if (file == last && c.last == Last::Dropped) {
            break;
          }
        }
        if (file == last && c.last != Last::Behind) {
          if (c.last == Last::AtOnce) {
            behind.End();
          } else {
            behind.Abandon();
          }
          const std::lock_guard<std::mutex> lock(mutex);
          endedBeforeLast = ended.size();
          continue;
        }
        behind.EndBehind([&, file](const std::exception_ptr& failure) {
          std::string what;
          if (failure) {
            const auto error = test::CatchError([&] { std::rethrow_exception(failure); });
            what = error ? error->GetOriginatingDescription() : "not an Exception";
          }
          const std::lock_guard<std::mutex> lock(mutex);
          ended.emplace_back(file, what);
        });
      } catch (const Exception& thrown) {
        e = thrown;
      }
      // A file's failure may reach the caller while it is filled; it is then dropped, and never ended.
      if (e) {
        EXPECT_EQ(file, c.failing);
        EXPECT_EQ(e->GetOriginatingDescription(), "disk full");
        behind.Abandon();
      }
    }
    behind.Wait();
    std::size_t next = 0;
    for (const auto& [file, failure] : ended) {
      SCOPED_TRACE(file);
      // In order, none twice; the failing one may be missing (dropped, above).
      if (next == c.failing && file != c.failing) {
        ++next;
      }
      EXPECT_EQ(file, next++);
      if (file == c.failing) {
        EXPECT_EQ(failure, "disk full");
        EXPECT_NE(sinks[file]->bytes, expected[file]);
        continue;
      }
      EXPECT_EQ(failure, "");
      EXPECT_TRUE(sinks[file]->bytes == expected[file]);
      if (file != kUndigested) {
        Digest direct(kSha512);
        direct.Update(expected[file].data(), expected[file].size());
        EXPECT_EQ(sums[file]->ToBase64(), direct.ToBase64());
      }
    }
    EXPECT_EQ(next, c.last == Last::Behind ? kFiles : last);
    if (c.failing != kNone) {
      EXPECT_LE(sinks[c.failing]->bytes.size(), c.accepts);
    }
    if (c.last != Last::Behind) {
      EXPECT_EQ(endedBeforeLast, ended.size());
    }
    if (c.last == Last::AtOnce) {
      EXPECT_TRUE(sinks[last]->bytes == expected[last]);
    }
    if (c.last == Last::Dropped) {
      EXPECT_LE(sinks[last]->bytes.size(), Piece(last, 1).size());
    }
    Sink after;
    behind.Begin(after);
    SubmitPiece(behind, "after");
    behind.End();
    EXPECT_EQ(after.bytes, "after");
  }
}

// While a file's end runs (a slow close, say), the caller may hand over no more than QUEUE_DEPTH files behind it:
// each of them holds its open target until its own end, which comes after that one.
TEST(FileWriteBehindTest, FilesHandedOverWhileAnEndRunsAreBounded) {
  constexpr std::size_t kMany = 4 * FileWriteBehind::QUEUE_DEPTH;
  FileWriteBehind behind;
  Sink first;
  Digest firstSum(kSha512);
  std::promise<void> started;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // Large pieces written into room made beforehand: its digest, not its writes, is the last done with it, so that its
  // end runs on a digest thread.
  first.bytes.assign(3 * MAX_BLOCK_SIZE, '\0');
  first.bytes.clear();
  behind.Begin(first, &firstSum);
  for (char c : {'x', 'y', 'z'}) {
    SubmitPiece(behind, std::string(MAX_BLOCK_SIZE - 1, c));
  }
  behind.EndBehind([&](const std::exception_ptr&) {
    started.set_value();
    released.wait();
  });
  started.get_future().wait();
  std::vector<std::unique_ptr<Sink>> sinks(kMany);
  std::vector<std::unique_ptr<Digest>> sums(kMany);
  std::atomic<std::size_t> handedOver{0};
  std::future<void> caller = std::async(std::launch::async, [&] {
    for (std::size_t file = 0; file < kMany; ++file) {
      sinks[file] = std::make_unique<Sink>();
      sums[file] = std::make_unique<Digest>(kSha512);
      behind.Begin(*sinks[file], sums[file].get());
      SubmitPiece(behind, "a");
      SubmitPiece(behind, "b");
      behind.EndBehind([](const std::exception_ptr&) {});
      ++handedOver;
    }
  });
  caller.wait_for(std::chrono::seconds(2));
  const std::size_t whileHeld = handedOver;
  release.set_value();
  caller.wait();
  behind.Wait();
  EXPECT_LE(whileHeld, FileWriteBehind::QUEUE_DEPTH);
}

}  // namespace
}  // namespace zel
