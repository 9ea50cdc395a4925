// The file phase on many threads (files read, cut and digested ahead on several threads, blocks encoded on
// several) stores exactly what it stores with one thread of each: the same blocks under the same ids in the same
// bundles at the same offsets, the same bundle objects byte for byte, the same files with the same block lists, and
// the same report counts; over a first run and a run after changes, on a tree with duplicates inside files and
// across them.

#include "EngineTestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace zel {
namespace {

namespace stdfs = std::filesystem;
using test::EngineWorld;
using test::NoiseBytes;
using test::ReadRaw;
using test::RunResult;
using test::WriteFile;

std::string TextBytes(std::size_t size, std::uint32_t seed) {
  std::string text;
  std::uint32_t state = seed;
  while (text.size() < size) {
    state = state * 1103515245u + 12345u;
    text += "line " + std::to_string(state % 977) + " of some text that repeats a little\n";
  }
  text.resize(size);
  return text;
}

// Duplicates inside files (runs of zeros cut at the maximum, a repeated chunk) and across them (exact copies, a copy
// with a few bytes inserted), text and noise, a media-class name, small files, an inline file and an empty one.
void WriteTree(const stdfs::path& root) {
  const std::string big = NoiseBytes(400 * 1024, 1);
  WriteFile(root / "big.bin", big);
  WriteFile(root / "copies" / "big-copy.bin", big);
  WriteFile(root / "copies" / "big-edited.bin", big.substr(0, 150000) + "a few bytes" + big.substr(150000));
  WriteFile(root / "zeros.dat", std::string(300 * 1024, '\0'));
  const std::string chunk = TextBytes(40 * 1024, 2);
  WriteFile(root / "repeat.txt", chunk + chunk + chunk + chunk);
  WriteFile(root / "media" / "clip.mp4", NoiseBytes(500 * 1024, 3));
  for (int i = 0; i < 24; ++i) {
    WriteFile(root / "notes" / ("n" + std::to_string(i % 3)) / ("note" + std::to_string(i) + ".txt"),
              TextBytes(1024 + 997 * static_cast<std::size_t>(i), 10 + static_cast<std::uint32_t>(i)));
  }
  WriteFile(root / "notes" / "again.txt", TextBytes(1024 + 997 * 5, 15));
  WriteFile(root / "tiny.txt", "kept in the record");
  WriteFile(root / "empty", "");
}

// Changes for the second run: one file grown, one gone, one new copy of known content.
void ChangeTree(const stdfs::path& root) {
  std::ofstream(root / "repeat.txt", std::ios::binary | std::ios::app) << TextBytes(30000, 7);
  stdfs::remove(root / "notes" / "n1" / "note4.txt");
  WriteFile(root / "copies" / "clip-copy.mp4", NoiseBytes(500 * 1024, 3));
}

struct VaultContent {
  std::vector<std::string> blocks;
  std::vector<std::string> bundles;
  std::vector<std::string> files;
  std::vector<std::string> fileBlocks;
  std::map<std::string, std::string> objects;
  std::string counts;
};

// What a world's vault holds after its runs, in a form that does not depend on where the world lies.
VaultContent Capture(EngineWorld& world, const RunResult& run) {
  VaultContent content;
  auto db = world.OpenVault();
  // Cleanup indexes only as current or not: a retired one depends on the vault's own random cleanup offset.
  content.blocks = db->Rows(
      "select blockid, sha1, cleanupindex = 2000000000, size, bundleid, bundleoffset, notvalidflag from blocks "
      "order by blockid");
  content.bundles = db->Rows("select bundleid, md5, totalsize from bundles order by bundleid");
  // Folders by their path inside the tree: the two worlds' trees lie in folders of different names.
  const std::string root = world.mTree.Get().string();
  const std::string leaf = world.mTree.Get().filename().string();
  content.files =
      db->Rows("select fileid, directoryid, replace(path, '" + root + "', '<tree>'), case filename when '" + leaf +
               "' then '<tree>' else filename end, size, type, addedinsnapshotid, lastsnapshotid, "
               "cleanupindex = 2000000000, digest, hex(blockdata) from files join directories using (directoryid) "
               "order by fileid");
  content.fileBlocks = db->Rows("select fileid, idx, blockid from fileblocks order by fileid, idx");
  const stdfs::path folder = world.StorageFolder() / "BACKUPS" / "v2.0" / test::kVaultId / "BUNDLES";
  for (const std::string& name : world.StoredBundles()) {
    content.objects[name] = ReadRaw(folder / name);
  }
  const BackupEngineReport& report = *run.report;
  content.counts = std::to_string(report.mFilesSearched) + " searched, " + std::to_string(report.mFilesBackedUp) +
                   " new, " + std::to_string(report.mFilesBackedUpStatus4) + " changed, " +
                   std::to_string(report.mFilesRead) + " read, " + std::to_string(report.mBytesBackedUp) +
                   " bytes stored, " + std::to_string(report.mBytesCompleted.load()) + " bytes chunked";
  return content;
}

// Two runs (a first one, one after changes) with the given threads, small bundles so that files span several.
std::vector<VaultContent> RunTwice(int readThreads, int encodingThreads) {
  EngineWorld world;
  world.mReadThreads = readThreads;
  world.mEncodingThreads = encodingThreads;
  WriteTree(world.mTree.Get());
  const auto smallBundles = [](VaultBackupEngine& engine) {
    engine.GetBundleManager().SetLimits(BundleManager::Limits{0, 96 * 1024, 128 * 1024, 0x3200000});
  };
  std::vector<VaultContent> contents;
  for (int run = 0; run < 2; ++run) {
    if (run == 1) {
      ChangeTree(world.mTree.Get());
    }
    const RunResult result = world.RunBackup(world.MakeSettings(), smallBundles);
    EXPECT_TRUE(result.Succeeded()) << "run " << run;
    contents.push_back(Capture(world, result));
  }
  return contents;
}

TEST(PipelineTest, ManyThreadsStoreExactlyWhatOneThreadOfEachStores) {
  const std::vector<VaultContent> one = RunTwice(1, 1);
  const std::vector<VaultContent> many = RunTwice(6, 6);
  ASSERT_EQ(one.size(), 2u);
  ASSERT_EQ(many.size(), 2u);
  for (std::size_t run = 0; run < one.size(); ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    // The tree's duplicates were found: fewer blocks than blocks listed by files, and several bundles.
    EXPECT_LT(one[run].blocks.size(), one[run].fileBlocks.size());
    EXPECT_GT(one[run].bundles.size(), 5u);
    EXPECT_EQ(many[run].blocks, one[run].blocks);
    EXPECT_EQ(many[run].bundles, one[run].bundles);
    EXPECT_EQ(many[run].files, one[run].files);
    EXPECT_EQ(many[run].fileBlocks, one[run].fileBlocks);
    EXPECT_EQ(many[run].counts, one[run].counts);
    EXPECT_EQ(many[run].objects.size(), one[run].objects.size());
    EXPECT_TRUE(many[run].objects == one[run].objects);
  }
}

}  // namespace
}  // namespace zel
