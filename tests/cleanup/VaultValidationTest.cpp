// Vault validation: the merge of the bundle listing with the database's bundles, the marks it leaves down to the
// files, the report's errors, and when validation is deep.

#include "cleanup/CleanupTestSupport.h"
#include "foundation/CleanString.h"
#include "fs/LocalFsTestSupport.h"
#include "objectstore/FakeStore.h"
#include "objectstore/NimbaraConnection.h"
#include "objectstore/NimbaraFs.h"
#include "support/SwiftPeer.h"
#include "support/TestPki.h"

#include <gtest/gtest.h>

#include <boost/date_time/gregorian/gregorian.hpp>
#include <boost/date_time/posix_time/conversion.hpp>

#include <chrono>
#include <filesystem>

namespace zel {
namespace {

using test::CleanupFixture;
using test::kNow;
using test::RawDb;

class VaultValidationTest : public CleanupFixture {
 protected:
  // Bundles 1 to 5 with a block each, and one file per bundle (named after it) plus one that uses bundles 3 and 4.
  void BuildVault() {
    auto vault = Build();
    const std::string config = vault->Configuration("cfg", 30);
    const std::int64_t snapshot = vault->Snapshot(config, kNow - 86400, test::kCurrentWeek + 10);
    std::vector<std::int64_t> blocks;
    for (int i = 1; i <= 5; ++i) {
      blocks.push_back(vault->Bundle({test::Incompressible(300, static_cast<std::uint64_t>(i))}).at(0));
      vault->File(config, "f" + std::to_string(i), snapshot, {blocks.back()});
    }
    vault->File(config, "f34", snapshot, {blocks[2], blocks[3]});
    for (std::int64_t bundle = 1; bundle <= 5; ++bundle) {
      mMd5[bundle] = vault->Db().GetBundleMd5(bundle);
    }
    mStorage->ClearRequests();
  }
  std::string Marked() {
    std::string marked;
    for (const std::string& row : Rows("select bundleid from bundles where notvalidflag = 1 order by bundleid;")) {
      marked += row + " ";
    }
    for (const std::string& row : Rows("select filename from files where notvalidflag = 1 order by filename;")) {
      marked += row + " ";
    }
    return marked;
  }
  std::vector<std::string> ReportedPaths() {
    std::vector<std::string> paths;
    for (const CleanupEngineReport::Error& error : mReport.GetErrors()) {
      EXPECT_EQ(error.mType, 108);
      paths.push_back(error.mPath);
    }
    return paths;
  }

  std::map<std::int64_t, std::string> mMd5;
};

TEST_F(VaultValidationTest, MergeOfStorageAndDatabase) {
  BuildVault();
  // As the object store lists them: bundle 2 intact, 3 gone, 4 with another MD5, 9 unknown to the database,
  // and an entry that is no bundle.
  std::filesystem::remove(BundleObject(3));
  test::WriteRaw(BundleObject(9), "orphan");
  test::WriteRaw(BundleObject(1).parent_path() / "notes.txt", "not a bundle");
  for (std::int64_t bundle : {1, 2, 5}) {
    mStorage->ReportMd5(BundleObject(bundle).filename().string(), mMd5[bundle]);
  }
  mStorage->ReportMd5(BundleObject(4).filename().string(), std::string(32, 'f'));
  // Bundle 5 has no MD5 in the database: it counts as valid whatever storage says.
  mStorage->ReportMd5(BundleObject(5).filename().string(), std::string(32, 'e'));
  RawDb(DbFile().GetText())
      .Exec(
          "update bundles set md5 = '' where bundleid = 5;"
          "update bundles set notvalidflag = 1 where bundleid = 1;");
  mSettings.mDeepValidation = false;
  RawDb(DbFile().GetText())
      .Exec(
          "insert into keyvalues (key, strvalue) values ('lastdeepvalidation', '" +
          boost::gregorian::to_simple_string(boost::posix_time::from_time_t(kNow).date() - boost::gregorian::days(1)) +
          "');");

  test::LogCapture log;
  Engine().ExecuteOpenDb();
  Engine().ExecuteVaultValidation();

  // The old mark of bundle 1 is cleared; 3 and 4 and the files using them are marked; 9 stays in storage.
  EXPECT_EQ(Marked(), "3 4 f3 f34 f4 ");
  EXPECT_TRUE(std::filesystem::exists(BundleObject(9)));
  EXPECT_TRUE(mStorage->Requests("STAT", "BUNDLES/").empty());  // quick: no look-up per bundle
  // One error per file, also for the file that lost blocks of two bundles.
  EXPECT_EQ(ReportedPaths(), (std::vector<std::string>{"/data/f3", "/data/f4", "/data/f34"}));
  std::vector<std::string> lines;
  for (const test::LogRecord& record : log.Records()) {
    if (record.level == "ERROR") {
      lines.push_back(record.message);
    }
  }
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "Bundle found in DB but not found in nimbara: 3",
                       "VaultValidation: Bundle MD5 in DB differs from that in storage {bundle_id=4}",
                       "Orphaned bundle found in nimbara: 9",
                   }));
}

