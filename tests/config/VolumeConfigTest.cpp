/*
 * Tests how a volume's configuration is found, read and turned into cache folders. A VolumeConfig
 * is built in two ways here: by URI, searching the configuration loaded into a holder, or directly
 * from one parsed JSON entry, which needs no holder. The first test covers the search and the
 * checks made during construction, the second the fields read from an entry, and the third the
 * splitting of a URI at its slashes and the folders named by its last two tokens. Failures are
 * matched by error code and mostly by message text too, so rewording an assertion in the tested
 * code breaks these tests.
 */
#include "config/VolumeConfig.h"

#include "HolderTestSupport.h"
#include "crypto/SecureString.h"
#include "foundation/CleanString.h"
#include "foundation/Exception.h"
#include "os/Environment.h"
#include "support/TestSupport.h"

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace pt = boost::property_tree;
namespace ExCode = zel::ExCode;
using zel::Path;
using zel::VolumeConfig;

// The expected paths in the cache folder table spell this prefix out, so a change here must be
// repeated there.
const Path kBase("/var/cache/stow-test");

// Takes the JSON of a single volume entry, not a whole "Volumes" list. The property tree keeps
// scalars as text, so true and "1" arrive as the strings "true" and "1"; malformed JSON throws.
pt::ptree ParseVolumes(const std::string& json) {
  std::istringstream in(json);
  pt::ptree tree;
  pt::read_json(in, tree);
  return tree;
}

TEST(VolumeConfigTest, LookupFindsTheFirstEntryAndRequiresPasswordsOfEncryptedVolumes) {
  zel::test::TempFolder folder("volume-config");
  const std::filesystem::path bootstrapFile = folder.Get() / "bootstrap.json";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before Bootstrap is given its path.
  std::ofstream(bootstrapFile) << R"({"ApiHostName": "h", "Username": "u", "IsRegistered": false, "Password": ""})";
  zel::test::TestHolder holder;
  holder.Get().Bootstrap(Path(bootstrapFile.string()));
  holder.Get().SetAgentRegistration(zel::SecureString(zel::CleanString("key")), 1, "", "");
  // Only "locked" gets a password; "nokey" is left without one so that its lookup fails below.
  holder.Get().SetVolumeEncryptionPassword("s://h/a/b/locked", "pw");
  // An entry without "Uri" (a damaged download) is passed over: it does not hide the volumes after it.
  ASSERT_TRUE(holder.Get().LoadConfiguration(R"({"Volumes": [
      {"EncryptionEnabled": false, "BackupVaultId": "no uri"},
      {"Uri": "s://h/a/b/plain", "EncryptionEnabled": false, "BackupVaultId": "first"},
      {"Uri": "s://h/a/b/locked", "EncryptionEnabled": true},
      {"Uri": "s://h/a/b/nokey", "EncryptionEnabled": true},
      {"Uri": "s://h/a/b/plain", "EncryptionEnabled": false, "BackupVaultId": "duplicate"}]})"));

  // Two entries share this URI; "first" shows that the earlier one wins over "duplicate".
  EXPECT_EQ(VolumeConfig(kBase, "s://h/a/b/plain", holder.Get()).GetBackupVaultId(), "first");
  EXPECT_TRUE(VolumeConfig(kBase, "s://h/a/b/locked", holder.Get()).IsEncryptionEnabled());
  zel::test::ExpectError([&] { VolumeConfig(kBase, "s://h/a/b/nokey", holder.Get()); }, ExCode::MalformedData,
                         "Missing password for encrypted volume");
  zel::test::ExpectError([&] { VolumeConfig(kBase, "s://h/a/b/absent", holder.Get()); }, ExCode::VolumeNotFound,
                         "Volume not found!");
  // The URI is one that was found above, so the empty base alone causes this failure.
  zel::test::ExpectError([&] { VolumeConfig(Path(), "s://h/a/b/plain", holder.Get()); }, ExCode::AssertFailed,
                         "!mBaseCacheDirectory.IsEmpty()");

  // The entry constructor checks nothing but the base.
  const pt::ptree encrypted = ParseVolumes(R"({"Uri": "s://h/a/b/nokey", "EncryptionEnabled": true})");
  // The same entry that was refused by URI for lack of a password is accepted here, as this
  // constructor is given no holder to look one up in.
  EXPECT_TRUE(VolumeConfig(kBase, encrypted).IsEncryptionEnabled());
  zel::test::ExpectError([&] { VolumeConfig(Path(), encrypted); }, ExCode::AssertFailed,
                         "!mBaseCacheDirectory.IsEmpty()");
}

