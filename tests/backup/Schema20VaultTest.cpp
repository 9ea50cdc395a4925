// A vault that the program of vault schema 20 wrote (tests/backup/data/schema20-vault, made by make-schema20-vault
// beside it): local storage after two of its backups of a small tree, the second of which missed a change of
// data.bin that kept its size and modification time. Today's program backs the tree up into that vault and restores
// from it.

#include "EngineTestSupport.h"
#include "fs/ChrootFs.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>

namespace zel {
namespace {

namespace stdfs = std::filesystem;

const stdfs::path kSchema20Vault = stdfs::path(STOW_BACKUP_TEST_DATA) / "schema20-vault";
// The tree as the vault records it, and the configuration of the older program's runs.
constexpr const char* kSchema20Tree = "/tmp/stowagent-schema20-tree";
constexpr const char* kSchema20ConfigurationId = "1";
// Every file's modification time: 1700000000.1 s.
constexpr std::int64_t kSchema20Mtime = 1700000000;
constexpr std::int64_t kSchema20MtimeNs = 100000000;

// line and a line break over and over, cut at size bytes (as make-schema20-vault writes its files).
std::string Schema20Lines(const std::string& line, std::size_t size) {
  std::string text;
  while (text.size() < size) {
    text += line + "\n";
  }
  return text.substr(0, size);
}

// The tree by path below it; data.bin as the older program's first run stored it, or as it stands since.
std::map<std::string, std::string> Schema20Files(bool changed) {
  return {{"notes.txt", Schema20Lines("kept in the vault database itself", 34)},
          {"photos/raw.bin", Schema20Lines("a photo that never changes", 6000)},
          {"data.bin", Schema20Lines(changed ? "data after!" : "data before", 4096)}};
}

// The tree as the machine of the older program showed it. The vault records the absolute paths of the tree it
// backed up (kSchema20Tree, which names no clone). The test does not make its tree there, in a folder that every run
// on the machine shares and others may write to: it maps the paths instead, below the vault database, which stays as
// the older program left it. The tree lies under a folder of the test's own at the recorded path, and this view (the
// chroot view a backup from a shadow copy reads through) shows it at the recorded paths. Its entries are shown as
// root's, as those the older program backed up were, so that their owner is the recorded one whoever runs the test;
// and a file's status (by path, in a listing and of the open file alike) is shown as last changed when its modification
// time was set, long before the older program's runs, except for data.bin, which the change that program missed touched
// since: an hour before the runs' status clock, after the older program's runs whenever the fixture was made, and
// whatever this machine's clock says.
class Schema20TreeFs : public ChrootFs {
 public:
  using ChrootFs::ChrootFs;

  bool Stat(const Path& path, FileStat& out) override {
    const bool found = ChrootFs::Stat(path, out);
    if (found) {
      AsRecorded(out);
    }
    return found;
  }
  // The open file's status too (what the reading's end compares with the status it began from), or every reading
  // of data.bin would look changed while it was read.
  bool Stat(AbstractFileRefPtr ref, FileStat& out) override {
    const bool found = ChrootFs::Stat(std::move(ref), out);
    if (found) {
      AsRecorded(out);
    }
    return found;
  }
  void ListDirectory(const Path& path, std::vector<FileStat>& out) override {
    ChrootFs::ListDirectory(path, out);
    for (FileStat& entry : out) {
      AsRecorded(entry);
    }
  }

