/*
 * Turns compile-time macros and the version constants into the strings the agent reports, with
 * AgentVersion taking its last part from BuildNumber so the two agree.
 */
#include "services/BuildInfo.h"

#include <sstream>

#ifndef STOW_BUILD_HASH
#define STOW_BUILD_HASH "0000000000000000000000000000000000000000"
#endif
#ifndef STOW_BUILD_NUMBER
#define STOW_BUILD_NUMBER "000001"
#endif

namespace zel::build {

std::string BuildNumber() {
  return STOW_BUILD_NUMBER;
}

std::string BuildKind() {
#ifdef NDEBUG
  return "Release";
#else
  return "Debug";
#endif
}

std::string BuildKindTag() {
#ifdef NDEBUG
  return "(RELEASE)";
#else
  return "(DEBUG)";
#endif
}

std::string AgentVersion() {
  return std::to_string(kMajorVersion) + "." + std::to_string(kMinorVersion) + "." + BuildNumber();
}

std::string BuildDate() {
  // __DATE__ pads a one-digit day with a blank ("Dec  3 2024"): read it word by word.
  std::istringstream date(__DATE__);
  std::string month, day, year;
  date >> month >> day >> year;
  // __DATE__ and __TIME__ are fixed when this file is compiled, so an incremental build that
  // leaves it alone keeps the earlier stamp.
  return month + " " + day + " " + year + " " + __TIME__;
}

std::string BuildHash() {
  return STOW_BUILD_HASH;
}

}  // namespace zel::build
