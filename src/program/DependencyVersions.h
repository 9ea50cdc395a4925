#pragma once

// The third-party dependency list of "--show-deps": the versions of the libraries this build is linked with, as
// each reports itself (Boost and libical only have the version of the headers built against). Main thread.

#include <iosfwd>
#include <string>

namespace zel {

struct DependencyVersions {
  std::string boost;
  std::string openSsl;
  std::string icu;
  std::string apr;
  std::string sqlite;
  std::string libical;
  std::string curl;
  std::string curlSsl;   // empty: libcurl without TLS
  std::string curlZlib;  // empty: libcurl without zlib
  bool curlIpv6 = false;
};

DependencyVersions GetDependencyVersions();

// Writes the list: an empty line, "Third party libraries:", a rule, then one line per library with its label
// padded so that the values line up; "** no **" for a feature libcurl lacks.
void WriteDependencyList(std::ostream& out, const DependencyVersions& versions);
void WriteDependencyList(std::ostream& out);

}  // namespace zel
