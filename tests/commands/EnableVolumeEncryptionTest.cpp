// The enable-volume-encryption command over local storage: its branches (no key yet, an old key to set aside, a
// volume that runs encrypted already, a volume the configuration does not know) and its two answers.

#include "CommandsTestSupport.h"
#include "commands/EnableVolumeEncryptionCommand.h"

#include <gtest/gtest.h>
#include <boost/make_shared.hpp>

#include <algorithm>

namespace zel::test {
namespace {

// Runs the enable-volume-encryption command against a CommandWorld and checks what is left in the
// key object, the bootstrap file and the recorded answers. EnableWorld ties the world to a command
// built over its services; the fixture inherits one, while the table of refusals builds another
// per row. Requests go straight to the handler on the test thread. Taking the recorded answers
// empties them, so ExpectAnswered covers just what was sent since the previous take.
constexpr const char* kNewPassword = "new volume password";

// A world with the command in it, and the checks of its answers.
struct EnableWorld {
  EnableWorld() : mCommand(boost::make_shared<EnableVolumeEncryptionCommand>(mWorld.CachePath(), mWorld.Services())) {}

  json Payload(const std::string& uri = kVolumeUri) const {
    return json{{"EncryptedPasswordHex", Encrypted(kNewPassword)}, {"VolumeUri", uri}};
  }

  // The names of the archived key objects beside the key.
  std::vector<std::string> ArchivedKeys() const {
    std::vector<std::string> names;
    const std::filesystem::path folder = mWorld.KeyFile().parent_path();
    // The key's folder need not exist when no key was made, and directory_iterator would throw on
    // a missing folder.
    if (std::filesystem::exists(folder)) {
      for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (name != "encryption.key") {
          names.push_back(name);
        }
      }
    }
    return names;
  }

