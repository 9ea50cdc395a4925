// Restores from a vault one of whose bundles fails its MD5 check: three bytes flipped in the records of two of its
// blocks fail only the files that use those blocks, every other file of the bundle comes back byte for byte, and the
// bundle is downloaded once, also for the files that use its blocks after it has left memory. And from a vault one of
// whose bundles the storage cannot give (a read error): it is read a few times in the run however many files need it.

#include "restore/RestoreTestSupport.h"

#include "bundles/VolumeManager.h"
#include "support/LogCapture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace zel {
namespace {

namespace stdfs = std::filesystem;
using test::ReadRaw;
using test::RestoreRun;
using test::RestoreWorld;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr int kDamagedBundleSha1Nid = 64;

// One block of text that deflates well, its own for each seed.
std::string CompressibleBlock(int seed) {
  std::string text;
  for (int line = 0; text.size() < test::kBlockBytes; ++line) {
    text += "line " + std::to_string(line) + " of file " + std::to_string(seed) + "\n";
  }
  return text.substr(0, test::kBlockBytes);
}

// Files f1 to f6 of one block each fill one bundle; f7 spans the bundles after it; f8, f9 and f10 use the blocks of f2,
// f1 and f4 again, once that bundle has left memory. The records of f2's and f4's blocks are damaged, and f4's block is
// an old backup's, recorded without a digest of its own: a block decoded from it is judged by its file's SHA-512.
TEST(RestoreDamagedBundleTest, OnlyTheFilesOfTheDamagedBlocksFailAndTheBundleIsDownloadedOnce) {
  const struct {
    const char* name;
    bool compressible;
    bool encrypted;
    // How f4 and f10 fail: their block decodes to other bytes, which their files' digests refuse (106), or it does not
    // decode at all (5002).
    bool legacyBlockDecodes;
  } rows[] = {
      {"blocks stored as they are", false, false, true},
      {"compressed blocks", true, false, false},
      {"encrypted blocks", false, true, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    RestoreWorld world;
    // Bundles of six blocks of 4 KiB.
    world.mWriter->SetLimits(BundleManager::Limits{0, 6 * test::kBlockBytes, 6 * test::kBlockBytes + 512, 0});
    const MasterKey key(row.encrypted);
    if (row.encrypted) {
      world.mWriter->EnableEncryption(key);
    }
    std::vector<std::pair<std::string, std::string>> files;
    for (int i = 1; i <= 6; ++i) {
      files.emplace_back("f" + std::to_string(i),
                         row.compressible ? CompressibleBlock(i) : test::Incompressible(test::kBlockBytes, 60 + i));
    }
    files.emplace_back("f7", test::Incompressible(8 * test::kBlockBytes, 67));
    files.emplace_back("f8", files[1].second);
    files.emplace_back("f9", files[0].second);
    files.emplace_back("f10", files[3].second);
    for (const auto& [name, content] : files) {
      world.AddFile(Path("/data"), name, content);
    }
    world.Finish();

    std::string damagedBundle;
    std::string bundleId;
    std::map<std::string, std::string> blockOf;  // file name -> its first block
    {
      test::RawDb db(world.DbFile().string());
      // Each block with its digest as a backup records it: the Base64 SHA-1 of its plaintext.
      for (const auto& [name, content] : files) {
        const std::vector<std::string> blocks = db.Rows(
            "select blockid from files join fileblocks using (fileid) "
            "where filename='" +
            name + "' order by fileblocks.idx");
        ASSERT_EQ(blocks.size() * test::kBlockBytes, content.size()) << name;
        blockOf[name] = blocks[0];
        for (std::size_t i = 0; i < blocks.size(); ++i) {
          Digest sha1(kDamagedBundleSha1Nid);
          const std::string plain = content.substr(i * test::kBlockBytes, test::kBlockBytes);
          sha1.Update(plain.data(), plain.size());
          db.Exec("update blocks set sha1='" + sha1.ToBase64() + "' where blockid=" + blocks[i]);
        }
      }
      db.Exec("update blocks set sha1='', legacy_md5='0123456789abcdef0123456789abcdef' where blockid=" +
              blockOf["f4"]);
      ASSERT_THAT(db.Rows("select count(distinct bundleid) from blocks where blockid in (" + blockOf["f1"] + ", " +
                          blockOf["f2"] + ", " + blockOf["f3"] + ", " + blockOf["f4"] + ", " + blockOf["f5"] + ", " +
                          blockOf["f6"] + ")"),
                  ElementsAre("1"));
      const std::vector<std::string> bundle = db.Rows("select bundleid from blocks where blockid=" + blockOf["f1"]);
      ASSERT_EQ(bundle.size(), 1u);
      ASSERT_THAT(db.Rows("select count(*) from blocks join fileblocks using (blockid) join files using (fileid) "
                          "where filename='f7' and bundleid<>" +
                          bundle[0]),
                  ::testing::Not(ElementsAre("0")));
      bundleId = bundle[0];
      damagedBundle = VolumeManager::GetBundlePath(test::kRestoreVaultId, std::stoll(bundleId)).ToString();
      // Three bytes flipped in the middle of each of the two records.
      const stdfs::path object = world.StorageFolder() / damagedBundle;
      std::string bytes = ReadRaw(object);
      for (const char* name : {"f2", "f4"}) {
        const std::vector<std::string> record =
            db.Rows("select bundleoffset, bundleoffset + size / 2 from blocks where blockid=" + blockOf[name]);
        ASSERT_EQ(record.size(), 1u);
        const std::size_t header = std::stoull(record[0].substr(0, record[0].find('|')));
        const std::size_t middle = std::stoull(record[0].substr(record[0].find('|') + 1));
        // The record is of the row's kind.
        ASSERT_EQ(static_cast<unsigned char>(bytes[header]),
                  (row.compressible ? 0x01 : 0x00) | (row.encrypted ? 0x04 : 0x00));
        for (std::size_t i = 0; i < 3; ++i) {
          bytes[middle + i] ^= 0x5A;
        }
      }
      test::WriteRaw(object, bytes);
    }
    std::mutex mutex;
    std::map<std::string, int> downloads;
    world.mStorage->SetBeforeRead([&](int, const Path& path) {
      const std::lock_guard<std::mutex> lock(mutex);
      ++downloads[path.ToString()];
    });

    test::LogCapture log(log4cxx::Level::getWarn());
    VaultRestoreEngine::Settings settings = world.MakeSettings();
    settings.mMasterKey = key;
    const std::unique_ptr<RestoreRun> run = world.Restore(settings);
    ASSERT_TRUE(run->Succeeded()) << (run->error ? run->error->GetFullDescription() : "");
    const auto legacyFailure = [&](const std::string& name) {
      return row.legacyBlockDecodes ? "106 " + world.Restored("/data/" + name).string() : "101 /data/" + name + " 5002";
    };
    // (A file whose digest fails is reported when its batch is placed, after the files that failed on the way.)
    EXPECT_THAT(run->Errors(), ::testing::UnorderedElementsAre("101 /data/f2 5002", legacyFailure("f4"),
                                                               "101 /data/f8 5002", legacyFailure("f10")));
    for (const RestoreEngineReport::Error& error : run->report.GetErrors()) {
      if (error.mPath == "/data/f2" || error.mPath == "/data/f8") {
        EXPECT_THAT(error.mDescription, HasSubstr("{block_id=" + blockOf["f2"] + ", bundle_id=" + bundleId + "}"));
      }
    }
    for (const auto& [name, content] : files) {
      if (name == "f2" || name == "f4" || name == "f8" || name == "f10") {
        EXPECT_FALSE(stdfs::exists(world.Restored("/data/" + name))) << name;
      } else {
        EXPECT_EQ(test::Brief(ReadRaw(world.Restored("/data/" + name))), test::Brief(content)) << name;
      }
    }
    EXPECT_EQ(downloads[damagedBundle], 1) << damagedBundle;
    int said = 0;
    for (const std::string& message : log.Messages("WARN")) {
      said += message.rfind("A bundle failed its MD5 check", 0) == 0 &&
                      message.find("bundle_id=" + bundleId) != std::string::npos
                  ? 1
                  : 0;
    }
    EXPECT_EQ(said, 1);
  }
}

// A bundle the storage has and cannot give (a read error, as a failing disk gives it for its bad sectors) is read
// BlockCache::BUNDLE_DOWNLOAD_ATTEMPTS times in the run, the read-ahead's read included, however many files need it:
// each of its files fails, the last ones with a description that names the bundle, and every file of the other
// bundles comes back byte for byte. A bundle whose first two reads fail (an outage that ends: the read-ahead's and the
// first file's own) fails only that file, and serves the files that need it after that. (Which of the unreadable
// bundle's reads is the read-ahead's depends on the timing: the restore stops the read-ahead at each failed file.)
TEST(RestoreDamagedBundleTest, ABundleThatCannotBeReadIsReadAFewTimesHoweverManyFilesNeedIt) {
  RestoreWorld world;
  // Bundles of two blocks of 4 KiB: {o1, o2} (the outage), {g1, g2} (good), {u1, u2} (unreadable); the files after
  // them use their blocks again.
  world.mWriter->SetLimits(BundleManager::Limits{0, 2 * test::kBlockBytes, 2 * test::kBlockBytes + 512, 0});
  const std::vector<std::pair<std::string, std::string>> files = {
      {"o1", ""},   {"o2", ""},   {"g1", ""},   {"g2", ""},   {"u1", ""},   {"u2", ""},
      {"o3", "o1"}, {"g3", "g1"}, {"u3", "u1"}, {"o4", "o2"}, {"u4", "u2"}, {"u5", "u1"}};
  std::map<std::string, std::string> contents;
  for (const auto& [name, original] : files) {
    contents[name] =
        original.empty() ? test::Incompressible(test::kBlockBytes, 80 + contents.size()) : contents[original];
    world.AddFile(Path("/data"), name, contents[name]);
  }
  world.Finish();
  std::map<std::string, std::string> bundleOf;  // file name -> the bundle of its block
  {
    test::RawDb db(world.DbFile().string());
    for (const auto& [name, original] : files) {
      const std::vector<std::string> bundle = db.Rows(
          "select bundleid from files join fileblocks using (fileid) join blocks using (blockid) where filename='" +
          name + "'");
      ASSERT_EQ(bundle.size(), 1u) << name;
      bundleOf[name] = bundle[0];
    }
  }
  ASSERT_EQ(bundleOf["o1"], bundleOf["o2"]);
  ASSERT_EQ(bundleOf["u1"], bundleOf["u2"]);
  ASSERT_EQ((std::set<std::string>{bundleOf["o1"], bundleOf["g1"], bundleOf["g2"], bundleOf["u1"]}).size(), 3u);
  const auto object = [&](const std::string& name) {
    return VolumeManager::GetBundlePath(test::kRestoreVaultId, std::stoll(bundleOf[name]));
  };
  world.mStorage->FailReads(object("o1"), 2);
  world.mStorage->FailReads(object("u1"), -1);

  // The back-off before each download again passes on a clock of the test's, which only the waits move.
  std::chrono::steady_clock::time_point now;
  const std::unique_ptr<RestoreRun> run = world.Restore(world.MakeSettings(), [&](VaultRestoreEngine& engine) {
    engine.GetBundleManager().GetBlockCache().SetRetryClock(
        [&] { return now; }, [&](std::uint16_t milliseconds) { now += std::chrono::milliseconds(milliseconds); });
  });
  ASSERT_TRUE(run->Succeeded()) << (run->error ? run->error->GetFullDescription() : "");
  EXPECT_THAT(run->Errors(),
              ::testing::UnorderedElementsAre("101 /data/o1 3017", "101 /data/u1 3017", "101 /data/u2 3017",
                                              "101 /data/u3 3017", "101 /data/u4 3017", "101 /data/u5 3017"));
  for (const RestoreEngineReport::Error& error : run->report.GetErrors()) {
    EXPECT_THAT(error.mDescription, HasSubstr("Input/output error")) << error.mPath;
    if (error.mPath == "/data/u4" || error.mPath == "/data/u5") {
      EXPECT_THAT(error.mDescription, HasSubstr("is not downloaded again {bundle_id=" + bundleOf["u1"] + "}"));
    }
  }
  for (const auto& [name, content] : contents) {
    if (name == "o1" || name[0] == 'u') {
      EXPECT_FALSE(stdfs::exists(world.Restored("/data/" + name))) << name;
    } else {
      EXPECT_EQ(test::Brief(ReadRaw(world.Restored("/data/" + name))), test::Brief(content)) << name;
    }
  }
  EXPECT_EQ(world.mStorage->Reads(object("u1")), 3);
  EXPECT_EQ(world.mStorage->Reads(object("g1")), 1);
  EXPECT_EQ(world.mStorage->Reads(object("o1")), 3);
}

}  // namespace
}  // namespace zel
