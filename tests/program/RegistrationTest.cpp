// Registration and the fingerprint update against the fake identity and account services over TLS: both
// dialects, the host and version precedence, the overwrite question and its backup copy, failures that leave the
// bootstrap file as it was, and the registration check.

#include "ProgramTestSupport.h"
#include "config/BootstrapConfig.h"
#include "config/FixedKeyPairs.h"
#include "crypto/RsaKeyPair.h"
#include "fake/FakeAccountService.h"
#include "foundation/Path.h"
#include "http/HttpClient.h"
#include "identity/FakeIdentityService.h"
#include "os/AgentFingerprint.h"
#include "os/ConsolePrompt.h"
#include "program/FingerprintUpdate.h"
#include "program/Registration.h"
#include "services/AccountServices.h"
#include "support/LogCapture.h"
#include "support/TestPki.h"
#include "support/TestSupport.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <boost/regex.hpp>
#include <boost/thread/thread.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>

namespace zel::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The tests compare this with the recorded prompt as a whole, so it has to match character for
// character, the blank at the end included.
constexpr char kOverwriteQuestion[] = "WARNING: Agent already configured. Overwrite? [Y/n]: ";

// The INFO messages that start with the prefix.
std::vector<std::string> MessagesWith(const LogCapture& capture, const std::string& prefix) {
  std::vector<std::string> found;
  for (const std::string& message : capture.Messages("INFO")) {
    // With a start position of 0, rfind can match only at the very beginning, so this is a prefix
    // test: "account ID: x" is found for "account ID: ", while a message that has it further in is
    // not. An empty prefix would match every message.
    if (message.rfind(prefix, 0) == 0) {
      found.push_back(message);
    }
  }
  return found;
}

// A function, because the fixture needs the filled options in its initialiser list, where the fake
// service is constructed.
FakeAccountService::Options TlsAccountOptions() {
  FakeAccountService::Options options;
  options.tls = true;
  return options;
}

// Runs registrations in a temporary folder against one fake of each service. Key source, account
// service state and HTTP client are process-wide, so the constructor puts them in a known state
// and the destructor clears what would reach into the next test. Tests change mOptions and the
// scripted answers before they call SelfRegister.
class RegistrationTest : public ::testing::Test {
 protected:
  RegistrationTest() : mFolder("program-registration"), mAccount(TlsAccountOptions()) {
    AccountServices::ResetProcessState();
    // Key pair 2 is what a new registration stores, and WriteRegisteredFile uses pair 1. With
    // fixed pairs the tests can compare the saved public key exactly.
    SetRegistrationKeySource(FixedKeySource(2));
    // The client's waits return at once, so a test does not spend time in them, but a boost
    // interruption of the waiting thread still takes effect here.
    HttpClient::GetInstance().SetSleeper([](std::uint16_t) { boost::this_thread::interruption_point(); });
    // The registration checks the identity host's certificate against "cacert.pem" in the
    // configuration folder. Without this copy the TLS connection to the fake would be refused.
    fs::copy_file(FakeCertificates::ForProcess().caCertificate, mFolder.Get() / "cacert.pem");
    mIdentity.AddUser({"alice", "alice-password", "alice-key", "", "domain-a"});
    UseCatalogVersion("1");
    mOptions.mConfigure = true;
    mOptions.mUseHttps = true;
    mOptions.mUserName = "alice";
    // Signing in with the API key leaves nothing to ask at the console, so tests with an empty
    // list of scripted answers can treat any prompt as a failure.
    mOptions.mApiKey = "alice-key";
    // Written in lower case although the catalog says "AMS": the registration has to find the
    // region regardless of case.
    mOptions.mDatacenter = "ams";
    mOptions.mIdentity = mIdentity.Host();
  }
  // The body runs before the members are destroyed, so mIdentity can still be asked for its host.
  // The client outlives the fixture, and a kept connection to this fake would otherwise remain in
  // its pool after the fake is gone.
  ~RegistrationTest() override {
    SetRegistrationKeySource({});
    AccountServices::ResetProcessState();
    HttpClient::GetInstance().ClearKeepAliveConnections(mIdentity.Host());
  }

