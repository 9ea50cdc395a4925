// The program's exit codes, run as a child process: the information answers, the registration modes and their
// preconditions, install, the service mode outside systemd; and registrations over TLS against the fakes, with the
// password typed on standard input.

#include "ProgramTestSupport.h"
#include "config/BootstrapConfig.h"
#include "config/FixedKeyPairs.h"
#include "fake/FakeAccountService.h"
#include "foundation/Path.h"
#include "identity/FakeIdentityService.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

namespace zel::test {
namespace {

namespace fs = std::filesystem;

FakeAccountService::Options Tls() {
  FakeAccountService::Options options;
  options.tls = true;
  return options;
}

class ProgramExitCodeTest : public ::testing::Test {
 protected:
  ProgramExitCodeTest() : mAccount(Tls()) {
    mIdentity.AddUser({"alice", "alice-password", "alice-key", "", "domain-a"});
    mIdentity.SetCatalog({{"AMS", "tenant-1", "https://" + mAccount.Host() + "/v1.0/tenant-1", "2"}});
  }

  FakeAccountService mAccount;
  FakeIdentityService mIdentity;
};

struct World {
  TempFolder root{"program-exit"};
  fs::path Config() const { return root.Get() / "data" / "stowagent"; }
  fs::path Unit() const { return root.Get() / "units" / "stow-agent.service"; }

  void Certificates() const {
    fs::create_directories(Config());
    fs::copy_file(FakeCertificates::ForProcess().caCertificate, Config() / "cacert.pem");
  }
  void RegisteredBootstrap() const {
    BootstrapConfig settings(FixedKeySource(1));
    settings.mHostName = "localhost:1";
    settings.mUsername = "alice";
    settings.mIsRegistered = true;
    settings.mAgentKey = CleanString("key");
    settings.mAgentId = 5;
    settings.Save(Path((Config() / "bootstrap.json").string()), true);
  }

