// The verify-volume-password command over local storage: its answers for a right, a wrong and an unusable request,
// and what it never does (change anything, log a password).

#include "CommandsTestSupport.h"
#include "commands/VerifyVolumePasswordCommand.h"

#include <gtest/gtest.h>
#include <boost/make_shared.hpp>

namespace zel::test {
namespace {

// Sends verify-volume-password requests to the handler and compares the recorded response, the log
// and the files with what each request should give. The response carries two separate results: the
// succeeded flag tells whether the check could be made, and PasswordIsValid whether the password
// opened the key. The fixture's world records the answers, and each take empties them, so one
// world can serve several requests in turn.
constexpr const char* kPassword = "right volume password";

class VerifyVolumePasswordTest : public ::testing::Test {
 protected:
  VerifyVolumePasswordTest() : mCommand(boost::make_shared<VerifyVolumePasswordCommand>(mWorld.Services())) {}

  CommandWorld mWorld;
  // Held by a shared pointer so that a weak one can be taken from it, and so that the last test
  // can end the command's life with reset().
  boost::shared_ptr<VerifyVolumePasswordCommand> mCommand;
};

TEST_F(VerifyVolumePasswordTest, AnswersWhetherThePasswordOpensTheKeyAndChangesNothing) {
  mWorld.CreateKey(kPassword);
  // Read after the key is made, so that the comparison at the end sees only what the requests did.
  const std::string keyBefore = ReadFile(mWorld.KeyFile());
  const std::string bootstrapBefore = ReadFile(mWorld.BootstrapFile());
  struct Row {
    const char* password;
    bool valid;
  };
  for (const Row& row : {Row{kPassword, true}, Row{"wrong volume password", false}}) {
    SCOPED_TRACE(row.password);
    LogCapture capture;
    // Kept in a variable so that the very text sent is the one searched for in the log.
    const std::string encrypted = Encrypted(row.password);
    mCommand->OnVerify(
        Request("VerifyVolumePassword", "req-1", json{{"EncryptedPasswordHex", encrypted}, {"VolumeUri", kVolumeUri}}));

    const std::vector<Published> published = mWorld.TakePublished();
    ASSERT_EQ(published.size(), 1u);
    EXPECT_EQ(published[0].event.GetName(), "VolumePasswordVerified");
    EXPECT_EQ(published[0].event.GetRequestId(), "req-1");
    EXPECT_EQ(published[0].event.GetPayload(), (json{{"PasswordIsValid", row.valid}}));
    // True for the wrong password as well: a check that was made and came out negative is not a
    // failure.
    EXPECT_TRUE(published[0].event.GetSucceeded());
    EXPECT_FALSE(published[0].serialize);
    const std::vector<std::string> debug = MessagesOf(capture, "Password", "DEBUG");
    // For the right password the line ends in "{password_is_valid = 1}", for the wrong one in
    // "{password_is_valid = 0}". The result may be logged, the password may not.
    EXPECT_NE(std::find(debug.begin(), debug.end(),
                        std::string("Publishing response with {password_is_valid = ") + (row.valid ? "1" : "0") + "}"),
              debug.end());
    // Neither the password nor its encrypted form reaches any log line, whatever the level.
    ExpectNotLogged(capture, {row.password, encrypted});
  }
  EXPECT_EQ(ReadFile(mWorld.KeyFile()), keyBefore);
  EXPECT_EQ(ReadFile(mWorld.BootstrapFile()), bootstrapBefore);
  // Unlike enabling encryption, verifying sends no account-service notice.
  EXPECT_TRUE(mWorld.TakeNotices().empty());
}

TEST_F(VerifyVolumePasswordTest, ACheckThatCannotBeMadeIsAnsweredAsAFailure) {
  struct Row {
    const char* name;
    json payload;
    bool withKey;
    // The code of the innermost error, which stays the same whether or not the error was wrapped
    // on its way out.
    ExCode::Type originatingCode;
    bool loggedAtError;  // a zel::Exception is logged through "Password" before it leaves
  };
  const std::vector<Row> rows = {
      {"no volume", json{{"EncryptedPasswordHex", Encrypted(kPassword)}}, true, ExCode::MalformedData, false},
      {"volume not a text", json{{"EncryptedPasswordHex", Encrypted(kPassword)}, {"VolumeUri", 5}}, true,
       ExCode::MalformedData, false},
      {"no key object", json{{"EncryptedPasswordHex", Encrypted(kPassword)}, {"VolumeUri", kVolumeUri}}, false,
       ExCode::FileNotFound, true},
      {"not for this agent", json{{"EncryptedPasswordHex", "00ff"}, {"VolumeUri", kVolumeUri}}, true, ExCode::Crypto,
       true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The rows share one world, and the first two leave a key behind. Without this removal "no key
    // object" would find that key and not fail with FileNotFound.
    std::filesystem::remove_all(mWorld.StorageFolder() / "0.do-not-delete.volume");
    if (row.withKey) {
      mWorld.CreateKey(kPassword);
    }
    LogCapture capture;
    const Exception error =
        ThrownError([&] { mCommand->OnVerify(Request("VerifyVolumePassword", "req-2", row.payload)); });
    EXPECT_EQ(error.GetOriginatingErrorCode(), row.originatingCode);
    // The rows with an unusable volume field let MalformedData out as thrown and log no error; the
    // other two log it and wrap it in Rethrown.
    EXPECT_EQ(error.GetErrorCode(), row.loggedAtError ? ExCode::Rethrown : ExCode::MalformedData);

    const std::vector<Published> published = mWorld.TakePublished();
    ASSERT_EQ(published.size(), 1u);
    EXPECT_EQ(published[0].event.GetRequestId(), "req-2");
    EXPECT_EQ(published[0].event.GetPayload(), (json{{"PasswordIsValid", false}}));
    // This flag sets the answer apart from that for a wrong password, which has the same payload
    // but succeeded set to true.
    EXPECT_FALSE(published[0].event.GetSucceeded());
    const std::vector<std::string> errors = MessagesOf(capture, "Password", "ERROR");
    EXPECT_EQ(errors.size(), row.loggedAtError ? 1u : 0u);
    // The first two rows expect no error line, so there is no first element to look at.
    if (!errors.empty()) {
      EXPECT_EQ(errors[0].rfind("Exception: ", 0), 0u);
    }
  }
}

TEST_F(VerifyVolumePasswordTest, SubscribedHandlersDoNotOutliveTheCommand) {
  // A command not owned by a shared pointer cannot be subscribed safely.
  VerifyVolumePasswordCommand unowned(mWorld.Services());
  ExpectError([&] { unowned.Subscribe(); }, ExCode::AssertFailed);

  // The handler bound while the command lives reaches it; once the command is gone, it reaches nothing.
  boost::weak_ptr<VerifyVolumePasswordCommand> weak = mCommand;
  // Bound through the weak pointer, so the handler does not keep the command alive; a shared
  // pointer in it would defeat the reset below.
  const AbstractDispatchCommand::Handler handler = WhileAlive(weak, &VerifyVolumePasswordCommand::OnVerify);
  mWorld.CreateKey(kPassword);
  const json payload{{"EncryptedPasswordHex", Encrypted(kPassword)}, {"VolumeUri", kVolumeUri}};
  handler(Request("VerifyVolumePassword", "req-3", payload));
  // Taking the response also clears it, so the last check can see only what "req-4" published.
  EXPECT_EQ(mWorld.TakePublished().size(), 1u);
  // Releases the fixture's only shared pointer, which destroys the command while the handler still
  // exists.
  mCommand.reset();
  // Must return quietly: with the command gone the request is neither answered nor turned into an
  // exception.
  handler(Request("VerifyVolumePassword", "req-4", payload));
  EXPECT_TRUE(mWorld.TakePublished().empty());
}

}  // namespace
}  // namespace zel::test
