/*
 * Checks how BootstrapConfig reads, writes and protects the agent's bootstrap file. MakeRegistered
 * fills a configuration by hand, the suite setup serializes it once into a shared JSON document,
 * and RegisteredText hands out altered copies as input for the load tests. Input files go into the
 * fixture's folder and are read with Load or FromFile, or the text goes straight to Deserialize.
 * Fixed key pairs replace generated ones, so a test can tell a pair read from a file from a newly
 * made one. Later tests cover saving, state kept after a failed load, and the pass phrase that
 * encrypts the secrets.
 */
#include "config/BootstrapConfig.h"

#include "config/FixedKeyPairs.h"
#include "crypto/RsaKeyPair.h"
#include "crypto/SecureString.h"
#include "foundation/CleanJson.h"
#include "foundation/CleanString.h"
#include "foundation/Exception.h"
#include "foundation/Path.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <boost/shared_ptr.hpp>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

using zel::test::CatchError;
using zel::test::FixedKeyPair;
using zel::test::FixedKeySource;
using zel::test::PlainText;

using zel::BootstrapConfig;
using zel::CleanJson;
using zel::CleanString;
using zel::ExCode::Type;
using zel::test::LogCapture;
namespace ExCode = zel::ExCode;

// The tests search files for these four values in clear, and logs for the first of them, so each
// has to be text that would not turn up there by chance.
constexpr char kAgentKey[] = "agent-key-5d1f0c-secret";
constexpr char kAccountPassword[] = "account-password-77e2";
constexpr char kVolumeSecretUpper[] = "volume-secret-upper-91";
constexpr char kVolumeSecretLower[] = "volume-secret-lower-35";

