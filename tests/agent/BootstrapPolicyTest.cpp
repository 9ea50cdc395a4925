// The bootstrap policy: the trusted certificates, the bootstrap settings, the unattended registration against the
// fake account service (over TLS, with the host facts of a fake xenstore client) and the user agent.

#include "AgentTestSupport.h"
#include "agent/BootstrapPolicy.h"
#include "config/BootstrapConfig.h"
#include "config/HolderTestSupport.h"
#include "crypto/SecureString.h"
#include "fake/FakeAccountService.h"
#include "http/HttpClient.h"
#include "os/Environment.h"
#include "support/LogCapture.h"

#include <boost/regex.hpp>
#include <boost/thread/thread.hpp>
#include <nlohmann/json.hpp>

#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace zel::test {
namespace {

using json = nlohmann::json;

// True only when one captured message equals the whole line; a message that merely contains the
// text does not count.
bool Contains(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Members are built in declaration order, and that order matters: mPath puts a directory under
// mFolder on PATH, so mFolder has to exist first. The constructor only prepares the folder and the
// host facts. Each test decides for itself whether "bootstrap.json" and "cacert.pem" exist before
// it builds a policy.
class BootstrapPolicyTest : public ::testing::Test {
 protected:
  BootstrapPolicyTest()
      : mFolder("bootstrap"), mFake(TlsOptions()), mPath("PATH", (mFolder.Get() / "bin").string() + ":" + OldPath()) {
    stdfs::create_directories(mFolder.Get() / "bin");
    stdfs::create_directories(ConfigurationFolder());
    // A Xen guest's facts, answered by a fake client first on PATH.
    const stdfs::path client = mFolder.Get() / "bin" / "xenstore-read";
    // The script answers by its first argument, the key, and exits with 1 for a key it does not
    // know. The unnamed stream is destroyed at the end of the statement, so the script is written
    // out and closed before it is made executable and run.
    std::ofstream(client) << "#!/bin/sh\ncase \"$1\" in\n"
                             "  name) echo instance-7f3a;;\n"
                             "  vm-data/provider_data/region) echo ord;;\n"
                             "  vm-data/provider_data/provider) echo cloudco;;\n"
                             "  *) exit 1;;\nesac\n";
    // A file created through a stream has no execute permission, and without it the PATH search
    // would pass over the script.
    stdfs::permissions(client, stdfs::perms::owner_all);
    // No test waits for the client's own pauses between attempts, and none inherits a certificate file.
    HttpClient::GetInstance().SetSleeper([](std::uint16_t) { boost::this_thread::interruption_point(); });
    // This client is shared by the whole process, so a certificate path set during one test would
    // still be there in the next.
    HttpClient::GetInstance().SetCaCertPath(Path());
  }

  static FakeAccountService::Options TlsOptions() {
    FakeAccountService::Options options;
    options.tls = true;
    return options;
  }

  // getenv returns null when the variable is unset, and a std::string must not be built from null,
  // hence the fallback. The function is static because the constructor's initializer list calls it
  // while the fixture is still being built.
  static std::string OldPath() {
    const char* path = std::getenv("PATH");
    return path != nullptr ? path : "/usr/bin:/bin";
  }

  stdfs::path ConfigurationFolder() const { return mFolder.Get() / "config"; }
  stdfs::path BootstrapFile() const { return ConfigurationFolder() / "bootstrap.json"; }

  // The given members replace defaults of the same name and leave the others: {"ApiVersion", 2}
  // changes the version but keeps "Username". Opening the stream truncates the file, so a repeated
  // call replaces whatever a registration saved there.
  void WriteBootstrap(const json& members = json::object()) {
    json document = {{"ApiHostName", mFake.Host()},
                     {"Username", "operator"},
                     {"IsRegistered", false},
                     {"Password", "operator-password"},
                     {"ApiVersion", 1},
                     {"DataCenter", ""},
                     {"Flavor", ""}};
    if (members.is_object()) {
      document.update(members);
    }
    std::ofstream(BootstrapFile()) << document.dump(2);
  }

  // A registered "bootstrap.json", as a registration leaves it (the agent key stored encrypted).
  void WriteRegisteredBootstrap() {
    WriteBootstrap();
    // Uses a holder of its own, so mHolder knows nothing of the registration and the policy under
    // test has to learn it from the file.
    TestHolder registrar;
    registrar.Get().Bootstrap(Path(BootstrapFile().string()));
    SecureString key;
    key.Set(CleanString("agent-key"));
    registrar.Get().SetAgentRegistration(key, 12, "", "");
  }

  // copy_file fails when the target already exists, so a test that calls this more than once has
  // to remove "cacert.pem" in between.
  void TrustTheFake() { stdfs::copy_file(mFake.CaCertificate(), ConfigurationFolder() / "cacert.pem"); }

  // registerAgent stays unset here, in which case a registration really goes out to the account
  // service. A test that wants to watch or replace the request assigns it on the returned value.
  BootstrapPolicy::Seams Seams(HttpClient* client = nullptr) {
    BootstrapPolicy::Seams seams;
    seams.configuration = &mHolder.Get();
    seams.client = client;
    return seams;
  }

  Path Folder() const { return Path(ConfigurationFolder().string()); }

  TempFolder mFolder;
  FakeAccountService mFake;
  ScopedEnv mPath;
  TestHolder mHolder;
};

TEST_F(BootstrapPolicyTest, ARegisteredAgentSendsNothingAndGetsItsUserAgent) {
  WriteRegisteredBootstrap();
  // A client separate from the process-wide one: the user agent read back below can then only come
  // from this policy's set-up.
  HttpClient client;
  BootstrapPolicy::Seams seams = Seams(&client);
  // Two guards work together here: this callback catches a registration attempt, and the empty
  // request list below catches other traffic to the fake. ADD_FAILURE does not leave the function,
  // so a value still has to be returned.
  seams.registerAgent = [](const std::string&, const AgentRegistrationRequest&) -> AgentRegistration {
    ADD_FAILURE() << "a registered agent registers again";
    return {};
  };
  LogCapture capture;
  BootstrapPolicy policy(Folder(), seams);
  ASSERT_TRUE(policy.SetUp());
  EXPECT_TRUE(mFake.Requests().empty());
  // Without "cacert.pem" the client keeps verifying against the system store.
  EXPECT_TRUE(client.GetCaCertPath().IsEmpty());
  EXPECT_FALSE(
      Contains(capture.Messages("INFO"), "Reading CA certs from: " + (ConfigurationFolder() / "cacert.pem").string()));

  const std::string userAgent = client.GetUserAgent();
  boost::smatch parts;
  // regex_match needs the whole string to fit, so extra text at either end fails the test. The
  // escaped parentheses are literal; the two plain groups capture the system name and the uuid.
  // The captures point into userAgent, which is why that is a named variable and not a temporary.
  ASSERT_TRUE(boost::regex_match(userAgent, parts,
                                 boost::regex(R"(stowagent/[0-9a-f]{40} \((.+); 64-bit; r\d{6}\) uuid/(.+))")))
      << userAgent;
  EXPECT_EQ(parts[1].str(), Environment::GetOsName(Environment::GetOs()));
  EXPECT_EQ(parts[2].str(), mHolder.Get().GetUserAgentUuid());
}

// Runs the whole path with nothing replaced: settings file, host facts, TLS request, saved result.
// The certificate has to be in the folder before SetUp, and the log capture has to start before it
// too.
TEST_F(BootstrapPolicyTest, AnUnregisteredAgentRegistersOnceOverTheTrustedCertificates) {
  WriteBootstrap();
  TrustTheFake();
  LogCapture capture;
  {
    BootstrapPolicy policy(Folder(), Seams());
    ASSERT_TRUE(policy.SetUp());
  }
  const std::vector<std::string> infos = capture.Messages("INFO");
  EXPECT_TRUE(Contains(infos, "Reading CA certs from: " + (ConfigurationFolder() / "cacert.pem").string()));
  // The file leaves "DataCenter" and "Flavor" empty. The data centre is then taken from the fake
  // client's region, "ord", while the flavor ends as "zelcloudserver", a value the script does not
  // supply.
  for (const char* line :
       {"User name: operator", "Datacenter from xenstore: ord", "(settings flavor: )", "Flavor: zelcloudserver",
        "Provider: cloudco", "Server ID: instance-7f3a", "Internal Net: false"}) {
    EXPECT_TRUE(Contains(infos, line)) << line;
  }

  const std::vector<FakeRequest> sent = mFake.Requests("POST", R"(/v1\.0/agent/register)");
  // Stops the test here if the count is wrong, since sent[0] is read next.
  ASSERT_EQ(sent.size(), 1u);
  const json body = json::parse(sent[0].body);
  // The data centre travels under the name "InternalNetId", and "flavor" is in lower case, unlike
  // its neighbours.
  EXPECT_EQ(body["InternalNetId"], "ord");
  EXPECT_EQ(body["flavor"], "zelcloudserver");
  EXPECT_EQ(body["ServerId"], "instance-7f3a");
  EXPECT_EQ(body["Provider"], "cloudco");
  EXPECT_EQ(body["Password"], "operator-password");

  // Recorded in "bootstrap.json": the next start registers nothing.
  const json saved = json::parse(ReadFileText(BootstrapFile()));
  EXPECT_TRUE(saved["IsRegistered"].get<bool>());
  EXPECT_EQ(saved["ApiHostName"], mFake.Host());
  // A new holder shares nothing with the first one except the file on disk. The request count
  // staying at one therefore shows that the saved "IsRegistered" is what stops a second
  // registration.
  TestHolder next;
  BootstrapPolicy again(Folder(), BootstrapPolicy::Seams{&next.Get(), nullptr, {}});
  EXPECT_TRUE(again.SetUp());
  EXPECT_EQ(mFake.Requests("POST", R"(/v1\.0/agent/register)").size(), 1u);
}

TEST_F(BootstrapPolicyTest, TheRequestFollowsTheSettingsAndTheResultLandsInTheRightKeys) {
  struct Row {
    const char* name;
    json settings;
    std::string datacenter;
    std::string flavor;
    std::string serverId;
  };
  // The fake client gives the same facts in each row, so only the settings make the difference.
  // With version 2 the name "instance-7f3a" is sent as "7f3a". The last row does not name a
  // version, keeps the default of 1 and so sends the whole name.
  const Row rows[] = {
      {"/v1.0 sends the whole name", {{"ApiVersion", 1}}, "ord", "zelcloudserver", "instance-7f3a"},
      {"/v2 sends the instance id", {{"ApiVersion", 2}}, "ord", "zelcloudserver", "7f3a"},
      {"the settings' data centre and flavor win",
       {{"DataCenter", "dfw"}, {"Flavor", "general"}, {"InternalNetEnabled", true}},
       "dfw",
       "general",
       "instance-7f3a"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The previous row's registration marked the file as registered; without this rewrite the next
    // policy would not call registerAgent at all.
    WriteBootstrap(row.settings);
    TestHolder holder;
    // Optional, so that a callback that never ran can be told apart from a request with empty
    // fields.
    std::optional<AgentRegistrationRequest> seen;
    BootstrapPolicy::Seams seams{&holder.Get(), nullptr, {}};
    // Stands in for the network call. It copies the request, which is examined after the call has
    // ended, and returns values that differ from those in the file, so a result stored under the
    // wrong key shows up below.
    seams.registerAgent = [&seen](const std::string& host, const AgentRegistrationRequest& request) {
      seen = request;
      AgentRegistration result;
      result.mAgentKey.Set(CleanString("new-agent-key"));
      result.mAgentId = 31;
      result.mAccountId = "account-9";
      result.mApiHostName = "api2.example.test";
      return result;
    };
    BootstrapPolicy policy(Folder(), seams);
    ASSERT_TRUE(policy.SetUp());
    ASSERT_TRUE(seen.has_value());
    EXPECT_EQ(seen->mUsername, "operator");
    EXPECT_EQ(PlainText(seen->mPassword), "operator-password");
    EXPECT_EQ(seen->mDatacenter, row.datacenter);
    EXPECT_EQ(seen->mFlavor, row.flavor);
    EXPECT_EQ(seen->mServerId, row.serverId);
    EXPECT_EQ(seen->mProvider, "cloudco");
    EXPECT_EQ(seen->mInternalNetEnabled, row.settings.value("InternalNetEnabled", false));
    EXPECT_EQ(seen->mApiVersion, row.settings.value("ApiVersion", 1));
    // The public key in the request has to belong to the key pair the holder keeps.
    EXPECT_EQ(seen->mRsaPublicKey.modulusHex, holder.Get().GetBootstrapConfig().mRsaKeyPair->GetPublicKey().modulusHex);

    const BootstrapConfig& settings = holder.Get().GetBootstrapConfig();
    EXPECT_TRUE(settings.mIsRegistered);
    EXPECT_EQ(settings.mHostName, "api2.example.test");
    EXPECT_EQ(PlainText(settings.mAccountId.Get()), "account-9");
    EXPECT_EQ(PlainText(settings.mAgentKey.Get()), "new-agent-key");
    EXPECT_EQ(settings.mAgentId, 31u);
  }
}

TEST_F(BootstrapPolicyTest, AFailedRegistrationLeavesTheSettingsAsTheyWereAndFailsTheStart) {
  struct Row {
    const char* name;
    bool trusted;
    const char* expected;  // in the ERROR line
  };
  const Row rows[] = {
      {"refused", true, "Could not register the agent. Server returned 500"},
      // Without "cacert.pem" the peer is still verified (against the system store, which does not know the test
      // authority): the agent key is never sent to an unverified server.
      {"untrusted peer", false, "Registration failed: "},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    WriteBootstrap();
    // On the first pass there is nothing to remove, which is not an error. On later passes a
    // leftover certificate would make the untrusted row trusted.
    stdfs::remove(ConfigurationFolder() / "cacert.pem");
    HttpClient::GetInstance().SetCaCertPath(Path());
    if (row.trusted) {
      TrustTheFake();
      // Only the trusted row needs a scripted answer: in the other, the TLS handshake fails before
      // a request can be sent.
      mFake.Script("POST", R"(/v1\.0/agent/register)", FakeAnswer::Status(500));
    }
    mFake.ClearRequests();
    // The whole text is compared afterwards, so a change to any setting in the file is noticed.
    const std::string before = ReadFileText(BootstrapFile());
    TestHolder holder;
    LogCapture capture;
    BootstrapPolicy policy(Folder(), BootstrapPolicy::Seams{&holder.Get(), nullptr, {}});
    EXPECT_FALSE(policy.SetUp());
    EXPECT_EQ(ReadFileText(BootstrapFile()), before);
    std::vector<std::string> failures;
    for (const std::string& error : capture.Messages("ERROR")) {
      // rfind with position 0 can match only at the start of the string, which makes this a prefix
      // test.
      if (error.rfind("Registration failed: ", 0) == 0) {
        failures.push_back(error);
      }
    }
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_NE(failures[0].find(row.expected), std::string::npos) << failures[0];
    EXPECT_EQ(capture.Messages("ERROR").back(), "Failed to set up bootstrapper");
    // One request in the refused row also shows that a 500 is not tried again.
    EXPECT_EQ(mFake.Requests().size(), row.trusted ? 1u : 0u);
  }
}

// The fixture creates the folder but no "bootstrap.json", so the first policy meets a missing
// file. The second meets one that cannot be parsed, with a fresh capture so that its counts leave
// out the first block's messages.
TEST_F(BootstrapPolicyTest, AMissingOrMalformedBootstrapFileFailsTheSetUp) {
  {
    LogCapture capture;
    BootstrapPolicy policy(Folder(), Seams());
    EXPECT_FALSE(policy.SetUp());
    EXPECT_EQ(capture.Messages("ERROR")[0],
              "ConfigurationPolicy: bootstrap file not found: " + BootstrapFile().string());
  }
  std::ofstream(BootstrapFile()) << "{ not json";
  LogCapture capture;
  BootstrapPolicy policy(Folder(), Seams());
  EXPECT_FALSE(policy.SetUp());
  EXPECT_EQ(capture.Messages("WARN").size(), 1u);
  EXPECT_EQ(capture.Messages("ERROR").back(), "Failed to set up bootstrapper");
  // Covers both policies, as the recorded requests are not cleared between them.
  EXPECT_TRUE(mFake.Requests().empty());
}

}  // namespace
}  // namespace zel::test
