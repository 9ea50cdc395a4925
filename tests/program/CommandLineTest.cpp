// The command line: forms of options, the information options, the check of the registration options, and the
// error messages.

#include "ProgramTestSupport.h"
#include "program/CommandLine.h"
#include "program/DependencyVersions.h"
#include "services/BuildInfo.h"

#include <gtest/gtest.h>
#include <boost/program_options/options_description.hpp>

#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace zel::test {
namespace {

// What one run of the parser leaves behind. The two streams are kept apart as text, so a row can
// check that a message went to the right one, and everything is held by value, so a Parsed
// outlives the streams and the argument array it came from.
struct Parsed {
  std::optional<int> exit;  // the exit code to stop with; nothing: the program goes on
  StartupOptions options;
  std::string out;
  std::string err;
};

// Runs the parser as main would. The words are taken by value because the program name goes in
// front of them as argv[0]: {"-c"} is parsed with an argument count of 2.
Parsed Parse(std::vector<std::string> words) {
  words.insert(words.begin(), "stowagent");
  std::vector<const char*> argv;
  for (const std::string& word : words) {
    // The pointers lead into the strings of words, so words must not change after this loop; that
    // is why the program name is inserted before it. No closing null pointer is added, so the
    // parser has to go by the count.
    argv.push_back(word.c_str());
  }
  Parsed parsed;
  std::ostringstream out, err;
  // The options are filled in place while the result says only whether to stop, so a test can look
  // at both after the same call.
  parsed.exit = ParseCommandLine(static_cast<int>(argv.size()), argv.data(), parsed.options, out, err);
  parsed.out = out.str();
  parsed.err = err.str();
  return parsed;
}

// A usage error as the user sees it: the message, then where the usage is told.
std::string UsageError(const std::string& message) {
  // Rows compare this text exactly: the blank line at the end and the quotes around the help
  // command are part of the expectation.
  return "ERROR: " + message + "\nRun \"stowagent --help\" for usage.\n\n";
}

// Takes the option with its dashes, as typed: "--bogus" or "-z".
std::string Unknown(const std::string& what) {
  return UsageError("Unknown option '" + what + "'");
}

// Takes the long name without dashes, because the message uses the long name even when the short
// one was typed: "-r" is reported as '--apiversion'.
std::string RegistrationOnly(const std::string& name) {
  return UsageError("The option '--" + name + "' is used only with --configure or --fingerprint-update");
}

TEST(CommandLineTest, FormsAndErrors) {
  // One command line with its full outcome. The exit code and the error text are compared for each
  // row, and check adds what only that row can say.
  struct Row {
    const char* name;
    std::vector<std::string> words;
    // Nothing means that the program goes on, which differs from 0: an information option stops
    // the program with 0.
    std::optional<int> exit;
    std::string err;                           // exact
    // Called for each row without a test for emptiness, so a new row must give a function; calling
    // an empty one would throw.
    std::function<void(const Parsed&)> check;  // further expectations
  };
  // Shared by the usage-error rows: an error belongs on the error stream, so standard output must
  // stay empty.
  const auto goesOn = [](const Parsed& parsed) { EXPECT_TRUE(parsed.out.empty()) << parsed.out; };
  const std::vector<Row> rows = {
      {"no arguments",
       {},
       std::nullopt,
       "",
       [](const Parsed& p) {
         // No words at all is a valid command line: HTTPS is on by default, and the action stays
         // empty instead of being filled with a default word.
         EXPECT_TRUE(p.options.mUseHttps);
         EXPECT_TRUE(p.options.mAction.empty());
         EXPECT_FALSE(p.options.mConfigure);
       }},
      {"action word",
       {"standalone"},
       std::nullopt,
       "",
       [](const Parsed& p) { EXPECT_EQ(p.options.mAction, "standalone"); }},
      {"action word as typed",
       {"InStAlL"},
       std::nullopt,
       "",
       [](const Parsed& p) { EXPECT_EQ(p.options.mAction, "InStAlL"); }},
      {"abbreviated long option",
       {"--conf", "-u", "alice"},
       std::nullopt,
       "",
       [](const Parsed& p) {
         // "--conf" is enough because it is the start of one option only. "--show" further down
         // starts four names and is refused as ambiguous.
         EXPECT_TRUE(p.options.mConfigure);
         EXPECT_EQ(p.options.mUserName, "alice");
       }},
      {"upper-case long option",
       {"--CONFIGURE", "--UserName=bob"},
       std::nullopt,
       "",
       [](const Parsed& p) {
         // Long names are matched without regard to case, and the value may follow an equal sign
         // in the same word.
         EXPECT_TRUE(p.options.mConfigure);
         EXPECT_EQ(p.options.mUserName, "bob");
       }},
      {"slash short option with adjacent value",
       {"/c", "/ubob", "/t", "ams"},
       std::nullopt,
       "",
       [](const Parsed& p) {
         // A slash works like a dash. "/ubob" is split after the option letter into u and the
         // value "bob", while "/t" takes the next word, which is kept in lower case as typed.
         EXPECT_TRUE(p.options.mConfigure);
         EXPECT_EQ(p.options.mUserName, "bob");
         EXPECT_EQ(p.options.mDatacenter, "ams");
       }},
      {"combined short switches",
       {"-nc"},
       std::nullopt,
       "",
       [](const Parsed& p) {
         // One word carries two switches: "-nc" sets the same members as "-n" and "-c" would.
         EXPECT_TRUE(p.options.mNonInteractive);
         EXPECT_TRUE(p.options.mConfigure);
       }},
      {"every registration option",
       {"-c", "-n", "-s", "-k", "key", "-x", "token", "-l", "dedicated", "-a", "api.host", "-r", "2", "-i", "id.host",
        "-u", "carol", "-t", "NYC"},
       std::nullopt,
       "",
       [](const Parsed& p) {
         // Texts arrive unchanged, so "NYC" stays "NYC", but the version is converted: the word
         // "2" becomes the number 2.
         EXPECT_TRUE(p.options.mNonInteractive);
         EXPECT_TRUE(p.options.mInternalNet);
         EXPECT_EQ(p.options.mApiKey, "key");
         EXPECT_EQ(p.options.mAuthToken, "token");
         EXPECT_EQ(p.options.mFlavor, "dedicated");
         EXPECT_EQ(p.options.mApiHost, "api.host");
         EXPECT_EQ(p.options.mApiVersion, 2);
         EXPECT_EQ(p.options.mIdentity, "id.host");
         EXPECT_EQ(p.options.mDatacenter, "NYC");
       }},
      {"fingerprint update alone",
       {"--fingerprint-update", "--force"},
       std::nullopt,
       "",
       [](const Parsed& p) {
         EXPECT_TRUE(p.options.mFingerprintUpdate);
         EXPECT_TRUE(p.options.mForce);
         // Without --apiversion the version is 0. The sign-in takes 0 as "not chosen by the
         // caller" and then uses the version of the catalog.
         EXPECT_EQ(p.options.mApiVersion, 0);
       }},
      {"no-https",
       {"-c", "--no-https"},
       std::nullopt,
       "",
       [](const Parsed& p) {
         // The switch turns off a default that is on. The warning is not an error: it goes to
         // standard output, and the program goes on.
         EXPECT_FALSE(p.options.mUseHttps);
         EXPECT_EQ(p.out, "************************\nWARNING: Disabling HTTPS\n************************\n");
       }},
      // Usage errors: exit code 2, the message names the option (and the value), then where help is.
      {"username without a registration action", {"--username", "bob"}, 2, RegistrationOnly("username"), goesOn},
      {"apiversion without a registration action", {"-r", "2"}, 2, RegistrationOnly("apiversion"), goesOn},
      {"missing value",
       {"-c", "--username"},
       2,
       UsageError("The required argument for option '--username' is missing"),
       goesOn},
      {"value given to a switch",
       {"--force=yes"},
       2,
       UsageError("Option '--force' does not take any arguments"),
       goesOn},
      {"empty value after =",
       {"-c", "--username="},
       2,
       UsageError("The argument for option '--username' should follow immediately after the equal sign"),
       goesOn},
      {"unknown long option", {"--bogus"}, 2, Unknown("--bogus"), goesOn},
      {"unknown short option", {"-z"}, 2, Unknown("-z"), goesOn},
      {"ambiguous abbreviation",
       {"--show"},
       2,
       UsageError("Option '--show' is ambiguous and matches '--show-dc', '--show-deps', '--show-provider', and "
                  "'--show-serverid'"),
       goesOn},
      {"repeated option",
       {"-c", "-u", "a", "--username", "b"},
       2,
       UsageError("Option '--username' cannot be specified more than once"),
       goesOn},
      {"repeated switch",
       {"-f", "--force"},
       2,
       UsageError("Option '--force' cannot be specified more than once"),
       goesOn},
      {"apiversion not a number",
       {"-c", "--apiversion", "two"},
       2,
       UsageError("The argument ('two') for option '--apiversion' is invalid"),
       goesOn},
      // A word that names no action is a mistake, not a request to run the service.
      {"unknown action word", {"stanalone"}, 2, UsageError("Unknown action 'stanalone'"), goesOn},
      {"unknown action word with a registration",
       {"-c", "-u", "a", "instal"},
       2,
       UsageError("Unknown action 'instal'"),
       goesOn},
      {"two action words",
       {"install", "standalone"},
       2,
       UsageError("Too many positional options have been specified on the command line"),
       goesOn},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Parsed parsed = Parse(row.words);
    // Both sides are optionals, so "goes on" and exit code 0 do not compare equal.
    EXPECT_EQ(parsed.exit, row.exit);
    // Compared for the good rows too, where any text on the error stream is a failure.
    EXPECT_EQ(parsed.err, row.err);
    row.check(parsed);
  }
}

// Every option that only some actions take, with each action: the others refuse it as a usage error, so that
// nothing typed is silently dropped.
TEST(CommandLineTest, OptionsTheActionDoesNotTake) {
  // Bits, so that an option can name several actions at once: kBoth is 1 | 2 = 3. A further action
  // needs the next free bit, 4.
  enum Takes { kConfigure = 1, kFingerprintUpdate = 2, kBoth = 3 };
  struct Option {
    // An option that needs a value must carry it here; otherwise the action word added behind it
    // would be taken as the value.
    std::vector<std::string> words;
    // The long name without dashes, as the message shows it, also where words holds the short
    // form.
    std::string name;
    int takes;
  };
  const std::vector<Option> options = {
      {{"-n"}, "noninteractive", kBoth},
      {{"-u", "alice"}, "username", kBoth},
      {{"-k", "key"}, "apikey", kBoth},
      {{"--apikey-file", "key.txt"}, "apikey-file", kBoth},
      {{"-x", "token"}, "authtoken", kBoth},
      {{"--authtoken-file", "token.txt"}, "authtoken-file", kBoth},
      {{"-t", "AMS"}, "datacenter", kBoth},
      {{"-r", "2"}, "apiversion", kBoth},
      {{"-i", "id.example"}, "identity", kBoth},
      {{"--apihost", "api.example"}, "apihost", kBoth},
      {{"-l", "dedicated"}, "flavor", kConfigure},
      {{"-s"}, "internalnet", kConfigure},
      {{"--no-https"}, "no-https", kConfigure},
      {{"--force"}, "force", kFingerprintUpdate},
  };
  struct Action {
    std::vector<std::string> words;
    // A service action has no bit, so the test against takes gives 0 for each option and all of
    // them must be refused.
    int is;  // 0: a service action
  };
  // The empty list stands for a command line without any action, which is treated like a service
  // action. With five actions and fourteen options the loops make 70 runs.
  const std::vector<Action> actions = {{{}, 0},
                                       {{"standalone"}, 0},
                                       {{"install"}, 0},
                                       {{"--configure"}, kConfigure},
                                       {{"--fingerprint-update"}, kFingerprintUpdate}};
  for (const Action& action : actions) {
    for (const Option& option : options) {
      // The option goes before the action, so the parser cannot judge it on sight: it has to read
      // the whole line before it accepts or refuses.
      std::vector<std::string> words = option.words;
      words.insert(words.end(), action.words.begin(), action.words.end());
      SCOPED_TRACE(::testing::PrintToString(words));
      const Parsed parsed = Parse(words);
      // For --force, takes is 2: with --configure 1 & 2 is 0 and it is refused, with
      // --fingerprint-update 2 & 2 is 2 and it is accepted. For -n, takes is 3, so both actions
      // accept it.
      if ((action.is & option.takes) != 0) {
        EXPECT_EQ(parsed.exit, std::nullopt) << parsed.err;
        // Standard output is not checked on this path, because --no-https with --configure prints
        // its warning there.
        EXPECT_EQ(parsed.err, "");
        continue;
      }
      // The end of the message depends on the option alone, not on the action that refused it:
      // --flavor names --configure even when --fingerprint-update was given.
      const std::string only = option.takes == kBoth        ? "--configure or --fingerprint-update"
                               : option.takes == kConfigure ? "--configure"
                                                            : "--fingerprint-update";
      EXPECT_EQ(parsed.exit, 2);
      EXPECT_EQ(parsed.err, UsageError("The option '--" + option.name + "' is used only with " + only));
      // Refused before anything is said about it.
      EXPECT_EQ(parsed.out, "");
    }
  }

  // Actions that cannot go together, and two ways of giving the same key.
  struct Row {
    std::vector<std::string> words;
    // The bare message; UsageError adds the prefix and the help line around it.
    std::string message;
  };
  // The row with two "-" files gives a user name, so that only the clash of two readers is left to
  // report. Standard input can be consumed once, so the two credentials cannot share it.
  const std::vector<Row> rows = {
      {{"--configure", "--fingerprint-update"},
       "The options '--configure' and '--fingerprint-update' cannot be used together"},
      {{"-c", "standalone"}, "The option '--configure' is not used with the action 'standalone'"},
      {{"--fingerprint-update", "--force", "install"},
       "The option '--fingerprint-update' is not used with the action 'install'"},
      {{"-c", "-k", "key", "--apikey-file", "key.txt"},
       "The options '--apikey' and '--apikey-file' cannot be used together"},
      {{"-c", "-x", "token", "--authtoken-file", "token.txt"},
       "The options '--authtoken' and '--authtoken-file' cannot be used together"},
      // Standard input holds the credential: no question may read it, the user name's included.
      {{"-c", "--apikey-file", "-"},
       "The option '--apikey-file -' gives standard input to the credential: the user name must be given with "
       "--username"},
      {{"--fingerprint-update", "--force", "-n", "--authtoken-file", "-"},
       "The option '--authtoken-file -' gives standard input to the credential: the user name must be given with "
       "--username"},
      {{"-c", "-u", "alice", "--apikey-file", "-", "--authtoken-file", "-"},
       "The options '--apikey-file -' and '--authtoken-file -' cannot both read standard input"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::PrintToString(row.words));
    const Parsed parsed = Parse(row.words);
    EXPECT_EQ(parsed.exit, 2);
    EXPECT_EQ(parsed.err, UsageError(row.message));
  }

  // The credential files are read by the registration, not by the parser; "-" is standard input.
  EXPECT_EQ(Parse({"-c", "-u", "alice", "--apikey-file", "-"}).options.mApiKeyFile, "-");
  EXPECT_EQ(Parse({"-c", "-u", "alice", "--authtoken-file", "token.txt"}).options.mAuthTokenFile, "token.txt");
}

TEST(CommandLineTest, InformationOptions) {
  std::ostringstream version;
  WriteVersion(version);
  // The layout is pinned here once, including the space before the last line end; the checks below
  // reuse the written text. "3.14." is fixed in the expectation, so a change of that number has to
  // be made here too.
  EXPECT_EQ(version.str(), "Version: 3.14." + build::BuildNumber() + " (" + build::BuildHash() +
                               ")\nBuild Date: " + build::BuildDate() + " (" + build::BuildKind() + ") \n");
  // The test build is built for debugging; a release build says "Release" (NDEBUG).
#ifdef NDEBUG
  EXPECT_EQ(build::BuildKind(), "Release");
#else
  EXPECT_EQ(build::BuildKind(), "Debug");
#endif
  // The three forms differ in dash, slash and case but must give the same text.
  for (const std::vector<std::string>& words : std::vector<std::vector<std::string>>{{"-V"}, {"/v"}, {"--VERSION"}}) {
    SCOPED_TRACE(words.front());
    const Parsed parsed = Parse(words);
    // 0 and not "nothing": the program stops after the answer, and with success.
    EXPECT_EQ(parsed.exit, 0);
    EXPECT_EQ(parsed.out, version.str());
    EXPECT_TRUE(parsed.err.empty());
  }

  // The help lists the visible table and the action words, and nothing else is looked at.
  std::ostringstream help;
  WriteHelp(help);
  std::ostringstream table;
  table << MakeVisibleOptions();
  // A search backwards from position 0 can match only at the start, so the result is 0 when the
  // help begins with the table and npos otherwise.
  EXPECT_EQ(help.str().rfind(table.str(), 0), 0u);
  // The line break before and the space after make sure that the word begins its own line and is
  // not the start of a longer word.
  for (const char* action : {"\n  standalone ", "\n  install "}) {
    EXPECT_NE(help.str().find(action), std::string::npos) << action;
  }
  // The last row adds registration options to --help: the answer is still the help alone, with
  // exit code 0.
  for (const std::vector<std::string>& words :
       std::vector<std::vector<std::string>>{{"-?"}, {"/?"}, {"--help", "--configure", "--username", "x"}}) {
    SCOPED_TRACE(words.front());
    const Parsed parsed = Parse(words);
    EXPECT_EQ(parsed.exit, 0);
    EXPECT_EQ(parsed.out, help.str());
    // The parser accepts --show-deps, as the dependency test shows, but the visible table leaves
    // it out.
    EXPECT_EQ(parsed.out.find("show-deps"), std::string::npos);
    EXPECT_NE(parsed.out.find("Usage Options"), std::string::npos);
  }

  // The auto-detected facts come before the check of the registration options; this host has none of them.
  const Parsed dc = Parse({"--show-dc", "--username", "bob"});
  // The same --username without a registration action is exit code 2 in FormsAndErrors; here the
  // question is answered first.
  EXPECT_EQ(dc.exit, 0);
  // Finding nothing is an answer on standard output, not an error.
  EXPECT_EQ(dc.out, "No datacenter detected\n");
  EXPECT_TRUE(dc.err.empty());
  EXPECT_EQ(Parse({"--show-provider"}).out, "No provider detected\n");
  EXPECT_EQ(Parse({"--show-serverid"}).out, "No server id detected\n");
  EXPECT_TRUE(Parse({"--configure"}).options.mDatacenter.empty());

  // --no-https warns, then the version follows.
  const Parsed both = Parse({"-c", "--no-https", "--version"});
  // Both texts share one stream, so this exact comparison also fixes their order.
  EXPECT_EQ(both.out, "************************\nWARNING: Disabling HTTPS\n************************\n" + version.str());
}

// Checks the real libraries first, loosely where patch levels may move, and then the layout with
// made-up versions, so that the layout check does not depend on the build machine.
TEST(CommandLineTest, DependencyListShowsLinkedVersions) {
  const DependencyVersions linked = GetDependencyVersions();
  // The versions of this build's libraries: Debian 12's Boost, ICU and SQLite among them.
  EXPECT_EQ(linked.boost, "1.74.0");
  // Only the leading number is compared, so a minor update of the library does not break the test.
  EXPECT_EQ(linked.icu.rfind("72.", 0), 0u) << linked.icu;
  EXPECT_EQ(linked.sqlite.rfind("3.", 0), 0u) << linked.sqlite;
  EXPECT_EQ(linked.openSsl.rfind("OpenSSL 3.", 0), 0u) << linked.openSsl;
  // Searched anywhere in the text, since the name need not stand at its start.
  EXPECT_NE(linked.curlSsl.find("OpenSSL"), std::string::npos) << linked.curlSsl;

  const Parsed parsed = Parse({"--show-deps"});
  EXPECT_EQ(parsed.exit, 0);
  std::ostringstream expected;
  WriteDependencyList(expected, linked);
  // The option must print just what the writer gives for the linked versions, with nothing before
  // or after.
  EXPECT_EQ(parsed.out, expected.str());

  // The members for curl's SSL, zlib and IPv6 are left at their defaults on purpose: they bring
  // out the "** no **" and "no" forms below.
  DependencyVersions fixed;
  fixed.boost = "1.2.3";
  fixed.openSsl = "OpenSSL 9";
  fixed.icu = "7.1";
  fixed.apr = "1.0.0";
  fixed.sqlite = "3.1";
  fixed.libical = "3.0";
  fixed.curl = "8.0";
  std::ostringstream layout;
  WriteDependencyList(layout, fixed);
  // Labels are padded so that each value starts after 11 characters: "Boost:" takes 6 and 5
  // spaces, " - SSL:" takes 7 and 4 spaces.
  EXPECT_EQ(layout.str(),
            "\nThird party libraries:\n======================\nBoost:     1.2.3\nOpenSSL:   OpenSSL 9\nICU:       7.1\n"
            "APR:       1.0.0\nSqlite:    3.1\nlibical:   3.0\ncURL:      8.0\n - SSL:    ** no **\n"
            " - zlib:   ** no **\n - IPV6:   no\n");
}

}  // namespace
}  // namespace zel::test
