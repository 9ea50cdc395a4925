// The program's exit codes, run as a child process: the information answers, the registration modes and their
// preconditions, install, the service mode outside systemd; and registrations over TLS against the fakes, with the
// password typed on standard input.

#include "ProgramTestSupport.h"
#include "agent/SingleAppInstance.h"
#include "config/BootstrapConfig.h"
#include "config/FixedKeyPairs.h"
#include "fake/FakeAccountService.h"
#include "foundation/Path.h"
#include "identity/FakeIdentityService.h"
#include "services/BuildInfo.h"
#include "services/endpoint/FakeEventEndpoint.h"
#include "support/ConnectionCounter.h"
#include "support/TestSupport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <thread>

namespace zel::test {
namespace {

namespace fs = std::filesystem;

// The account fake takes its options when it is constructed, so the fixture needs them ready-made
// for its initializer list.
FakeAccountService::Options Tls() {
  FakeAccountService::Options options;
  options.tls = true;
  return options;
}

// Both fakes run in the test process and the program under test is a child that reaches them
// through their hosts. Each test gets fresh fakes, but the rows of one table share them: what one
// row registers at the account fake is still there for the rows after it. The bootstrap file and
// the log are kept apart by giving every row its own World.
class ProgramExitCodeTest : public ::testing::Test {
 protected:
  ProgramExitCodeTest() : mAccount(Tls()) {
    // The password and the key here are the ones the rows type or pass: "alice-password" on
    // standard input, "alice-key" with -k, in a file or in the environment. Changing one means
    // changing the rows too.
    mIdentity.AddUser({"alice", "alice-password", "alice-key", "", "domain-a"});
    // The catalog entry points at the account fake, so a registration signs in at mIdentity and is
    // led from there to mAccount. The rows ask for "ams" and the fingerprint test for "AMS"; both
    // spellings have to find this entry.
    mIdentity.SetCatalog({{"AMS", "tenant-1", "https://" + mAccount.Host() + "/v1.0/tenant-1", "2"}});
  }

  FakeAccountService mAccount;
  FakeIdentityService mIdentity;
};

using Variables = std::map<std::string, std::optional<std::string>>;

// The folders of one machine, below a temporary root. The paths returned here and the variables
// set in Run have to agree, since the checks look for the child's files through Config and Unit. A
// test that runs the program several times on one World sees what the earlier runs left.
struct World {
  TempFolder root{"program-exit"};
  // Run hands over only "data"; the program puts "stowagent" below it by itself.
  fs::path Config() const { return root.Get() / "data" / "stowagent"; }
  // Nothing here creates the "units" folder, so the install row also depends on the program
  // creating it.
  fs::path Unit() const { return root.Get() / "units" / "stow-agent.service"; }

  // Lets the child accept the fakes' TLS certificates. The copy throws when the target already
  // exists, so this can be called once for each World. It also creates the configuration folder,
  // which is why callers run it before writing a bootstrap file.
  void Certificates() const {
    fs::create_directories(Config());
    fs::copy_file(FakeCertificates::ForProcess().caCertificate, Config() / "cacert.pem");
  }
  // Leaves the file of a machine that registered earlier, without running a registration. The
  // default host is for rows that should end before they need an account service; a test that
  // wants the agent to get that far passes the host of a fake.
  void RegisteredBootstrap(const std::string& host = "localhost:1") const {
    BootstrapConfig settings(FixedKeySource(1));
    settings.mHostName = host;
    settings.mUsername = "alice";
    settings.mIsRegistered = true;
    // The key and the id have to match the agent that CredentialsRefusedWhileRunningExitSix adds
    // to the account fake, or its sign-in would fail at the start. Where no such agent was added,
    // the same values give the refused credentials.
    settings.mAgentKey = CleanString("key");
    settings.mAgentId = 5;
    settings.Save(Path((Config() / "bootstrap.json").string()), true);
  }