  // The catalog names the fake account service as the backup service's endpoint in AMS.
  void UseCatalogVersion(const std::optional<std::string>& version) {
    // The endpoint's path says "/v1.0" for every version passed in. The dialect is chosen by the
    // separate version member: with "2" the request goes to "/v2/tenant-1/agents" on the same
    // host.
    mIdentity.SetCatalog({{"AMS", "tenant-1", "https://" + mAccount.Host() + "/v1.0/tenant-1", version}});
  }

  Path Config() const { return Path(mFolder.Get().string()); }
  fs::path Bootstrap() const { return mFolder.Get() / "bootstrap.json"; }
  // Reads the file anew on each call, so the tests see what was saved and not what the
  // registration held in memory.
  BootstrapConfig Load() const { return BootstrapConfig::FromFile(Path(Bootstrap().string())); }

  // The backup copies in the folder, by name.
  std::vector<fs::path> Backups() const {
    // regex_match has to cover the whole name, so "bootstrap.json" itself and names with anything
    // but exactly 14 digits after the last dot do not count as copies. Static, so the expression
    // is compiled once for all calls.
    static const boost::regex name(R"(bootstrap\.json\.\d{14})");
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(mFolder.Get())) {
      if (boost::regex_match(entry.path().filename().string(), name)) {
        found.push_back(entry.path());
      }
    }
    return found;
  }

  // A registered file of an earlier registration (another key pair, another host).
  std::string WriteRegisteredFile() {
    // Key pair, host and agent key differ from what a new registration would store, so an
    // overwritten file cannot pass for the old one. The raw text is returned for a byte for byte
    // comparison later.
    BootstrapConfig earlier(FixedKeySource(1));
    earlier.mHostName = "earlier.example";
    earlier.mUsername = "alice";
    earlier.mIsRegistered = true;
    earlier.mAgentKey = CleanString("earlier-key");
    earlier.mAgentId = 17;
    earlier.Save(Path(Bootstrap().string()), true);
    return ReadFileText(Bootstrap());
  }

  TempFolder mFolder;
  FakeAccountService mAccount;
  FakeIdentityService mIdentity;
  StartupOptions mOptions;
};

TEST_F(RegistrationTest, RegistersInEitherDialect) {
  for (const char* version : {"1", "2"}) {
    SCOPED_TRACE(version);
    // The first round leaves a registered file behind. Were it still there, the second round would
    // come to the overwrite question, for which this test has no answer scripted.
    fs::remove(Bootstrap());
    UseCatalogVersion(version);
    // Drops the request of the round before, so that the expected count of one holds for each
    // dialect.
    mAccount.ClearRequests();
    CapturedOutput output;
    ASSERT_TRUE(SelfRegister(Config(), mOptions)) << output.Err();
    EXPECT_EQ(output.Out(), "\nRegistration successful!\nBootstrap created at: " + Bootstrap().string() + "\n");
    EXPECT_TRUE(output.Err().empty());

    const BootstrapConfig settings = Load();
    // The dereference relies on the assertion above: only after a successful registration does the
    // fake know an agent of this user.
    const FakeAccountService::Agent agent = *mAccount.FindAgent("alice");
    EXPECT_TRUE(settings.mIsRegistered);
    EXPECT_EQ(settings.mUsername, "alice");
    EXPECT_EQ(settings.mHostName, mAccount.Host());
    EXPECT_EQ(PlainText(settings.mAgentKey.Get()), agent.agentKey);
    EXPECT_TRUE(settings.mHttps);
    EXPECT_EQ(settings.mAgentFingerprint, AgentFingerprint::GetFingerprint("alice"));
    EXPECT_EQ(settings.mAgentFingerprintPlainText, AgentFingerprint::GetFingerprintPlainText("alice"));
    EXPECT_EQ(settings.mRsaKeyPair->GetPublicKeyPem(), FixedKeyPair(2).GetPublicKeyPem());
    EXPECT_EQ(ReadFileText(mFolder.Get() / "public-key.pem"), FixedKeyPair(2).GetPublicKeyPem());
    struct stat info {};
    ASSERT_EQ(::stat(Bootstrap().c_str(), &info), 0);
    // The mask removes the file type bits of st_mode. The file holds the agent key and the private
    // key, so only its owner may read or write it.
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    const std::vector<FakeRequest> registrations = mAccount.Requests();
    ASSERT_EQ(registrations.size(), 1u);
    if (std::string(version) == "1") {
      EXPECT_EQ(registrations[0].path, "/v1.0/agent/register");
      EXPECT_EQ(settings.mApiVersion, 1);
      EXPECT_EQ(settings.mAgentId, static_cast<std::uint64_t>(agent.agentId));
      EXPECT_EQ(PlainText(settings.mAccountId.Get()), "account-1");
    } else {
      EXPECT_EQ(registrations[0].path, "/v2/tenant-1/agents");
      EXPECT_EQ(settings.mApiVersion, 2);
      EXPECT_EQ(settings.mAgentIdV2, agent.agentIdV2);
      EXPECT_EQ(settings.mProjectId, "tenant-1");
      // The token sent to the account service has to be one the fake identity service issued,
      // which shows that the sign-in came first and its result was passed on.
      EXPECT_EQ(mIdentity.IssuedTokens().count(registrations[0].Header("X-Auth-Token")), 1u);
      // Both sides are parsed before they are compared, so spacing and the order of members do not
      // matter.
      EXPECT_EQ(json::parse(registrations[0].body)["rsa_public_key"],
                json::parse(PlainText(DumpCleanJson(FixedKeyPair(2).GetPublicKey().ToJsonV2()))));
    }
  }
}

