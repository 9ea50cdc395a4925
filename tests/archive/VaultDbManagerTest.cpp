#include "archive/DbDeltaUploader.h"
#include "archive/VaultDbManager.h"
#include "archive/VaultDbManagerFixture.h"
#include "bundles/VolumeManager.h"
#include "crypto/SecureString.h"
#include "foundation/CleanString.h"
#include "fs/MemoryFs.h"
#include "fs/WindowsFs.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"
#include "vaultdb/VaultDb.h"
#include "vaultdb/VaultDbTestSupport.h"

#include <gtest/gtest.h>
#include <boost/format.hpp>
#include <boost/make_shared.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace zel::test {
namespace {

// Overwrites the third page from the end of a database file of more than 20 pages with junk: the key values'
// table or index, well away from the schema and the snapshots.
void DamageAPageNearTheEnd(const stdfs::path& database) {
  const std::uint64_t pages = stdfs::file_size(database) / 4096;
  ASSERT_GT(pages, 20u);
  std::fstream file(database, std::ios::in | std::ios::out | std::ios::binary);
  file.seekp(static_cast<std::streamoff>((pages - 3) * 4096));
  const std::string junk(4096, '\xff');
  file.write(junk.data(), static_cast<std::streamsize>(junk.size()));
}

// Storage as the object store shows it: every object under a folder at any depth, in name order, named from the
// root with a leading "/"; deleting a missing object is no error.
class ObjectListingFs : public MemoryFs {
 public:
  ObjectListingFs() : MemoryFs(Path("/")) {}

  void Add(const std::string& name) { entries[name]; }
  bool Stat(const Path& path, FileStat& out) override {
    if (MemoryFs::Stat(path, out)) {
      return true;
    }
    const std::string prefix = Key(path) + "/";
    const auto it = entries.lower_bound(prefix);
    if (it == entries.end() || it->first.compare(0, prefix.size(), prefix) != 0) {
      return false;
    }
    out.mPath = Key(path);
    out.mIsDirectory = true;
    return true;
  }
  void ListDirectory(const Path& path, std::vector<FileStat>& out) override {
    const std::string prefix = Key(path) + "/";
    out.clear();
    for (const auto& [name, entry] : entries) {
      if (name.compare(0, prefix.size(), prefix) == 0) {
        FileStat stat;
        stat.mPath = Path(name);
        out.push_back(stat);
      }
    }
  }
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& entry : entries) {
      names.push_back(entry.first);
    }
    return names;
  }
};

// A delta transfer whose outcome the test sets.
class ScriptedDeltaUploader : public DbDeltaUploader {
 public:
  std::function<void(const Path& archive, const Path& source, const Path& destination)> behaviour;
  std::vector<std::string> sources;

  void Upload(const Path& archive, const Path& source, const Path& destination, DbUploadInfo& info) override {
    sources.push_back(source.ToString());
    behaviour(archive, source, destination);
    info.seconds = 0;
  }
};

// ---- Archives through the storage file system.

class ArchiveRoundTripTest : public VaultDbManagerTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ArchiveRoundTripTest, AClosedVaultComesBackFromItsArchiveOnAnotherMachine) {
  const bool encrypted = GetParam();
  if (encrypted) {
    UseMasterKey();
  }
  const DbUploadInfo info = ArchiveVault(3, encrypted);

  mStorage->reads = 0;  // the master key's reads
  const std::string stored = ReadWhole(StoredArchive(3));
  EXPECT_EQ(info.bytes, stored.size());
  EXPECT_EQ(info.bytes, stdfs::file_size(DbFile().string() + ".gz"));
  ASSERT_GE(stored.size(), 2u);
  const bool gzipMagic = stored[0] == '\x1f' && stored[1] == '\x8b';
  EXPECT_EQ(gzipMagic, !encrypted);
  EXPECT_EQ(stdfs::exists(StoredArchive(3).string() + LocalFs::kMetadataSuffix), encrypted);

  // Another machine: nothing local, the archive is fetched (and decrypted on the way when stored encrypted).
  const stdfs::path otherCache = mRoot.Get() / "other-cache";
  auto manager = Manager(otherCache, encrypted, "request-1");
  const VaultDbPtr db = manager->Open(false, true);
  EXPECT_EQ(db->GetLastSnapshotId(), 3);
  EXPECT_EQ(db->GetStrKeyValue("marker", ""), "archived");
  EXPECT_EQ(db->GetIntKeyValue("lastcleanupindex", -1), 0);
  EXPECT_EQ(mStorage->reads, 1);
  EXPECT_EQ(mEvents,
            (std::vector<std::string>{"VaultDbDownloadInProgress request-1", "VaultDbDownloadCompleted request-1"}));
  EXPECT_FALSE(stdfs::exists(DbFile(otherCache).string() + ".download"));
}

