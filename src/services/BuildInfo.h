#pragma once

// The build's identity as the agent reports it: the agent version (major.minor.build number), the compiler's
// build date and time, and the source revision. Constant for the life of the process; any thread.

#include <string>

namespace zel::build {

inline constexpr int kMajorVersion = 3;
inline constexpr int kMinorVersion = 14;

// Six decimal digits, leading zeros kept ("000001"); set when the build is configured.
std::string BuildNumber();
// "3.14." followed by the build number.
std::string AgentVersion();
// The compiler's date and time stamps joined by one blank: "Dec 3 2024 18:02:09" (month abbreviation, day
// without padding, four-digit year, hh:mm:ss).
std::string BuildDate();
// 40 lower-case hexadecimal digits: the commit the build was configured from, zeros when unknown.
std::string BuildHash();
// What kind of build this is: "Release" for an optimised build (NDEBUG defined), "Debug" otherwise.
std::string BuildKind();
// The same in capitals between parentheses, as the log banner and the request header show it: "(RELEASE)".
std::string BuildKindTag();

}  // namespace zel::build
