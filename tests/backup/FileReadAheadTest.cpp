// The read-ahead's workers: a failure anywhere in the reading of an item, outside its read loop as much as inside,
// ends that item with the failure for the engine to report, and the worker goes on with the next item. An item
// that never ends would leave the engine waiting for ever. Items handed over in a burst wake only the workers that
// sleep, and an item read shows its examination only with its first block or its end: no item of a burst, of
// whatever kind, may be left unread or unexamined.

#include "EngineTestSupport.h"

#include "backup/FileReadAhead.h"
#include "backup/VaultConstants.h"

#include <gtest/gtest.h>
#include <boost/thread/thread.hpp>

#include <chrono>
#include <filesystem>
#include <future>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace zel {
namespace {

using test::NoiseBytes;
using test::TreeFolder;
using test::WriteFile;

// The bounds of the engine, except for files named "*.refused", whose bounds the block cutter refuses.
class RefusedBounds : public VaultConstantsV2 {
 public:
  void GetBoundaryParameters(const std::string& extension, std::int32_t& minBlockSize, std::int32_t& divisor,
                             std::int32_t& maxBlockSize) const override {
    VaultConstantsV2::GetBoundaryParameters(extension, minBlockSize, divisor, maxBlockSize);
    if (extension == "refused") {
      divisor = 0;
    }
  }
};

// Settings whose status clock reads a minute ahead: the files a test has just written count as settled, so that
// no reading of them is put off (which gives no blocks) however soon after the writing it starts.
FileReadAhead::Settings SettledSettings(int threads) {
  FileReadAhead::Settings settings;
  settings.threads = threads;
  settings.statusClock = [] { return FileChangeStamp::Now() + 60 * FileChangeStamp::kSecondNs; };
  return settings;
}

// Takes an item as the engine does: its examination, its blocks, its closing, its final blocks. Returns the
// failure it ended with ("" when it was read to its end). Bounded: an item that never ends gives "never ended"
// after a minute instead of hanging the test.
std::string TakeItem(FileReadAhead::File& file, std::uint64_t& bytes) {
  std::promise<std::string> outcome;
  std::future<std::string> result = outcome.get_future();
  boost::thread taker([&] {
    try {
      file.Examine();
      FileReadAhead::Block block;
      while (file.NextBlock(block)) {
        bytes += block.data->GetLockedSize();
      }
      file.CheckClosed();
      while (file.NextFinalBlock(block)) {
        bytes += block.data->GetLockedSize();
      }
      outcome.set_value("");
    } catch (const boost::thread_interrupted&) {
      outcome.set_value("never ended");
    } catch (const Exception& e) {
      outcome.set_value(e.GetOriginatingDescription());
    } catch (const std::exception& e) {
      outcome.set_value(e.what());
    }
  });
  if (result.wait_for(std::chrono::minutes(1)) != std::future_status::ready) {
    taker.interrupt();
  }
  taker.join();
  return result.get();
}

TEST(FileReadAheadTest, AFailureOutsideTheReadLoopEndsTheItemAndTheWorkerGoesOn) {
  const TreeFolder tree("readahead");
  const std::string content = NoiseBytes(150000, 1);
  WriteFile(tree / "a.refused", content);
  WriteFile(tree / "b.bin", content);
  WriteFile(tree / "c.bin", content);
  const auto source = boost::make_shared<WindowsFs>(Path(tree.Get().string()));
  const RefusedBounds constants;
  // One worker: an item it dropped would also stall every item after it.
  FileReadAhead::Settings settings = SettledSettings(1);
  settings.beforeFinalBlocks = [](const Path& path) {
    if (path.GetLeaf() == "b.bin") {
      throw std::runtime_error("failed after the read loop");
    }
  };
  FileReadAhead readAhead(source, constants, settings);
  const auto submit = [&](const std::string& name) { return readAhead.Submit(Path((tree / name).string()), name); };
  const auto refused = submit("a.refused");
  const auto failed = submit("b.bin");
  const auto read = submit("c.bin");

  std::uint64_t bytes = 0;
  EXPECT_EQ(TakeItem(*refused, bytes), "divisor");  // before the read loop: the cutter refuses the bounds
  EXPECT_EQ(TakeItem(*failed, bytes), "failed after the read loop");
  bytes = 0;
  EXPECT_EQ(TakeItem(*read, bytes), "");
  EXPECT_EQ(bytes, content.size());
  EXPECT_FALSE(read->GetDigest().empty());
}

TEST(FileReadAheadTest, AnItemSubmittedToIdleWorkersIsRead) {
  // Each item is submitted only once the one before is taken, so every submission finds all the workers waiting
  // for work: a wake-up lost there leaves the item unread ("never ended").
  const TreeFolder tree("readahead-idle");
  const std::string content = NoiseBytes(3000, 2);
  WriteFile(tree / "a.bin", content);
  const auto source = boost::make_shared<WindowsFs>(Path(tree.Get().string()));
  const VaultConstantsV2 constants;
  for (const int threads : {1, 4}) {
    SCOPED_TRACE(threads);
    FileReadAhead readAhead(source, constants, SettledSettings(threads));
    for (int round = 0; round < 500; ++round) {
      std::uint64_t bytes = 0;
      const auto item = readAhead.Submit(Path((tree / "a.bin").string()), "a.bin");
      ASSERT_EQ(TakeItem(*item, bytes), "") << "round " << round;
      ASSERT_EQ(bytes, content.size());
    }
  }
}

TEST(FileReadAheadTest, EveryItemOfABurstIsExaminedAndRead) {
  // Each burst is submitted at once only when the one before is taken, so it finds every worker waiting; its items
  // end on every path: a folder (no reading), an empty file (the end without a block), files of one block and of
  // several, and an entry that is gone (its opening fails).
  const TreeFolder tree("readahead-burst");
  const std::string small = NoiseBytes(3000, 3);
  const std::string large = NoiseBytes(150000, 4);
  WriteFile(tree / "small.bin", small);
  WriteFile(tree / "large.bin", large);
  WriteFile(tree / "empty.bin", "");
  std::filesystem::create_directory(tree / "folder");
  const auto source = boost::make_shared<WindowsFs>(Path(tree.Get().string()));
  const VaultConstantsV2 constants;
  const std::vector<std::pair<std::string, std::uint64_t>> kinds = {
      {"small.bin", small.size()}, {"folder", 0}, {"large.bin", large.size()}, {"empty.bin", 0}, {"gone.bin", 0}};
  for (const int threads : {1, 4}) {
    SCOPED_TRACE(threads);
    FileReadAhead readAhead(source, constants, SettledSettings(threads));
    for (std::size_t round = 0; round < 200; ++round) {
      // Bursts of 1 to 9 items, fewer and more than the workers.
      std::vector<FileReadAhead::Request> requests;
      for (std::size_t i = 0; i < 1 + round % 9; ++i) {
        const std::string& name = kinds[(round + i) % kinds.size()].first;
        requests.push_back(FileReadAhead::Request{Path((tree / name).string()), name, std::nullopt});
      }
      const std::vector<std::shared_ptr<FileReadAhead::File>> items = readAhead.Submit(requests);
      ASSERT_EQ(items.size(), requests.size());
      for (std::size_t i = 0; i < items.size(); ++i) {
        const auto& [name, size] = kinds[(round + i) % kinds.size()];
        SCOPED_TRACE(name + " in round " + std::to_string(round));
        ASSERT_EQ(items[i]->GetName(), name);
        std::uint64_t bytes = 0;
        const std::string failure = TakeItem(*items[i], bytes);
        ASSERT_NE(failure, "never ended");
        ASSERT_EQ(failure.empty(), name != "gone.bin") << failure;
        ASSERT_EQ(bytes, size);
      }
    }
  }
}

}  // namespace
}  // namespace zel
