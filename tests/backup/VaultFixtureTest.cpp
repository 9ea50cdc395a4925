// The vault fixture (tests/fixtures/vault-local-encrypted): local storage that an earlier build of the agent backed
// a small tree up into, encrypted under a test password, kept with the tree it holds. Every build must restore it
// from storage alone, byte for byte. The disabled test writes the fixture anew (tests/fixtures/README.md).

#include "EngineTestSupport.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zel {
namespace {

namespace stdfs = std::filesystem;

const stdfs::path kFixture = stdfs::path(STOW_TEST_FIXTURES) / "vault-local-encrypted";
constexpr const char* kFixturePassword = "fixture volume password";
// Every regular file of the tree carries this modification time (2024-01-02 03:04:05 UTC).
constexpr std::int64_t kFixtureMtime = 1704164645;

// What a folder holds, by relative path: "file <mode> <content>", "link <target>" or "folder". A file's mode is
// 0755 when its owner may run it, else 0644 (a checkout keeps no more of the mode than that).
std::map<std::string, std::string> DescribeTree(const stdfs::path& root) {
  std::map<std::string, std::string> entries;
  for (auto it = stdfs::recursive_directory_iterator(root); it != stdfs::recursive_directory_iterator(); ++it) {
    const std::string relative = it->path().lexically_relative(root).string();
    if (it->is_symlink()) {
      entries[relative] = "link " + stdfs::read_symlink(it->path()).string();
    } else if (it->is_directory()) {
      entries[relative] = "folder";
    } else {
      const bool runnable = (stdfs::status(it->path()).permissions() & stdfs::perms::owner_exec) != stdfs::perms::none;
      entries[relative] = std::string("file ") + (runnable ? "0755 " : "0644 ") + test::ReadRaw(it->path());
    }
  }
  return entries;
}

TEST(VaultFixtureTest, AVaultOfAnEarlierBuildRestoresByteForByteFromStorageAlone) {
  const nlohmann::json fixture = nlohmann::json::parse(test::ReadRaw(kFixture / "fixture.json"));
  test::EngineWorld world;
  stdfs::copy(kFixture / "storage", world.StorageFolder(), stdfs::copy_options::recursive);
  VaultBackupEngine::Settings settings = world.MakeSettings();
  world.UseVolumeManagerStorage(kFixturePassword, settings);
  const test::TempFolder destination("fixture-restore");

  test::RestoreInto(world, fixture.at("SnapshotId").get<std::int64_t>(), destination.Get());

  const stdfs::path restored = destination.Get().string() + fixture.at("SourceRoot").get<std::string>();
  const std::map<std::string, std::string> expected = DescribeTree(kFixture / "expected");
  ASSERT_FALSE(expected.empty());
  const std::map<std::string, std::string> actual = DescribeTree(restored);
  for (const auto& [path, description] : expected) {
    SCOPED_TRACE(path);
    ASSERT_EQ(actual.count(path), 1u);
    EXPECT_TRUE(actual.at(path) == description) << actual.at(path).substr(0, 80);
    if (description.rfind("file ", 0) == 0) {
      struct stat status {};
      ASSERT_EQ(::stat((restored / path).c_str(), &status), 0);
      EXPECT_EQ(status.st_mtime, kFixtureMtime);
      EXPECT_EQ(status.st_mode & 07777, description.rfind("file 0755", 0) == 0 ? 0755u : 0644u);
    }
  }
  EXPECT_EQ(actual.size(), expected.size());
}

// The tree of the fixture, from literals: small and inline, empty, text over several blocks, bytes that do not
// compress, a copy stored once, a name beyond ASCII, a program, a link.
std::map<std::string, std::string> FixtureFiles() {
  std::string lines;
  for (int i = 0; lines.size() < 150000; ++i) {
    lines += "line " + std::to_string(i) + ": the vault keeps every version it was asked to keep\n";
  }
  const std::string readme = "What this folder holds.\n" + std::string(400, '-') + "\n";
  return {
      {"hello.txt", "Hello, vault.\n"},
      {"empty.txt", ""},
      {"notes/readme.md", readme},
      {"notes/copy of readme.md", readme},
      {"notes/deeper/lines.txt", lines},
      {"notes/deeper/noise.bin", test::NoiseBytes(5000, 7)},
      {"caf\xC3\xA9 na\xC3\xAFve.txt", "a name beyond ASCII\n"},
      {"bin/run.sh", "#!/bin/sh\necho run\n"},
  };
}

// Writes the fixture anew: the tree into /tmp/stowagent-fixture-tree (a path that names no clone or build folder,
// as the vault records it; the run's temporary folder must then lie elsewhere, as regenerate-vault sets it) and into
// expected/, a backup of it into fresh local storage under the test password, and that storage with fixture.json
// beside expected/.
TEST(VaultFixtureTest, DISABLED_Regenerate) {
  test::EngineWorld world;
  const stdfs::path source = "/tmp/stowagent-fixture-tree";
  stdfs::remove_all(source);
  for (const auto& [name, content] : FixtureFiles()) {
    test::WriteFile(source / name, content);
    stdfs::permissions(source / name, name == "bin/run.sh" ? stdfs::perms(0755) : stdfs::perms(0644));
    const struct timespec times[2] = {{kFixtureMtime, 0}, {kFixtureMtime, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (source / name).c_str(), times, 0), 0);
  }
  stdfs::create_symlink("hello.txt", source / "link to hello");

  VaultBackupEngine::Settings settings = world.MakeSettings();
  settings.mInclusions->clear();
  settings.mInclusions->emplace_back(source.string(), FsFilter::Folder);
  world.UseVolumeManagerStorage(kFixturePassword, settings);
  const test::RunResult run = world.RunBackup(settings);
  ASSERT_TRUE(run.Succeeded());

  stdfs::remove_all(kFixture);
  stdfs::create_directories(kFixture);
  stdfs::copy(source, kFixture / "expected", stdfs::copy_options::recursive | stdfs::copy_options::copy_symlinks);
  stdfs::copy(world.StorageFolder(), kFixture / "storage", stdfs::copy_options::recursive);
  const nlohmann::json fixture = {{"SnapshotId", run.snapshotId},
                                  {"SourceRoot", source.string()},
                                  {"VaultId", test::kVaultId},
                                  {"BackupConfigurationId", test::kExternalConfigurationId}};
  std::ofstream(kFixture / "fixture.json") << fixture.dump(2) << "\n";
  stdfs::remove_all(source);
}

}  // namespace
}  // namespace zel