INSTANTIATE_TEST_SUITE_P(PlainAndEncrypted, ArchiveRoundTripTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Encrypted" : "Plain"; });

TEST_F(VaultDbManagerTest, AnEncryptedArchiveNeedsTheMasterKeyToComeBack) {
  ExpectError([&] { ArchiveVault(1, true); }, ExCode::AssertFailed, "masterKey.IsValid()");

  UseMasterKey();
  ArchiveVault(1, true);
  // Storage without the key: the read fails, the failure is published, nothing is opened.
  mStorage->SetMasterKey(MasterKey(false));
  auto manager = Manager(mRoot.Get() / "other-cache", true, "request-2");
  const Exception error = ThrownError([&] { manager->Open(false, true); });
  EXPECT_EQ(error.GetOriginatingErrorCode(), ExCode::MissingKey);
  EXPECT_EQ(mEvents,
            (std::vector<std::string>{"VaultDbDownloadInProgress request-2", "VaultDbDownloadFailed request-2"}));
  EXPECT_FALSE(manager->GetDatabase());
}

TEST_F(VaultDbManagerTest, DownloadOfTheNewestWhenStorageHoldsNone) {
  auto manager = Manager(false, "request-3");
  const Exception error = ThrownError([&] { manager->Download(-1); });
  EXPECT_EQ(error.GetOriginatingErrorCode(), ExCode::InvalidItem);
  EXPECT_EQ(error.GetOriginatingDescription(), "Unable to download latest DB because no DB exists in storage");
  EXPECT_EQ(error.GetErrorCode(), ExCode::Rethrown);
  EXPECT_EQ(mEvents,
            (std::vector<std::string>{"VaultDbDownloadInProgress request-3", "VaultDbDownloadFailed request-3"}));

  // Without a request id nothing is published.
  mEvents.clear();
  ExpectError([&] { Manager()->Download(-1); }, ExCode::Rethrown);
  EXPECT_TRUE(mEvents.empty());
}

TEST_F(VaultDbManagerTest, DiskSpaceForADownloadIsThreeTimesTheArchive) {
  ArchiveVault(1);
  const std::uint64_t size = stdfs::file_size(StoredArchive(1));
  auto manager = Manager();
  const Path stored(StoredArchive(1).string());
  std::uint64_t freeBytes = 3 * size;
  manager->SetFreeDiskSpaceProbe([&](const Path&) { return freeBytes; });

  manager->VerifySufficientDiskSpaceForDownload(Path(mCacheDir.string()), stored);
  freeBytes = 3 * size - 1;
  ExpectError([&] { manager->VerifySufficientDiskSpaceForDownload(Path(mCacheDir.string()), stored); },
              ExCode::DiskFull,
              "Not enough free disk space for downloading the vault database. " + std::to_string(3 * size - 1) + " < " +
                  std::to_string(3 * size));
  ExpectError([&] { manager->VerifySufficientDiskSpaceForDownload(Path(mCacheDir.string()), stored + "x"); },
              ExCode::FileNotFound, "");

  // Checked before anything is fetched.
  stdfs::remove(DbFile());
  ExpectError([&] { manager->Open(false, true); }, ExCode::Rethrown);
  EXPECT_EQ(mStorage->reads, 0);
  EXPECT_FALSE(stdfs::exists(DbFile()));
}

// ---- Uploads: the whole archive, or the delta transfer with its way back to the whole archive.

TEST_F(VaultDbManagerTest, UploadTakesTheDeltaTransferOnlyWhereItCanAndFallsBackToTheWholeArchive) {
  using Action = std::function<void(const Path&, const Path&, const Path&)>;
  struct Case {
    const char* name;
    std::string dataServices;
    bool archiveInStorage;
    bool encrypted;
    Action delta;                                        // null: no delta transfer in the manager
    std::function<void(const stdfs::path&)> afterWrite;  // what storage does to a whole archive it has stored
    bool deltaTried;
    ExCode::Type error;  // None: the upload succeeds
  };
  const auto stores = [this](const std::string& cut) {
    return [this, cut](const Path& archive, const Path&, const Path& destination) {
      const std::string bytes = ReadWhole(archive.ToString());
      WriteWhole(mStorageDir / destination.ToString(), bytes.substr(0, bytes.size() - cut.size()));
    };
  };
  const auto fails = [](ExCode::Type code) -> Action {
    return [code](const Path&, const Path&, const Path&) { throw Exception("delta", "delta", 0, code, "failed"); };
  };
  const Action throwsStd = [](const Path&, const Path&, const Path&) { throw std::runtime_error("no memory"); };
  const auto shortens = [](const stdfs::path& stored) { stdfs::resize_file(stored, stdfs::file_size(stored) - 1); };
  const auto loses = [](const stdfs::path& stored) { stdfs::remove(stored); };
  // The archive is stored whole, but the one look at it afterwards fails on the way.
  const auto unseen = [this](const stdfs::path&) {
    mStorage->beforeStat = [looks = 0](const Path&) mutable {
      if (looks++ == 0) {
        ZEL_THROW(ExCode::HttpRequestFailed, "connection reset by peer");
      }
    };
  };
  const std::string host = "data.example.net";
  const std::vector<Case> cases = {
      {"the first archive goes whole", host, false, false, stores(""), nullptr, false, ExCode::None},
      {"no data service: whole", "", true, false, stores(""), nullptr, false, ExCode::None},
      {"no delta transfer: whole", host, true, false, nullptr, nullptr, false, ExCode::None},
      {"encrypted: whole", host, true, true, stores(""), nullptr, false, ExCode::None},
      {"delta", host, true, false, stores(""), nullptr, true, ExCode::None},
      {"bad host: whole", host, true, false, fails(ExCode::HttpRequestFailed), nullptr, true, ExCode::None},
      {"refused: whole", host, true, false, fails(ExCode::RemoteObjectMissing), nullptr, true, ExCode::None},
      {"damaged signature: whole", host, true, false, fails(ExCode::ReadFailed), nullptr, true, ExCode::None},
      {"not a zel::Exception: whole", host, true, false, throwsStd, nullptr, true, ExCode::None},
      {"patched but missing: whole", host, true, false, [](auto&&...) {}, nullptr, true, ExCode::None},
      {"patched too short: whole", host, true, false, stores("x"), nullptr, true, ExCode::None},
      {"stored too short: fails", "", true, false, nullptr, shortens, false, ExCode::IntegrityCheck},
      {"stored and lost: fails", "", true, false, nullptr, loses, false, ExCode::FileNotFound},
      {"stored, check could not look: fails", "", true, false, nullptr, unseen, false, ExCode::HttpRequestFailed},
  };
  UseMasterKey();
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    stdfs::remove_all(mStorageDir / "BACKUPS");
    stdfs::remove_all(mCacheDir);
    mStorage->afterWrite = nullptr;
    mStorage->beforeStat = nullptr;
    if (row.archiveInStorage) {
      ArchiveVault(1, row.encrypted);
    }
    auto manager = Manager(row.encrypted, "", row.dataServices);
    auto uploader = std::make_unique<ScriptedDeltaUploader>();
    ScriptedDeltaUploader* delta = uploader.get();
    delta->behaviour = row.delta;
    if (row.delta) {
      manager->SetDeltaUploader(std::move(uploader));
    }
    AddSnapshots(*manager->Open(true, true), 1);
    const std::int64_t expected = row.archiveInStorage ? 2 : 1;
    const std::string destination = kVaultFolder.substr(1) + "/DB/" + Padded(expected);
    mStorage->afterWrite = row.afterWrite;

    DbUploadInfo info;
    if (row.error == ExCode::None) {
      manager->Close(info, true);
      EXPECT_FALSE(manager->GetDatabase());
      EXPECT_EQ(ReadWhole(StoredArchive(expected)), ReadWhole(DbFile().string() + ".gz"));
    } else {
      const Exception error = ThrownError([&] { manager->Close(info, true); });
      mStorage->beforeStat = nullptr;
      if (row.error == ExCode::HttpRequestFailed) {
        // A check that could not look says nothing of the archive: it stays.
        EXPECT_EQ(error.GetOriginatingErrorCode(), row.error) << error.GetFullDescription();
        EXPECT_EQ(ReadWhole(StoredArchive(expected)), ReadWhole(DbFile().string() + ".gz"));
        EXPECT_EQ(info.bytes, stdfs::file_size(DbFile().string() + ".gz"));
        EXPECT_EQ(delta->sources.size(), 0u);
        continue;
      }
      EXPECT_EQ(error.GetErrorCode(), row.error);
      if (row.error == ExCode::FileNotFound) {
        EXPECT_EQ(error.GetDescription(), "Could not find database (" + destination + ") after upload");
      } else {
        const std::uint64_t size = stdfs::file_size(DbFile().string() + ".gz");
        EXPECT_EQ(error.GetDescription(), "Database (" + destination + ") in storage has " + std::to_string(size - 1) +
                                              " bytes after upload, not " + std::to_string(size));
      }
      // What storage holds is not the archive: it is removed, so that no reader takes it for the newest.
      EXPECT_FALSE(stdfs::exists(StoredArchive(expected)));
      // The closed handle stays until the next opening drops it.
      ASSERT_TRUE(manager->GetDatabase());
      EXPECT_FALSE(manager->GetDatabase()->IsOpen());
    }
    EXPECT_EQ(info.bytes, stdfs::file_size(DbFile().string() + ".gz"));
    EXPECT_EQ(delta->sources.size(), row.deltaTried ? 1u : 0u);
    if (row.deltaTried) {
      EXPECT_EQ(delta->sources[0], kVaultFolder.substr(1) + "/DB/" + Padded(1));
    }
  }
}