TEST_F(RegistrationTest, HostAndVersionPrecedence) {
  // --apihost beats the catalog's host; the host the account service answers with is the one stored.
  mIdentity.SetCatalog({{"AMS", "tenant-1", "https://elsewhere.invalid/v1.0/tenant-1", "1"}});
  // The catalog's host does not resolve, so a registration that used it in spite of this option
  // would fail.
  mOptions.mApiHost = mAccount.Host();
  // An empty account id and a host other than the one contacted, to tell apart what was asked from
  // what was answered.
  mAccount.SetRegistrationAnswer("", "api2.example");
  {
    CapturedOutput output;
    ASSERT_TRUE(SelfRegister(Config(), mOptions)) << output.Err();
  }
  BootstrapConfig settings = Load();
  EXPECT_EQ(settings.mHostName, "api2.example");
  EXPECT_TRUE(settings.mAccountId.IsEmpty());
  // An empty account id is left out of the file altogether, not stored as an empty text.
  EXPECT_EQ(ReadFileText(Bootstrap()).find("\"AccountId\""), std::string::npos);

  // Without a data centre the catalog is not read: version 0 stays, stored as it is, and "/v1.0" is spoken.
  fs::remove(Bootstrap());
  // With no host in the answer, the host that was contacted is stored. It still comes from
  // mApiHost, set above, which is why the registration works without a catalog.
  mAccount.SetRegistrationAnswer("account-1", "");
  mAccount.ClearRequests();
  mOptions.mDatacenter.clear();
  mOptions.mUseHttps = true;
  {
    LogCapture capture;
    CapturedOutput output;
    ASSERT_TRUE(SelfRegister(Config(), mOptions)) << output.Err();
    // The account id identifies the customer: no line of a log that may be uploaded shows it.
    EXPECT_EQ(MessagesWith(capture, "account ID: "), std::vector<std::string>{"account ID: <redacted>"});
    // The check above covers one known message. This one goes through every captured record of
    // whatever level, so the id cannot slip out in another line.
    for (const LogRecord& record : capture.Records()) {
      EXPECT_EQ(record.message.find("account-1"), std::string::npos) << record.message;
    }
  }
  settings = Load();
  EXPECT_EQ(settings.mApiVersion, 0);
  EXPECT_EQ(settings.mHostName, mAccount.Host());
  EXPECT_EQ(mAccount.Requests().at(0).path, "/v1.0/agent/register");
}

