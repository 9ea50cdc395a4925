// The change-volume-password command over local storage: a change in its three stages, failures in each stage
// (with faults injected in the bootstrap save and the key write), the cached request "cpr.txt", and the start-up
// recovery of an interrupted change (cases A, B and C, an unreadable file).

#include "CommandsTestSupport.h"
#include "commands/ChangeVolumePasswordCommand.h"
#include "commands/SecureDelete.h"
#include "crypto/EncryptedData.h"
#include "crypto/MasterKey.h"
#include "fs/MemoryFs.h"

#include <gtest/gtest.h>
#include <boost/make_shared.hpp>
#include <boost/thread/exceptions.hpp>

#include <algorithm>
#include <optional>

#include <sys/stat.h>

namespace zel::test {
namespace {

constexpr const char* kOld = "old volume password";
constexpr const char* kNew = "new volume password";

json ChangePayload(const std::string& oldPassword, const std::string& newPassword) {
  return json{{"OldEncryptedPasswordHex", Encrypted(oldPassword)},
              {"NewEncryptedPasswordHex", Encrypted(newPassword)},
              {"VolumeUri", kVolumeUri}};
}

bool Contains(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Storage whose key write can fail before the object is stored, after it (an answer lost on the way back), or be
// cut off by a thread interruption after it.
class KeyWriteFaultFs : public MemoryFs {
 public:
  enum class Fault { None, BeforeWrite, AfterWrite, InterruptAfterWrite };

  using MemoryFs::WriteAll;
  void WriteAll(const Path& path, BinaryStream& source, bool encrypt) override {
    if (fault == Fault::BeforeWrite) {
      ZEL_THROW(ExCode::UnexpectedStorageStatus, "storage refused the write");
    }
    MemoryFs::WriteAll(path, source, encrypt);
    if (fault == Fault::AfterWrite) {
      ZEL_THROW(ExCode::HttpRequestFailed, "connection lost before the answer");
    }
    if (fault == Fault::InterruptAfterWrite) {
      throw boost::thread_interrupted();
    }
  }

  Fault fault = Fault::None;
};

class ChangeVolumePasswordTest : public ::testing::Test {
 protected:
  ChangeVolumePasswordTest() : mCommand(NewCommand(mWorld.Services())) {}

  boost::shared_ptr<ChangeVolumePasswordCommand> NewCommand(const CommandServices& services) {
    return boost::make_shared<ChangeVolumePasswordCommand>(mWorld.CachePath(), services);
  }
  std::filesystem::path CachedRequestFile() const {
    return mWorld.CacheFolder() / "account-1" / "volume-1" / "cpr.txt";
  }
  void Change(const std::string& requestId, const json& payload) {
    mCommand->OnChangePassword(Request("ChangeVolumePassword", requestId, payload));
  }
  // The one response and the one notice of a request: both carry the outcome.
  void ExpectAnswered(const std::string& requestId, bool succeeded) {
    const std::vector<Published> published = mWorld.TakePublished();
    ASSERT_EQ(published.size(), 1u);
    EXPECT_EQ(published[0].event.GetName(), "VolumePasswordChanged");
    EXPECT_EQ(published[0].event.GetRequestId(), requestId);
    EXPECT_EQ(published[0].event.GetPayload(), json::object());
    EXPECT_EQ(published[0].event.GetSucceeded(), succeeded);
    EXPECT_FALSE(published[0].serialize);
    const std::vector<Notice> notices = mWorld.TakeNotices();
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].host, kApiHost);
    EXPECT_EQ(notices[0].token, kAuthToken);
    EXPECT_EQ(notices[0].requestId, requestId);
    EXPECT_EQ(notices[0].succeeded, succeeded);
  }
  void ExpectNothingAnswered() {
    EXPECT_TRUE(mWorld.TakePublished().empty());
    EXPECT_TRUE(mWorld.TakeNotices().empty());
  }
  // Makes the next save of the bootstrap file fail (a folder takes its name); the returned text puts it back.
  std::string BreakBootstrapSaves() {
    const std::string saved = ReadFile(mWorld.BootstrapFile());
    std::filesystem::remove(mWorld.BootstrapFile());
    std::filesystem::create_directory(mWorld.BootstrapFile());
    return saved;
  }
  void RepairBootstrap(const std::string& saved) {
    std::filesystem::remove(mWorld.BootstrapFile());
    WriteFile(mWorld.BootstrapFile(), saved);
  }