// ---- The newest archive and the purge.

TEST_F(VaultDbManagerTest, PathsOfArchivesAndMarkers) {
  auto manager = Manager();
  EXPECT_EQ(manager->GetRelativeDbStoragePath(42, 0, "DB").ToString(), kVaultFolder.substr(1) + "/DB/0000000042");
  EXPECT_EQ(manager->GetRelativeDbStoragePath(42, 3, "DB").ToString(),
            kVaultFolder.substr(1) + "/DB/0000000042/0000000003");
  EXPECT_EQ(manager->GetRelativeDbStoragePath(42, 0, "GC").GetStyle(), PathStyle::Storage);
  EXPECT_EQ(manager->GetDbFilePath().ToString(), DbFile().string());

  // A marker is an empty object; writing it again keeps it so.
  manager->CreateCleanupMarker(9);
  manager->CreateCleanupMarker(9);
  const stdfs::path marker = mStorageDir / kVaultFolder.substr(1) / "GC" / Padded(9);
  ASSERT_TRUE(stdfs::is_regular_file(marker));
  EXPECT_EQ(stdfs::file_size(marker), 0u);

  // A vault id that would leave its folders is refused.
  VaultDbManager escaping(Path(mCacheDir.string()), "../elsewhere", mStorage, false, "", "");
  ExpectError([&] { escaping.GetDbFilePath(); }, ExCode::MalformedData);
}

TEST_F(VaultDbManagerTest, TheNewestArchiveIsTheHighestNumberedArchiveObject) {
  struct Case {
    const char* name;
    std::vector<std::string> objects;  // under the vault's DB folder
    std::int64_t newest;
  };
  const std::vector<Case> cases = {
      {"no DB folder", {}, -1},
      {"7, 12, 40", {"0000000007", "0000000012", "0000000040", "0000000040.signature"}, 40},
      {"segments and companions only", {"0000000012/0000000001", "0000000012.signature", "notes"}, -1},
      {"a name that is no archive", {"0000000003", "00000000041", "0000000004x"}, 3},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    const auto storage = boost::make_shared<ObjectListingFs>();
    for (const std::string& object : row.objects) {
      storage->Add(kVaultFolder + "/DB/" + object);
    }
    VaultDbManager manager(Path(mCacheDir.string()), kVaultId, storage, false, "", "");
    EXPECT_EQ(manager.GetLatestDbArchiveSnapshotId(), row.newest);
    EXPECT_EQ(manager.GetLatestDbArchivePath(),
              row.newest == -1 ? std::string() : kVaultFolder + "/DB/" + Padded(row.newest));
  }
}