// A file that cannot be opened reads as an empty string, so a check that some text is absent also
// needs proof that the file was there.
std::string ReadText(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteText(const std::filesystem::path& file, const std::string& text) {
  // The unnamed stream is closed at the end of the statement, so the text is on disk before the
  // next call reads it. Older content is replaced.
  std::ofstream(file, std::ios::binary) << text;
}

unsigned FileMode(const std::filesystem::path& file) {
  // Zeroed first, so that a failed stat, already recorded as a test failure, gives mode 0 and not
  // a random value.
  struct stat info {};
  EXPECT_EQ(::stat(file.c_str(), &info), 0);
  // The mask drops the file type and keeps the permission bits together with the set-id and sticky
  // bits.
  return info.st_mode & 07777;
}

// A registered agent as the registration leaves it, with the secrets the file must never show in clear.
BootstrapConfig MakeRegistered() {
  // Key pair 1 marks what comes out of the registered text; the objects that load it make pair 2.
  BootstrapConfig config(FixedKeySource(1));
  config.mHostName = "api.example.test";
  config.mUsername = "operator";
  config.mIsRegistered = true;
  config.mAgentKey.Set(CleanString(kAgentKey));
  // Larger than 32 bits can hold, so a narrowing on the way to the file or back would show.
  config.mAgentId = 12345678901234ULL;
  config.mAgentIdV2 = "agent-v2-id";
  config.mProjectId = "project-7";
  config.mAgentFingerprint = "fingerprint";
  config.mAgentFingerprintPlainText = "fingerprint plain";
  config.mAccountId.Set(CleanString("account-42"));
  config.mPassword.Set(CleanString(kAccountPassword));
  // The version and the flag below differ from the defaults, 1 and true, so a load that skipped
  // them would be noticed.
  config.mApiVersion = 2;
  config.mHttps = false;
  // The two addresses differ only in the case of one letter and have to stay separate entries.
  config.SetVolumePassword("vol://Data", kVolumeSecretUpper);
  config.SetVolumePassword("vol://data", kVolumeSecretLower);
  return config;
}

// The exception thrown by action, or a recorded failure.
std::string OriginatingMessage(const zel::Exception& error) {
  // The first entry of the trace is where the error began; the description of the outer exception
  // can hold text added on the way up. The trace must not be empty.
  return error.GetStackTrace().front()->mMessage;
}

class BootstrapConfigTest : public ::testing::Test {
 protected:
  // One registered file text for the whole suite, with the fixed key pair 1; the objects that read it take the
  // fixed pair 2 for a new key, so a key read from a file is told apart from a new one.
  static void SetUpTestSuite() {
    BootstrapConfig registered = MakeRegistered();
    sRegistered = new CleanJson(zel::ParseCleanJson(registered.Serialize(true)));
    // A copy, because the configuration it comes from ends with this function.
    sRegisteredKeyPair = new zel::RsaKeyPair(*registered.mRsaKeyPair);
  }
  static void TearDownTestSuite() {
    delete sRegistered;
    delete sRegisteredKeyPair;
  }

  // The registered file text with changes applied.
  static std::string RegisteredText(const std::function<void(CleanJson&)>& change = {}) {
    // Changes go to a copy, so one row cannot alter the document that the other tests start from.
    CleanJson document = *sRegistered;
    // Calling an empty std::function would throw, and the default argument is empty.
    if (change) {
      change(document);
    }
    return PlainText(zel::DumpCleanJson(document, 4));
  }

  std::filesystem::path File(const std::string& name = "bootstrap.json") const { return mFolder.Get() / name; }
  zel::Path PathOf(const std::filesystem::path& file) const { return zel::Path(file.string()); }

  static CleanJson* sRegistered;
  static zel::RsaKeyPair* sRegisteredKeyPair;
  zel::test::TempFolder mFolder{"bootstrap-config-test"};
};

// Null until the suite setup has run, so RegisteredText can be called inside tests but not while
// globals are being initialized.
CleanJson* BootstrapConfigTest::sRegistered = nullptr;
zel::RsaKeyPair* BootstrapConfigTest::sRegisteredKeyPair = nullptr;

constexpr char kUnregistered[] =
    R"({"ApiHostName": "api.example.test", "Username": "operator", "IsRegistered": false, "Password": "pw"})";

TEST_F(BootstrapConfigTest, LoadTable) {
  struct Row {
    std::string name;
    std::string text;
    Type error;                 // originating code; None: the load succeeds
    std::string messagePrefix;  // of the originating message
    // Called only for rows that load; the failing rows leave it empty.
    std::function<void(const BootstrapConfig&, const LogCapture&)> check;
  };
  const std::string notFormatted = "Bootstrap file not formatted correctly. ";
  // Registered text must hold the key pair, the agent key and the agent id, and unregistered text
  // a password. In the row nested too deep, 100 arrays inside the outer object make a depth of 101
  // against the 64 allowed.
  const std::vector<Row> rows = {
      {"unregistered, defaults", kUnregistered, ExCode::None, "",
       [](const BootstrapConfig& c, const LogCapture& log) {
         EXPECT_EQ(c.mHostName, "api.example.test");
         EXPECT_EQ(c.mUsername, "operator");
         EXPECT_FALSE(c.mIsRegistered);
         EXPECT_EQ(PlainText(c.mPassword.Get()), "pw");
         EXPECT_TRUE(c.mAccountId.IsEmpty());
         EXPECT_TRUE(c.mHttps);
         EXPECT_EQ(c.mApiVersion, 1);
         EXPECT_FALSE(c.mInternalNetEnabled);
         EXPECT_EQ(c.mDataCenter, "");
         EXPECT_EQ(c.mFlavor, "");
         EXPECT_EQ(c.mAgentId, 0u);
         ASSERT_TRUE(c.HasRsaKeyPair());
         EXPECT_EQ(*c.mRsaKeyPair, FixedKeyPair(2));  // a new one, from the key source
         const auto info = log.Messages("INFO");
         EXPECT_NE(std::find(info.begin(), info.end(), "API Version: 1"), info.end());
       }},
      {"unregistered, every input",
       R"({"ApiHostName": "h", "Username": "u", "IsRegistered": false, "Password": "pw", "AccountId": "acc-1",
           "DataCenter": "DFW", "Datacenter": "ORD", "Flavor": "large", "Https": false, "ApiVersion": 2})",
       ExCode::None, "",
       [](const BootstrapConfig& c, const LogCapture&) {
         EXPECT_EQ(PlainText(c.mAccountId.Get()), "acc-1");
         // The text holds both spellings with different values, and "DataCenter" wins; the next
         // row shows that "Datacenter" counts when it stands alone.
         EXPECT_EQ(c.mDataCenter, "DFW");
         EXPECT_EQ(c.mFlavor, "large");
         EXPECT_FALSE(c.mHttps);
         EXPECT_EQ(c.mApiVersion, 2);
       }},
      {"only Datacenter",
       R"({"ApiHostName": "h", "Username": "u", "IsRegistered": false, "Password": "", "Datacenter": "ORD"})",
       ExCode::None, "", [](const BootstrapConfig& c, const LogCapture&) { EXPECT_EQ(c.mDataCenter, "ORD"); }},
      {"registered", RegisteredText(), ExCode::None, "",
       [](const BootstrapConfig& c, const LogCapture&) {
         EXPECT_TRUE(c.mIsRegistered);
         EXPECT_EQ(PlainText(c.mAgentKey.Get()), kAgentKey);
         EXPECT_EQ(c.mAgentId, 12345678901234ULL);
         EXPECT_EQ(c.mAgentIdV2, "agent-v2-id");
         EXPECT_EQ(c.mProjectId, "project-7");
         EXPECT_EQ(c.mAgentFingerprint, "fingerprint");
         EXPECT_EQ(c.mAgentFingerprintPlainText, "fingerprint plain");
         EXPECT_EQ(PlainText(c.mAccountId.Get()), "account-42");
         // MakeRegistered did set a password, but none comes back through the registered text.
         EXPECT_TRUE(c.mPassword.IsEmpty());
         EXPECT_EQ(c.mApiVersion, 2);
         EXPECT_FALSE(c.mHttps);
         // The pair from the file has to replace the one that the object made when it was
         // constructed.
         EXPECT_EQ(*c.mRsaKeyPair, *sRegisteredKeyPair);
         EXPECT_EQ(PlainText(c.GetVolumePassword("vol://Data").Get()), kVolumeSecretUpper);
         EXPECT_EQ(PlainText(c.GetVolumePassword("vol://data").Get()), kVolumeSecretLower);
       }},
      {"registered, optional members missing", RegisteredText([](CleanJson& d) {
         // Https and ApiVersion were false and 2 in the shared text, so the values true and 1
         // below can only come from the defaults.
         for (const char* name :
              {"AgentIdV2", "ProjectId", "VolumePasswords", "AgentFingerprint", "AccountId", "Https", "ApiVersion"}) {
           d.erase(name);
         }
       }),
       ExCode::None, "",
       [](const BootstrapConfig& c, const LogCapture&) {
         EXPECT_TRUE(c.mIsRegistered);
         EXPECT_EQ(c.mAgentIdV2, "");
         EXPECT_EQ(c.mProjectId, "");
         EXPECT_TRUE(c.mVolumePasswords.empty());
         EXPECT_TRUE(c.mHttps);
         EXPECT_EQ(c.mApiVersion, 1);
       }},
      {"registered, numeric AccountId is skipped", RegisteredText([](CleanJson& d) { d["AccountId"] = 42; }),
       ExCode::None, "",
       [](const BootstrapConfig& c, const LogCapture& log) {
         // For a registered agent an account id of the wrong type costs one ERROR line and the
         // load goes on; in unregistered text the same mistake, a row further down, makes the load
         // fail.
         EXPECT_TRUE(c.mAccountId.IsEmpty());
         const auto errors = log.Messages("ERROR");
         ASSERT_EQ(errors.size(), 1u);
         EXPECT_EQ(errors[0].rfind("exception: ", 0), 0u) << errors[0];
       }},
      {"registered without RsaKeyPair",
       RegisteredText([](CleanJson& d) { d.erase("RsaKeyPair"); }),
       ExCode::MalformedData,
       "Missing RSA key pair. Agent must be re-registered.",
       {}},
      {"registered without AgentKey",
       RegisteredText([](CleanJson& d) { d.erase("AgentKey"); }),
       ExCode::StdException,
       "",
       {}},
      {"registered without AgentId",
       RegisteredText([](CleanJson& d) { d.erase("AgentId"); }),
       ExCode::StdException,
       "",
       {}},
      {"unregistered without Password",
       R"({"ApiHostName": "h", "Username": "u", "IsRegistered": false})",
       ExCode::StdException,
       "",
       {}},
      {"unregistered, numeric AccountId",
       R"({"ApiHostName": "h", "Username": "u", "IsRegistered": false, "Password": "", "AccountId": 7})",
       ExCode::StdException,
       "",
       {}},
      {"no ApiHostName", R"({"Username": "u", "IsRegistered": false, "Password": ""})", ExCode::StdException, "", {}},
      {"IsRegistered not a boolean",
       R"({"ApiHostName": "h", "Username": "u", "IsRegistered": "no"})",
       ExCode::StdException,
       "",
       {}},
      {"array", R"([{"ApiHostName": "h"}])", ExCode::MalformedData, notFormatted, {}},
      {"string", R"("bootstrap")", ExCode::MalformedData, notFormatted, {}},
      {"not JSON", R"({"ApiHostName": "h", )", ExCode::MalformedData, notFormatted, {}},
      {"nested too deep",
       R"({"ApiHostName": "h", "Username": "u", "IsRegistered": false, "Password": "", "x": )" + std::string(100, '[') +
           std::string(100, ']') + "}",
       ExCode::MalformedData,
       notFormatted + "JSON nested too deep in the bootstrap file {depth=101, allowed=64}",
       {}},
  };

  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    WriteText(File(), row.text);
    // Opened at INFO because a row looks for the API version line, and inside the loop so that
    // each row sees only its own lines.
    LogCapture log(log4cxx::Level::getInfo());
    BootstrapConfig config(FixedKeySource());
    if (row.error == ExCode::None) {
      config.Load(PathOf(File()));
      row.check(config, log);
      // The account id identifies the customer, and logs are uploaded on request: no line shows it.
      for (const auto& record : log.Records()) {
        for (const char* accountId : {"acc-1", "account-42"}) {
          EXPECT_EQ(record.message.find(accountId), std::string::npos) << record.message;
        }
      }
      continue;
    }
    if (const auto error = CatchError([&] { config.Load(PathOf(File())); })) {
      // The cause is checked on the originating error, while the path of the file is looked for in
      // the outer description, which is where a reader learns which file failed.
      EXPECT_EQ(error->GetOriginatingErrorCode(), row.error);
      EXPECT_EQ(OriginatingMessage(*error).rfind(row.messagePrefix, 0), 0u) << OriginatingMessage(*error);
      EXPECT_NE(error->GetDescription().find(File().string()), std::string::npos) << error->GetDescription();
    }
  }
}

