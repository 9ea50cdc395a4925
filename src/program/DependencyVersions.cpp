/*
 * Gathers the version texts of the third-party libraries and prints them as an aligned list.
 * GetDependencyVersions fills the record, the two-argument WriteDependencyList only formats the
 * record it is given, and the one-argument form joins the two.
 */
#include "program/DependencyVersions.h"

#include "config/IcalVersion.h"
#include "http/CurlVersion.h"
#include "vaultdb/SqliteVersion.h"

#include <apr_version.h>
#include <openssl/crypto.h>
#include <unicode/uversion.h>
#include <boost/version.hpp>

#include <ostream>

namespace zel {
namespace {

// The result may point into value, so it is good only while that string lives and is unchanged.
const char* OrNo(const std::string& value) {
  return value.empty() ? "** no **" : value.c_str();
}

}  // namespace

DependencyVersions GetDependencyVersions() {
  DependencyVersions versions;
  // BOOST_VERSION packs three numbers into one: 107400 gives 107400 / 100000 = 1, 1074 % 1000 = 74
  // and 107400 % 100 = 0, hence "1.74.0".
  versions.boost = std::to_string(BOOST_VERSION / 100000) + "." + std::to_string(BOOST_VERSION / 100 % 1000) + "." +
                   std::to_string(BOOST_VERSION % 100);
  versions.openSsl = OpenSSL_version(OPENSSL_VERSION);
  UVersionInfo icu;
  u_getVersion(icu);
  // u_versionToString is told no buffer size, so the array must have ICU's own maximum length.
  char icuText[U_MAX_VERSION_STRING_LENGTH] = {};
  u_versionToString(icu, icuText);
  versions.icu = icuText;
  versions.apr = apr_version_string();
  versions.sqlite = SqliteLibraryVersion();
  versions.libical = IcalLibraryVersion();
  const http::CurlVersion curl = http::GetCurlVersion();
  versions.curl = curl.version;
  versions.curlSsl = curl.sslVersion;
  versions.curlZlib = curl.zlibVersion;
  versions.curlIpv6 = curl.ipv6;
  return versions;
}

void WriteDependencyList(std::ostream& out, const DependencyVersions& versions) {
  out << std::endl;
  out << "Third party libraries:" << std::endl;
  out << "======================" << std::endl;
  out << "Boost:     " << versions.boost << std::endl;
  out << "OpenSSL:   " << versions.openSsl << std::endl;
  out << "ICU:       " << versions.icu << std::endl;
  out << "APR:       " << versions.apr << std::endl;
  out << "Sqlite:    " << versions.sqlite << std::endl;
  out << "libical:   " << versions.libical << std::endl;
  out << "cURL:      " << versions.curl << std::endl;
  out << " - SSL:    " << OrNo(versions.curlSsl) << std::endl;
  out << " - zlib:   " << OrNo(versions.curlZlib) << std::endl;
  out << " - IPV6:   " << (versions.curlIpv6 ? "yes" : "no") << std::endl;
}

void WriteDependencyList(std::ostream& out) {
  WriteDependencyList(out, GetDependencyVersions());
}

}  // namespace zel