  ProcessResult Run(const std::vector<std::string>& words, const std::string& input = std::string()) const {
    std::vector<std::string> argv = {STOW_PROGRAM_BINARY};
    argv.insert(argv.end(), words.begin(), words.end());
    return RunProcess(argv,
                      {{"STOWAGENT_COMMON_DATA_ROOT", (root.Get() / "data").string()},
                       {"STOWAGENT_REGISTRY_ROOT", (root.Get() / "registry").string()},
                       {"STOWAGENT_SYSTEMD_UNIT", Unit().string()},
                       {"STOWAGENT_SYSTEMCTL", "true"},
                       {"NOTIFY_SOCKET", std::nullopt},
                       {"STOW_BOOTSTRAP_PASS_PHRASE", std::nullopt}},
                      input);
  }
};

TEST_F(ProgramExitCodeTest, ExitCodes) {
  const std::string forceMessage = "ERROR: You must explicitly use --force with this command.\n";
  struct Row {
    const char* name;
    std::function<void(const World&)> arrange;
    std::vector<std::string> words;
    std::string input;
    int exitCode;
    std::function<void(const World&, const ProcessResult&)> check;
  };
  const auto nothing = [](const World&) {};
  const auto certificates = [](const World& world) { world.Certificates(); };
  const auto registered = [](const World& world) {
    world.Certificates();
    world.RegisteredBootstrap();
  };
  const auto bootstrapAdvice = [](const World& world, const ProcessResult& result) {
    EXPECT_EQ(result.err, "\nERROR: bootstrap file " + (world.Config() / "bootstrap.json").string() +
                              " does not exist\nRun stowagent --configure as root to create one.\n");
    EXPECT_FALSE(fs::exists(world.Unit()));
  };
  const auto certificateMissing = [](const World& world, const ProcessResult& result) {
    EXPECT_EQ(result.err, "cert file does not exist: " + (world.Config() / "cacert.pem").string() + "\n");
  };
  const std::string identity = mIdentity.Host();
  const std::vector<Row> rows = {
      {"help",
       nothing,
       {"--help"},
       "",
       0,
       [](const World& world, const ProcessResult& result) {
         EXPECT_EQ(result.out.rfind("Usage Options:\n", 0), 0u);
         // Nothing happened before the answer: no folder, no logging.
         EXPECT_FALSE(fs::exists(world.root.Get() / "data"));
       }},
      {"command-line error",
       nothing,
       {"--bogus"},
       "",
       0,
       [](const World&, const ProcessResult& result) {
         EXPECT_EQ(result.err, "ERROR: Unknown option '--bogus', use --help for usage\n\n");
       }},
      {"registration without certificates", nothing, {"--configure", "-n"}, "", 1, certificateMissing},
      {"fingerprint update without certificates or force",
       nothing,
       {"--fingerprint-update"},
       "",
       1,
       certificateMissing},
      {"fingerprint update without force",
       certificates,
       {"--fingerprint-update"},
       "",
       1,
       [forceMessage](const World&, const ProcessResult& result) { EXPECT_EQ(result.err, forceMessage); }},
      {"install without a bootstrap file", nothing, {"install"}, "", 1, bootstrapAdvice},
      {"standalone without a bootstrap file", nothing, {"standalone"}, "", 1, bootstrapAdvice},
      {"service without a bootstrap file", nothing, {}, "", 1, bootstrapAdvice},
      {"install",
       registered,
       {"InStAlL"},
       "",
       0,
       [](const World& world, const ProcessResult& result) {
         EXPECT_TRUE(result.err.empty()) << result.err;
         EXPECT_NE(ReadFileText(world.Unit()).find("ExecStart=\"" + std::string(STOW_PROGRAM_BINARY) + "\"\n"),
                   std::string::npos);
       }},
      {"service outside systemd",
       registered,
       {"no-such-action"},
       "",
       1,
       [](const World&, const ProcessResult& result) {
         EXPECT_EQ(result.err.rfind("ERROR: Not started by the service manager", 0), 0u) << result.err;
       }},
      {"registered, non-interactive",
       registered,
       {"--configure", "--noninteractive"},
       "",
       1,
       [](const World&, const ProcessResult& result) {
         EXPECT_TRUE(result.out.empty()) << result.out;
         EXPECT_TRUE(result.err.empty()) << result.err;
       }},
      {"registration with an API key",
       certificates,
       {"-c", "-u", "alice", "-k", "alice-key", "-t", "ams", "-i", identity},
       "",
       0,
       [](const World& world, const ProcessResult& result) {
         EXPECT_EQ(result.out, "\nRegistration successful!\nBootstrap created at: " +
                                   (world.Config() / "bootstrap.json").string() + "\n");
       }},
      {"registration refused",
       certificates,
       {"-c", "-u", "alice", "-k", "wrong", "-t", "ams", "-i", identity},
       "",
       1,
       [](const World& world, const ProcessResult& result) {
         EXPECT_EQ(result.err, "ERROR: Registration failed: Could not authenticate user. Identity returned 401\n");
         EXPECT_FALSE(fs::exists(world.Config() / "bootstrap.json"));
       }},
      {"registration with the password typed",
       certificates,
       {"--configure", "-t", "ams", "-i", identity},
       "alice\nalice-password\n",
       0,
       [](const World& world, const ProcessResult& result) {
         EXPECT_EQ(result.out, "Username: Password: \nRegistration successful!\nBootstrap created at: " +
                                   (world.Config() / "bootstrap.json").string() + "\n");
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const World world;
    row.arrange(world);
    const ProcessResult result = world.Run(row.words, row.input);
    EXPECT_EQ(result.exitCode, row.exitCode) << result.out << result.err;
    row.check(world, result);
  }
}

TEST_F(ProgramExitCodeTest, RegisterThenUpdateTheFingerprint) {
  const World world;
  world.Certificates();
  const std::vector<std::string> credentials = {"-u", "alice", "-k", "alice-key", "-t", "AMS", "-i", mIdentity.Host()};
  std::vector<std::string> configure = {"--configure"};
  configure.insert(configure.end(), credentials.begin(), credentials.end());
  ASSERT_EQ(world.Run(configure).exitCode, 0);
  const std::string registered = ReadFileText(world.Config() / "bootstrap.json");

  std::vector<std::string> update = {"--fingerprint-update", "--force"};
  update.insert(update.end(), credentials.begin(), credentials.end());
  const ProcessResult result = world.Run(update);
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(result.out, "\nFingerprint update successful!\n");
  EXPECT_FALSE(mAccount.FindAgent("alice")->fingerprint.empty());
  EXPECT_EQ(ReadFileText(world.Config() / "bootstrap.json"), registered);

  // A second registration asks first: "n" on standard input leaves everything as it was.
  const ProcessResult declined = world.Run(configure, "n\n");
  EXPECT_EQ(declined.exitCode, 1);
  EXPECT_EQ(declined.out, "WARNING: Agent already configured. Overwrite? [Y/n]: ");
  EXPECT_EQ(ReadFileText(world.Config() / "bootstrap.json"), registered);
}

}  // namespace
}  // namespace zel::test