// A new key pair is made on construction and by Reset, and by a load only when the file holds none; FromFile
// makes none before it has read the file.
TEST_F(BootstrapConfigTest, KeyPairIsMadeOnlyWhenTheSettingsLeaveNone) {
  WriteText(File("registered.json"), RegisteredText());
  WriteText(File("unregistered.json"), kUnregistered);
  // Both key sources of this test count into the same variable, so each value below is the number
  // of pairs made so far.
  std::atomic<int> made{0};

  BootstrapConfig config(FixedKeySource(2, &made));
  EXPECT_EQ(made, 1);
  config.Load(PathOf(File("registered.json")));
  // The load found a pair in the file and asked the key source for none.
  EXPECT_EQ(made, 1);
  EXPECT_EQ(*config.mRsaKeyPair, FixedKeyPair(1));
  config.Load(PathOf(File("unregistered.json")));
  // The unregistered file holds no pair, and the one from the load before is not carried over: a
  // new one is made.
  EXPECT_EQ(made, 2);
  EXPECT_EQ(*config.mRsaKeyPair, FixedKeyPair(2));
  config.Reset();
  // Reset makes a new pair although the object already has one.
  EXPECT_EQ(made, 3);

  made = 0;
  const BootstrapConfig registered =
      BootstrapConfig::FromFile(PathOf(File("registered.json")), FixedKeySource(2, &made));
  // FromFile, unlike the constructor followed by Load, does not make a pair only to replace it
  // with the one in the file.
  EXPECT_EQ(made, 0);
  EXPECT_EQ(*registered.mRsaKeyPair, FixedKeyPair(1));
  const BootstrapConfig unregistered =
      BootstrapConfig::FromFile(PathOf(File("unregistered.json")), FixedKeySource(2, &made));
  EXPECT_EQ(made, 1);
  ASSERT_TRUE(unregistered.HasRsaKeyPair());
  EXPECT_EQ(unregistered.mHostName, "api.example.test");
  zel::test::ExpectError([&] { BootstrapConfig::FromFile(PathOf(File("absent.json")), FixedKeySource(2, &made)); },
                         ExCode::FileNotFound);
  // The count has not moved: the missing file was reported before a key was made.
  EXPECT_EQ(made, 1);
}

