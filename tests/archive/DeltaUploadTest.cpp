// The delta upload of vault-database archives against the fake data service, which keeps its objects in the same
// local storage folder as the agent.

#include "archive/FakeDataService.h"
#include "archive/RsyncDeltaUploader.h"
#include "archive/VaultDbManagerFixture.h"
#include "http/HttpClient.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>
#include <boost/regex.hpp>
#include <boost/thread/thread.hpp>

#include <cstdint>
#include <filesystem>
#include <future>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace zel::test {
namespace {

const std::string kHost = "data.example.net";

// The signature files the agent keeps in a folder: "%%%%-%%%%-%%%%-%%%%", lower-case hex digits.
std::vector<stdfs::path> SignatureFiles(const stdfs::path& folder) {
  static const boost::regex pattern("[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}");
  std::vector<stdfs::path> found;
  for (const auto& entry : stdfs::directory_iterator(folder)) {
    if (boost::regex_match(entry.path().filename().string(), pattern)) {
      found.push_back(entry.path());
    }
  }
  return found;
}

// How often the manager gave up on the delta path and sent the whole archive.
int WholeAfterDelta(const LogCapture& log) {
  int count = 0;
  for (const std::string& message : log.Messages("WARN")) {
    count += message.rfind("Delta upload of the vault database failed, sending the whole archive", 0) == 0;
  }
  return count;
}

std::string ArchiveName(std::int64_t snapshotId) {
  return kVaultFolder.substr(1) + "/DB/" + Padded(snapshotId);
}

// Sets the values "filler <first>" and on, count of them, to 4000 random letters each: text that compresses poorly,
// so that a few hundred of them make a large archive.
void FillWithText(VaultDb& db, int first, int count, std::mt19937& random) {
  std::uniform_int_distribution<int> letter('a', 'z');
  std::string value(4000, ' ');
  for (int i = first; i < first + count; ++i) {
    for (char& c : value) {
      c = static_cast<char>(letter(random));
    }
    db.SetStrKeyValue("filler " + std::to_string(i), value);
  }
}

class DeltaUploadTest : public VaultDbManagerTest {
 protected:
  DeltaUploadTest()
      : mService(std::make_shared<LocalStorageView>(mStorageDir)), mClient(Path(TestPki::Get().caCert.string())) {
    mClient.SetSleeper([](std::uint16_t) {});
    mDataServices = mService.Host();
    mConfigure = [this](VaultDbManager& manager) {
      manager.SetDeltaUploader(std::make_unique<RsyncDeltaUploader>(
          mDataServices, manager.GetVaultCacheDirectory(),
          [](const Path& storagePath) {
            return FakeDataService::ObjectPath(storagePath.ConvertStyle(PathStyle::Storage).ToString());
          },
          mClient,
          [] {
            return RsyncDeltaUploader::Credentials{CleanString(FakeDataService::kToken),
                                                   CleanString(FakeDataService::kProjectId)};
          }));
    };
  }

  // Opens the vault, adds a snapshot and closes it with an upload.
  DbUploadInfo UploadNextSnapshot(bool encrypted = false) {
    auto manager = Manager(encrypted);
    AddSnapshots(*manager->Open(true, true), 1);
    DbUploadInfo info;
    manager->Close(info, true);
    return info;
  }

  std::string LocalArchive() const { return ReadWhole(DbFile().string() + ".gz"); }

  // The vault as another machine fetches it: its last snapshot id.
  std::int64_t LastSnapshotElsewhere(bool encrypted = false) {
    const stdfs::path other = mRoot.Get() / "elsewhere";
    stdfs::remove_all(other);
    return Manager(other, encrypted)->Open(false, true)->GetLastSnapshotId();
  }

