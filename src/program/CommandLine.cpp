/*
 * Turns argv into a StartupOptions record, or deals with the run at once and returns an exit code.
 * ParseCommandLine builds the visible table, ParseAllOptions joins it to the hidden one and fills
 * a variables_map, and ApplyOptions turns that map into the record, leaving the registration part
 * to ApplyRegistrationOptions. An empty optional tells the caller to go on. The checks look
 * options up by long name, so a name must be spelled alike in the tables, in ActionOnlyOptions and
 * in the lookups.
 */
#include "program/CommandLine.h"

#include "os/Environment.h"
#include "program/DependencyVersions.h"
#include "services/BuildInfo.h"

#include <boost/algorithm/string/predicate.hpp>
#include <boost/format.hpp>
#include <boost/program_options.hpp>

#include <iostream>
#include <optional>
#include <string>
#include <vector>

namespace po = boost::program_options;

namespace zel {
namespace {

// Boost asserts that the description width is smaller than the line length less one, so change the
// two together.
constexpr unsigned kLineLength = 80;
constexpr unsigned kMinDescriptionLength = 40;

// The parser's text with its first letter in capitals: it names the option and, for a bad value, the value.
std::string ParserMessage(const po::error& e) {
  // Works on a copy, since what() points into the exception. Only ASCII small letters are changed:
  // 't' - 'a' + 'A' gives 'T', and a text that begins with anything else stays as it is.
  std::string text = e.what();
  if (!text.empty() && text[0] >= 'a' && text[0] <= 'z') {
    text[0] = static_cast<char>(text[0] - 'a' + 'A');
  }
  return text;
}

// Whether the positional word names an action: a mistyped one must not run the service in its place.
bool IsKnownAction(const std::string& word) {
  // Letter case is ignored here, but mAction keeps the word as typed, so later comparisons must
  // ignore case too.
  return boost::algorithm::iequals(word, "standalone") || boost::algorithm::iequals(word, "install");
}

// Which registration actions take an option: a bit for each.
enum RegistrationAction : unsigned {
  // Single bits, so that takenBy & action is non-zero exactly when the chosen action takes the
  // option. With no registration action the mask is 0 and each listed option fails the test.
  kTakenByConfigure = 1,
  kTakenByFingerprintUpdate = 2,
  kTakenByBoth = kTakenByConfigure | kTakenByFingerprintUpdate,
};

// The long name without its dashes, as the option tables spell it, and the RegistrationAction bits
// of the actions that take it.
struct ActionOnlyOption {
  const char* name;
  unsigned takenBy;
};

// The options that mean something only to a registration action; every other action refuses them, so that nothing
// typed is dropped without a word. The order is the order in which they are reported.
const std::vector<ActionOnlyOption>& ActionOnlyOptions() {
  // Built on the first call and kept, so the returned reference stays valid. A registration option
  // added to the tables but not here would be accepted in silence with the other actions.
  static const std::vector<ActionOnlyOption> options = {
      {"username", kTakenByBoth},       {"apikey", kTakenByBoth},
      {"apikey-file", kTakenByBoth},    {"authtoken", kTakenByBoth},
      {"authtoken-file", kTakenByBoth}, {"datacenter", kTakenByBoth},
      {"flavor", kTakenByConfigure},    {"internalnet", kTakenByConfigure},
      {"apiversion", kTakenByBoth},     {"identity", kTakenByBoth},
      {"apihost", kTakenByBoth},        {"noninteractive", kTakenByBoth},
      {"no-https", kTakenByConfigure},  {"force", kTakenByFingerprintUpdate},
  };
  return options;
}

// The default case serves kTakenByBoth (3), which is neither of the single bits.
const char* ActionsThatTake(unsigned takenBy) {
  switch (takenBy) {
    case kTakenByConfigure:
      return "--configure";
    case kTakenByFingerprintUpdate:
      return "--fingerprint-update";
    default:
      return "--configure or --fingerprint-update";
  }
}

// These options parse like the visible ones, but WriteHelp does not print them. "action" is among
// them because Boost stores a positional word under a named option; as a result "--action install"
// works like "install".
po::options_description MakeHiddenOptions() {
  po::options_description hidden("Hidden Options", kLineLength, kMinDescriptionLength);
  // clang-format off
  hidden.add_options()
    ("force,f", "Force an otherwise forbidden operation")
    ("action", po::value<std::string>(), "standalone | install")
    ("show-deps", "Show third-party dependency information")
    ("show-dc", "Show auto-detected DC")
    ("show-provider", "Show auto-detected provider")
    ("show-serverid", "Show auto-detected server id")
    ("no-https", "Disable https:// for debug purposes");
  // clang-format on
  return hidden;
}

// One auto-detected value: "<label>: <value>", or the "none" text when the value is empty.
void ShowDetected(std::ostream& out, const std::string& value, const char* none, const char* format) {
  // The format needs its %1%: Boost.Format throws when it is fed a value that has no placeholder.
  // The none text is written as it stands.
  if (value.empty()) {
    out << none << std::endl;
  } else {
    out << boost::format(format) % value << std::endl;
  }
}

// An absent option leaves the target untouched, so the record's own default survives. T comes from
// the target and must be the very type given to po::value in the table, or as<T>() throws.
template <typename T>
void CopyIfPresent(const po::variables_map& values, const char* name, T& target) {
  if (values.count(name) != 0) {
    target = values[name].as<T>();
  }
}

}  // namespace

void WriteUsageError(std::ostream& err, const std::string& message) {
  err << "ERROR: " << message << std::endl << "Run \"stowagent --help\" for usage." << std::endl << std::endl;
}

// Only the exact text "-" counts. If both files were "-" the key file alone would be named, so
// ApplyRegistrationOptions refuses that pair before it calls this.
std::string StandardInputCredentialOption(const StartupOptions& options) {
  if (options.mApiKeyFile == "-") {
    return "--apikey-file -";
  }
  if (options.mAuthTokenFile == "-") {
    return "--authtoken-file -";
  }
  return std::string();
}

// No option has a default value, so count() is non-zero only for what was typed. A default_value
// on a registration option would make the ActionOnlyOptions check refuse every plain service
// start.
po::options_description MakeVisibleOptions() {
  po::options_description visible("Usage Options", kLineLength, kMinDescriptionLength);
  // clang-format off
  visible.add_options()
    ("help,?", "Show this help message")
    ("version,v", "Show version information")
    ("configure,c", "Configure stowagent")
    ("fingerprint-update", "Update machine fingerprint information (requires --force)")
    ("noninteractive,n", "Execution is non-interactive (used only with --configure)")
    ("username,u", po::value<std::string>(), "Account user name (used only with --configure)")
    ("apikey,k", po::value<std::string>(),
     "Account apikey (used only with --configure; other users see it in the process list: prefer --apikey-file or "
     "STOW_API_KEY)")
    ("apikey-file", po::value<std::string>()->value_name("FILE"),
     "Read the account apikey from the first line of this file, - for standard input (used only with --configure)")
    ("authtoken,x", po::value<std::string>(),
     "Temporary auth token (used only with --configure, when apikey is not known; other users see it in the process "
     "list: prefer --authtoken-file or STOW_AUTH_TOKEN)")
    ("authtoken-file", po::value<std::string>()->value_name("FILE"),
     "Read the temporary auth token from the first line of this file, - for standard input (used only with "
     "--configure)")
    ("flavor,l", po::value<std::string>(),
     "Agent flavors: privatecloud, zelcloudserver, personalmachine, dedicated, etc. (used only with --configure)")
    ("datacenter,t", po::value<std::string>(), "AMS, FRA, NYC, SFO, SIN, TYO, etc. (used only with --configure)")
    ("internalnet,s", "Use internal net instead of public nets (used only with --configure)")
    ("apihost,a", po::value<std::string>(), "API endpoint (only valid with --configure, not needed in most cases)")
    ("apiversion,r", po::value<std::int32_t>(),
     "API endpoint version (only valid with --configure, default is 1)")
    ("identity,i", po::value<std::string>(),
     "Ferrow Identity API endpoint (only valid with --configure, not needed in most cases)");
  // clang-format on
  return visible;
}

bool ParseAllOptions(int argc, const char* const* argv, po::variables_map& values,
                     const po::options_description& visible, std::ostream& err) {
  // The group copies what it needs from both tables, and the visible one stays as it was for the
  // caller.
  po::options_description all("All Options");
  all.add(visible).add(MakeHiddenOptions());
  po::positional_options_description positional;
  positional.add("action", 1);
  const int style = po::command_line_style::unix_style | po::command_line_style::allow_slash_for_short |
                    po::command_line_style::case_insensitive;
  // With argc 3 the words are argv[1] and argv[2]; with argc 0 both ends of the range are argv
  // itself and the list is empty. Only Boost's option errors are caught below, so std::bad_alloc
  // reaches the caller.
  try {
    // The words after the program name; on this host they are UTF-8 already.
    const std::vector<std::string> words(argv + (argc > 0 ? 1 : 0), argv + (argc > 0 ? argc : 0));
    // Both run() and store() can throw, the latter while converting values such as --apiversion.
    // The map may then be partly filled and must not be used after a false return.
    po::store(po::command_line_parser(words).options(all).positional(positional).style(style).run(), values);
    po::notify(values);
    return true;
  } catch (const po::unknown_option& e) {
    // unknown_option is itself a po::error, so this handler has to come before the general one.
    WriteUsageError(err, "Unknown option '" + e.get_option_name() + "'");
  } catch (const po::error& e) {
    WriteUsageError(err, ParserMessage(e));
  }
  return false;
}

bool ApplyRegistrationOptions(const po::variables_map& values, StartupOptions& options, std::ostream& err) {
  const bool configure = values.count("configure") != 0;
  const bool fingerprintUpdate = values.count("fingerprint-update") != 0;
  if (configure && fingerprintUpdate) {
    WriteUsageError(err, "The options '--configure' and '--fingerprint-update' cannot be used together");
    return false;
  }
  // Registration is chosen by an option and the service actions by a word, so "--configure
  // install" would ask for two actions at once.
  if ((configure || fingerprintUpdate) && values.count("action") != 0) {
    WriteUsageError(err, std::string("The option '--") + (configure ? "configure" : "fingerprint-update") +
                             "' is not used with the action '" + values["action"].as<std::string>() + "'");
    return false;
  }
  const unsigned action = configure ? kTakenByConfigure : fingerprintUpdate ? kTakenByFingerprintUpdate : 0u;
  for (const ActionOnlyOption& option : ActionOnlyOptions()) {
    // For example, --flavor with --fingerprint-update gives 1 & 2 = 0 and is refused, while
    // --username gives 3 & 2 = 2 and passes.
    if (values.count(option.name) != 0 && (option.takenBy & action) == 0) {
      WriteUsageError(
          err, std::string("The option '--") + option.name + "' is used only with " + ActionsThatTake(option.takenBy));
      return false;
    }
  }
  // The partner's name is made by adding "-file", so both credentials must keep that naming in the
  // tables.
  for (const char* option : {"apikey", "authtoken"}) {
    if (values.count(option) != 0 && values.count(std::string(option) + "-file") != 0) {
      WriteUsageError(
          err, std::string("The options '--") + option + "' and '--" + option + "-file' cannot be used together");
      return false;
    }
  }
  // A service action or an information request ends here: the registration fields keep their
  // defaults, and the xenstore client is not started to find a region.
  if (action == 0) {
    return true;
  }

  options.mConfigure = configure;
  options.mFingerprintUpdate = fingerprintUpdate;
  options.mNonInteractive = values.count("noninteractive") != 0;
  options.mInternalNet = values.count("internalnet") != 0;
  CopyIfPresent(values, "username", options.mUserName);
  CopyIfPresent(values, "apikey", options.mApiKey);
  CopyIfPresent(values, "apikey-file", options.mApiKeyFile);
  CopyIfPresent(values, "authtoken", options.mAuthToken);
  CopyIfPresent(values, "authtoken-file", options.mAuthTokenFile);
  CopyIfPresent(values, "apihost", options.mApiHost);
  // A typed data centre wins over the detected one. The detected region is empty when it cannot be
  // read, so mDatacenter may be empty afterwards.
  if (values.count("datacenter") != 0) {
    options.mDatacenter = values["datacenter"].as<std::string>();
  } else {
    options.mDatacenter = Environment::GetXenstoreRegion();
  }
  CopyIfPresent(values, "flavor", options.mFlavor);
  options.mApiVersion = values.count("apiversion") != 0 ? values["apiversion"].as<std::int32_t>() : 0;
  CopyIfPresent(values, "identity", options.mIdentity);

  // Standard input given to a credential is read by nothing else: a question read from it would take the
  // credential's line as its answer (and the user name's answer is logged).
  if (options.mApiKeyFile == "-" && options.mAuthTokenFile == "-") {
    WriteUsageError(err, "The options '--apikey-file -' and '--authtoken-file -' cannot both read standard input");
    return false;
  }
  // At most one credential reads standard input by now. "--configure --apikey-file -" without
  // --username is refused, and adding --username lets it pass.
  const std::string fromInput = StandardInputCredentialOption(options);
  if (!fromInput.empty() && options.mUserName.empty()) {
    WriteUsageError(err, "The option '" + fromInput +
                             "' gives standard input to the credential: the user name must be given with --username");
    return false;
  }
  return true;
}

void WriteVersion(std::ostream& out) {
  out << "Version: " << build::kMajorVersion << "." << build::kMinorVersion << "." << build::BuildNumber() << " ("
      << build::BuildHash() << ")" << std::endl;
  out << "Build Date: " << build::BuildDate() << " (" << build::BuildKind() << ") " << std::endl;
}

std::optional<int> ApplyOptions(const po::variables_map& values, StartupOptions& options, std::ostream& out,
                                std::ostream& err) {
  // Stored before the check that may refuse --force, so the record is not to be used once an exit
  // code has been returned.
  options.mForce = values.count("force") != 0;
  if (values.count("action") != 0) {
    options.mAction = values["action"].as<std::string>();
    // Checked ahead of the information options, so a mistyped word beside --show-dc is a usage
    // error and nothing is detected.
    if (!IsKnownAction(options.mAction)) {
      WriteUsageError(err, "Unknown action '" + options.mAction + "'");
      return kUsageErrorExitCode;
    }
  }

  // Only the first information option present is answered.
  if (values.count("show-dc") != 0) {
    ShowDetected(out, Environment::GetXenstoreRegion(), "No datacenter detected", "Datacenter: %1%");
    return 0;
  }
  if (values.count("show-provider") != 0) {
    ShowDetected(out, Environment::GetXenstoreProvider(), "No provider detected", "Provider: %1%");
    return 0;
  }
  if (values.count("show-serverid") != 0) {
    ShowDetected(out, Environment::GetXenstoreName(), "No server id detected", "ServerId: %1%");
    return 0;
  }

  // The message is already on err when this returns false; only the exit code is left to give.
  if (!ApplyRegistrationOptions(values, options, err)) {
    return kUsageErrorExitCode;
  }
  // Only a registration reaches here with --no-https: it records the choice in the bootstrap file.
  options.mUseHttps = values.count("no-https") == 0;
  if (!options.mUseHttps) {
    out << "************************" << std::endl;
    out << "WARNING: Disabling HTTPS" << std::endl;
    out << "************************" << std::endl;
  }
  // Answered after the registration check, unlike the --show-dc group: "--version --username x" is
  // a usage error. With --configure the version is shown and the registration does not go ahead.
  if (values.count("version") != 0) {
    WriteVersion(out);
    return 0;
  }
  if (values.count("show-deps") != 0) {
    WriteDependencyList(out);
    return 0;
  }
  return std::nullopt;
}

// The action words are written by hand because "action" is a hidden option; a word added to
// IsKnownAction needs its line here too.
void WriteHelp(std::ostream& out) {
  out << MakeVisibleOptions() << std::endl;
  out << "Actions (one word, after the options):" << std::endl
      << "  standalone                            Run the agent in this console until Ctrl+C" << std::endl
      << "  install                               Install the systemd service \"stow-agent.service\"" << std::endl
      << "  (none)                                Run as the service (what the installed unit starts)" << std::endl
      << std::endl;
}

std::optional<int> ParseCommandLine(int argc, const char* const* argv, StartupOptions& options, std::ostream& out,
                                    std::ostream& err) {
  const po::options_description visible = MakeVisibleOptions();
  po::variables_map values;
  if (!ParseAllOptions(argc, argv, values, visible, err)) {
    return kUsageErrorExitCode;
  }
  // Help comes before the checks in ApplyOptions, so an unknown action or a misplaced option does
  // not keep it from being shown. A parse error still does.
  if (values.count("help") != 0) {
    WriteHelp(out);
    return 0;
  }
  return ApplyOptions(values, options, out, err);
}

std::optional<int> ParseCommandLine(int argc, const char* const* argv, StartupOptions& options) {
  return ParseCommandLine(argc, argv, options, std::cout, std::cerr);
}

}  // namespace zel
