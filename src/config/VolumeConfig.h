#pragma once

// zel::VolumeConfig: the typed view of one volume, one entry of the "Volumes" array of the configuration document
// (zel::Configuration), identified by its URI "scheme://host/segment/segment/segment". It tells whether the
// volume's data is encrypted, its network-drive setting, its vault identifier, its data-services domain and where
// the agent keeps the volume's local cache: the agent's database folder, then the last two path segments of the
// URI (tokens 4 and 5), then "backup" for the vault cache.
//
// A value: copyable, no lock, one thread at a time. The URI constructor reads the holder once; every later read
// works on the private copy. Nothing is created on disk.
//
// Errors (zel::Exception; nothing is worth retrying without a new document):
//   3039 VolumeNotFound   "Volume not found!"
//   5007 MalformedData    "Missing password for encrypted volume" (found, encrypted, no password stored)
//   1007/1008             a field missing or not convertible (SectionHelpers.h)
//   9001 AssertFailed     an empty base cache directory; a URI that does not split into six tokens; a token
//                         index of 6 or more; a cache-folder token that is empty, "." or "..", or holds a path
//                         separator (the URI comes from outside and must not steer the cache path)
// An entry scanned before the match without "Uri" ends the look-up with the property tree's error.

#include "foundation/Path.h"

#include <boost/property_tree/ptree.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zel {

class Configuration;

// The host of a URI "scheme://host/...", its port included, in lower case; empty when the text has no such host.
std::string UriHost(const std::string& uri);

// Whether the host ("name" or "name:port", any letter case) is the storage host of a volume of the configuration:
// the host of an entry's "Uri" or "FailoverUri". Entries without those members, or with text that names no host,
// count for nothing.
bool IsConfiguredStorageHost(const std::string& host, const Configuration& configuration);

// Whether the URI names a configured volume: it is the "Uri" or the "FailoverUri" of an entry, its scheme and host
// compared in any letter case, the rest (version, account, container) byte for byte. An empty URI, or one without
// "scheme://", names none.
bool IsConfiguredVolume(const std::string& volumeUri, const Configuration& configuration);
// The "Volumes" entries the URI names by IsConfiguredVolume's comparison, in the document's order; none when it
// names no configured volume.
std::vector<boost::property_tree::ptree> ConfiguredVolumeEntries(const std::string& volumeUri,
                                                                 const Configuration& configuration);

// The storage of a volume is reached with the agent's storage token, and a remote request names its volume: a
// volume that is not a configured one (IsConfiguredVolume) is refused before anything is sent, so that a request
// cannot send the token to, or fetch a vault database from, a host, account or container of its choosing. action
// says what was refused in the message: 3039 "Agent cannot <action> a volume not in the configuration
// {volume_uri=<uri>}".
void CheckConfiguredVolume(const std::string& volumeUri, const Configuration& configuration, const std::string& action);

// The most text of a volume source's members that a request may hand to the volume view's property tree, whose
// nodes cost a hundred bytes each: a volume's members are a few short values, and a wide one (an array of millions of
// numbers) would cost the agent a hundred times its text. A request whose members are longer is refused.
inline constexpr std::size_t kMaxVolumeViewTextBytes = 64 * 1024;

class VolumeConfig {
 public:
  // Asserts "!mBaseCacheDirectory.IsEmpty()", then takes the first "Volumes" entry whose "Uri" equals the URI,
  // byte for byte, from the holder (the process-wide one unless given); entries without a "Uri" are passed over.
  // An encrypted volume needs a stored password (5007).
  VolumeConfig(const Path& baseCacheDirectory, const std::string& volumeUri);
  VolumeConfig(const Path& baseCacheDirectory, const std::string& volumeUri, const Configuration& holder);
  // A view of the given entry: no look-up, no password check.
  VolumeConfig(const Path& baseCacheDirectory, const boost::property_tree::ptree& volumeEntry);

  std::string GetUri() const;
  bool IsEncryptionEnabled() const;
  // "NetworkDrives", unchanged.
  std::string GetNetworkDrives() const;
  std::string GetBackupVaultId() const;
  // "DataServicesDomain" without its "https://" (compared with case); empty when absent or of any other form.
  std::string GetDataServicesDomain() const;

  // Token n of the URI split at every "/" with empty pieces kept. Asserts "6 == tokens.size()" and n < 6 (9001).
  static std::string GetUriToken(std::uint64_t n, const std::string& uri);
  std::string GetUriToken(std::uint64_t n) const;
  // Tokens 4 and 5 of the view's URI (the names of the cache folders).
  std::string GetUriToken4() const;
  std::string GetUriToken5() const;

  // base / token 4 / token 5. Asserts "!baseCacheDir.IsEmpty()" and that both tokens are safe folder names.
  static Path CacheDirectory(const Path& baseCacheDir, const std::string& uri);
  // Whether CacheDirectory can be made from the URI (six tokens, tokens 4 and 5 safe folder names), without a
  // failed check: false for an empty URI.
  static bool NamesCacheFolders(const std::string& uri);
  // CacheDirectory of the agent's database folder (zel::Environment::GetDatabasePath for "stowagent").
  Path GetCacheDirectory() const;
  // GetCacheDirectory() / "backup": the volume's local vault folder.
  Path GetVaultCacheDirectory() const;

  const boost::property_tree::ptree& GetTree() const { return mConfig; }

 private:
  boost::property_tree::ptree mConfig;
  Path mBaseCacheDirectory;
};

}  // namespace zel