TEST(VolumeConfigTest, FieldsAndDataServicesDomain) {
  const VolumeConfig volume(kBase, ParseVolumes(R"({"Uri": "s://h/a/b/c", "EncryptionEnabled": "1",
      "NetworkDrives": "Z:;Y:", "BackupVaultId": "0f8fad5b-d9cb-469f-a165-70867728950e"})"));
  EXPECT_EQ(volume.GetUri(), "s://h/a/b/c");
  EXPECT_TRUE(volume.IsEncryptionEnabled());
  EXPECT_EQ(volume.GetNetworkDrives(), "Z:;Y:");
  EXPECT_EQ(volume.GetBackupVaultId(), "0f8fad5b-d9cb-469f-a165-70867728950e");
  // Building from an empty entry succeeds, as the first row below also shows; the missing field is
  // reported only when it is asked for.
  zel::test::ExpectError([] { VolumeConfig(kBase, ParseVolumes("{}")).GetBackupVaultId(); },
                         ExCode::ConfigFieldMissing);

  struct Row {
    std::string entry;
    std::string domain;
  };
  const std::vector<Row> rows = {
      {R"({})", ""},
      {R"({"DataServicesDomain": "https://data.example.test"})", "data.example.test"},
      {R"({"DataServicesDomain": "http://data.example.test"})", ""},
      {R"({"DataServicesDomain": "HTTPS://data.example.test"})", ""},
      {R"({"DataServicesDomain": "data.example.test"})", ""},
      {R"({"DataServicesDomain": {"https://x": "nested"}})", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.entry);
    EXPECT_EQ(VolumeConfig(kBase, ParseVolumes(row.entry)).GetDataServicesDomain(), row.domain);
  }
}

TEST(VolumeConfigTest, UriTokensAndCacheFolders) {
  struct Row {
    std::string uri;
    std::string cacheDirectory;  // empty: the URI is refused with 9001
    std::string assertion;
  };
  const std::vector<Row> rows = {
      {"swift://store.example.test/account/vault/volume", "/var/cache/stow-test/vault/volume", ""},
      {"s://h/a/.b/c..d", "/var/cache/stow-test/.b/c..d", ""},
      {"s://h/a/b/c/", "", "6 == tokens.size()"},      // trailing slash: seven tokens
      {"s://h/a/b//c", "", "6 == tokens.size()"},      // doubled slash: seven tokens
      {"s://h/a//c", "", "IsSafeFolderName(token4)"},  // six tokens, one empty
      {"s://h/a/b", "", "6 == tokens.size()"},         // five tokens
      {"s://h/a/../c", "", "IsSafeFolderName(token4)"},
      {"s://h/a/b/..", "", "IsSafeFolderName(token5)"},
      {"s://h/a/./c", "", "IsSafeFolderName(token4)"},
      {"s://h/a/b/.", "", "IsSafeFolderName(token5)"},
      {"s://h///", "", "IsSafeFolderName(token4)"},  // six tokens, the last two empty
      {"s://h/a/..\\..\\etc/c", "", "IsSafeFolderName(token4)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.uri);
    if (row.cacheDirectory.empty()) {
      zel::test::ExpectError([&] { VolumeConfig::CacheDirectory(kBase, row.uri); }, ExCode::AssertFailed,
                             row.assertion);
    } else {
      EXPECT_EQ(VolumeConfig::CacheDirectory(kBase, row.uri).ToString(), row.cacheDirectory);
    }
  }

  const std::string uri = "swift://store.example.test/account/vault/volume";
  // The empty second token comes from the double slash after the scheme.
  const std::vector<std::string> tokens = {"swift:", "", "store.example.test", "account", "vault", "volume"};
  for (std::uint64_t n = 0; n < tokens.size(); ++n) {
    EXPECT_EQ(VolumeConfig::GetUriToken(n, uri), tokens[n]);
  }
  // Index 6 is one past the last token and must be refused, not answered with an empty string.
  zel::test::ExpectError([&] { VolumeConfig::GetUriToken(6, uri); }, ExCode::AssertFailed);
  zel::test::ExpectError([&] { VolumeConfig::CacheDirectory(Path(), uri); }, ExCode::AssertFailed,
                         "!baseCacheDir.IsEmpty()");

  const VolumeConfig volume(kBase, ParseVolumes(R"({"Uri": ")" + uri + R"("})"));
  EXPECT_EQ(volume.GetUriToken4(), "vault");
  EXPECT_EQ(volume.GetUriToken5(), "volume");
  // The vault cache is built on the database path derived from the base and ends in "backup",
  // unlike CacheDirectory, which appends the two tokens to the base itself.
  const Path expected = zel::Environment::GetDatabasePath(kBase, "stowagent") / "vault" / "volume" / "backup";
  EXPECT_EQ(volume.GetVaultCacheDirectory().ToString(), expected.ToString());
}

}  // namespace