  FakeDataService mService;
  HttpClient mClient;
};

TEST_F(DeltaUploadTest, TheFirstArchiveAndEncryptedArchivesGoWholeWithoutAskingTheService) {
  ArchiveVault(1);
  EXPECT_TRUE(mService.Requests().empty());
  EXPECT_EQ(ReadWhole(StoredArchive(1)), LocalArchive());

  // An encrypted volume's archives share nothing from one to the next (a fresh salt each): always whole, and they
  // come back on another machine.
  UseMasterKey();
  for (const std::int64_t snapshot : {2, 3}) {
    SCOPED_TRACE(snapshot);
    const DbUploadInfo info = UploadNextSnapshot(true);
    EXPECT_EQ(info.bytes, LocalArchive().size());
    EXPECT_EQ(ReadWhole(StoredArchive(snapshot)), LocalArchive());
    EXPECT_TRUE(stdfs::exists(StoredArchive(snapshot).string() + LocalFs::kMetadataSuffix));
  }
  EXPECT_TRUE(mService.Requests().empty());
  EXPECT_EQ(LastSnapshotElsewhere(true), 3);
}

TEST_F(DeltaUploadTest, TheServiceBuildsTheArchiveFromTheDeltaByteForByte) {
  ArchiveVault(1);
  const std::string source = ReadWhole(StoredArchive(1));

  // While the signature comes in, its file lies in the vault cache folder, the agent's alone.
  std::vector<stdfs::path> duringFetch;
  mService.OnSignatureRequest([&] {
    duringFetch = SignatureFiles(mCacheDir);
    for (const stdfs::path& file : duringFetch) {
      EXPECT_TRUE(stdfs::is_regular_file(stdfs::symlink_status(file)));
      EXPECT_EQ(stdfs::status(file).permissions(), stdfs::perms::owner_read | stdfs::perms::owner_write);
    }
  });
  const LogCapture log(log4cxx::Level::getWarn());
  const DbUploadInfo info = UploadNextSnapshot();
  EXPECT_EQ(WholeAfterDelta(log), 0);

  const std::string archive = LocalArchive();
  const std::string delta = ReadWhole(DbFile().string() + ".gz.delta");
  EXPECT_EQ(info.bytes, archive.size());
  EXPECT_EQ(ReadWhole(StoredArchive(2)), archive);
  EXPECT_FALSE(stdfs::exists(StoredArchive(2).string() + LocalFs::kMetadataSuffix));

  const std::vector<RecordedRequest> requests = mService.Requests();
  ASSERT_EQ(requests.size(), 2u);
  const RecordedRequest& signature = requests[0];
  EXPECT_EQ(signature.method, "GET");
  EXPECT_EQ(signature.target, "/v1.0/signature" + FakeDataService::ObjectPath(ArchiveName(1)));
  const RecordedRequest& patch = requests[1];
  EXPECT_EQ(patch.method, "POST");
  EXPECT_EQ(patch.target, "/v1.0/patch" + FakeDataService::ObjectPath(ArchiveName(1)));
  const std::vector<std::pair<std::string, std::string>> patchHeaders = {
      {"X-Source-Etag", Md5Hex(source)},
      {"X-Target-Etag", Md5Hex(archive)},
      {"X-Target-Length", std::to_string(archive.size())},
      {"Destination", FakeDataService::ObjectPath(ArchiveName(2))},
      {"Content-Type", "application/octet-stream"},
      {"Content-Length", std::to_string(delta.size())},
  };
  for (const auto& [name, value] : patchHeaders) {
    SCOPED_TRACE(name);
    EXPECT_EQ(patch.CountHeader(name), 1);
    EXPECT_EQ(patch.Header(name), value);
  }
  for (const RecordedRequest* request : {&signature, &patch}) {
    EXPECT_EQ(request->CountHeader("X-Auth-Token"), 1);
    EXPECT_EQ(request->Header("X-Auth-Token"), FakeDataService::kToken);
    EXPECT_EQ(request->CountHeader("X-Project-Id"), 1);
    EXPECT_EQ(request->Header("X-Project-Id"), FakeDataService::kProjectId);
  }
  EXPECT_EQ(patch.body, delta);

  EXPECT_EQ(duringFetch.size(), 1u);
  EXPECT_TRUE(SignatureFiles(mCacheDir).empty());
  EXPECT_TRUE(SignatureFiles(stdfs::current_path()).empty());
  EXPECT_EQ(LastSnapshotElsewhere(), 2);
}

TEST_F(DeltaUploadTest, TheDeltaOfALargeDatabaseIsAsLargeAsItsChanges) {
  // About 2 MB of text that compresses poorly, so that the archive is large (and its signature more than the
  // 32 KiB the agent reads it through).
  std::mt19937 random(7);
  const auto fill = [&](VaultDb& db, int first, int count) { FillWithText(db, first, count, random); };
  {
    auto manager = Manager();
    const VaultDbPtr db = manager->Open(true, true);
    AddSnapshots(*db, 1);
    fill(*db, 0, 500);
    DbUploadInfo info;
    manager->Close(info, true);
    ASSERT_GT(info.bytes, 1000000u);
    ASSERT_GT(RsyncSignature(ReadWhole(StoredArchive(1))).size(), 32768u);
  }

  struct Case {
    const char* name;
    int changed;  // values rewritten
    double most;  // the largest delta, as a share of the archive
  };
  const std::vector<Case> cases = {
      {"one value", 1, 0.02},
      {"a fifth of the values", 100, 0.3},
  };
  std::int64_t snapshot = 1;
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    auto manager = Manager();
    const VaultDbPtr db = manager->Open(false, true);
    AddSnapshots(*db, 1);
    fill(*db, 200, row.changed);
    DbUploadInfo info;
    const LogCapture log(log4cxx::Level::getWarn());
    manager->Close(info, true);
    EXPECT_EQ(WholeAfterDelta(log), 0);

    const std::uint64_t delta = stdfs::file_size(DbFile().string() + ".gz.delta");
    EXPECT_LT(static_cast<double>(delta), row.most * static_cast<double>(info.bytes))
        << "delta " << delta << " of an archive of " << info.bytes;
    EXPECT_EQ(ReadWhole(StoredArchive(++snapshot)), LocalArchive());
  }
}