  CommandWorld mWorld;
  boost::shared_ptr<ChangeVolumePasswordCommand> mCommand;
};

TEST_F(ChangeVolumePasswordTest, AChangeRekeysTheKeyStoresThePasswordAndAnswers) {
  mWorld.CreateKey(kOld);
  const json payload = ChangePayload(kOld, kNew);
  LogCapture capture;
  Change("req-1", payload);

  ExpectAnswered("req-1", true);
  EXPECT_TRUE(mWorld.KeyOpensWith(kNew));
  EXPECT_FALSE(mWorld.KeyOpensWith(kOld));
  EXPECT_EQ(mWorld.StoredPassword(), kNew);
  EXPECT_FALSE(std::filesystem::exists(CachedRequestFile()));
  EXPECT_TRUE(
      Contains(capture.Messages("WARN"), "Volume did not have old encryption password set. Setting new one..."));
  ExpectNotLogged(capture, {kOld, kNew, payload["OldEncryptedPasswordHex"], payload["NewEncryptedPasswordHex"]});

  // A volume with a stored password changes the same way, without the warning.
  LogCapture second;
  Change("req-2", ChangePayload(kNew, kOld));
  ExpectAnswered("req-2", true);
  EXPECT_TRUE(mWorld.KeyOpensWith(kOld));
  EXPECT_EQ(mWorld.StoredPassword(), kOld);
  EXPECT_FALSE(
      Contains(second.Messages("WARN"), "Volume did not have old encryption password set. Setting new one..."));
}

TEST_F(ChangeVolumePasswordTest, AFailedFirstStageIsAnsweredAndLeavesNoCachedRequest) {
  mWorld.CreateKey(kOld);
  // A configured volume whose URI names no cache folder.
  mWorld.SetVolumes(json::array({VolumeEntry(false), VolumeEntry(false, "zel://storage.example.test/only-four")}));
  struct Row {
    const char* name;
    json payload;
    ExCode::Type code;             // newest frame
    ExCode::Type originatingCode;  // oldest frame
  };
  json noNewPassword = ChangePayload(kOld, kNew);
  noNewPassword.erase("NewEncryptedPasswordHex");
  const std::vector<Row> rows = {
      {"no new password", noNewPassword, ExCode::MalformedData, ExCode::MalformedData},
      {"wrong old password", ChangePayload("not the old password", kNew), ExCode::Rethrown, ExCode::VolumePassword},
      {"volume without cache folder",
       json{{"OldEncryptedPasswordHex", Encrypted(kOld)},
            {"NewEncryptedPasswordHex", Encrypted(kNew)},
            {"VolumeUri", "zel://storage.example.test/only-four"}},
       ExCode::Rethrown, ExCode::AssertFailed},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string keyBefore = ReadFile(mWorld.KeyFile());
    const Exception error = ThrownError([&] { Change("req-1", row.payload); });
    EXPECT_EQ(error.GetErrorCode(), row.code);
    EXPECT_EQ(error.GetOriginatingErrorCode(), row.originatingCode);
    ExpectAnswered("req-1", false);
    EXPECT_EQ(ReadFile(mWorld.KeyFile()), keyBefore);
    EXPECT_FALSE(std::filesystem::exists(CachedRequestFile()));
    EXPECT_EQ(mWorld.StoredPassword(), "");
  }
}

TEST_F(ChangeVolumePasswordTest, AFailedPasswordStoreIsFinishedByTheNextStart) {
  mWorld.CreateKey(kOld);
  const std::string bootstrap = BreakBootstrapSaves();
  ThrownError([&] { Change("req-1", ChangePayload(kOld, kNew)); });
  // The key changed, the settings did not: nothing is answered and the cached request stays.
  ExpectNothingAnswered();
  EXPECT_TRUE(mWorld.KeyOpensWith(kNew));
  EXPECT_TRUE(std::filesystem::exists(CachedRequestFile()));

  // The next start finishes the change (case B); until the notice goes through, every start tries again, and
  // a refused notice does not keep the agent from starting.
  RepairBootstrap(bootstrap);
  EXPECT_EQ(mWorld.StoredPassword(), "");
  mWorld.FailNotices(true);
  {
    LogCapture refused;
    EXPECT_NO_THROW(NewCommand(mWorld.Services())->DetectCrashAndRecover());
    EXPECT_FALSE(refused.Messages("ERROR").empty());
  }
  EXPECT_TRUE(std::filesystem::exists(CachedRequestFile()));

  mWorld.FailNotices(false);
  LogCapture capture;
  NewCommand(mWorld.Services())->DetectCrashAndRecover();
  EXPECT_TRUE(Contains(capture.Messages("WARN"),
                       "Detected failed attempt to notify account services that the password was changed"));
  EXPECT_EQ(mWorld.StoredPassword(), kNew);
  EXPECT_TRUE(mWorld.TakePublished().empty());
  const std::vector<Notice> notices = mWorld.TakeNotices();
  ASSERT_EQ(notices.size(), 1u);
  // The outcome is the interrupted request's: its id and volume were kept with it.
  EXPECT_EQ(notices[0].requestId, "req-1");
  EXPECT_EQ(notices[0].volumeUri, kVolumeUri);
  EXPECT_TRUE(notices[0].succeeded);
  EXPECT_FALSE(std::filesystem::exists(CachedRequestFile()));
}

TEST_F(ChangeVolumePasswordTest, AnUnfinishedChangeIsFinishedBeforeTheNextOne) {
  mWorld.CreateKey(kOld);
  const std::string bootstrap = BreakBootstrapSaves();
  ThrownError([&] { Change("req-1", ChangePayload(kOld, kNew)); });
  RepairBootstrap(bootstrap);

  // Without a restart in between, the account service asks again from the password it was told last.
  Change("req-2", ChangePayload(kNew, "third volume password"));
  const std::vector<Notice> notices = mWorld.TakeNotices();
  ASSERT_EQ(notices.size(), 2u);
  EXPECT_EQ(notices[0].requestId, "req-1");  // the unfinished change, finished
  EXPECT_TRUE(notices[0].succeeded);
  EXPECT_EQ(notices[1].requestId, "req-2");
  EXPECT_TRUE(notices[1].succeeded);
  EXPECT_TRUE(mWorld.KeyOpensWith("third volume password"));
  EXPECT_EQ(mWorld.StoredPassword(), "third volume password");
  EXPECT_FALSE(std::filesystem::exists(CachedRequestFile()));
}

TEST_F(ChangeVolumePasswordTest, AKeyWriteThatReportsAFailureIsJudgedByTheKey) {
  struct Row {
    const char* name;
    KeyWriteFaultFs::Fault fault;
    bool succeeds;       // the change goes on to its end
    bool interruption;   // what leaves the handler is a thread interruption
    bool keyUnderNew;    // afterwards
    bool cachedRequest;  // afterwards
  };
  const Row rows[] = {
      {"refused before the write", KeyWriteFaultFs::Fault::BeforeWrite, false, false, false, false},
      {"answer lost after the write", KeyWriteFaultFs::Fault::AfterWrite, true, false, true, false},
      {"interrupted after the write", KeyWriteFaultFs::Fault::InterruptAfterWrite, false, true, true, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto storage = boost::make_shared<KeyWriteFaultFs>();
    VolumeManager::WriteMasterKey(*storage, MasterKey(true).Serialize(Secret(kOld)));
    storage->fault = row.fault;
    CommandServices services = mWorld.Services();
    services.createFs = [storage](const std::string&, const SecureString&) { return storage; };
    const auto command = NewCommand(services);
    const auto request = Request("ChangeVolumePassword", "req-1", ChangePayload(kOld, kNew));

    bool interrupted = false;
    bool failed = false;
    try {
      command->OnChangePassword(request);
    } catch (const boost::thread_interrupted&) {
      interrupted = true;
    } catch (const Exception&) {
      failed = true;
    }
    EXPECT_EQ(interrupted, row.interruption);
    EXPECT_EQ(failed, !row.succeeds && !row.interruption);
    ExpectAnswered("req-1", row.succeeds);
    storage->fault = KeyWriteFaultFs::Fault::None;
    EXPECT_EQ(VolumeManager::VerifyMasterKeyPassword(*storage, Secret(kNew)), row.keyUnderNew);
    EXPECT_EQ(std::filesystem::exists(CachedRequestFile()), row.cachedRequest);
    EXPECT_EQ(mWorld.StoredPassword(), row.succeeds ? kNew : "");

    // Whatever was left is settled by the next start: the key under the new password makes it case B.
    command->DetectCrashAndRecover();
    EXPECT_FALSE(std::filesystem::exists(CachedRequestFile()));
    EXPECT_EQ(mWorld.StoredPassword(), row.keyUnderNew ? kNew : "");
    mWorld.TakeNotices();
    if (row.succeeds || row.keyUnderNew) {
      // Back to no stored password for the next row.
      mWorld.Holder().SetVolumeEncryptionPassword(kVolumeUri, CleanString());
    }
  }
}

TEST_F(ChangeVolumePasswordTest, RecoveryAbandonsAChangeThatNeverHappenedOrCannotBeTold) {
  struct Row {
    const char* name;
    const char* keyPassword;
    const char* warning;
  };
  const Row rows[] = {
      {"A: the old password opens the key", kOld, "Detected failed attempt to change volume password"},
      {"C: neither opens it", "some other password",
       "Detected failed attempt to change volume password. Not sure what happened."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::filesystem::remove_all(mWorld.StorageFolder() / "0.do-not-delete.volume");
    mWorld.CreateKey(row.keyPassword);
    // The process stopped after the request was cached.
    mCommand->CacheRequest(ChangePayload(kOld, kNew), kVolumeUri);
    LogCapture capture;
    NewCommand(mWorld.Services())->DetectCrashAndRecover();
    EXPECT_TRUE(Contains(capture.Messages("WARN"), row.warning));
    EXPECT_FALSE(std::filesystem::exists(CachedRequestFile()));
    EXPECT_TRUE(mWorld.KeyOpensWith(row.keyPassword));
    EXPECT_EQ(mWorld.StoredPassword(), "");
    ExpectNothingAnswered();
  }
}

TEST_F(ChangeVolumePasswordTest, TheCachedRequestIsEncryptedCreatedOnceAndWipedWhenUnreadable) {
  const json payload = ChangePayload(kOld, kNew);
  mCommand->CacheRequest(payload, kVolumeUri);
  struct stat status {};
  ASSERT_EQ(::stat(CachedRequestFile().c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);

  // The built-in pass phrase: 76 characters and their terminating zero, as 154 hexadecimal digits.
  const CleanString passPhrase = CachedRequestPassPhrase();
  ASSERT_EQ(passPhrase.size(), 154u);
  EXPECT_EQ(PlainText(passPhrase).substr(152), "00");
  CleanString plaintext;
  string::Decrypt(ReadFile(CachedRequestFile()), passPhrase, plaintext);
  EXPECT_EQ(PlainText(plaintext), payload.dump());
  CleanJson read;
  ASSERT_TRUE(mCommand->ReadCachedRequest(read, kVolumeUri));
  EXPECT_EQ(PlainText(read.at("VolumeUri").get_ref<const CleanString&>()), kVolumeUri);

  // Only created where none exists.
  ExpectError([&] { mCommand->CacheRequest(ChangePayload(kNew, kOld), kVolumeUri); }, ExCode::WriteFailed, "");
  string::Decrypt(ReadFile(CachedRequestFile()), passPhrase, plaintext);
  EXPECT_EQ(PlainText(plaintext), payload.dump());

  // A file that does not read as a request is wiped at the start, and the start goes on.
  struct Row {
    const char* name;
    std::function<void()> write;
    std::string warning;  // in a WARN line; empty: any WARN line
  };
  const std::vector<Row> rows = {
      {"random bytes", [&] { WriteFile(CachedRequestFile(), std::string("\x8f\x01 not Base64 \xfe", 15)); }, ""},
      {"another pass phrase",
       [&] {
         ScopedEnv other(kCachedRequestPassPhraseVariable, "a pass phrase of another installation");
         mCommand->CacheRequest(payload, kVolumeUri);
       },
       ""},
      {"not an object",
       [&] { WriteFile(CachedRequestFile(), string::Encrypt(CleanString("[1, 2]"), CachedRequestPassPhrase())); }, ""},
      {"a request nested too deep",
       [&] {
         json deep = payload;
         deep["x"] = json::parse(std::string(100, '[') + std::string(100, ']'));
         WriteFile(CachedRequestFile(), string::Encrypt(CleanString(deep.dump()), CachedRequestPassPhrase()));
       },
       "JSON nested too deep in the cached password change request {depth=101, allowed=64}"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::filesystem::remove(CachedRequestFile());
    row.write();
    mWorld.CreateKey(kOld);
    LogCapture capture;
    EXPECT_NO_THROW(NewCommand(mWorld.Services())->DetectCrashAndRecover());
    const std::vector<std::string> warnings = capture.Messages("WARN");
    EXPECT_FALSE(warnings.empty());
    EXPECT_TRUE(std::any_of(warnings.begin(), warnings.end(), [&](const std::string& line) {
      return line.find(row.warning) != std::string::npos;
    })) << ::testing::PrintToString(warnings);
    EXPECT_FALSE(std::filesystem::exists(CachedRequestFile()));
    EXPECT_TRUE(mWorld.KeyOpensWith(kOld));
    ExpectNothingAnswered();
    std::filesystem::remove_all(mWorld.StorageFolder() / "0.do-not-delete.volume");
  }
}

TEST_F(ChangeVolumePasswordTest, AVolumeWithoutKeyOrUsableUriDoesNotKeepTheNextStartFromSettlingTheOthers) {
  // A change asked for a volume whose storage holds no master key: there is no key that could have changed, so the
  // failure is answered and nothing is kept for a recovery.
  constexpr const char* kKeylessUri = "zel://storage.example.test/v1/account-2/volume-2";
  const std::filesystem::path keylessFile = mWorld.CacheFolder() / "account-2" / "volume-2" / "cpr.txt";
  mWorld.SetVolumes(json::array({json{{"EncryptionEnabled", false}}, VolumeEntry(false, "zel://storage.example.test/x"),
                                 VolumeEntry(false, "zel://storage.example.test/v1/../volume-3"),
                                 VolumeEntry(false, kKeylessUri), VolumeEntry(false)}));
  CommandServices services = mWorld.Services();
  services.createFs = [this](const std::string& uri, const SecureString&) -> AbstractFsPtr {
    return uri == kKeylessUri ? AbstractFsPtr(boost::make_shared<MemoryFs>()) : mWorld.Storage();
  };
  json keyless = ChangePayload(kOld, kNew);
  keyless["VolumeUri"] = kKeylessUri;
  const auto command = NewCommand(services);
  ThrownError([&] { command->OnChangePassword(Request("ChangeVolumePassword", "req-9", keyless)); });
  mWorld.TakePublished();
  mWorld.TakeNotices();
  EXPECT_FALSE(std::filesystem::exists(keylessFile));
  // One left by an earlier version, which kept it for ever.
  command->CacheRequest(keyless, kKeylessUri, "req-9");

  // Another volume's change was cut off after its key changed.
  mWorld.CreateKey(kNew);
  mCommand->CacheRequest(ChangePayload(kOld, kNew), kVolumeUri, "req-1");

  // The next start: the entry without "Uri" and those whose URI names no cache folder can hold no cached request
  // (a change of such a volume fails before its file is written): nothing to settle, and nothing said above DEBUG,
  // no failed check least of all. The keyless volume has nothing to recover, so its file goes with a warning; the
  // last volume is settled.
  LogCapture capture;
  EXPECT_NO_THROW(NewCommand(services)->DetectCrashAndRecover());
  EXPECT_EQ(capture.Messages("ERROR"), std::vector<std::string>{});
  for (const LogRecord& record : capture.Records()) {
    EXPECT_EQ(record.message.find("Assert failed!"), std::string::npos) << record.level << " " << record.message;
    if (record.level != "DEBUG" && record.level != "TRACE") {
      for (const char* unusable : {"storage.example.test/x", "/../"}) {
        EXPECT_EQ(record.message.find(unusable), std::string::npos) << record.level << " " << record.message;
      }
    }
  }
  const std::vector<std::string> warnings = capture.Messages("WARN");
  EXPECT_NE(std::find_if(warnings.begin(), warnings.end(),
                         [](const std::string& line) {
                           return line.find("no master key") != std::string::npos &&
                                  line.find(kKeylessUri) != std::string::npos;
                         }),
            warnings.end());
  EXPECT_FALSE(std::filesystem::exists(keylessFile));
  EXPECT_FALSE(std::filesystem::exists(CachedRequestFile()));
  EXPECT_EQ(mWorld.StoredPassword(), kNew);
  const std::vector<Notice> notices = mWorld.TakeNotices();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].requestId, "req-1");

  // The recovery at the next configuration load says nothing either.
  LogCapture reload(log4cxx::Level::getInfo());
  EXPECT_NO_THROW(NewCommand(services)->DetectCrashAndRecover());
  EXPECT_EQ(reload.Records().size(), 0u) << reload.Records().front().message;
}

TEST(SecureDeleteTest, TheContentIsOverwrittenInPlaceBeforeTheFileGoes) {
  TempFolder folder("commands-wipe");
  const std::filesystem::path file = folder.Get() / "secret.txt";
  const std::filesystem::path otherName = folder.Get() / "same-file.txt";
  const std::string secret(10000, 's');
  WriteFile(file, secret);
  // A second name of the same file shows what became of its blocks.
  std::filesystem::create_hard_link(file, otherName);
  WipeAndDeleteFile(Path(file.string()));
  EXPECT_FALSE(std::filesystem::exists(file));
  const std::string left = ReadFile(otherName);
  EXPECT_EQ(left.size(), secret.size());
  EXPECT_EQ(left.find("ssssssss"), std::string::npos);

  // A link is never followed; a missing file is 3014.
  WriteFile(file, secret);
  const std::filesystem::path link = folder.Get() / "link.txt";
  std::filesystem::create_symlink(file, link);
  ExpectError([&] { WipeAndDeleteFile(Path(link.string())); }, ExCode::OpenFailed);
  EXPECT_EQ(ReadFile(file), secret);
  ExpectError([&] { WipeAndDeleteFile(Path((folder.Get() / "none").string())); }, ExCode::FileNotFound);
}

}  // namespace
}  // namespace zel::test