TEST_F(BootstrapConfigTest, LoadOfMissingFileFails) {
  BootstrapConfig config(FixedKeySource());
  zel::test::ExpectError([&] { config.Load(PathOf(File("absent.json"))); }, ExCode::FileNotFound,
                         "Bootstrap file not found: \"" + File("absent.json").string() + "\"");
}

TEST_F(BootstrapConfigTest, InternalNetEnabled) {
  struct Row {
    std::string member;  // empty: absent
    bool enabled;
  };
  // Only a missing member or the boolean false turns the setting off. Any other value shown here
  // turns it on, even the string "false", the number 0 and null.
  const std::vector<Row> rows = {
      {"", false},
      {R"("InternalNetEnabled": false)", false},
      {R"("InternalNetEnabled": true)", true},
      {R"("InternalNetEnabled": "false")", true},
      {R"("InternalNetEnabled": 0)", true},
      {R"("InternalNetEnabled": null)", true},
  };
  BootstrapConfig config(FixedKeySource());
  for (const Row& row : rows) {
    SCOPED_TRACE(row.member);
    // The object is left open on purpose; the next statement appends the member, if there is one,
    // and the closing brace.
    std::string text = R"({"ApiHostName": "h", "Username": "u", "IsRegistered": false, "Password": "")";
    text += row.member.empty() ? "}" : ", " + row.member + "}";
    config.Deserialize(text);
    EXPECT_EQ(config.mInternalNetEnabled, row.enabled);
  }
}