// A service that is slow but keeps going is waited for as long as the archive's size allows, not as a small request
// (the delta is a small part of the archive): the signature coming down in pieces over 2.5 s, and the patch answered
// 4 s after its body, once the service has rebuilt the archive. The client's limits are shortened to a floor of 1 s and
// a rate that gives the archive's size 20 s more; the delta's size alone would give the patch 1 s more.
TEST_F(DeltaUploadTest, ASlowServiceIsGivenTheTimeOfTheArchive) {
  std::mt19937 random(11);
  std::uint64_t archiveBytes = 0;
  {
    auto manager = Manager();
    const VaultDbPtr db = manager->Open(true, true);
    AddSnapshots(*db, 1);
    FillWithText(*db, 0, 250, random);
    DbUploadInfo info;
    manager->Close(info, true);
    archiveBytes = info.bytes;
  }
  mClient.SetTimeLimits(1, archiveBytes / 20);
  const struct {
    const char* name;
    DataServiceFault fault;
  } rows[] = {{"signature in pieces", DataServiceFault::SignatureDrips},
              {"patch answered late", DataServiceFault::PatchAnswersLate}};
  std::int64_t snapshot = 1;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    mService.SetFault(row.fault);
    const std::size_t before = mService.Requests().size();
    auto manager = Manager();
    const VaultDbPtr db = manager->Open(false, true);
    AddSnapshots(*db, 1);
    FillWithText(*db, 100, 1, random);
    DbUploadInfo info;
    const LogCapture log(log4cxx::Level::getWarn());
    manager->Close(info, true);
    EXPECT_EQ(WholeAfterDelta(log), 0);
    EXPECT_EQ(ReadWhole(StoredArchive(++snapshot)), LocalArchive());
    const stdfs::path delta = DbFile().string() + ".gz.delta";
    if (stdfs::exists(delta)) {
      EXPECT_LT(stdfs::file_size(delta) * 20, archiveBytes) << "the delta's size alone gives the patch 1 s more";
    }
    EXPECT_EQ(mService.Requests().size() - before, 2u) << "a signature and a patch, neither repeated";
  }
  mService.SetFault(DataServiceFault::None);
}