  // The one response and the one notice of a request: both carry the outcome.
  void ExpectAnswered(const std::string& requestId, bool succeeded) {
    const std::vector<Published> published = mWorld.TakePublished();
    // The assertion leaves this helper early, so that the indexing below is not reached with an
    // empty list.
    ASSERT_EQ(published.size(), 1u);
    EXPECT_EQ(published[0].event.GetName(), "VolumeEncryptionEnabled");
    EXPECT_EQ(published[0].event.GetRequestId(), requestId);
    // The payload stays empty for success and failure alike; the outcome travels in the succeeded
    // flag.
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

  // A request the command refuses in a world with this configuration, password and key.
  void Refused(bool markedEncrypted, const char* storedPassword, bool withKey, const json& givenPayload,
               ExCode::Type code, const char* message) {
    mWorld.SetVolumes(json::array({VolumeEntry(markedEncrypted)}));
    // Null means that no password is stored. The volumes are installed first, as the password is
    // set for one of them.
    if (storedPassword != nullptr) {
      mWorld.Holder().SetVolumeEncryptionPassword(kVolumeUri, CleanString(storedPassword));
    }
    if (withKey) {
      mWorld.CreateKey("current password");
    }
    // Both snapshots are taken after the set-up above, so a later difference can come only from
    // the command. A missing key file reads as an empty string.
    const std::string keyBefore = ReadFile(mWorld.KeyFile());
    const std::string bootstrapBefore = ReadFile(mWorld.BootstrapFile());

    // A default json() is null and selects the usual payload, whereas json::object() is not null
    // and is sent as it is, which is how the empty payload gets through.
    const json payload = givenPayload.is_null() ? Payload() : givenPayload;
    const Exception error =
        ThrownError([&] { mCommand->OnEnableEncryption(Request("EnableVolumeEncryption", "req-9", payload)); });
    // The outer code depends on where the request failed. A row without a message expects
    // MalformedData to leave unwrapped; the others expect Rethrown around the original error. So
    // "encrypted without stored password", which is MalformedData with a message, still expects
    // Rethrown outside.
    EXPECT_EQ(error.GetErrorCode(),
              code == ExCode::MalformedData && message == nullptr ? ExCode::MalformedData : ExCode::Rethrown);
    EXPECT_EQ(error.GetOriginatingErrorCode(), code);
    if (message != nullptr) {
      EXPECT_NE(error.GetOriginatingDescription().find(message), std::string::npos) << error.GetFullDescription();
    }
    // The handler both throws and answers: a refusal must still reach the requester as a failed
    // response and a failed notice.
    ExpectAnswered("req-9", false);
    EXPECT_EQ(ReadFile(mWorld.KeyFile()), keyBefore);
    // Needed beside the content check, because an absent key and an empty key file both read as an
    // empty string.
    EXPECT_EQ(std::filesystem::exists(mWorld.KeyFile()), withKey);
    EXPECT_TRUE(ArchivedKeys().empty());
    EXPECT_EQ(ReadFile(mWorld.BootstrapFile()), bootstrapBefore);
  }

  // Declared before mCommand, whose construction takes its cache path and services from here. The
  // services keep pointers into the world, so it must also be destroyed after the command.
  CommandWorld mWorld;
  boost::shared_ptr<EnableVolumeEncryptionCommand> mCommand;
};

class EnableVolumeEncryptionTest : public ::testing::Test, public EnableWorld {};

TEST_F(EnableVolumeEncryptionTest, AVolumeWithoutKeyGetsOneUnderTheNewPassword) {
  // Opened before the request, so that the messages of the whole run are searched for the
  // password.
  LogCapture capture;
  mCommand->OnEnableEncryption(Request("EnableVolumeEncryption", "req-1", Payload()));
  ExpectAnswered("req-1", true);
  EXPECT_TRUE(mWorld.KeyOpensWith(kNewPassword));
  EXPECT_TRUE(ArchivedKeys().empty());
  EXPECT_EQ(mWorld.StoredPassword(), kNewPassword);
  ExpectNotLogged(capture, {kNewPassword});
}

TEST_F(EnableVolumeEncryptionTest, AnOldKeyOfAVolumeNotYetEncryptedIsSetAsideAndReplaced) {
  mWorld.CreateKey("password of an earlier encryption");
  // Read before the request, since afterwards the same path holds the new key.
  const std::string oldKey = ReadFile(mWorld.KeyFile());
  mCommand->OnEnableEncryption(Request("EnableVolumeEncryption", "req-1", Payload()));
  ExpectAnswered("req-1", true);
  EXPECT_TRUE(mWorld.KeyOpensWith(kNewPassword));
  const std::vector<std::string> archived = ArchivedKeys();
  ASSERT_EQ(archived.size(), 1u);
  // rfind with position 0 matches only at the start, so this is a prefix test: the archive is
  // named "encryption.key.", then some text, then ".bak".
  EXPECT_EQ(archived[0].rfind("encryption.key.", 0), 0u);
  EXPECT_EQ(archived[0].substr(archived[0].size() - 4), ".bak");
  // The archived bytes equal the old ones, so the earlier key stays usable with its earlier
  // password.
  EXPECT_EQ(ReadFile(mWorld.KeyFile().parent_path() / archived[0]), oldKey);
  EXPECT_EQ(mWorld.StoredPassword(), kNewPassword);
}

TEST_F(EnableVolumeEncryptionTest, RefusedRequestsAreAnsweredAndLeaveStorageAlone) {
  struct Row {
    const char* name;
    bool markedEncrypted;
    const char* storedPassword;  // null: none
    bool withKey;
    // Null stands for the usual payload with the new password and the world's volume.
    json payload;
    ExCode::Type code;  // of the originating frame
    // Null when no text is checked; Refused then also expects the error to arrive unwrapped.
    const char* message;
  };
  const std::vector<Row> rows = {
      // Before storage is touched: no new key is made, even where none exists.
      {"already encrypted, password stored, no key", true, "current password", false, json(), ExCode::InvalidKey,
       "Volume already has encryption password set"},
      {"already encrypted, password stored, key", true, "current password", true, json(), ExCode::InvalidKey,
       "Volume already has encryption password set"},
      {"encrypted without stored password", true, nullptr, false, json(), ExCode::MalformedData,
       "Missing password for encrypted volume"},
      {"unknown volume", false, nullptr, false,
       json{{"EncryptedPasswordHex", Encrypted(kNewPassword)}, {"VolumeUri", "zel://other/v1/account-1/volume-9"}},
       ExCode::VolumeNotFound, "Volume not found!"},
      {"empty payload", false, nullptr, false, json::object(), ExCode::MalformedData, nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Stored passwords and keys would carry over from row to row in a shared world, so the
    // fixture's own world is not used here.
    EnableWorld fresh;
    fresh.Refused(row.markedEncrypted, row.storedPassword, row.withKey, row.payload, row.code, row.message);
  }
}

TEST_F(EnableVolumeEncryptionTest, TheConfigurationIsReloadedBeforeTheVolumeIsLookedUp) {
  // Only the file on disk names the new volume; the installed document does not know it yet.
  const std::string uri = "zel://storage.example.test/v1/account-1/volume-2";
  // Written directly instead of through SetVolumes, which would also install the document and
  // leave nothing for the reload to find.
  WriteFile(mWorld.BootstrapFile().parent_path() / "config.json",
            json{{"Volumes", json::array({VolumeEntry(false), VolumeEntry(false, uri)})}}.dump());
  mCommand->OnEnableEncryption(Request("EnableVolumeEncryption", "req-1", Payload(uri)));
  ExpectAnswered("req-1", true);
  // Asked of the holder because StoredPassword looks up the world's default volume only.
  EXPECT_TRUE(mWorld.Holder().VolumeHasPassword(uri));
}

TEST_F(EnableVolumeEncryptionTest, FailedAnswersDoNotFailTheRequest) {
  // The fixture's command was built with services of its own, so a changed copy needs a new
  // command.
  CommandServices services = mWorld.Services();
  int publications = 0;
  services.publish = [&](const DispatcherEvent&, bool) {
    // Counted before the throw, so the check for 1 below shows that a failed publication is not
    // tried again.
    ++publications;
    throw std::runtime_error("dispatcher gone");
  };
  mWorld.FailNotices(true);
  const auto command = boost::make_shared<EnableVolumeEncryptionCommand>(mWorld.CachePath(), services);
  LogCapture capture;
  EXPECT_NO_THROW(command->OnEnableEncryption(Request("EnableVolumeEncryption", "req-1", Payload())));
  EXPECT_EQ(publications, 1);
  // Both answers failed, yet the new password is stored: the work is not undone when nobody can be
  // told.
  EXPECT_EQ(mWorld.StoredPassword(), kNewPassword);
  const std::vector<std::string> warnings = capture.Messages("WARN");
  // Two separate warnings are looked for, one for the response and one for the notice. Finding the
  // second shows that the notice was attempted although publishing threw.
  EXPECT_TRUE(std::any_of(warnings.begin(), warnings.end(), [](const std::string& line) {
    return line.rfind("std::exception in zel::EnableVolumeEncryptionCommand::PublishResponse at ", 0) == 0;
  }));
  EXPECT_TRUE(std::any_of(warnings.begin(), warnings.end(), [](const std::string& line) {
    return line.find("API: refused by the test") != std::string::npos;
  }));
}

}  // namespace
}  // namespace zel::test