TEST_F(VaultDbManagerTest, PurgeKeepsTheNewestArchivesAndTheirSegmentsOnly) {
  struct Case {
    const char* name;
    std::uint64_t keep;
    std::vector<std::string> remaining;
  };
  const std::vector<std::string> all = {
      "0000000001", "0000000001.signature", "0000000001/0000000001",
      "0000000002", "0000000003",           "0000000004",
      "0000000005", "0000000006",           "0000000006/0000000001",
      "0000000007", "0000000007.signature", "0000000009/0000000002",
  };
  const std::vector<Case> cases = {
      {"keep 5 of 7",
       5,
       {"0000000003", "0000000004", "0000000005", "0000000006", "0000000006/0000000001", "0000000007",
        "0000000007.signature"}},
      {"keep all",
       7,
       {"0000000001", "0000000001.signature", "0000000001/0000000001", "0000000002", "0000000003", "0000000004",
        "0000000005", "0000000006", "0000000006/0000000001", "0000000007", "0000000007.signature"}},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    const auto storage = boost::make_shared<ObjectListingFs>();
    for (const std::string& object : all) {
      storage->Add(kVaultFolder + "/DB/" + object);
    }
    VaultDbManager manager(Path(mCacheDir.string()), kVaultId, storage, false, "", "");
    storage->calls.clear();
    manager.PurgeOldDatabasesFromStorage(row.keep);

    std::vector<std::string> expected;
    for (const std::string& object : row.remaining) {
      expected.push_back(kVaultFolder + "/DB/" + object);
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(storage->Names(), expected);
  }

  // The companion goes before its archive.
  const auto storage = boost::make_shared<ObjectListingFs>();
  storage->Add(kVaultFolder + "/DB/0000000001");
  storage->Add(kVaultFolder + "/DB/0000000001.signature");
  storage->Add(kVaultFolder + "/DB/0000000002");
  VaultDbManager manager(Path(mCacheDir.string()), kVaultId, storage, false, "", "");
  storage->calls.clear();
  manager.PurgeOldDatabasesFromStorage(1);
  std::vector<std::string> deletes;
  for (const std::string& call : storage->calls) {
    if (call.rfind("Delete ", 0) == 0) {
      deletes.push_back(call);
    }
  }
  EXPECT_EQ(deletes, (std::vector<std::string>{"Delete " + kVaultFolder + "/DB/0000000001.signature",
                                               "Delete " + kVaultFolder + "/DB/0000000001"}));
}

TEST_F(VaultDbManagerTest, ArchivesOfEveryCloseArePurgedInLocalStorage) {
  auto manager = Manager();
  for (int i = 0; i < 7; ++i) {
    AddSnapshots(*manager->Open(true, true), 1);
    DbUploadInfo info;
    manager->Close(info, true);
  }
  EXPECT_EQ(manager->GetLatestDbArchiveSnapshotId(), 7);
  manager->PurgeOldDatabasesFromStorage(VaultDbManager::BACKUP_ARCHIVES_KEPT);
  std::vector<std::string> names;
  for (const auto& entry : stdfs::directory_iterator(StoredArchive(1).parent_path())) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{Padded(3), Padded(4), Padded(5), Padded(6), Padded(7)}));
}

// A temporary that a killed archive upload left in local storage is never taken for an archive, and the purge
// removes it once it is stale (one still fresh may be an upload going on).
TEST_F(VaultDbManagerTest, ATemporaryLeftInTheArchiveFolderIsNoArchiveAndThePurgeRemovesItOnceStale) {
  ArchiveVault(3);
  const stdfs::path folder = StoredArchive(3).parent_path();
  const std::string stale = "." + Padded(9) + ".0123456789abcdef.partial";
  const std::string fresh = "." + Padded(8) + ".fedcba9876543210.partial";
  WriteWhole(folder / stale, "cut off");
  WriteWhole(folder / fresh, "on its way");
  stdfs::last_write_time(folder / stale, stdfs::file_time_type::clock::now() - std::chrono::hours(25));

  auto manager = Manager();
  EXPECT_EQ(manager->GetLatestDbArchiveSnapshotId(), 3);
  manager->PurgeOldDatabasesFromStorage(VaultDbManager::BACKUP_ARCHIVES_KEPT);
  EXPECT_EQ(StoredNames(), (std::vector<std::string>{fresh, Padded(3)}));
}

// ---- Opening, closing and the ways back after a crash.

TEST_F(VaultDbManagerTest, OpeningANewVaultAndAnOpenOne) {
  ExpectError([&] { Manager()->Open(false, true); }, ExCode::VaultDbNotFound,
              "Failed to locate Vault DB locally or in storage.");
  EXPECT_FALSE(stdfs::exists(DbFile()));

  auto manager = Manager();
  const VaultDbPtr db = manager->Open(true, true);
  EXPECT_TRUE(db->IsOpen());
  EXPECT_EQ(db->GetLastSnapshotId(), 0);
  EXPECT_EQ(db->GetIntKeyValue("lastcleanupindex", -1), 0);

  // The open handle is handed out again without a look at storage.
  const int listings = mStorage->listings;
  EXPECT_EQ(manager->Open(false, false), db);
  EXPECT_EQ(mStorage->listings, listings);

  // Reset closes (here without upload) and opens a new handle; the old one is closed.
  const VaultDbPtr again = manager->Reset(false);
  EXPECT_NE(again, db);
  EXPECT_FALSE(db->IsOpen());
  EXPECT_TRUE(again->IsOpen());
  EXPECT_FALSE(stdfs::exists(StoredArchive(0)));

  // Closing with upload: nothing held, nothing sent.
  manager->Close();
  DbUploadInfo info{7, 7};
  manager->Close(info, true);
  EXPECT_EQ(info.bytes, 0u);
  EXPECT_EQ(info.seconds, 0);
  EXPECT_FALSE(stdfs::exists(StoredArchive(0).parent_path()));
}