// The file holds every secret encrypted, survives the trip, and is private to its owner.
TEST_F(BootstrapConfigTest, SaveLoadRoundTripKeepsSecretsEncrypted) {
  // The test does not create the folder "made", so Save has to.
  const std::filesystem::path file = mFolder.Get() / "made" / "bootstrap.json";
  BootstrapConfig saved = MakeRegistered();
  saved.mAgentFingerprintPlainText = std::string(3000, 'f') + " end";  // the file spans several read chunks
  {
    // The capture covers only the save, and no line of it may hold the pass phrase or the agent
    // key.
    LogCapture log;
    saved.Save(PathOf(file), true);
    EXPECT_TRUE(saved.mPassword.IsEmpty());  // registration no longer needs it
    for (const auto& record : log.Records()) {
      EXPECT_EQ(record.message.find(PlainText(zel::BootstrapPassPhrase())), std::string::npos) << record.message;
      EXPECT_EQ(record.message.find(kAgentKey), std::string::npos) << record.message;
    }
  }

  const std::string text = ReadText(file);
  // Shows that the text is longer than 4096 bytes and also that the file was found at all, without
  // which the searches for absent text below would prove nothing.
  EXPECT_GT(text.size(), 4096u);
  for (const char* secret : {kAgentKey, kAccountPassword, kVolumeSecretUpper, kVolumeSecretLower}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  }
  // The first name is searched for with its quotes, so that it matches only a member of exactly
  // that name and not VolumePasswords.
  for (const char* dropped : {"\"Password\"", "Password.Bak", "AgentKey.Bak"}) {
    EXPECT_EQ(text.find(dropped), std::string::npos) << dropped;
  }
  EXPECT_EQ(FileMode(file), 0600u);
  // Save also writes the public key in PEM form, next to the bootstrap file.
  EXPECT_EQ(ReadText(file.parent_path() / "public-key.pem").rfind("-----BEGIN PUBLIC KEY-----", 0), 0u);

  // The stored forms are the pass phrase's encryptions, as other readers of the file expect.
  const CleanJson document = zel::ParseCleanJson(CleanString(text));
  // The form of Set with two arguments takes the encrypted text and its pass phrase, so this
  // decrypts the stored value without going through BootstrapConfig.
  zel::SecureString agentKey;
  agentKey.Set(document.at("AgentKey"), zel::BootstrapPassPhrase());
  EXPECT_EQ(PlainText(agentKey.Get()), kAgentKey);
  EXPECT_EQ(document.at("AgentId").get<std::uint64_t>(), 12345678901234ULL);

  // This object starts with a key pair other than the saved one, so the equal pairs further down
  // show that the pair came from the file.
  BootstrapConfig loaded(FixedKeySource());
  loaded.Load(PathOf(file));
  EXPECT_EQ(loaded.mHostName, saved.mHostName);
  EXPECT_EQ(loaded.mUsername, saved.mUsername);
  EXPECT_TRUE(loaded.mIsRegistered);
  EXPECT_EQ(loaded.mAgentKey, saved.mAgentKey);
  EXPECT_EQ(loaded.mAccountId, saved.mAccountId);
  EXPECT_EQ(loaded.mAgentId, saved.mAgentId);
  EXPECT_EQ(loaded.mAgentIdV2, saved.mAgentIdV2);
  EXPECT_EQ(loaded.mProjectId, saved.mProjectId);
  EXPECT_EQ(loaded.mAgentFingerprint, saved.mAgentFingerprint);
  EXPECT_EQ(loaded.mAgentFingerprintPlainText, saved.mAgentFingerprintPlainText);
  EXPECT_EQ(loaded.mApiVersion, 2);
  EXPECT_FALSE(loaded.mHttps);
  EXPECT_EQ(*loaded.mRsaKeyPair, *saved.mRsaKeyPair);
  // Counted as well as compared, so that entries merged by case or added by the load would show.
  EXPECT_EQ(loaded.mVolumePasswords.size(), 2u);
  EXPECT_EQ(loaded.GetVolumePassword("vol://Data"), saved.GetVolumePassword("vol://Data"));
  EXPECT_EQ(loaded.GetVolumePassword("vol://data"), saved.GetVolumePassword("vol://data"));
}