  // The files of the configuration folder whose name starts with "bootstrap.json" (the file and its copies).
  int BootstrapFiles() const {
    int files = 0;
    // The iterator throws when the folder is missing, so the count is only for worlds whose folder
    // has been created.
    for (const auto& entry : fs::directory_iterator(Config())) {
      // Searching backwards from position 0 can match only at the start of the name, which makes
      // this a prefix test. "bootstrap.json" and "bootstrap.json.bak" would count as 2, so a
      // result of 1 means that no copy was made.
      files += entry.path().filename().string().rfind("bootstrap.json", 0) == 0 ? 1 : 0;
    }
    return files;
  }

  // Runs the program with the world's folders, outside systemd, without a pass phrase or an API key in its
  // environment unless variables name them.
  ProcessResult Run(const std::vector<std::string>& words, const std::string& input = std::string(),
                    const Variables& variables = {}) const {
    std::vector<std::string> argv = {STOW_PROGRAM_BINARY};
    argv.insert(argv.end(), words.begin(), words.end());
    // An entry without a value takes the variable out of the child's environment, so a setting of
    // the developer's own shell cannot change a result. With "true" as the systemctl command,
    // install succeeds without touching the real service manager.
    Variables environment = {{"STOWAGENT_COMMON_DATA_ROOT", (root.Get() / "data").string()},
                             {"STOWAGENT_REGISTRY_ROOT", (root.Get() / "registry").string()},
                             {"STOWAGENT_SYSTEMD_UNIT", Unit().string()},
                             {"STOWAGENT_SYSTEMCTL", "true"},
                             {"NOTIFY_SOCKET", std::nullopt},
                             {"STOW_BOOTSTRAP_PASS_PHRASE", std::nullopt},
                             {"STOW_API_KEY", std::nullopt},
                             {"STOW_AUTH_TOKEN", std::nullopt}};
    // Applied last, so a row's value replaces the default above: naming NOTIFY_SOCKET, for
    // example, puts the child under a service manager as far as it can tell.
    for (const auto& [name, value] : variables) {
      environment[name] = value;
    }
    const ProcessResult result = RunProcess(argv, environment, input);
    // A fatal assertion cannot be used in a function that returns a value. The failure is recorded
    // and the result still goes back, so the caller's own checks show what the child had written.
    EXPECT_FALSE(result.timedOut) << "killed: it ran or wrote without end";
    return result;
  }
};

// Each row arranges a new World, runs the program once and compares the exit code before its own
// check looks at the output and the files. In these rows 0 is success, 1 a failed registration or
// a missing precondition, 2 a command line that cannot be carried out as given, and 5 a standalone
// start that failed.
TEST_F(ProgramExitCodeTest, ExitCodes) {
  // Expected only where the certificate file exists. With both the file and --force missing, the
  // row before it expects the certificate to be named first.
  const std::string forceMessage = "ERROR: You must explicitly use --force with this command.\n";
  struct Row {
    const char* name;
    std::function<void(const World&)> arrange;
    std::vector<std::string> words;
    std::string input;
    int exitCode;
    // Gets the World as well as the result, because many rows also prove what was not written to
    // disk.
    std::function<void(const World&, const ProcessResult&)> check;
    // The default lets rows that need no extra variables leave this last member out.
    Variables variables = {};
  };
  const auto nothing = [](const World&) {};
  const auto certificates = [](const World& world) { world.Certificates(); };
  const auto registered = [](const World& world) {
    world.Certificates();
    world.RegisteredBootstrap();
  };
  // Shared by install, which exits 1, and standalone, which exits 5: the text is the same and only
  // the code differs.
  const auto bootstrapAdvice = [](const World& world, const ProcessResult& result) {
    EXPECT_EQ(result.err, "\nERROR: bootstrap file " + (world.Config() / "bootstrap.json").string() +
                              " does not exist\nRun stowagent --configure as root to create one.\n");
    // Matters for install: it has to stop before it writes a unit for an agent that could not
    // start.
    EXPECT_FALSE(fs::exists(world.Unit()));
  };
  // The whole of standard error is compared, so the message comes without the "ERROR: " prefix
  // here. A failed start reports the same cause behind a prefix, as
  // AMissingCertificateFileIsNamedBeforeAnyConnection expects.
  const auto certificateMissing = [](const World& world, const ProcessResult& result) {
    EXPECT_EQ(result.err, "cert file does not exist: " + (world.Config() / "cacert.pem").string() + "\n");
  };
  // No action word means the service mode, and Run removes NOTIFY_SOCKET. The same answer is
  // expected with and without a bootstrap file, so this test has to come first in the program.
  const auto serviceOutsideSystemd = [](const World&, const ProcessResult& result) {
    EXPECT_EQ(result.err,
              "ERROR: Not started by the service manager (NOTIFY_SOCKET is not set). Use \"stowagent standalone\" to "
              "run the agent in this console, or \"stowagent install\" and \"systemctl start stow-agent\" to run it "
              "as the service.\n");
  };
  const std::string identity = mIdentity.Host();
  // Issued by the fake itself, so that it recognises the token when the child presents it through
  // STOW_AUTH_TOKEN.
  const std::string temporaryToken = mIdentity.IssueTemporaryToken("alice");
  // An empty input puts the child's standard input at its end at once. That is how the rows about
  // an ended input get there, and elsewhere it makes an unexpected question fail rather than wait.
  const std::vector<Row> rows = {
      {"help",
       nothing,
       {"--help"},
       "",
       0,
       [](const World& world, const ProcessResult& result) {
         // The usage text has to be the very first output.
         EXPECT_EQ(result.out.rfind("Usage Options:\n", 0), 0u);
         // Nothing happened before the answer: no folder, no logging.
         EXPECT_FALSE(fs::exists(world.root.Get() / "data"));
       }},
      {"help names the actions",
       nothing,
       {"-?"},
       "",
       0,
       [](const World&, const ProcessResult& result) {
         // The line break and two spaces before the word, and the space after it, match an entry
         // of the action list and not the word inside a sentence.
         EXPECT_NE(result.out.find("\n  standalone "), std::string::npos) << result.out;
         EXPECT_NE(result.out.find("\n  install "), std::string::npos) << result.out;
       }},
      {"version names the kind of build",
       nothing,
       {"--version"},
       "",
       0,
       [](const World&, const ProcessResult& result) {
         // The kind is asked of the library, so the row holds for debug and release builds alike.
         EXPECT_NE(result.out.find("(" + build::BuildKind() + ") \n"), std::string::npos) << result.out;
       }},
      {"command-line error",
       nothing,
       {"--bogus"},
       "",
       2,
       [](const World& world, const ProcessResult& result) {
         EXPECT_EQ(result.err, "ERROR: Unknown option '--bogus'\nRun \"stowagent --help\" for usage.\n\n");
         EXPECT_FALSE(fs::exists(world.root.Get() / "data"));
       }},
      {"a value the option cannot take",
       nothing,
       {"-c", "--apiversion", "abc"},
       "",
       2,
       [](const World&, const ProcessResult& result) {
         // The World has no certificates, which alone would end a registration with 1. The 2
         // therefore shows that the value is checked before the certificate file.
         EXPECT_EQ(result.err,
                   "ERROR: The argument ('abc') for option '--apiversion' is invalid\nRun \"stowagent --help\" for "
                   "usage.\n\n");
       }},
      {"a registration option without registration",
       nothing,
       {"standalone", "-u", "alice"},
       "",
       2,
       [](const World&, const ProcessResult& result) {
         // The short form -u is reported under its long name. Only the beginning of the message is
         // compared.
         EXPECT_EQ(result.err.rfind("ERROR: The option '--username' is used only with --configure", 0), 0u)
             << result.err;
       }},
      {"registration with the input at its end",
       certificates,
       {"--configure", "-t", "ams", "-i", identity},
       "",
       1,
       [](const World& world, const ProcessResult& result) {
         // The output ends with the first prompt: once the input has ended, no password is asked
         // for.
         EXPECT_EQ(result.out, "Username: ");
         EXPECT_EQ(result.err, "ERROR: Registration failed: No user name: the input ended\n");
         EXPECT_FALSE(fs::exists(world.Config() / "bootstrap.json"));
       }},
      {"registration with the input ending before the password",
       certificates,
       {"--configure", "-u", "alice", "-t", "ams", "-i", identity},
       "",
       1,
       [](const World&, const ProcessResult& result) {
         // With -u given, the first question is already the password.
         EXPECT_EQ(result.out, "Password: ");
         EXPECT_EQ(result.err, "ERROR: Registration failed: No password: the input ended\n");
       }},
      {"non-interactive registration asks nothing",
       certificates,
       {"--configure", "-n", "-t", "ams", "-i", identity},
       "alice\nalice-password\n",
       1,
       [](const World&, const ProcessResult& result) {
         // The input holds both answers, so the empty output and the failure show that neither was
         // asked for or used.
         EXPECT_EQ(result.out, "");
         EXPECT_EQ(result.err, "ERROR: Registration failed: A non-interactive registration needs --username\n");
       }},
      {"non-interactive registration without a key",
       certificates,
       {"--configure", "-n", "-u", "alice", "-t", "ams", "-i", identity},
       "alice-password\n",
       1,
       [](const World&, const ProcessResult& result) {
         // A password waits on the input, but without questions only a key or a token counts.
         EXPECT_EQ(result.out, "");
         EXPECT_EQ(result.err,
                   "ERROR: Registration failed: A non-interactive registration needs an API key or an auth token: "
                   "--apikey-file, --authtoken-file, the variable STOW_API_KEY or STOW_AUTH_TOKEN, --apikey or "
                   "--authtoken\n");
       }},
      {"overwrite question at the end of the input",
       registered,
       {"--configure", "-u", "alice", "-k", "alice-key", "-t", "ams", "-i", identity},
       "",
       1,
       [](const World& world, const ProcessResult& result) {
         // The end of the input is not taken for the "Y" that the prompt offers. The prompt's line
         // is closed here, while an answered "n" adds no line break, as the last test expects.
         EXPECT_EQ(result.out, "WARNING: Agent already configured. Overwrite? [Y/n]: \n");
         EXPECT_FALSE(fs::exists(world.Config() / "bootstrap.json.bak"));
         EXPECT_EQ(world.BootstrapFiles(), 1);  // no copy made: nothing was replaced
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
      {"standalone without a bootstrap file", nothing, {"standalone"}, "", 5, bootstrapAdvice},
      // Typed in a console the service mode is a mistake whatever else is missing: the way to run is said first.
      {"service without a bootstrap file", nothing, {}, "", 1, serviceOutsideSystemd},
      {"install",
       registered,
       {"InStAlL"},
       "",
       0,
       [](const World& world, const ProcessResult& result) {
         // The mixed spelling in the row shows that action words are matched without regard to
         // case.
         EXPECT_TRUE(result.err.empty()) << result.err;
         // The path is quoted and nothing follows it: started without words, the program enters
         // the service mode.
         EXPECT_NE(ReadFileText(world.Unit()).find("ExecStart=\"" + std::string(STOW_PROGRAM_BINARY) + "\"\n"),
                   std::string::npos);
       }},
      {"an unknown action word",
       registered,
       {"no-such-action"},
       "",
       2,
       [](const World&, const ProcessResult& result) {
         // The machine is registered, so the word itself is the only thing left to refuse.
         EXPECT_EQ(result.err, "ERROR: Unknown action 'no-such-action'\nRun \"stowagent --help\" for usage.\n\n");
       }},
      {"service outside systemd", registered, {}, "", 1, serviceOutsideSystemd},
      {"registered, non-interactive",
       registered,
       {"--configure", "--noninteractive"},
       "",
       1,
       [](const World& world, const ProcessResult& result) {
         EXPECT_TRUE(result.out.empty()) << result.out;
         EXPECT_EQ(result.err, "ERROR: Registration failed: The agent is already registered (" +
                                   (world.Config() / "bootstrap.json").string() +
                                   "): --noninteractive never replaces a registration. Run \"stowagent --configure\" "
                                   "without it to be asked, or move the file away first.\n");
       }},
      {"registration with the API key on standard input",
       certificates,
       {"-c", "-n", "-u", "alice", "--apikey-file", "-", "-t", "ams", "-i", identity},
       "alice-key\n",
       0,
       [](const World& world, const ProcessResult& result) {
         // Nothing is asked: -n reads the key without a prompt.
         EXPECT_EQ(result.out, "\nRegistration successful!\nBootstrap created at: " +
                                   (world.Config() / "bootstrap.json").string() + "\n");
       }},
      // Standard input given to the key is read by no question: not the user name's, whose answer is logged, nor
      // the overwrite question's, which a key starting with "y" would answer.
      {"the API key on standard input without a user name",
       certificates,
       {"--configure", "--apikey-file", "-", "-t", "ams", "-i", identity},
       "SECRETKEY123\n",
       2,
       [](const World& world, const ProcessResult& result) {
         // No prompt for the user name, although it is missing.
         EXPECT_EQ(result.out, "");
         EXPECT_EQ(result.err,
                   "ERROR: The option '--apikey-file -' gives standard input to the credential: the user name must be "
                   "given with --username\nRun \"stowagent --help\" for usage.\n\n");
         EXPECT_EQ(ReadFileText(world.Config() / "log" / "stowagent.log").find("SECRETKEY123"), std::string::npos);
       }},
      {"the API key on standard input on a registered machine",
       registered,
       {"--configure", "-u", "alice", "--apikey-file", "-", "-t", "ams", "-i", identity},
       "yes-a-key\n",
       2,
       [](const World& world, const ProcessResult& result) {
         // The overwrite question is not shown either. The exit code is 2 and not the 1 of a
         // declined question, because the command line itself cannot work on a registered machine.
         EXPECT_EQ(result.out, "");
         EXPECT_EQ(result.err,
                   "ERROR: The agent is already registered (" + (world.Config() / "bootstrap.json").string() +
                       ") and '--apikey-file -' gives standard input to the credential: the question whether to "
                       "replace the registration cannot be asked. Give the credential another way (a file, the "
                       "environment) to be asked, or move the file away first.\nRun \"stowagent --help\" for "
                       "usage.\n\n");
         EXPECT_EQ(world.BootstrapFiles(), 1);  // no copy made: the key was no answer to the question
         EXPECT_EQ(ReadFileText(world.Config() / "log" / "stowagent.log").find("yes-a-key"), std::string::npos);
       }},
      {"registration with the auth token in the environment",
       certificates,
       {"-c", "-n", "-u", "alice", "-t", "ams", "-i", identity},
       "",
       0,
       [](const World&, const ProcessResult& result) { EXPECT_TRUE(result.err.empty()) << result.err; },
       {{"STOW_AUTH_TOKEN", temporaryToken}}},
      {"registration with the API key in the environment",
       certificates,
       {"-c", "-n", "-u", "alice", "-t", "ams", "-i", identity},
       "",
       0,
       [](const World&, const ProcessResult& result) { EXPECT_TRUE(result.err.empty()) << result.err; },
       {{"STOW_API_KEY", "alice-key"}}},
      {"registration with an API key",
       certificates,
       {"-c", "-u", "alice", "-k", "alice-key", "-t", "ams", "-i", identity},
       "",
       0,
       [](const World& world, const ProcessResult& result) {
         // The output opens with an empty line even though nothing was asked; the success message
         // brings that line break with it.
         EXPECT_EQ(result.out, "\nRegistration successful!\nBootstrap created at: " +
                                   (world.Config() / "bootstrap.json").string() + "\n");
       }},
      {"registration refused",
       certificates,
       {"-c", "-u", "alice", "-k", "wrong", "-t", "ams", "-i", identity},
       "",
       1,
       [](const World& world, const ProcessResult& result) {
         // The wrong key is refused by the identity service, so its 401 is quoted and nothing is
         // saved.
         EXPECT_EQ(result.err, "ERROR: Registration failed: Could not authenticate user. Identity returned 401\n");
         EXPECT_FALSE(fs::exists(world.Config() / "bootstrap.json"));
       }},
      {"registration with the password typed",
       certificates,
       {"--configure", "-t", "ams", "-i", identity},
       "alice\nalice-password\n",
       0,
       [](const World& world, const ProcessResult& result) {
         // Both prompts stand on one line because answers from a pipe are not echoed. The single
         // line break after them is the one that the success message begins with.
         EXPECT_EQ(result.out, "Username: Password: \nRegistration successful!\nBootstrap created at: " +
                                   (world.Config() / "bootstrap.json").string() + "\n");
       }},
  };
  // The checks do not stop the loop, so one run reports all failing rows by name.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const World world;
    row.arrange(world);
    const ProcessResult result = world.Run(row.words, row.input, row.variables);
    EXPECT_EQ(result.exitCode, row.exitCode) << result.out << result.err;
    row.check(world, result);
  }
}

// A start that fails says why on the console, whatever the cause, and exits 5; refused credentials exit 6, which
// the unit does not restart: repeating the sign-in cannot change the answer.
TEST_F(ProgramExitCodeTest, AFailedStartTellsItsCause) {
  // The cause is searched for as a part of the first line, since paths and details around it vary.
  // Only the refused credentials replace the default exit code.
  struct Row {
    const char* name;
    std::function<void(const World&)> arrange;
    std::optional<std::string> passPhrase;
    std::string cause;  // in the first line of standard error
    int exitCode = 5;
  };
  const std::string accountHost = mAccount.Host();
  // Returns an arrange step that keeps its own copy of the text, because the parameter is gone by
  // the time the row runs. The certificates are put in place first; otherwise their absence would
  // be the cause reported.
  const auto bootstrapText = [](const std::string& text) {
    return [text](const World& world) {
      world.Certificates();
      WriteFileText(world.Config() / "bootstrap.json", text);
    };
  };
  // Uses the live account fake. No agent is added to it in this test, so the key saved in the
  // bootstrap file is refused, which the last row relies on.
  const auto registeredAt = [accountHost](const World& world) {
    world.Certificates();
    world.RegisteredBootstrap(accountHost);
  };
  // Declared outside the rows because the instance has to outlive its arrange step and hold the
  // folder while the child runs.
  std::unique_ptr<SingleAppInstance> otherAgent;
  const std::vector<Row> rows = {
      {"a damaged bootstrap file", bootstrapText("{\"ApiHostName\": "), std::nullopt, "cannot be used: "},
      {"an empty bootstrap file", bootstrapText(""), std::nullopt, "cannot be used: "},
      {"a wrong pass phrase", registeredAt, std::string("not the pass phrase it was saved with"), "cannot be used: "},
      {"a second agent",
       [&otherAgent](const World& world) {
         world.Certificates();
         world.RegisteredBootstrap();
         // Takes the folder that the child will use, so the test process plays the agent that is
         // already running.
         otherAgent = std::make_unique<SingleAppInstance>(Path(world.Config().string()));
         // A failure here leaves only this lambda; the row still runs and then fails on the
         // missing message.
         ASSERT_TRUE(otherAgent->IsOwner());
       },
       std::nullopt, "Another stowagent is already running"},
      {"refused credentials", registeredAt, std::nullopt, "The account service refused the agent's credentials: ", 6},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const World world;
    row.arrange(world);
    // A row without a pass phrase passes an empty optional, which keeps the variable unset just as
    // Run's default does.
    const ProcessResult result = world.Run({"standalone"}, "", {{"STOW_BOOTSTRAP_PASS_PHRASE", row.passPhrase}});
    EXPECT_EQ(result.exitCode, row.exitCode) << result.out << result.err;
    // The cause has to be in the first line, because the place of the log follows on a line of its
    // own.
    const std::string firstLine = result.err.substr(0, result.err.find('\n'));
    EXPECT_EQ(firstLine.rfind("ERROR: The agent could not be started: ", 0), 0u) << result.err;
    EXPECT_NE(firstLine.find(row.cause), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("\nIts log is in " + (world.Config() / "log").string() + "\n"), std::string::npos)
        << result.err;
    // Releases the folder before the World at the end of this round removes it. For the rows
    // without a second agent this does nothing.
    otherAgent.reset();
  }
}

// A configuration folder without "cacert.pem" is named as the cause before anything connects, in the console and
// as the service, instead of a certificate refusal from a host after half a minute of repetitions.
TEST_F(ProgramExitCodeTest, AMissingCertificateFileIsNamedBeforeAnyConnection) {
  // Stands in for the account service and only counts, so that an attempt to connect would show
  // even if it failed.
  ConnectionCounter accountService;
  const World world;
  fs::create_directories(world.Config());
  world.RegisteredBootstrap(accountService.Host());
  // Guards the arrangement: if saving the bootstrap file ever created this file too, the runs
  // below would prove nothing.
  ASSERT_FALSE(fs::exists(world.Config() / "cacert.pem"));
  const std::string expected =
      "ERROR: The agent could not be started: cert file does not exist: " + (world.Config() / "cacert.pem").string() +
      "\n";
  const ProcessResult standalone = world.Run({"standalone"});
  EXPECT_EQ(standalone.exitCode, 5);
  // Adding 1 keeps the line break in the comparison. If standard error had none, the position
  // would wrap round to 0 and the empty text would not match.
  EXPECT_EQ(standalone.err.substr(0, standalone.err.find('\n') + 1), expected) << standalone.err;
  // The service's notifications go nowhere: nothing listens on the socket named.
  const ProcessResult service = world.Run({}, "", {{"NOTIFY_SOCKET", (world.root.Get() / "notify").string()}});
  // Naming the socket gets the child past the check for a service manager, which would have ended
  // it with 1.
  EXPECT_EQ(service.exitCode, 5);
  EXPECT_EQ(service.err.substr(0, service.err.find('\n') + 1), expected) << service.err;
  // Covers both runs above.
  EXPECT_EQ(accountService.Connections(), 0);
}

// Credentials refused while the agent runs end it as a refusal at start does: exit code 6 (which the unit does not
// restart) and the cause on the console, not the 0 of a clean stop that monitoring would take for a healthy service.
TEST_F(ProgramExitCodeTest, CredentialsRefusedWhileRunningExitSix) {
  FakeEventEndpoint endpoint(true);
  // The configuration names the event endpoint, so the child signs in at the account fake and then
  // finds its way from there to the endpoint.
  mAccount.SetConfiguration(1, FakeAccountService::SampleConfigurationV1(endpoint.Host()));
  FakeAccountService::Agent registered;
  // The same name, key and id as in RegisteredBootstrap, so that the first sign-in succeeds.
  registered.username = "alice";
  registered.agentKey = "key";
  registered.agentId = 5;
  mAccount.AddAgent(registered);
  const World world;
  world.Certificates();
  {
    // The endpoint has a CA file of its own. A PEM bundle may hold several certificates one after
    // another, so appending makes the child accept both hosts. The enclosing block closes the
    // stream, and so writes the file out, before the child reads it.
    std::ofstream bundle(world.Config() / "cacert.pem", std::ios::binary | std::ios::app);
    bundle << std::ifstream(endpoint.CaCertFile(), std::ios::binary).rdbuf();
  }
  world.RegisteredBootstrap(mAccount.Host());

  std::promise<void> polled;
  // A promise can be fulfilled only once and a second set_value would throw. The exchange lets
  // just the first GET through, even if polls arrive on different threads.
  std::atomic<bool> seen{false};
  endpoint.SetObserver([&polled, &seen](const EndpointRequest& request) {
    if (request.method == "GET" && !seen.exchange(true)) {
      polled.set_value();
    }
  });
  // Run blocks until the child ends, so it goes to another thread while this one changes the
  // fakes. It uses world by reference; the future is declared later and waits when destroyed, so
  // world outlives the run.
  std::future<ProcessResult> run = std::async(std::launch::async, [&world] { return world.Run({"standalone"}); });
  // The agent runs once it polls the event endpoint; a run that ended before says why.
  if (polled.get_future().wait_for(kProcessDeadline) != std::future_status::ready) {
    // Waits for the child to end, so that its exit code and its error text can go into the failure
    // message.
    const ProcessResult early = run.get();
    FAIL() << "the agent never polled: " << early.exitCode << "\n" << early.err;
  }
  // From now on the endpoint refuses the agent's token and the account service its sign-in.
  mAccount.AddRoute("POST", R"(/v1\.0/agent/auth)",
                    [](const FakeRequest&, const FakeAccountService::Captures&) { return FakeAnswer::Status(401); });
  // Set after the sign-in route, and the order counts: the refused token sends the agent back to
  // sign in, and by then that must be refused too. The other way round, a sign-in in between could
  // still succeed.
  endpoint.RequireToken("a token the agent does not have");
  // Nothing tells the child to stop. It has to end by itself.
  const ProcessResult result = run.get();
  EXPECT_EQ(result.exitCode, 6) << result.err;
  // The wording is "stopped" and not "could not be started", which tells this case from a refusal
  // at the start; the exit code is the same.
  EXPECT_EQ(result.err.substr(0, result.err.find('\n')),
            "ERROR: The agent stopped: The account service refused the agent's credentials: register the machine "
            "again (stowagent --configure)");
}

// Three runs share one World: a registration, a fingerprint update on top of it, and a second
// registration that is declined.
TEST_F(ProgramExitCodeTest, RegisterThenUpdateTheFingerprint) {
  const World world;
  world.Certificates();
  const std::vector<std::string> credentials = {"-u", "alice", "-k", "alice-key", "-t", "AMS", "-i", mIdentity.Host()};
  std::vector<std::string> configure = {"--configure"};
  configure.insert(configure.end(), credentials.begin(), credentials.end());
  // Fatal, because everything below needs the registration to exist.
  ASSERT_EQ(world.Run(configure).exitCode, 0);
  // The whole text is kept, so that the comparisons below notice any change to the file.
  const std::string registered = ReadFileText(world.Config() / "bootstrap.json");

  std::vector<std::string> update = {"--fingerprint-update", "--force"};
  update.insert(update.end(), credentials.begin(), credentials.end());
  const ProcessResult result = world.Run(update);
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(result.out, "\nFingerprint update successful!\n");
  // The new fingerprint has to have reached the account service; the output alone would not show
  // that.
  EXPECT_FALSE(mAccount.FindAgent("alice")->fingerprint.empty());
  // The update changes the service's record and leaves the local registration untouched.
  EXPECT_EQ(ReadFileText(world.Config() / "bootstrap.json"), registered);

  // A second registration asks first: "n" on standard input leaves everything as it was.
  const ProcessResult declined = world.Run(configure, "n\n");
  // Declining counts as a registration that did not take place, so the exit code is 1 and not 0.
  EXPECT_EQ(declined.exitCode, 1);
  EXPECT_EQ(declined.out, "WARNING: Agent already configured. Overwrite? [Y/n]: ");
  EXPECT_EQ(ReadFileText(world.Config() / "bootstrap.json"), registered);
}

}  // namespace
}  // namespace zel::test