TEST_F(VaultDbManagerTest, TheLastCleanupIndexIsSetOnlyWhereMissing) {
  auto manager = Manager();
  VaultDbPtr db = manager->Open(true, true);
  for (const std::int64_t value : {std::int64_t{0}, std::int64_t{7}}) {
    SetLastCleanupIndex(*db, static_cast<int>(value));
    db = manager->Reset(false);
    EXPECT_EQ(db->GetIntKeyValue("lastcleanupindex", -1), value);
  }
}

TEST_F(VaultDbManagerTest, ALocalDatabaseOlderThanStorageCatchesUpAndANewerOneStays) {
  ArchiveVault(3);
  // The local copy went back in time (a restore of the machine): snapshots 1 and 2 only.
  {
    RawDb raw(DbFile().string());
    raw.Exec("delete from snapshots where snapshotid = 3;");
  }
  auto manager = Manager();
  VaultDbPtr db = manager->Open(false, true);
  EXPECT_EQ(db->GetLastSnapshotId(), 3);
  EXPECT_EQ(mStorage->reads, 1);

  // A newer local database is used as it is.
  AddSnapshots(*db, 1);
  manager->Close();
  db = manager->Open(false, true);
  EXPECT_EQ(db->GetLastSnapshotId(), 4);
  EXPECT_EQ(mStorage->reads, 1);
}

// Every way in which the newest archive can be broken: the open falls back to the archive before it (or to a
// local database that is newer than that), never to nothing.
TEST_F(VaultDbManagerTest, ABrokenNewestArchiveMakesTheOpenFallBack) {
  struct Case {
    const char* name;
    bool encrypted;
    std::function<void(const stdfs::path&)> damage;  // of the stored archive 3
  };
  const auto cut = [](const stdfs::path& stored) { WriteWhole(stored, ReadWhole(stored).substr(0, 40)); };
  const auto flip = [](const stdfs::path& stored) {
    std::string bytes = ReadWhole(stored);
    bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x01);
    WriteWhole(stored, bytes);
  };
  const auto empty = [](const stdfs::path& stored) { WriteWhole(stored, ""); };
  const auto notADatabase = [](const stdfs::path& stored) { WriteWhole(stored, std::string(8192, 'x')); };
  // What a process killed between the data and its side file used to leave.
  const auto unmarked = [](const stdfs::path& stored) { stdfs::remove(stored.string() + LocalFs::kMetadataSuffix); };
  const std::vector<Case> cases = {
      {"plain, cut short", false, cut},
      {"plain, one bit flipped", false, flip},
      {"plain, empty", false, empty},
      {"plain, not a database", false, notADatabase},
      {"encrypted, cut short", true, cut},
      {"encrypted, one bit flipped", true, flip},
      {"encrypted, without its mark", true, unmarked},
  };
  UseMasterKey();
  const stdfs::path otherCache = mRoot.Get() / "other-cache";
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    stdfs::remove_all(mStorageDir / "BACKUPS");
    stdfs::remove_all(mCacheDir);
    stdfs::remove_all(otherCache);
    ArchiveVault(2, row.encrypted);
    {
      auto manager = Manager(row.encrypted);
      AddSnapshots(*manager->Open(false, true), 1);
      DbUploadInfo info;
      manager->Close(info, true);
    }
    ASSERT_TRUE(stdfs::exists(StoredArchive(3)));
    row.damage(StoredArchive(3));

    // A machine with an empty cache: the archive before.
    {
      LogCapture log;
      auto manager = Manager(otherCache, row.encrypted);
      VaultDbPtr db;
      ASSERT_NO_THROW(db = manager->Open(false, true));
      EXPECT_EQ(db->GetLastSnapshotId(), 2);
      EXPECT_EQ(db->GetStrKeyValue("marker", ""), "archived");
      const std::vector<std::string> warnings = log.Messages("WARN");
      EXPECT_TRUE(std::any_of(warnings.begin(), warnings.end(), [](const std::string& message) {
        return message.find("archive is unusable") != std::string::npos &&
               message.find("snapshot_id=3") != std::string::npos;
      })) << ::testing::PrintToString(warnings);
      EXPECT_FALSE(stdfs::exists(DbFile(otherCache).string() + ".download"));
    }

    // A local database older than storage catches up as far as it can, with the archive before.
    {
      RawDb raw(DbFile().string());
      raw.Exec("delete from snapshots where snapshotid >= 2;");
    }
    {
      auto manager = Manager(row.encrypted);
      EXPECT_EQ(manager->Open(false, true)->GetLastSnapshotId(), 2);
    }

    // Where no archive newer than the local database is usable, the local one stays as it was.
    {
      RawDb raw(DbFile().string());
      raw.Exec("delete from snapshots where snapshotid >= 2; delete from keyvalues where key = 'marker';");
    }
    stdfs::remove(StoredArchive(2));
    {
      auto manager = Manager(row.encrypted);
      const VaultDbPtr db = manager->Open(false, true);
      EXPECT_EQ(db->GetLastSnapshotId(), 1);
      EXPECT_EQ(db->GetStrKeyValue("marker", "none"), "none");
      EXPECT_FALSE(stdfs::exists(DbFile().string() + ".download"));
    }

    // With no usable archive at all, an empty cache cannot open the vault: the newest archive's failure.
    stdfs::remove_all(otherCache);
    EXPECT_THROW(Manager(otherCache, row.encrypted)->Open(false, true), Exception);
    EXPECT_FALSE(stdfs::exists(DbFile(otherCache)));
  }
}