TEST_F(BootstrapConfigTest, SaveReplacesAnOpenFileWithAPrivateOne) {
  WriteText(File(), "old");
  // The old file is readable by others; Save must not hand that mode on to the new content.
  std::filesystem::permissions(File(), std::filesystem::perms(0644));
  BootstrapConfig config(FixedKeySource());
  // Save refuses a configuration without a host name, as the next test shows.
  config.mHostName = "h";
  config.Save(PathOf(File()), true);
  EXPECT_EQ(FileMode(File()), 0600u);
  EXPECT_NE(ReadText(File()), "old");
}

TEST_F(BootstrapConfigTest, SaveWithoutHostNameWritesNothing) {
  BootstrapConfig config(FixedKeySource());
  zel::test::ExpectError([&] { config.Save(PathOf(File()), true); }, ExCode::Rethrown);
  EXPECT_FALSE(std::filesystem::exists(File()));
  // The refusal has to come before the first write, or a public key would be left behind without
  // its configuration.
  EXPECT_FALSE(std::filesystem::exists(File("public-key.pem")));
}

// A refused reload keeps the good state (key pair included), so a later save writes the good settings back
// instead of a reset agent with a new key.
TEST_F(BootstrapConfigTest, FailedReloadKeepsPreviousState) {
  const std::string good = RegisteredText();
  WriteText(File(), good);
  BootstrapConfig config(FixedKeySource());
  config.Load(PathOf(File()));
  // Stands in none of the files, so it survives the failed loads only if the object's own state is
  // left alone.
  config.SetVolumePassword("vol://memory-only", "kept");
  // Keeps the pointer and not a copy, so the check below asks for the same object and not merely
  // an equal key.
  const std::shared_ptr<zel::RsaKeyPair> keyPair = config.mRsaKeyPair;

  // The texts fail at different stages: in parsing, in the shape of the document, and at members
  // needed late in the load. The last one names another host and an unregistered agent, so
  // settings applied before the failure would show.
  const std::vector<std::pair<std::string, std::string>> badFiles = {
      {"not JSON", "{\"ApiHostName\": "},
      {"array", "[]"},
      {"no key pair", RegisteredText([](CleanJson& d) { d.erase("RsaKeyPair"); })},
      {"no agent id", RegisteredText([](CleanJson& d) { d.erase("AgentId"); })},
      {"unregistered without password", R"({"ApiHostName": "other", "Username": "u", "IsRegistered": false})"},
  };
  for (const auto& [name, text] : badFiles) {
    SCOPED_TRACE(name);
    WriteText(File("bad.json"), text);
    EXPECT_TRUE(CatchError([&] { config.Load(PathOf(File("bad.json"))); }).has_value());
    // Deserialize has to keep the state just as Load does, so both are tried on every text before
    // the checks.
    EXPECT_TRUE(CatchError([&] { config.Deserialize(text); }).has_value());
    EXPECT_EQ(config.mRsaKeyPair, keyPair);
    EXPECT_TRUE(config.mIsRegistered);
    EXPECT_EQ(config.mHostName, "api.example.test");
    EXPECT_EQ(PlainText(config.mAgentKey.Get()), kAgentKey);
    EXPECT_EQ(config.mAgentId, 12345678901234ULL);
    EXPECT_EQ(PlainText(config.TryGetVolumePassword("vol://memory-only").Get()), "kept");
  }

  // Writes the state in memory over the good file; if a failed load had reset anything, the reload
  // below would bring back a damaged agent.
  config.Save(PathOf(File()), true);
  BootstrapConfig reloaded(FixedKeySource());
  reloaded.Load(PathOf(File()));
  EXPECT_TRUE(reloaded.mIsRegistered);
  EXPECT_EQ(*reloaded.mRsaKeyPair, *sRegisteredKeyPair);
  EXPECT_EQ(PlainText(reloaded.mAgentKey.Get()), kAgentKey);
}