TEST_F(VaultValidationTest, DeepValidationLooksUpEveryBundle) {
  BuildVault();
  mSettings.mDeepValidation = true;
  test::LogCapture log;
  Engine().ExecuteOpenDb();
  // Listed, but no longer found on its own.
  std::filesystem::remove(BundleObject(5));
  // A storage that keeps no MD5s (a local disk) lists none: nothing is compared, nothing marked for it.
  Engine().ExecuteVaultValidation();
  EXPECT_EQ(Marked(), "5 f5 ");
  EXPECT_EQ(mStorage->Requests("STAT", "BUNDLES/00").size(), 4u);

  // A look-up that fails says nothing about the bundle: the validation fails and the marks stay as they were.
  mStorage->SetHook([](const std::string& kind, const std::string& path) {
    if (kind == "STAT" && path.find("BUNDLES/0000000002") != std::string::npos) {
      test::FailWrite("stat failed");
    }
  });
  test::ExpectError([&] { Engine().ExecuteVaultValidation(); }, ExCode::Rethrown);
  EXPECT_EQ(Marked(), "5 f5 ");
}

TEST_F(VaultValidationTest, StorageListingEndsFirstOrDatabaseEndsFirst) {
  BuildVault();
  // Storage holds only 1 and 2 (the database's 3 to 5 are missing), then 7 and 8 that the database lacks.
  for (std::int64_t bundle : {3, 4, 5}) {
    std::filesystem::remove(BundleObject(bundle));
  }
  test::WriteRaw(BundleObject(7), "seven");
  test::WriteRaw(BundleObject(8), "eight");
  test::LogCapture log;
  Engine().ExecuteOpenDb();
  Engine().ExecuteVaultValidation();
  EXPECT_EQ(Marked(), "3 4 5 f3 f34 f4 f5 ");
  int orphans = 0;
  for (const test::LogRecord& record : log.Records()) {
    orphans += record.message.rfind("Orphaned bundle found in nimbara: ", 0) == 0 ? 1 : 0;
  }
  EXPECT_EQ(orphans, 2);

  // A failed validation leaves the marks of the last one.
  mStorage->SetHook([](const std::string& kind, const std::string&) {
    if (kind == "LIST") {
      test::FailWrite("listing failed");
    }
  });
  test::ExpectError([&] { Engine().ExecuteVaultValidation(); }, ExCode::Rethrown);
  EXPECT_EQ(Marked(), "3 4 5 f3 f34 f4 f5 ");
  Engine().GetVaultDb()->BeginTransaction();  // none was left open
  Engine().GetVaultDb()->RollbackTransaction();
}