// A failure to fetch the newest archive says nothing of its content: the open fails and neither falls back to an
// older archive (whose ids the next backup would reuse) nor replaces the local database.
TEST_F(VaultDbManagerTest, AFailureToFetchTheNewestArchiveFailsTheOpenWithoutFallingBack) {
  const std::vector<std::pair<const char*, ExCode::Type>> cases = {
      {"network", ExCode::HttpRequestFailed},       {"server error", ExCode::UnexpectedStorageStatus},
      {"refused", ExCode::AuthenticationRefused},   {"local read", ExCode::ReadFailed},
      {"no file handle", ExCode::TooManyOpenFiles}, {"system call", ExCode::OsCallFailed},
  };
  const stdfs::path otherCache = mRoot.Get() / "other-cache";
  for (const auto& [name, code] : cases) {
    SCOPED_TRACE(name);
    stdfs::remove_all(mStorageDir / "BACKUPS");
    stdfs::remove_all(mCacheDir);
    stdfs::remove_all(otherCache);
    ArchiveVault(2);
    {
      auto manager = Manager();
      AddSnapshots(*manager->Open(false, true), 1);
      DbUploadInfo info;
      manager->Close(info, true);
    }
    ASSERT_TRUE(stdfs::exists(StoredArchive(3)));
    {
      RawDb raw(DbFile().string());
      raw.Exec("delete from snapshots where snapshotid >= 2;");
    }
    const std::string newest = Padded(3);
    mStorage->beforeRead = [&newest, code = code](const Path& path) {
      if (path.ToString().find(newest) != std::string::npos) {
        ZEL_THROW(code, "the transfer broke off");
      }
    };
    mStorage->reads = 0;

    // An empty cache: no database is made from an older archive.
    const Exception fresh = ThrownError([&] { Manager(otherCache)->Open(false, true); });
    EXPECT_EQ(fresh.GetOriginatingErrorCode(), code) << fresh.GetFullDescription();
    EXPECT_FALSE(stdfs::exists(DbFile(otherCache)));
    // A local database behind storage stays as it was.
    const Exception behind = ThrownError([&] { Manager()->Open(false, true); });
    EXPECT_EQ(behind.GetOriginatingErrorCode(), code) << behind.GetFullDescription();
    EXPECT_EQ(mStorage->reads, 2);
    {
      RawDb raw(DbFile().string());
      EXPECT_EQ(raw.Rows("select max(snapshotid) from snapshots;"), std::vector<std::string>{"1"});
    }

    // Once the transfer works again, the newest archive is used.
    mStorage->beforeRead = nullptr;
    EXPECT_EQ(Manager(otherCache)->Open(false, true)->GetLastSnapshotId(), 3);
    EXPECT_EQ(Manager()->Open(false, true)->GetLastSnapshotId(), 3);
  }
}

TEST_F(VaultDbManagerTest, APurgeNeverCountsABrokenArchiveAmongThoseItKeeps) {
  auto manager = Manager();
  for (int i = 0; i < 4; ++i) {
    AddSnapshots(*manager->Open(true, true), 1);
    DbUploadInfo info;
    manager->Close(info, true);
  }
  WriteWhole(StoredArchive(4), "broken");

  auto other = Manager(mRoot.Get() / "other-cache");
  EXPECT_EQ(other->Open(false, true)->GetLastSnapshotId(), 3);
  other->Close();
  other->PurgeOldDatabasesFromStorage(2);
  EXPECT_EQ(StoredNames(), (std::vector<std::string>{Padded(2), Padded(3), Padded(4)}));
}

TEST_F(VaultDbManagerTest, AnArchiveCutOffInLocalStorageNeverTakesTheArchivesName) {
  ArchiveVault(2);
  auto manager = Manager();
  AddSnapshots(*manager->Open(false, true), 1);
  mStorage->failWrites = true;
  DbUploadInfo info;
  EXPECT_THROW(manager->Close(info, true), Exception);
  mStorage->failWrites = false;
  EXPECT_EQ(StoredNames(), (std::vector<std::string>{Padded(2)}));

  // Another machine opens the vault as it was before the cut-off upload.
  EXPECT_EQ(Manager(mRoot.Get() / "other-cache")->Open(false, true)->GetLastSnapshotId(), 2);
}

TEST_F(VaultDbManagerTest, ALockedNewerDatabaseIsKeptAndOpensOnceTheLockIsGone) {
  ArchiveVault(2);
  {
    auto manager = Manager();
    AddSnapshots(*manager->Open(false, true), 1);
    manager->Close();
  }
  // Another process holds the database: the opening fails, the newer local database stays where it is.
  {
    RawDb holder(DbFile().string());
    holder.Exec("BEGIN EXCLUSIVE;");
    auto manager = Manager();
    const Exception error = ThrownError([&] { manager->Open(false, true); });
    EXPECT_EQ(error.GetOriginatingErrorCode(), ExCode::Database) << error.GetFullDescription();
    EXPECT_NE(error.GetFullDescription().find("locked"), std::string::npos) << error.GetFullDescription();
    EXPECT_TRUE(stdfs::exists(DbFile()));
    EXPECT_TRUE(SetAside().empty());
    holder.Exec("ROLLBACK;");
  }
  // The next run opens it with its newest snapshot; nothing is fetched.
  mStorage->reads = 0;
  EXPECT_EQ(Manager()->Open(false, true)->GetLastSnapshotId(), 3);
  EXPECT_EQ(mStorage->reads, 0);
}