TEST_F(RegistrationTest, OverwriteQuestionAndBackupCopy) {
  struct Row {
    const char* name;
    bool nonInteractive;
    std::string answer;
    bool overwrites;
  };
  // Enter alone counts as yes, and so does an answer that begins with "y" or "Y" in these rows.
  // The answer is not trimmed: " y" begins with a blank and is a no, as is "ok". A non-interactive
  // run does not ask and keeps the file.
  const std::vector<Row> rows = {
      {"Enter alone", false, "", true},
      {"y", false, "y", true},
      {"yes", false, "yes", true},
      {"Y", false, "Y", true},
      {"n", false, "n", false},
      {"N", false, "N", false},
      {"blank before y", false, " y", false},
      {"anything", false, "ok", false},
      {"non-interactive", true, "", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Copies of earlier rows have to go first, since each row expects exactly one copy or none.
    for (const fs::path& backup : Backups()) {
      fs::remove(backup);
    }
    const std::string earlier = WriteRegisteredFile();
    mOptions.mNonInteractive = row.nonInteractive;
    // A non-interactive row gets no answers, so a prompt would fail the test at once instead of
    // waiting at the console.
    ScriptedPrompts prompts(row.nonInteractive ? std::vector<std::string>{} : std::vector<std::string>{row.answer});
    LogCapture capture;
    CapturedOutput output;
    EXPECT_EQ(SelfRegister(Config(), mOptions), row.overwrites);

    EXPECT_EQ(prompts.Prompts(),
              row.nonInteractive ? std::vector<std::string>{} : std::vector<std::string>{kOverwriteQuestion});
    const std::vector<fs::path> backups = Backups();
    if (row.overwrites) {
      EXPECT_EQ(prompts.Modes(), std::vector<int>{PromptMode::Echoed});
      ASSERT_EQ(backups.size(), 1u);
      // The copy holds the old file unchanged, so an overwritten registration can be brought back
      // by hand.
      EXPECT_EQ(ReadFileText(backups[0]), earlier);
      EXPECT_EQ(Load().mHostName, mAccount.Host());
      EXPECT_EQ(MessagesWith(capture, "Overwriting"), std::vector<std::string>{"Overwriting"});
    } else {
      EXPECT_TRUE(backups.empty());
      EXPECT_EQ(ReadFileText(Bootstrap()), earlier);
      EXPECT_TRUE(output.Out().empty());
      // Both refusals return false and print nothing, so the log message is what tells a "no" from
      // a run that could not ask.
      EXPECT_EQ(MessagesWith(capture,
                             row.nonInteractive ? "StowAGent execution is nonInteractive" : "Not overwriting: quitting")
                    .size(),
                1u);
    }
  }
}

TEST_F(RegistrationTest, UnregisteredOrUnreadableFileIsReplacedWithoutQuestion) {
  // Only a file that says it is registered is worth a question and a copy. A false or absent
  // member and text that does not parse all count as not registered. No answers are scripted, so a
  // question would fail the test.
  for (const std::string& text : {std::string(R"({"IsRegistered": false, "ApiHostName": "h"})"),
                                  std::string(R"({"ApiHostName": "h"})"), std::string("not json")}) {
    SCOPED_TRACE(text);
    WriteFileText(Bootstrap(), text);
    ScriptedPrompts prompts;
    CapturedOutput output;
    EXPECT_TRUE(SelfRegister(Config(), mOptions)) << output.Err();
    EXPECT_TRUE(prompts.Prompts().empty());
    EXPECT_TRUE(Backups().empty());
    EXPECT_TRUE(Load().mIsRegistered);
  }
}

TEST_F(RegistrationTest, FailedRegistrationLeavesTheFileAsItWas) {
  // An empty error means that only the start of the message is checked, for a failure whose exact
  // wording is not fixed here.
  struct Row {
    const char* name;
    std::function<void()> arrange;
    std::string error;
  };
  const std::vector<Row> rows = {
      {"identity refuses", [this] { mOptions.mApiKey = "wrong-key"; },
       "Could not authenticate user. Identity returned 401"},
      {"identity answers a catalog that is not an array",
       [this] { mIdentity.Script(FakeAnswer::Body(200, R"({"access": {"serviceCatalog": "x"}})")); },
       "Identity returned an unusable token answer: member \"serviceCatalog\" is not an array"},
      {"identity answers what is not JSON", [this] { mIdentity.Script(FakeAnswer::Body(200, "[1,")); },
       "Could not parse response from Identity"},
      {"account service refuses",
       [this] { mAccount.Script("POST", R"(/v1\.0/agent/register)", FakeAnswer::Status(500)); },
       "API: Could not register the agent. Server returned 500"},
      {"account service answers without the agent key",
       [this] {
         // A success status with the agent key missing: the answer has to be judged by its
         // content, not by its status alone.
         mAccount.Script("POST", R"(/v1\.0/agent/register)", FakeAnswer::Body(200, R"({"MachineAgentId": 1})"));
       },
       ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // mOptions is shared by all rows and the first one puts a wrong key in it. Without this reset
    // the later rows would fail at the sign-in and never reach their own error.
    mOptions.mApiKey = "alice-key";
    for (const fs::path& backup : Backups()) {
      fs::remove(backup);
    }
    const std::string earlier = WriteRegisteredFile();
    row.arrange();
    // The "y" gets past the overwrite question, so the failure comes after the copy was made,
    // while the original still has to be intact.
    ScriptedPrompts prompts({"y"});
    CapturedOutput output;
    EXPECT_FALSE(SelfRegister(Config(), mOptions));
    EXPECT_EQ(ReadFileText(Bootstrap()), earlier);
    // The copy made before the attempt stays.
    EXPECT_EQ(Backups().size(), 1u);
    EXPECT_TRUE(output.Out().empty());
    if (row.error.empty()) {
      EXPECT_EQ(output.Err().rfind("ERROR: Registration failed: ", 0), 0u) << output.Err();
    } else {
      EXPECT_EQ(output.Err(), "ERROR: Registration failed: " + row.error + "\n");
    }
  }
}

// A person waits at the console: an identity host whose certificate "cacert.pem" does not trust, or one that
// accepts the connection and never answers, is given up after one attempt with a message that says so.
TEST_F(RegistrationTest, AnUntrustedOrSilentIdentityHostIsNamedAfterOneAttempt) {
  // Listening, so that connections are accepted (by the kernel), and never answering.
  const int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(silent, 0);
  // Zeroed, so the port is 0 and the kernel picks a free one at bind. getsockname below reads back
  // which one, in network byte order.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(silent, 16), 0);
  ASSERT_EQ(::getsockname(silent, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string silentHost = "localhost:" + std::to_string(ntohs(address.sin_port));
  const std::string caFile = (mFolder.Get() / "cacert.pem").string();
  // The silent host is given up after the connection's time-out, shortened for its row from 20 seconds.
  constexpr std::uint32_t kShortConnectTimeout = 2;
  HttpClient& client = HttpClient::GetInstance();
  // The time-out belongs to the process-wide client. A destructor puts it back even if the test
  // returns early, so later tests do not run with 2 seconds.
  struct RestoreConnectTimeout {
    HttpClient& client;
    ~RestoreConnectTimeout() { client.SetConnectTimeout(HttpClient::kConnectTimeoutSeconds); }
  } restoreConnectTimeout{client};

  struct Row {
    const char* name;
    std::function<void()> arrange;
    std::string error;
  };
  const std::vector<Row> rows = {
      {"a certificate of another authority",
       [&] { fs::copy_file(TestPki::Get().caCert, caFile, fs::copy_options::overwrite_existing); },
       "The certificate of " + mIdentity.Host() + " is not trusted: it must be issued by an authority in " + caFile},
      {"a host that never answers",
       [&] {
         // The change stays in mOptions, so this row has to be the last: a row after it would also
         // go to the silent host.
         mOptions.mIdentity = silentHost;
         client.SetConnectTimeout(kShortConnectTimeout);
       },
       "The host " + silentHost + " did not answer within " + std::to_string(kShortConnectTimeout) + " seconds"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A kept connection has its handshake behind it, so reusing one would pass by the certificate
    // check that the first row is about.
    HttpClient::GetInstance().ClearKeepAliveConnections(mIdentity.Host());
    row.arrange();
    CapturedOutput output;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(SelfRegister(Config(), mOptions));
    // One connection attempt and its time-out, not a series of them.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2 * kShortConnectTimeout));
    EXPECT_EQ(output.Err(), "ERROR: Registration failed: " + row.error + "\n");
    EXPECT_FALSE(fs::exists(Bootstrap()));
  }
  // Neither row gets as far as an HTTP request: the first ends in the TLS handshake, the second
  // talks to another socket.
  EXPECT_TRUE(mIdentity.Requests().empty());
  ::close(silent);
}

// A host that completes the TLS handshake, takes the request and never answers is given up after the registration's
// answer time-out (shortened here), in one attempt, with a message that names that time-out.
TEST_F(RegistrationTest, AnIdentityHostThatTakesTheRequestAndNeverAnswersIsGivenUp) {
  std::mutex mutex;
  std::condition_variable releasedChanged;
  bool released = false;
  // Holds the fake's handling of the request until release() is called, so the client has sent its
  // request and waits. The predicate makes the order harmless: if released is already true, the
  // wait returns at once.
  mIdentity.SetRequestObserver([&](const FakeRequest&) {
    std::unique_lock<std::mutex> lock(mutex);
    releasedChanged.wait(lock, [&] { return released; });
  });
  const auto release = [&] {
    {
      // The flag changes under the mutex, so the observer cannot miss it between its check and its
      // sleep. The inner block ends the lock before the notification, so the woken thread need not
      // wait for it.
      std::lock_guard<std::mutex> lock(mutex);
      released = true;
    }
    releasedChanged.notify_all();
  };
  SetRegistrationAnswerTimeout(std::chrono::seconds(1));
  CapturedOutput output;
  const auto started = std::chrono::steady_clock::now();
  const bool registered = SelfRegister(Config(), mOptions);
  const auto took = std::chrono::steady_clock::now() - started;
  // Comes before the checks so that the observer is let go whatever they find; it refers to locals
  // of this test and would otherwise keep the fake's handling blocked.
  release();
  // The answer time-out is process-wide, so the normal value is put back for later tests.
  SetRegistrationAnswerTimeout(kRegistrationAnswerTimeout);

  EXPECT_FALSE(registered);
  // Ending well before the connection's own time-out shows that the 1 second for the answer was
  // what applied.
  EXPECT_LT(took, std::chrono::seconds(HttpClient::kConnectTimeoutSeconds));
  EXPECT_EQ(output.Err(),
            "ERROR: Registration failed: The host " + mIdentity.Host() + " did not answer within 1 seconds\n");
  EXPECT_EQ(mIdentity.Requests().size(), 1u);
  EXPECT_FALSE(fs::exists(Bootstrap()));
}

TEST_F(RegistrationTest, BootstrapFileThatCannotBeSaved) {
  // A folder in the file's place: the atomic rename over it fails after a successful registration.
  fs::create_directory(Bootstrap());
  CapturedOutput output;
  EXPECT_FALSE(SelfRegister(Config(), mOptions));
  // The account service has accepted the agent by now, yet the result is false and no success text
  // is printed, since without the file the registration cannot be used.
  EXPECT_EQ(output.Err(), "ERROR: Registration failed: Could not save bootstrap settings\n");
  EXPECT_TRUE(fs::is_directory(Bootstrap()));
  EXPECT_TRUE(output.Out().empty());
}

TEST(IsRegisteredTest, ReadsOnlyABooleanTrue) {
  TempFolder folder("program-registered");
  const fs::path file = folder.Get() / "bootstrap.json";
  struct Row {
    const char* name;
    std::optional<std::string> text;  // nullopt: no file
    bool registered;
    bool error;
  };
  // Only a JSON true counts as registered. A JSON false is a regular answer and logged as INFO,
  // while an absent member or the text "true" is an error, although the result is false for all of
  // them.
  const std::vector<Row> rows = {
      {"missing", std::nullopt, false, true},
      {"empty", std::string(), false, true},
      {"an array", std::string("[true]"), false, true},
      {"no member", std::string(R"({"ApiHostName": "h"})"), false, true},
      {"a text", std::string(R"({"IsRegistered": "true"})"), false, true},
      {"false", std::string(R"({"IsRegistered": false})"), false, false},
      {"true", std::string(R"({"IsRegistered": true})"), true, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove(file);
    if (row.text) {
      WriteFileText(file, *row.text);
    }
    LogCapture capture;
    EXPECT_EQ(IsRegistered(Path(file.string())), row.registered);
    const std::vector<std::string> errors = capture.Messages("ERROR");
    EXPECT_EQ(errors.size(), row.error ? 1u : 0u);
    // The count above is an EXPECT and does not stop the test, so the list may be empty here and
    // must not be indexed blindly.
    if (row.error && !errors.empty()) {
      EXPECT_EQ(errors[0].rfind("Exception: ", 0), 0u);
    } else {
      EXPECT_EQ(capture.Messages("INFO"),
                std::vector<std::string>{"config: " + file.string() +
                                         (row.registered ? " is registered" : " is NOT registered")});
    }
  }
}

// Starts from an agent registered in the second dialect, then switches the options from
// registration to update. Tests derived from it find a valid bootstrap file and an empty request
// list at the account service.
class FingerprintUpdateTest : public RegistrationTest {
 protected:
  FingerprintUpdateTest() {
    UseCatalogVersion("2");
    CapturedOutput output;
    // EXPECT and not ASSERT, because an ASSERT returns from the function and cannot be used in a
    // constructor.
    EXPECT_TRUE(SelfRegister(Config(), mOptions)) << output.Err();
    mOptions.mConfigure = false;
    mOptions.mFingerprintUpdate = true;
    mOptions.mForce = true;
    mAccount.ClearRequests();
  }
};

TEST_F(FingerprintUpdateTest, SendsTheFingerprintInTheSecondDialect) {
  const std::string registered = ReadFileText(Bootstrap());
  // A copy taken before the update, which supplies the id expected in the request path. The state
  // after the update is looked up again below.
  const FakeAccountService::Agent agent = *mAccount.FindAgent("alice");
  // The catalog says version 1: the update fails unless --apiversion asks for 2.
  UseCatalogVersion("1");
  {
    CapturedOutput output;
    EXPECT_FALSE(UpdateFingerprint(Config(), mOptions));
    EXPECT_EQ(output.Err(), "ERROR: fingerprint update failed: Invalid API version specified: 1\n");
    // The version is rejected before anything is sent to the account service.
    EXPECT_TRUE(mAccount.Requests().empty());
  }
  // The option beats the catalog, which still says 1, so the same call now succeeds.
  mOptions.mApiVersion = 2;
  {
    CapturedOutput output;
    EXPECT_TRUE(UpdateFingerprint(Config(), mOptions)) << output.Err();
    EXPECT_EQ(output.Out(), "\nFingerprint update successful!\n");
  }
  const std::vector<FakeRequest> sent = mAccount.Requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "PATCH");
  EXPECT_EQ(sent[0].path, "/v2/tenant-1/agents/" + agent.agentIdV2);
  EXPECT_EQ(mAccount.FindAgent("alice")->fingerprint, AgentFingerprint::GetFingerprint("alice"));
  // Nothing is written to the bootstrap file.
  EXPECT_EQ(ReadFileText(Bootstrap()), registered);
}

TEST_F(FingerprintUpdateTest, NotRegisteredOrUnreadable) {
  // As in the registration's table, an empty error means that only the start of the message is
  // checked.
  struct Row {
    const char* name;
    std::optional<std::string> text;
    std::string error;
  };
  const std::vector<Row> rows = {
      {"no file", std::nullopt, "ERROR: Cannot update fingerprint for agent that is not registered\n"},
      {"not registered", std::string(R"({"IsRegistered": false})"),
       "ERROR: Cannot update fingerprint for agent that is not registered\n"},
      {"registered but its key pair does not read",
       std::string(R"({"IsRegistered": true, "ApiHostName": "h", "Username": "alice", "AgentKey": "a2V5",)"
                   R"( "AgentId": 1, "RsaKeyPair": "bm90IGEga2V5"})"),
       ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove(Bootstrap());
    if (row.text) {
      WriteFileText(Bootstrap(), *row.text);
    }
    // The fixture's registration has already signed in and only the account service's list was
    // cleared, so the count is compared with this value and not with zero.
    const std::size_t identityRequests = mIdentity.Requests().size();
    CapturedOutput output;
    EXPECT_FALSE(UpdateFingerprint(Config(), mOptions));
    if (row.error.empty()) {
      EXPECT_EQ(output.Err().rfind("ERROR: fingerprint update failed: ", 0), 0u) << output.Err();
    } else {
      EXPECT_EQ(output.Err(), row.error);
    }
    // All rows fail on the bootstrap file alone, before a sign-in, so neither service is
    // contacted.
    EXPECT_EQ(mIdentity.Requests().size(), identityRequests);
    EXPECT_TRUE(mAccount.Requests().empty());
  }
}

}  // namespace
}  // namespace zel::test