TEST_F(DeltaUploadTest, ACancelledUploadStopsWithoutSendingTheWholeArchive) {
  ArchiveVault(1);
  auto manager = Manager();
  AddSnapshots(*manager->Open(true, true), 1);

  // The job's thread is interrupted while it waits for the signature.
  std::promise<void> go;
  std::unique_ptr<boost::thread> job;
  bool interrupted = false;
  mService.OnSignatureRequest([&] { job->interrupt(); });
  job = std::make_unique<boost::thread>([&, ready = go.get_future()]() mutable {
    ready.wait();
    try {
      DbUploadInfo info;
      manager->Close(info, true);
    } catch (const boost::thread_interrupted&) {
      interrupted = true;
    }
  });
  go.set_value();
  job->join();

  EXPECT_TRUE(interrupted);
  EXPECT_FALSE(stdfs::exists(StoredArchive(2)));
  EXPECT_EQ(mService.Requests().size(), 1u);
  EXPECT_TRUE(SignatureFiles(mCacheDir).empty());
}

TEST_F(DeltaUploadTest, EveryFailureOfTheDeltaPathSendsTheWholeArchive) {
  struct Case {
    const char* name;
    DataServiceFault fault;
    std::string host;  // empty: the service's
    bool patchSent;
  };
  const std::vector<Case> cases = {
      {"host name not valid", DataServiceFault::None, "not a host!", false},
      {"signature without its ETag", DataServiceFault::SignatureWithoutEtag, "", false},
      {"signature request failed", DataServiceFault::SignatureErrorPage, "", false},
      {"not a signature", DataServiceFault::NotASignature, "", false},
      {"credentials refused", DataServiceFault::CredentialsRefused, "", false},
      {"source changed meanwhile", DataServiceFault::SourceChangedBeforePatch, "", true},
      {"built object fails its MD5", DataServiceFault::PatchAgainstWrongBasis, "", true},
      {"patch refused", DataServiceFault::PatchUnavailable, "", true},
      {"patch claimed, nothing built", DataServiceFault::PatchClaimsSuccessOnly, "", true},
      {"patch builds a short object", DataServiceFault::PatchBuildsShortObject, "", true},
      {"connection dropped", DataServiceFault::PatchConnectionDropped, "", true},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    stdfs::remove_all(mStorageDir / "BACKUPS");
    stdfs::remove_all(mCacheDir);
    mService.SetFault(DataServiceFault::None);
    ArchiveVault(1);
    const std::size_t before = mService.Requests().size();
    mService.SetFault(row.fault);
    mDataServices = row.host.empty() ? mService.Host() : row.host;

    const LogCapture log(log4cxx::Level::getWarn());
    const DbUploadInfo info = UploadNextSnapshot();
    EXPECT_EQ(WholeAfterDelta(log), 1);
    EXPECT_EQ(info.bytes, LocalArchive().size());
    EXPECT_EQ(ReadWhole(StoredArchive(2)), LocalArchive());

    std::vector<RecordedRequest> requests = mService.Requests();
    requests.erase(requests.begin(), requests.begin() + static_cast<std::ptrdiff_t>(before));
    const auto patches = std::count_if(requests.begin(), requests.end(),
                                       [](const RecordedRequest& request) { return request.method == "POST"; });
    EXPECT_EQ(patches > 0, row.patchSent);
    EXPECT_EQ(requests.empty(), row.host == "not a host!");
    EXPECT_TRUE(SignatureFiles(mCacheDir).empty());
  }
  EXPECT_TRUE(SignatureFiles(stdfs::current_path()).empty());
  mService.SetFault(DataServiceFault::None);
  mDataServices = mService.Host();
  EXPECT_EQ(LastSnapshotElsewhere(), 2);
}

}  // namespace
}  // namespace zel::test