TEST_F(VaultDbManagerTest, AnUnopenableLocalFileIsSetAsideAlsoWhenStorageHoldsAnArchive) {
  ArchiveVault(2);
  const std::string garbage(8192, 'x');
  WriteWhole(DbFile(), garbage);
  WriteWhole(DbFile().string() + "-wal", "stale log");

  auto manager = Manager();
  const Exception error = ThrownError([&] { manager->Open(true, true); });
  EXPECT_EQ(error.GetOriginatingErrorCode(), ExCode::Database);
  EXPECT_FALSE(stdfs::exists(DbFile()));
  EXPECT_FALSE(stdfs::exists(DbFile().string() + "-wal"));
  const std::vector<stdfs::path> aside = SetAside();
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(ReadWhole(aside[0]), garbage);

  // The same manager drops its closed handle and fetches the archive.
  LogCapture log;
  const VaultDbPtr db = manager->Open(false, false);
  EXPECT_EQ(db->GetLastSnapshotId(), 2);
  const std::vector<std::string> warnings = log.Messages("WARN");
  EXPECT_NE(std::find(warnings.begin(), warnings.end(), "DB: Vault DB not closed using VaultDbManager::Close()"),
            warnings.end());
  EXPECT_EQ(SetAside(), aside);
}

TEST_F(VaultDbManagerTest, AnUnopenableLocalFileWithoutAnArchiveIsSetAsideNotDeleted) {
  const std::string garbage(8192, 'x');
  WriteWhole(DbFile(), garbage);

  auto manager = Manager();
  const Exception error = ThrownError([&] { manager->Open(true, true); });
  EXPECT_EQ(error.GetErrorCode(), ExCode::VaultDbNotFound);
  EXPECT_NE(error.GetDescription().find("5004"), std::string::npos) << error.GetDescription();

  std::vector<stdfs::path> aside;
  for (const auto& entry : stdfs::directory_iterator(mCacheDir)) {
    if (entry.path().filename().string().find("-backup.db.damaged-") != std::string::npos) {
      aside.push_back(entry.path());
    }
  }
  std::sort(aside.begin(), aside.end());
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(ReadWhole(aside[0]), garbage);
  EXPECT_FALSE(stdfs::exists(DbFile()));

  // The next opening starts an empty vault beside the kept copy.
  const VaultDbPtr db = manager->Open(true, true);
  EXPECT_EQ(db->GetLastSnapshotId(), 0);
  EXPECT_TRUE(stdfs::exists(aside[0]));
}

TEST_F(VaultDbManagerTest, ADatabaseThatFailsTheQuickCheckIsRefusedAndTakenOutOfTheWay) {
  {
    auto manager = Manager();
    const VaultDbPtr db = manager->Open(true, true);
    AddSnapshots(*db, 1);
    for (int i = 0; i < 400; ++i) {
      db->SetStrKeyValue("padding " + std::to_string(i), std::string(300, static_cast<char>('a' + i % 26)));
    }
  }
  // Damage one page of the key values' table or index, well away from the schema and the snapshots.
  ASSERT_NO_FATAL_FAILURE(DamageAPageNearTheEnd(DbFile()));

  auto manager = Manager();
  ExpectError([&] { manager->Open(true, true); }, ExCode::Database, "Failed to verify database.");
  // No archive: the damaged file is kept aside, and the next opening starts afresh.
  EXPECT_FALSE(stdfs::exists(DbFile()));
  EXPECT_EQ(manager->Open(true, true)->GetLastSnapshotId(), 0);
}

// A database unpacked from an archive is checked before it takes the local file's name; a local file that no
// download replaced, because the newer archive was unusable, is checked by the opening itself.
TEST_F(VaultDbManagerTest, AnOlderDamagedLocalDatabaseIsCheckedUnlessADownloadReplacedIt) {
  struct Case {
    const char* name;
    bool archiveUsable;
  };
  for (const Case& row : {Case{"usable archive", true}, Case{"archive cut short", false}}) {
    SCOPED_TRACE(row.name);
    stdfs::remove_all(mStorageDir / "BACKUPS");
    stdfs::remove_all(mCacheDir);
    {
      auto manager = Manager();
      const VaultDbPtr db = manager->Open(true, true);
      AddSnapshots(*db, 1);
      for (int i = 0; i < 400; ++i) {
        db->SetStrKeyValue("padding " + std::to_string(i), std::string(300, static_cast<char>('a' + i % 26)));
      }
      DbUploadInfo info;
      manager->Close(info, true);
    }
    ASSERT_TRUE(stdfs::exists(StoredArchive(1)));
    {
      RawDb raw(DbFile().string());
      raw.Exec("delete from snapshots;");
    }
    ASSERT_NO_FATAL_FAILURE(DamageAPageNearTheEnd(DbFile()));
    if (!row.archiveUsable) {
      WriteWhole(StoredArchive(1), ReadWhole(StoredArchive(1)).substr(0, 40));
    }

    auto manager = Manager();
    if (row.archiveUsable) {
      VaultDbPtr db;
      ASSERT_NO_THROW(db = manager->Open(false, true));
      EXPECT_EQ(db->GetLastSnapshotId(), 1);
      EXPECT_TRUE(VaultDbManager::Verify(db, false));
    } else {
      ExpectError([&] { manager->Open(false, true); }, ExCode::Database, "Failed to verify database.");
      EXPECT_FALSE(stdfs::exists(DbFile()));
      EXPECT_EQ(SetAside().size(), 1u);
    }
  }
}