// On the object store the bundle folder is no object of its own: only a listing can tell that it is empty, and a
// listing that fails tells nothing.
TEST_F(VaultValidationTest, OnTheObjectStoreOnlyARealListingEmptiesTheBundleFolder) {
  BuildVault();
  test::FakeStore store;
  store.PutContainer("vault");
  test::TestClient client(test::TestPki::Get().caCert.string());
  const auto connection = boost::make_shared<NimbaraConnection>(
      store.VolumeUrl("vault"), [] { return CleanString(test::FakeStore::kToken); }, NimbaraConnection::kMaxSegmentSize,
      client.Get());
  const auto objectStore = boost::make_shared<NimbaraFs>(connection, "vault");
  const auto putBundles = [&] {
    for (std::int64_t bundle = 1; bundle <= 5; ++bundle) {
      store.PutObject("vault", VolumeManager::GetBundlePath(test::kCleanupVaultId, bundle).GetText(),
                      test::ReadRaw(BundleObject(bundle)));
    }
  };
  const auto failBundleListings = [&](int status) {
    store.SetScript([status](const test::StoreRequest& request) -> std::optional<test::StoreReply> {
      if (request.method == "GET" && request.Query("prefix").find("/BUNDLES/") != std::string::npos) {
        test::StoreReply reply;
        reply.status = status;
        return reply;
      }
      return std::nullopt;
    });
  };
  struct Row {
    const char* name;
    std::function<void()> arrange;
    bool fails;
    const char* marked;
  };
  const std::vector<Row> rows = {
      {"every bundle listed", putBundles, false, ""},
      {"the listing fails", [&] { failBundleListings(500); }, true, "1 f1 "},
      {"the listing is refused", [&] { failBundleListings(403); }, true, "1 f1 "},
      // A lost container: the database's bundles were somewhere, so this tells nothing about them.
      {"the container is not found", [&] { failBundleListings(404); }, true, "1 f1 "},
      // No bundle folder at all reads as "no bundles" only for a vault whose database lists none.
      {"no bundle listed",
       [&] {
         store.SetScript(nullptr);
         for (const std::string& name : store.ObjectNames("vault")) {
           objectStore->Delete(Path(name, PathStyle::Storage));
         }
       },
       true, "1 f1 "},
  };
  // The rows run in order on one store.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    row.arrange();
    // An earlier validation left a mark on bundle 1.
    RawDb(DbFile().GetText())
        .Exec(
            "update bundles set notvalidflag = (bundleid = 1); "
            "update files set notvalidflag = (filename = 'f1');");
    mEngine = std::make_unique<VaultCleanupEngine>(objectStore, mSettings, mReport, &mPool, MakeSeams());
    mEngine->ExecuteOpenDb();
    if (row.fails) {
      EXPECT_THROW(mEngine->ExecuteVaultValidation(), Exception);
    } else {
      EXPECT_NO_THROW(mEngine->ExecuteVaultValidation());
    }
    EXPECT_EQ(Marked(), row.marked);
    mEngine.reset();
  }
}

// An unmounted backup drive lists as a missing bundle folder: with bundles in the database that is no answer, and
// the marks of an earlier validation stay.
TEST_F(VaultValidationTest, ALocalStorageWithoutABundleFolderFailsWhileTheDatabaseListsBundles) {
  BuildVault();
  std::filesystem::remove_all(BundleObject(1).parent_path());
  RawDb(DbFile().GetText())
      .Exec(
          "update bundles set notvalidflag = (bundleid = 1); "
          "update files set notvalidflag = (filename = 'f1');");
  Engine().ExecuteOpenDb();
  EXPECT_THROW(Engine().ExecuteVaultValidation(), Exception);
  EXPECT_EQ(Marked(), "1 f1 ");
}