TEST_F(BootstrapConfigTest, VolumePasswords) {
  BootstrapConfig config(FixedKeySource());
  config.SetVolumePassword("vol://x", "first");
  config.SetVolumePassword("vol://x", "second");
  EXPECT_TRUE(config.VolumeHasPassword("vol://x"));
  // Addresses are compared with regard to case.
  EXPECT_FALSE(config.VolumeHasPassword("vol://X"));
  EXPECT_EQ(PlainText(config.GetVolumePassword("vol://x").Get()), "second");
  // For an unknown volume this call gives an empty value, while GetVolumePassword asserts; callers
  // that are not sure the entry exists need this one or VolumeHasPassword.
  EXPECT_TRUE(config.TryGetVolumePassword("vol://X").IsEmpty());
  zel::test::ExpectError([&] { config.GetVolumePassword("vol://X"); }, ExCode::AssertFailed,
                         "VolumeHasPassword(volumeUri)");

  // A load adds and replaces the entries the file names and keeps the others.
  config.SetVolumePassword("vol://Data", "replaced by the file");
  config.Deserialize(RegisteredText());
  EXPECT_EQ(PlainText(config.GetVolumePassword("vol://x").Get()), "second");
  EXPECT_EQ(PlainText(config.GetVolumePassword("vol://Data").Get()), kVolumeSecretUpper);
}