TEST_F(VaultDbManagerTest, AfterACrashTheLogIsReplayedAndTheInterruptedSnapshotRolledBack) {
  // A backup was running when the machine went down: its snapshot is in progress, a file version it added is
  // committed in the write-ahead log only.
  stdfs::path crashedCache = mRoot.Get() / "crashed";
  {
    auto manager = Manager();
    AddSnapshots(*manager->Open(true, true), 1);
    manager->Close();
    RawDb running(DbFile().string());
    running.Exec(
        "PRAGMA journal_mode = WAL; PRAGMA wal_autocheckpoint = 0;"
        "insert or ignore into directories (directoryid, path, parentdirectoryid) values (0, '', null);"
        "insert into backupconfigurations (backupconfigurationid, externalid, cleanupdays) "
        "values ('config', 'config', 30);"
        "insert into snapshots (snapshotid, startdate, state, cleanupindex, backupconfigurationid) "
        "values (2, 1600000000, 0, 2000000000, 'config');"
        "insert into files (fileid, directoryid, filename, metadata, size, dataoffset, type, lastmodified, "
        "addedinsnapshotid, lastsnapshotid, cleanupindex, backupconfigurationid, deviceid, devicefileid, digest) "
        "values (1, 0, 'a.txt', '{}', 1, 0, 0, 0, 2, 2000000000, 2000000000, 'config', 0, 0, 'd');");
    ASSERT_TRUE(stdfs::exists(DbFile().string() + "-wal"));
    stdfs::create_directories(crashedCache);
    for (const char* suffix : {"", "-wal", "-shm"}) {
      stdfs::copy_file(DbFile().string() + suffix, DbFile(crashedCache).string() + suffix);
    }
  }

  // The backup job's roll-back with no database open: opened, rolled back, closed.
  auto manager = Manager(crashedCache);
  manager->CleanupSnapshot(2);
  EXPECT_FALSE(manager->GetDatabase());
  {
    RawDb raw(DbFile(crashedCache).string());
    EXPECT_EQ(raw.Rows("select lastsnapshotid, cleanupindex from files;"), (std::vector<std::string>{"0|0"}));
  }

  // With the database open the roll-back runs on the open handle.
  const VaultDbPtr db = manager->Open(true, true);
  EXPECT_EQ(db->GetLastSnapshotId(), 2);
  {
    RawDb raw(DbFile(crashedCache).string());
    raw.Exec("update files set lastsnapshotid = 2000000000, cleanupindex = 2000000000;");
  }
  manager->CleanupSnapshot(2);
  EXPECT_TRUE(db->IsOpen());
  {
    RawDb raw(DbFile(crashedCache).string());
    EXPECT_EQ(raw.Rows("select lastsnapshotid, cleanupindex from files;"), (std::vector<std::string>{"0|0"}));
  }

  // No database file at all: nothing is created.
  auto empty = Manager(mRoot.Get() / "never");
  empty->CleanupSnapshot(2);
  EXPECT_FALSE(stdfs::exists(DbFile(mRoot.Get() / "never")));
}

TEST_F(VaultDbManagerTest, ASnapshotThatCompletedIsLeftAsItIsByTheRollBack) {
  // A backup stopped while its database was being archived: snapshot 2 is complete and holds the current version
  // of a file; the database is closed.
  {
    auto manager = Manager();
    AddSnapshots(*manager->Open(true, true), 1);
    manager->Close();
    RawDb raw(DbFile().string());
    raw.Exec(
        "insert or ignore into directories (directoryid, path, parentdirectoryid) values (0, '', null);"
        "insert into backupconfigurations (backupconfigurationid, externalid, cleanupdays) "
        "values ('config', 'config', 30);"
        "insert into snapshots (snapshotid, startdate, state, cleanupindex, backupconfigurationid) "
        "values (2, 1600000000, 1, 2000000000, 'config');"
        "insert into files (fileid, directoryid, filename, metadata, size, dataoffset, type, lastmodified, "
        "addedinsnapshotid, lastsnapshotid, cleanupindex, backupconfigurationid, deviceid, devicefileid, digest) "
        "values (1, 0, 'a.txt', '{}', 1, 0, 0, 0, 2, 2000000000, 2000000000, 'config', 0, 0, 'd');");
  }
  const auto vaultRows = [this] {
    RawDb raw(DbFile().string());
    std::vector<std::string> rows = raw.Rows("select fileid, lastsnapshotid, cleanupindex from files;");
    for (const std::string& row : raw.Rows("select snapshotid, state from snapshots order by snapshotid;")) {
      rows.push_back(row);
    }
    return rows;
  };
  const std::vector<std::string> before = vaultRows();
  ASSERT_EQ(before, (std::vector<std::string>{"1|2000000000|2000000000", "1|1", "2|1"}));

  // Reopened for the roll-back, and with the database open: untouched either way, and no error for the caller.
  auto manager = Manager();
  manager->CleanupSnapshot(2);
  EXPECT_FALSE(manager->GetDatabase());
  EXPECT_EQ(vaultRows(), before);

  const VaultDbPtr db = manager->Open(true, true);
  manager->CleanupSnapshot(2);
  EXPECT_TRUE(db->IsOpen());
  EXPECT_EQ(vaultRows(), before);
}

TEST_F(VaultDbManagerTest, DestructionClosesTheDatabase) {
  VaultDbPtr db;
  {
    auto manager = Manager();
    db = manager->Open(true, true);
  }
  EXPECT_FALSE(db->IsOpen());
  EXPECT_FALSE(stdfs::exists(StoredArchive(0).parent_path()));
}

}  // namespace
}  // namespace zel::test