// Bundle uploads into local storage that were killed left their temporaries in the bundle folder: none is taken
// for a bundle, and the validation's listing removes those that are stale (a fresh one may be an upload going on).
TEST_F(VaultValidationTest, TheListingOfALocalBundleFolderRemovesStaleTemporariesOfKilledUploads) {
  BuildVault();
  const std::filesystem::path folder = BundleObject(1).parent_path();
  const std::string stale = "." + BundleObject(6).filename().string() + ".0123456789abcdef.partial";
  const std::string fresh = "." + BundleObject(7).filename().string() + ".fedcba9876543210.partial";
  test::WriteRaw(folder / stale, "cut off");
  test::WriteRaw(folder / fresh, "on its way");
  std::filesystem::last_write_time(folder / stale,
                                   std::filesystem::file_time_type::clock::now() - std::chrono::hours(25));

  Engine().ExecuteOpenDb();
  Engine().ExecuteVaultValidation();
  EXPECT_EQ(Marked(), "");
  EXPECT_FALSE(std::filesystem::exists(folder / stale));
  EXPECT_TRUE(std::filesystem::exists(folder / fresh));
}

TEST_F(VaultValidationTest, AVaultWithoutBundlesNeedsNoBundleFolder) {
  Build();
  std::filesystem::remove_all(BundleObject(1).parent_path());
  Engine().ExecuteOpenDb();
  EXPECT_NO_THROW(Engine().ExecuteVaultValidation());
  EXPECT_EQ(Marked(), "");
}

TEST_F(VaultValidationTest, WhenValidationIsDeep) {
  const boost::gregorian::date today = boost::posix_time::from_time_t(kNow).date();
  auto daysAgo = [&](int days) { return boost::gregorian::to_simple_string(today - boost::gregorian::days(days)); };
  struct Row {
    const char* name;
    bool requested;
    std::optional<std::string> stored;
    bool deep;
  } rows[] = {
      {"never validated deeply", false, std::nullopt, true},
      {"27 days ago", false, daysAgo(27), false},
      {"28 days ago", false, daysAgo(28), true},
      {"28 days ago, numeric month", false,
       boost::gregorian::to_iso_extended_string(today - boost::gregorian::days(28)), true},
      {"yesterday, but requested", true, daysAgo(1), true},
      {"unreadable", false, std::string("last spring"), true},
  };
  auto vault = Build();
  vault->Close();
  test::LogCapture log;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RawDb raw(DbFile().GetText());
    raw.Exec("delete from keyvalues where key = 'lastdeepvalidation';");
    if (row.stored) {
      raw.Exec("insert into keyvalues (key, strvalue) values ('lastdeepvalidation', '" + *row.stored + "');");
    }
    mSettings.mDeepValidation = row.requested;
    mEngine.reset();
    Engine().ExecuteOpenDb();
    EXPECT_EQ(Engine().CalculateLastDeepValidation(), row.deep);
    const std::string expected = row.deep ? boost::gregorian::to_simple_string(today) : row.stored.value_or("");
    EXPECT_EQ(Value("select strvalue from keyvalues where key = 'lastdeepvalidation';"), expected);
    Engine().ExecuteCloseDb();
  }
}

TEST(ValidationWeekTest, TheAccountsWeekOfTheMonth) {
  // The sum of the account id's characters, as signed bytes, picks one of weeks 1 to 4.
  EXPECT_EQ(VaultCleanupEngine::GetValidationWeek("a"), 97 % 4 + 1);
  EXPECT_EQ(VaultCleanupEngine::GetValidationWeek("account-1"), 843 % 4 + 1);
  EXPECT_EQ(VaultCleanupEngine::GetValidationWeek(""), 1);
  EXPECT_EQ(VaultCleanupEngine::GetValidationWeek("\xC3\xA9"), (-61 - 87) % 4 + 1);
  const int weeks[] = {0, 1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 2, 2, 3, 3, 3, 3, 3, 3, 3, 4, 4, 4, 4, 4, 4, 4, 5, 5, 5, 5};
  for (int day = 1; day <= 31; ++day) {
    EXPECT_EQ(VaultCleanupEngine::GetWeekOfMonth(day), weeks[day]) << "day " << day;
  }
}

}  // namespace
}  // namespace zel
