/*
 * Decides whether a host or URI belongs to a configured volume, and reads the settings of a single
 * volume. The free functions scan the "Volumes" section anew on each call and compare normalised
 * text, covering both the primary and the failover URI. The class copies one entry when it is
 * built and its getters read that copy, so a later configuration load does not reach an existing
 * object. Cache paths come from the copied URI, whose tokens are checked before they become folder
 * names.
 */
#include "config/VolumeConfig.h"

#include "config/Configuration.h"
#include "config/SectionHelpers.h"
#include "foundation/Checks.h"
#include "foundation/StringHelpers.h"
#include "os/Environment.h"

#include <boost/algorithm/string/case_conv.hpp>

#include <vector>

namespace zel {

namespace pt = boost::property_tree;

namespace {

constexpr char kHttpsScheme[] = "https://";
// The array has 9 elements with its terminating zero, so the length is 8.
constexpr std::size_t kHttpsSchemeLength = sizeof(kHttpsScheme) - 1;
constexpr char kDatabaseFolderName[] = "stowagent";
constexpr char kVaultCacheFolderName[] = "backup";

// A URI segment that becomes one folder name under the cache directory. The URI comes from the downloaded
// configuration, so a segment must not climb out of ("..") or stay in (".", "") its parent, nor name several
// levels at once.
bool IsSafeFolderName(const std::string& token) {
  // A backslash survives the split at "/" and separates folders on Windows. The zero byte matters
  // because CacheDirectory passes the token through c_str(), which ends there: ".." followed by a
  // zero byte and more text would arrive as "..".
  return !token.empty() && token != "." && token != ".." && token.find_first_of("/\\") == std::string::npos &&
         token.find('\0') == std::string::npos;
}

}  // namespace

std::string UriHost(const std::string& uri) {
  const std::string::size_type scheme = uri.find("://");
  if (scheme == std::string::npos) {
    return std::string();
  }
  const std::string::size_type start = scheme + 3;
  const std::string::size_type end = uri.find_first_of("/?#", start);
  return boost::algorithm::to_lower_copy(uri.substr(start, end == std::string::npos ? end : end - start));
}

bool IsConfiguredStorageHost(const std::string& host, const Configuration& configuration) {
  // An entry without the member yields an empty host below, so an empty host let through would
  // match it.
  if (host.empty()) {
    return false;
  }
  const std::string wanted = boost::algorithm::to_lower_copy(host);
  for (const auto& [name, volume] : configuration.GetSection("Volumes")) {
    for (const char* key : {"Uri", "FailoverUri"}) {
      if (UriHost(volume.get<std::string>(key, std::string())) == wanted) {
        return true;
      }
    }
  }
  return false;
}

namespace {

// The URI with its scheme and host in lower case (names in any case name the same host) and the rest as it is
// (account and container names are case-sensitive); empty for a URI without "scheme://".
std::string ComparableVolumeUri(const std::string& uri) {
  const std::string::size_type scheme = uri.find("://");
  if (scheme == std::string::npos || scheme == 0) {
    return std::string();
  }
  const std::string host = UriHost(uri);
  return boost::algorithm::to_lower_copy(uri.substr(0, scheme)) + "://" + host + uri.substr(scheme + 3 + host.size());
}

}  // namespace

std::vector<pt::ptree> ConfiguredVolumeEntries(const std::string& volumeUri, const Configuration& configuration) {
  std::vector<pt::ptree> entries;
  const std::string wanted = ComparableVolumeUri(volumeUri);
  // Stops here because entries lacking a URI also compare as empty text and would be taken for
  // matches.
  if (wanted.empty()) {
    return entries;
  }
  for (const auto& [name, volume] : configuration.GetSection("Volumes")) {
    for (const char* key : {"Uri", "FailoverUri"}) {
      if (ComparableVolumeUri(volume.get<std::string>(key, std::string())) == wanted) {
        entries.push_back(volume);
        // An entry whose two URIs both match is returned once.
        break;
      }
    }
  }
  return entries;
}

bool IsConfiguredVolume(const std::string& volumeUri, const Configuration& configuration) {
  return !ConfiguredVolumeEntries(volumeUri, configuration).empty();
}

void CheckConfiguredVolume(const std::string& volumeUri, const Configuration& configuration,
                           const std::string& action) {
  if (!IsConfiguredVolume(volumeUri, configuration)) {
    ZEL_THROW(ExCode::VolumeNotFound,
              "Agent cannot " + action + " a volume not in the configuration {volume_uri=" + volumeUri + "}");
  }
}

VolumeConfig::VolumeConfig(const Path& baseCacheDirectory, const std::string& volumeUri)
    : VolumeConfig(baseCacheDirectory, volumeUri, Configuration::GetInstance()) {}

VolumeConfig::VolumeConfig(const Path& baseCacheDirectory, const std::string& volumeUri, const Configuration& holder)
    : mBaseCacheDirectory(baseCacheDirectory) {
  ZEL_ASSERT(!mBaseCacheDirectory.IsEmpty());
  const pt::ptree volumes = holder.GetSection("Volumes");
  // Compares "Uri" alone and with case, so a URI that IsConfiguredVolume accepts as a failover or
  // in other letter case can still end in VolumeNotFound.
  for (const pt::ptree::value_type& entry : volumes) {
    // An entry without "Uri" (a damaged download) is passed over: it must not hide the volumes after it.
    if (entry.second.get<std::string>("Uri", std::string()) == volumeUri && !volumeUri.empty()) {
      // Must come before the password check, because IsEncryptionEnabled reads mConfig.
      mConfig = entry.second;
      if (IsEncryptionEnabled() && !holder.VolumeHasPassword(volumeUri)) {
        ZEL_THROW(ExCode::MalformedData, "Missing password for encrypted volume");
      }
      return;
    }
  }
  ZEL_THROW(ExCode::VolumeNotFound, "Volume not found!");
}

VolumeConfig::VolumeConfig(const Path& baseCacheDirectory, const pt::ptree& volumeEntry)
    : mConfig(volumeEntry), mBaseCacheDirectory(baseCacheDirectory) {
  ZEL_ASSERT(!mBaseCacheDirectory.IsEmpty());
}

std::string VolumeConfig::GetUri() const {
  return GetSectionValue<std::string>(&mConfig, "Uri");
}

bool VolumeConfig::IsEncryptionEnabled() const {
  return GetSectionValue<bool>(&mConfig, "EncryptionEnabled");
}

std::string VolumeConfig::GetNetworkDrives() const {
  return GetSectionValue<std::string>(&mConfig, "NetworkDrives");
}

std::string VolumeConfig::GetBackupVaultId() const {
  return GetSectionValue<std::string>(&mConfig, "BackupVaultId");
}

std::string VolumeConfig::GetDataServicesDomain() const {
  // A direct child: the key is not split at dots.
  const auto domain = mConfig.find("DataServicesDomain");
  if (domain == mConfig.not_found()) {
    return std::string();
  }
  const std::string& value = domain->second.data();
  // The comparison clamps its range to the value's length, so a text shorter than 8 characters
  // simply counts as different.
  if (value.compare(0, kHttpsSchemeLength, kHttpsScheme) != 0) {
    return std::string();
  }
  return value.substr(kHttpsSchemeLength);
}

std::string VolumeConfig::GetUriToken(std::uint64_t n, const std::string& uri) {
  std::vector<std::string> tokens;
  string::Split(uri, '/', tokens, false);
  ZEL_ASSERT(6 == tokens.size());
  ZEL_ASSERT(n < tokens.size());
  return tokens[n];
}

std::string VolumeConfig::GetUriToken(std::uint64_t n) const {
  return GetUriToken(n, GetUri());
}

std::string VolumeConfig::GetUriToken4() const {
  return GetUriToken(4);
}

std::string VolumeConfig::GetUriToken5() const {
  return GetUriToken(5);
}

Path VolumeConfig::CacheDirectory(const Path& baseCacheDir, const std::string& uri) {
  ZEL_ASSERT(!baseCacheDir.IsEmpty());
  const std::string token4 = GetUriToken(4, uri);
  const std::string token5 = GetUriToken(5, uri);
  ZEL_ASSERT(IsSafeFolderName(token4));
  ZEL_ASSERT(IsSafeFolderName(token5));
  return baseCacheDir / token4.c_str() / token5.c_str();
}

bool VolumeConfig::NamesCacheFolders(const std::string& uri) {
  std::vector<std::string> tokens;
  string::Split(uri, '/', tokens, false);
  // The count is tested first to keep both index accesses in range. These conditions must stay in
  // step with CacheDirectory's, or a URI accepted here would fail there.
  return tokens.size() == 6 && IsSafeFolderName(tokens[4]) && IsSafeFolderName(tokens[5]);
}

Path VolumeConfig::GetCacheDirectory() const {
  return CacheDirectory(Environment::GetDatabasePath(mBaseCacheDirectory, kDatabaseFolderName), GetUri());
}

Path VolumeConfig::GetVaultCacheDirectory() const {
  return GetCacheDirectory() / kVaultCacheFolderName;
}

}  // namespace zel
