#pragma once

// The command line of stowagent: the visible "Usage Options", the "Hidden Options", one positional action word
// ("install", "standalone", in any letter case; none runs the service), the information options answered on the
// spot (help, version, dependency list, auto-detected data centre, provider and server id) and the check of the
// registration options.
//
// Parsing (Boost.Program_options): long options as "--name", their value after "=" or as the next word, and
// abbreviated to any unambiguous prefix; short options as "-x" or "/x", their value in the same word or the next,
// several value-less ones sharing one word ("-fc"); names of either kind without regard to letter case; every
// option at most once; one positional word.
//
// Usage errors are written to err as "ERROR: <message>", then "Run "stowagent --help" for usage." and an empty
// line, and end the program with exit code 2 (kUsageErrorExitCode; nothing is logged: logging is not up yet):
//   "Unknown option '<as typed>'"                                       an unknown option
//   "Unknown action '<as typed>'"                                       a positional word that names no action
//   "The option '--<name>' is used only with --configure or --fingerprint-update" (or "... only with
//   --configure", "... only with --fingerprint-update")                an option the action does not take: the
//                                                                       registration options (--apihost,
//                                                                       --noninteractive and --apikey-file among
//                                                                       them) with a service action or none;
//                                                                       --flavor, --internalnet and --no-https
//                                                                       with --fingerprint-update; --force with
//                                                                       anything but --fingerprint-update
//   "The options '--configure' and '--fingerprint-update' cannot be used together"
//   "The option '--configure' is not used with the action '<as typed>'" (or '--fingerprint-update')
//   "The options '--apikey' and '--apikey-file' cannot be used together" (or '--authtoken' and '--authtoken-file')
//   "The options '--apikey-file -' and '--authtoken-file -' cannot both read standard input"
//   "The option '--apikey-file -' gives standard input to the credential: the user name must be given with
//   --username" (or '--authtoken-file -')                              no question may read the credential's input
//   the parser's text, its first letter in capitals                     any other parse error: a value missing,
//                                                                       given to a switch or empty after "=", an
//                                                                       ambiguous abbreviation, a repeated option,
//                                                                       a bad number ("The argument ('two') for
//                                                                       option '--apiversion' is invalid"), a
//                                                                       second positional word
// Information goes to out and ends the program with exit code 0. Main thread only, before any other thread exists.

#include "program/StartupOptions.h"

#include <iosfwd>
#include <optional>
#include <string>

namespace boost::program_options {
class options_description;
class variables_map;
}  // namespace boost::program_options

namespace zel {

// The exit code of a command line that cannot be used.
inline constexpr int kUsageErrorExitCode = 2;

// Writes a usage error as described above.
void WriteUsageError(std::ostream& err, const std::string& message);

// "--apikey-file -" or "--authtoken-file -" when that option gives standard input to a credential; empty otherwise.
std::string StandardInputCredentialOption(const StartupOptions& options);

// Parses argv into options. The exit code when the program is to stop now: 0 after help or an information option,
// kUsageErrorExitCode after a usage error; nothing when the program entry goes on with the filled record.
std::optional<int> ParseCommandLine(int argc, const char* const* argv, StartupOptions& options);
std::optional<int> ParseCommandLine(int argc, const char* const* argv, StartupOptions& options, std::ostream& out,
                                    std::ostream& err);

// Parses and stores every option of the visible table and of the hidden one into values. False after reporting
// an error on err.
bool ParseAllOptions(int argc, const char* const* argv, boost::program_options::variables_map& values,
                     const boost::program_options::options_description& visible, std::ostream& err);

// Answers the information options and fills the record; the exit code to stop with, or nothing to go on.
std::optional<int> ApplyOptions(const boost::program_options::variables_map& values, StartupOptions& options,
                                std::ostream& out, std::ostream& err);

// The registration options and the options only one action takes: false after reporting an option the action
// does not take, or an invalid combination, on err. The key file is only named here: the registration reads it.
bool ApplyRegistrationOptions(const boost::program_options::variables_map& values, StartupOptions& options,
                              std::ostream& err);

// The visible table, caption "Usage Options", laid out for 80 columns with a description column of at least 40.
boost::program_options::options_description MakeVisibleOptions();

// --help: the visible table, then the action words ("standalone", "install", none).
void WriteHelp(std::ostream& out);

// "Version: 3.14.<build> (<commit>)" and "Build Date: <date> (<build kind>) " ("Debug" or "Release"), each with its
// line end.
void WriteVersion(std::ostream& out);

}  // namespace zel
