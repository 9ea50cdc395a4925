#pragma once

// The command line of stowagent: the visible "Usage Options", the "Hidden Options", one positional action word
// ("install", "standalone"; anything else, or none, runs the service), the information options answered on the
// spot (help, version, dependency list, auto-detected data centre, provider and server id) and the check of the
// registration options.
//
// Parsing (Boost.Program_options): long options as "--name", their value after "=" or as the next word, and
// abbreviated to any unambiguous prefix; short options as "-x" or "/x", their value in the same word or the next,
// several value-less ones sharing one word ("-fc"); names of either kind without regard to letter case; every
// option at most once; one positional word.
//
// Errors are written to err, each followed by two line ends, and end the program with exit code 0 (nothing is
// logged: logging is not up yet):
//   "ERROR: Invalid arguments, use --help for usage."                 a value missing, given to a switch, or empty
//                                                                      after "="; registration options without a
//                                                                      registration action
//   "ERROR: Unknown option '<as typed>', use --help for usage"         an unknown option
//   "ERROR: Unknown option '<parser's text>', use --help for usage"    any other parse error (an ambiguous
//                                                                      abbreviation, a repeated option, a bad
//                                                                      number, a second positional word)
// Information goes to out. Main thread only, before any other thread exists.

#include "program/StartupOptions.h"

#include <iosfwd>

namespace boost::program_options {
class options_description;
class variables_map;
}  // namespace boost::program_options

namespace zel {

// Parses argv into options. True when the program is to stop now with exit code 0 (help shown, an error reported,
// an information option answered); false when the program entry goes on with the filled record.
bool ParseCommandLine(int argc, const char* const* argv, StartupOptions& options);
bool ParseCommandLine(int argc, const char* const* argv, StartupOptions& options, std::ostream& out, std::ostream& err);

// Parses and stores every option of the visible table and of the hidden one into values. False after reporting
// an error on err.
bool ParseAllOptions(int argc, const char* const* argv, boost::program_options::variables_map& values,
                     const boost::program_options::options_description& visible, std::ostream& err);

// Answers the information options and fills the record; true to stop.
bool ApplyOptions(const boost::program_options::variables_map& values, StartupOptions& options, std::ostream& out,
                  std::ostream& err);

// The registration options: false after reporting an invalid combination on err.
bool ApplyRegistrationOptions(const boost::program_options::variables_map& values, StartupOptions& options,
                              std::ostream& err);

// The visible table, caption "Usage Options", laid out for 80 columns with a description column of at least 40.
boost::program_options::options_description MakeVisibleOptions();

// "Version: 3.14.<build> (<commit>)" and "Build Date: <date> (Debug) ", each with its line end.
void WriteVersion(std::ostream& out);

}  // namespace zel