 private:
  static void AsRecorded(FileStat& status) {
    status.mAttributes.mUid = 0;
    status.mAttributes.mGid = 0;
    if (!status.mIsDirectory) {
      status.mChange.ctimeNs = status.mPath.GetLeaf() == "data.bin"
                                   ? test::kSettledStatusClock - std::int64_t{3600} * 1000000000
                                   : kSchema20Mtime * 1000000000 + kSchema20MtimeNs;
    }
  }
};

// Restores the snapshot into destination as the restore job does; the tree lands under destination followed by the
// recorded path. Expects a restore without errors.
std::map<std::string, std::string> RestoreSchema20Vault(test::EngineWorld& world, std::int64_t snapshotId,
                                                        const stdfs::path& destination) {
  VaultRestoreEngine::Settings settings;
  settings.mRestoreId = "restore-1";
  settings.mBackupConfigurationId = kSchema20ConfigurationId;
  settings.mVaultId = test::kVaultId;
  settings.mVaultCacheDirectory = Path(world.VaultCacheFolder().string());
  settings.mSnapshotId = snapshotId;
  settings.mDestination = Path(destination.string());
  settings.mInclusions = boost::make_shared<FsFilterVector>();
  settings.mExclusions = boost::make_shared<FsFilterVector>();
  RestoreEngineReport report;
  const std::unique_ptr<VaultDbManager> manager = world.MakeManager();
  VaultRestoreEngine engine(boost::make_shared<WindowsFs>(Path(destination.string())), world.mStorage, *manager, "",
                            settings, report, test::QuietRestoreSeams(world.mTaskmaster));
  engine.ConductRestore();
  for (const RestoreEngineReport::Error& error : report.GetErrors()) {
    ADD_FAILURE() << "restore error " << error.mType << " " << error.mPath << ": " << error.mDescription;
  }
  std::map<std::string, std::string> files;
  const stdfs::path tree = destination.string() + kSchema20Tree;
  for (const auto& entry : stdfs::recursive_directory_iterator(tree)) {
    if (entry.is_regular_file()) {
      files[entry.path().lexically_relative(tree).string()] = test::ReadRaw(entry.path());
    }
  }
  return files;
}

// The change the older program missed is read and stored by the first run of today's program, which takes the vault
// to the current schema, without an error; the other files are not read, and get their stamps. The new snapshot
// restores the new bytes (with the blocks of the older program's bundles for the rest), and the older program's
// snapshot still restores what it stored.
TEST(Schema20VaultTest, TheFirstBackupIntoItReadsAndStoresTheChangeTheOlderProgramMissed) {
  test::EngineWorld world;
  // The backup never reads the temporary folder: where that is /tmp (TMPDIR unset, as when the test binary runs
  // alone), the recorded tree lies in it and would be left out. A folder of the test's own plays it here.
  const test::ScopedEnv temporary("TMPDIR", world.mFolders.Get().string());
  stdfs::copy(kSchema20Vault / "storage", world.StorageFolder(), stdfs::copy_options::recursive);
  // The tree as it stands since the older program's second run.
  const stdfs::path tree = world.mTree.Get().string() + kSchema20Tree;
  for (const auto& [name, content] : Schema20Files(true)) {
    test::WriteFile(tree / name, content);
    stdfs::permissions(tree / name, stdfs::perms(0644));
    const struct timespec times[2] = {{kSchema20Mtime, kSchema20MtimeNs}, {kSchema20Mtime, kSchema20MtimeNs}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (tree / name).c_str(), times, 0), 0);
  }
  stdfs::permissions(tree, stdfs::perms(0755));
  stdfs::permissions(tree / "photos", stdfs::perms(0755));

  VaultBackupEngine::Settings settings = world.MakeSettings();
  settings.mExternalConfigurationId = kSchema20ConfigurationId;
  settings.mInclusions->clear();
  settings.mInclusions->emplace_back(kSchema20Tree, FsFilter::Folder);
  BackupEngineReport report;
  std::int64_t snapshotId = -1;
  {
    const std::unique_ptr<VaultDbManager> manager = world.MakeManager();
    VaultBackupEngine engine(
        boost::make_shared<Schema20TreeFs>(Path(world.mTree.Get().string()), Path(stdfs::current_path().string())),
        world.mStorage, *manager, settings, report, world.MakeSeams());
    engine.ConductBackup();
    snapshotId = engine.GetSnapshotId();
  }
  for (const BackupEngineReport::Error& error : report.GetErrors()) {
    ADD_FAILURE() << "backup error " << error.mType << " " << error.mPath << ": " << error.mDescription;
  }
  EXPECT_EQ(report.mFilesRead, 1u);
  EXPECT_EQ(report.mFilesToBackUp, 1);
  std::int64_t olderSnapshotId = -1;
  {
    auto db = world.OpenVault();
    EXPECT_EQ(db->Value("PRAGMA user_version"), "21");
    EXPECT_EQ(db->Rows("select filename from files where type=0 and addedinsnapshotid=" + std::to_string(snapshotId)),
              std::vector<std::string>{"data.bin"});
    EXPECT_EQ(db->Value("select count(*) from files where type=0 and lastsnapshotid=2000000000 and "
                        "(mtimens is null or ctimens is null)"),
              "0");
    olderSnapshotId =
        std::stoll(db->Value("select max(snapshotid) from snapshots where snapshotid<" + std::to_string(snapshotId)));
  }

  const test::TempFolder restored("schema20-restore");
  EXPECT_TRUE(RestoreSchema20Vault(world, snapshotId, restored.Get() / "new") == Schema20Files(true))
      << "the new snapshot";
  EXPECT_TRUE(RestoreSchema20Vault(world, olderSnapshotId, restored.Get() / "older") == Schema20Files(false))
      << "the older program's";
}

}  // namespace
}  // namespace zel