TEST_F(BootstrapConfigTest, PassPhraseSetting) {
  // Starts with the variable unset, so a value from the environment of the test run cannot get
  // into the checks of the built-in pass phrase.
  zel::test::ScopedEnv variable(zel::kBootstrapPassPhraseVariable, std::nullopt);
  const std::string builtIn = PlainText(zel::BootstrapPassPhrase());
  // Only the shape of the built-in phrase is checked here; the stored file loaded below depends on
  // its value.
  EXPECT_EQ(builtIn.size(), 34u);
  EXPECT_EQ(builtIn.find_first_not_of("0123456789abcdef"), std::string::npos);
  variable.Set("");
  EXPECT_EQ(PlainText(zel::BootstrapPassPhrase()), builtIn);

  // A file written under the built-in pass phrase by an earlier build stays readable.
  BootstrapConfig golden(FixedKeySource());
  // The build has to define STOW_CONFIG_TEST_DATA as the folder of the stored file. A change to
  // the built-in phrase or to the encrypted form would make this load fail.
  golden.Load(zel::Path((std::filesystem::path(STOW_CONFIG_TEST_DATA) / "bootstrap-registered.json").string()));
  EXPECT_TRUE(golden.mIsRegistered);
  EXPECT_EQ(PlainText(golden.mAgentKey.Get()), "golden-agent-key");
  EXPECT_EQ(PlainText(golden.GetVolumePassword("vol://golden").Get()), "golden-volume-password");
  EXPECT_TRUE(golden.mRsaKeyPair->IsValid());

  // A configured pass phrase encrypts the file; without it the file does not load and nothing changes.
  variable.Set("operator chosen phrase");
  BootstrapConfig saved = MakeRegistered();
  saved.Save(PathOf(File()), true);
  const CleanJson document = zel::ParseCleanJson(CleanString(ReadText(File())));
  zel::SecureString agentKey;
  // Decrypts with the phrase written out, so the check does not depend on BootstrapPassPhrase
  // picking up the variable.
  agentKey.Set(document.at("AgentKey"), CleanString("operator chosen phrase"));
  EXPECT_EQ(PlainText(agentKey.Get()), kAgentKey);

  BootstrapConfig loaded(FixedKeySource());
  loaded.Load(PathOf(File()));
  EXPECT_EQ(*loaded.mRsaKeyPair, *saved.mRsaKeyPair);

  // Under another pass phrase the file does not load, nothing changes, and the failure names the pass phrase (the
  // text form has no check of its own: the key pair, decrypted under another phrase, is not a key pair). A key pair
  // that is no encrypted item at all is damage, not a wrong phrase.
  const std::filesystem::path damaged = File("damaged.json");
  {
    // Alters a copy and writes it to a file of its own, so the first two rows below still load the
    // undamaged one.
    CleanJson broken = document;
    // The other secrets still open with the right phrase, so the key pair alone makes the third
    // row fail.
    broken["RsaKeyPair"] = "not an encrypted item";
    WriteText(damaged, PlainText(zel::DumpCleanJson(broken, 4)));
  }
  const struct {
    const char* name;
    // No value means that the variable is removed for this row.
    std::optional<std::string> phrase;
    std::filesystem::path file;
    const char* expected;  // the start of the originating message
  } rows[] = {
      {"variable unset", std::nullopt, File(),
       "The secrets of the bootstrap file do not open with the built-in pass phrase (STOW_BOOTSTRAP_PASS_PHRASE is "
       "not set)"},
      {"another phrase", "not the operator's phrase", File(),
       "The secrets of the bootstrap file do not open with the pass phrase of STOW_BOOTSTRAP_PASS_PHRASE"},
      {"a damaged key pair", "operator chosen phrase", damaged, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    variable.Set(row.phrase);
    // The object still holds the settings of the stored file loaded at the start, which gives each
    // failed load something to leave untouched.
    if (const auto error = CatchError([&] { golden.Load(PathOf(row.file)); })) {
      EXPECT_EQ(error->GetOriginatingErrorCode(), ExCode::MalformedData);
      const std::string message = OriginatingMessage(*error);
      EXPECT_EQ(message.rfind(row.expected, 0), 0u) << message;
      // The file itself is well-formed JSON in all three rows, so a parser's complaint would send
      // the reader to the wrong place.
      EXPECT_EQ(message.find("JSON document malformed"), std::string::npos) << message;
      // The message names the pass phrase exactly when the row expects a text; damage must not be
      // blamed on the phrase.
      EXPECT_EQ(message.find("pass phrase") != std::string::npos, *row.expected != '\0') << message;
    }
    EXPECT_EQ(PlainText(golden.mAgentKey.Get()), "golden-agent-key");
  }
}

}  // namespace
