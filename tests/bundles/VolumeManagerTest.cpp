// The volume manager over local storage: file systems of a volume, the master-key object and its life, and the
// storage paths of a vault.

#include "bundles/VolumeManager.h"
#include "crypto/EncryptedData.h"
#include "crypto/MasterKey.h"
#include "crypto/SecureString.h"
#include "foundation/CleanString.h"
#include "foundation/MemoryStream.h"
#include "fs/LocalFsTestSupport.h"
#include "fs/MemoryFs.h"
#include "fs/WindowsFs.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/make_shared.hpp>

#include <filesystem>

#include <sys/stat.h>

namespace zel {
namespace {

namespace stdfs = std::filesystem;
using test::ExpectError;
using test::LogCapture;
using test::ReadRaw;
using test::ScopedEnv;
using test::TempFolder;
using test::ThrownError;
using test::WriteRaw;

// Runs the static VolumeManager functions against a real temporary folder and then reads the key
// object raw from disk, so that stored bytes are judged apart from the code that wrote them. Each
// fixture test starts with a folder of its own and no key, so a test has to create one before it
// reads it, changes its password or archives it. Tests of CreateFs pick the backend through an
// environment variable; the others hand a file system in directly.
const SecureString kVolumePassword(CleanString("volume password 1"));
const SecureString kOtherVolumePassword(CleanString("volume password 2"));
constexpr const char* kUri = "zel://storage.example/v1/account/container";

// Copies the characters out of the clean string into an ordinary one, so that keys read at
// different moments can be compared with EXPECT_EQ.
std::string KeyText(const MasterKey& key) {
  const CleanString text = key.Get().Get();
  return std::string(text.begin(), text.end());
}

// The local file system with a lie on demand: the master-key object looks absent while it is there, as a second
// creator sees it in the moment before the first one's write lands.
class FalseAbsentFs : public WindowsFs {
 public:
  using WindowsFs::Stat;
  using WindowsFs::WindowsFs;
  int hideKey = 0;  // the number of status calls of the key object that still answer "absent"
  // Only paths whose leaf is the key object use up the count. With hideKey at 1 the first look
  // answers "absent", leaving `out` untouched, and the next one sees the real file. Overriding one
  // Stat hides any other overloads of the base, which is why the using-declaration brings them
  // back.
  bool Stat(const Path& path, FileStat& out) override {
    if (hideKey > 0 && path.GetLeaf() == "encryption.key") {
      --hideKey;
      return false;
    }
    return WindowsFs::Stat(path, out);
  }
};

class VolumeManagerTest : public ::testing::Test {
 protected:
  // Spelled out by hand rather than taken from GetMasterKeyPath, so a changed layout makes these
  // tests fail instead of moving along with it.
  stdfs::path KeyFile() const { return mFolder.Get() / "0.do-not-delete.volume" / "encryption.key"; }
  WindowsFs& Fs() { return *mFs; }

  // Must stay declared before mFs: members are built in this order, and mFs takes its root from
  // the folder.
  TempFolder mFolder{"bundles-volume"};
  boost::shared_ptr<FalseAbsentFs> mFs = boost::make_shared<FalseAbsentFs>(Path(mFolder.Get().string()));
};

TEST_F(VolumeManagerTest, LocalStorageWhateverTheUri) {
  ScopedEnv local(VolumeManager::LOCAL_STORAGE_VARIABLE, mFolder.Get().string());
  // The last two URIs have no slash, which the object store refuses; with the variable set they
  // must not matter.
  for (const std::string& uri : {std::string(kUri), std::string("no-slash-at-all"), std::string()}) {
    SCOPED_TRACE(uri);
    const AbstractFsPtr fs = VolumeManager::CreateFs(uri, SecureString());
    ASSERT_TRUE(dynamic_cast<WindowsFs*>(fs.get()));
    EXPECT_EQ(fs->GetWorkingDirectory().ToString(), mFolder.Get().string());
  }
  // Without a password the key object is neither made nor read.
  EXPECT_FALSE(stdfs::exists(KeyFile()));
}

TEST_F(VolumeManagerTest, ObjectStoreNeedsAUriEndingInAPlainContainerName) {
  // Checked before anything is sent (the object store itself: VolumeManagerStoreTest.cpp).
  ScopedEnv local(VolumeManager::LOCAL_STORAGE_VARIABLE, std::nullopt);
  for (const char* uri : {"zel://storage.example/v1/account/bad container", "zel://storage.example/v1/account/.."}) {
    SCOPED_TRACE(uri);
    ExpectError([uri] { VolumeManager::CreateFs(uri, SecureString()); }, ExCode::InvalidArgument);
  }
  // A URI without a slash fails earlier than a bad name does: there is no last part to check, so
  // it ends in an assertion and not in InvalidArgument.
  ExpectError([] { VolumeManager::CreateFs("no-slash-at-all", SecureString()); }, ExCode::AssertFailed,
              "std::string::npos != pos");
}

TEST_F(VolumeManagerTest, PasswordCreatesTheKeyOnceAndPutsItInTheFileSystem) {
  ScopedEnv local(VolumeManager::LOCAL_STORAGE_VARIABLE, mFolder.Get().string());
  LogCapture log;
  const AbstractFsPtr fs = VolumeManager::CreateFs(kUri, kVolumePassword);
  // The second call must find the key that the first one made; the single warning counted below
  // proves it.
  const AbstractFsPtr again = VolumeManager::CreateFs(kUri, kVolumePassword);

  const std::string stored = ReadRaw(KeyFile());
  // Stops here on a shorter object, since front() and back() on an empty string are undefined.
  ASSERT_GE(stored.size(), 2u);
  EXPECT_EQ(stored.front(), '[');
  EXPECT_EQ(stored.back(), ']');
  EXPECT_EQ(stored.find('\n'), std::string::npos);
  struct stat info {};
  ASSERT_EQ(::stat(KeyFile().c_str(), &info), 0);
  // The mask drops the file-type bits of st_mode; 0600 leaves reading and writing to the owner
  // alone.
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  int warnings = 0;
  for (const std::string& line : log.Messages("WARN")) {
    warnings += line.rfind("Master key file not found, so creating a new one.", 0) == 0 ? 1 : 0;
  }
  EXPECT_EQ(warnings, 1);
  for (const auto& record : log.Records()) {
    EXPECT_EQ(record.message.find("volume password 1"), std::string::npos) << record.message;
  }

  // The file system holds the stored key: a file encrypted under it reads back as its plaintext.
  const MasterKey key = VolumeManager::ReadMasterKey(*fs, kVolumePassword);
  MemoryBuffer cipher(512, MemoryBuffer::kDefaultMaxCapacity, true);
  // 12 is the length of "secret bytes".
  crypto::Encrypt(MemoryBuffer(std::string("secret bytes"), true, true), 12, 0, key.Get().Get(), cipher, true);
  MemoryStream source(static_cast<const MemoryBuffer&>(cipher));
  for (const AbstractFsPtr& each : {fs, again}) {
    // The previous pass has read the stream to its end; without the rewind the second file system
    // would be given nothing to write.
    source.Reset();
    each->WriteAll(Path("data.bin"), source, true);
    std::string text;
    each->ReadAll(Path("data.bin"), text);
    EXPECT_EQ(text, "secret bytes");
  }
}

TEST_F(VolumeManagerTest, MasterKeyObjectCases) {
  ASSERT_TRUE(VolumeManager::CreateMasterKeyIfMissing(Fs(), kVolumePassword));
  const std::string stored = ReadRaw(KeyFile());
  const std::string key = KeyText(VolumeManager::ReadMasterKey(Fs(), kVolumePassword));
  EXPECT_EQ(key.size(), 64u);
  // An existing key is left alone and reported as false, even though the password given does not
  // open it.
  EXPECT_FALSE(VolumeManager::CreateMasterKeyIfMissing(Fs(), kOtherVolumePassword));
  EXPECT_EQ(ReadRaw(KeyFile()), stored);

  {
    SCOPED_TRACE("wrong password: 1003 on top of the integrity failure");
    const Exception e = ThrownError([&] { VolumeManager::ReadMasterKey(Fs(), kOtherVolumePassword); });
    EXPECT_EQ(e.GetErrorCode(), ExCode::VolumePassword);
    EXPECT_EQ(e.GetDescription(), "Could not deserialize the master key");
    EXPECT_EQ(e.GetOriginatingErrorCode(), ExCode::IntegrityCheck);
    // The same wrong password that makes ReadMasterKey throw is a plain false here; a missing
    // object, further down, still throws.
    EXPECT_FALSE(VolumeManager::VerifyMasterKeyPassword(Fs(), kOtherVolumePassword));
    EXPECT_TRUE(VolumeManager::VerifyMasterKeyPassword(Fs(), kVolumePassword));
  }
  // Contents derive from `stored`, not from the file, so no row inherits the damage of the one
  // before. The damaged record keeps its length: characters 0 to 19 stay, character 20 becomes 'b'
  // if it was 'a' and 'a' otherwise, so it is sure to differ, and the rest follows from 21.
  struct Row {
    const char* name;
    std::string content;
    ExCode::Type code;
    const char* message;
  } rows[] = {
      {"brackets cut: the bare document loses its braces", stored.substr(1, stored.size() - 2), ExCode::VolumePassword,
       "Could not deserialize the master key"},
      {"empty object", "", ExCode::MalformedData, "Master key file is empty!"},
      {"one character", "[", ExCode::VolumePassword, "Could not deserialize the master key"},
      {"damaged record", stored.substr(0, 20) + (stored[20] == 'a' ? "b" : "a") + stored.substr(21),
       ExCode::VolumePassword, "Could not deserialize the master key"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    WriteRaw(KeyFile(), row.content);
    ExpectError([&] { VolumeManager::ReadMasterKey(Fs(), kVolumePassword); }, row.code, row.message);
  }

  stdfs::remove(KeyFile());
  ExpectError([&] { VolumeManager::ReadMasterKey(Fs(), kVolumePassword); }, ExCode::FileNotFound, "");
  ExpectError([&] { VolumeManager::VerifyMasterKeyPassword(Fs(), kVolumePassword); }, ExCode::FileNotFound,
              "Master key file not found");
  ExpectError([&] { VolumeManager::ChangeMasterKeyPassword(Fs(), kVolumePassword, kOtherVolumePassword); }, ExCode::FileNotFound,
              "Master key file not found");
  // The key object is gone by now, so the refusal comes from the empty password and not from a key
  // already present.
  ExpectError([&] { VolumeManager::CreateMasterKeyIfMissing(Fs(), SecureString()); }, ExCode::AssertFailed,
              "password.NotEmpty()");
}

TEST_F(VolumeManagerTest, ChangingThePasswordKeepsTheKey) {
  ASSERT_TRUE(VolumeManager::CreateMasterKeyIfMissing(Fs(), kVolumePassword));
  const std::string key = KeyText(VolumeManager::ReadMasterKey(Fs(), kVolumePassword));
  const std::string before = ReadRaw(KeyFile());

  // The old password comes first. A wrong one must leave the object byte for byte as it was, or
  // the key could be lost.
  ExpectError([&] { VolumeManager::ChangeMasterKeyPassword(Fs(), kOtherVolumePassword, kVolumePassword); }, ExCode::VolumePassword,
              "Old password was not correct");
  EXPECT_EQ(ReadRaw(KeyFile()), before);

  VolumeManager::ChangeMasterKeyPassword(Fs(), kVolumePassword, kVolumePassword);
  EXPECT_NE(ReadRaw(KeyFile()), before);  // a fresh salt
  // Only the wrapping changes with the password; a different key would make files already
  // encrypted unreadable.
  EXPECT_EQ(KeyText(VolumeManager::ReadMasterKey(Fs(), kVolumePassword)), key);

  VolumeManager::ChangeMasterKeyPassword(Fs(), kVolumePassword, kOtherVolumePassword);
  EXPECT_EQ(KeyText(VolumeManager::ReadMasterKey(Fs(), kOtherVolumePassword)), key);
  EXPECT_FALSE(VolumeManager::VerifyMasterKeyPassword(Fs(), kVolumePassword));
}

TEST_F(VolumeManagerTest, AFalseAbsentNeverReplacesALiveKey) {
  ASSERT_TRUE(VolumeManager::CreateMasterKeyIfMissing(Fs(), kVolumePassword));
  const std::string stored = ReadRaw(KeyFile());
  // One lie is enough to send the creator past its check. The exclusive create then meets the
  // existing file, and the call returns false instead of overwriting.
  mFs->hideKey = 1;
  EXPECT_FALSE(VolumeManager::CreateMasterKeyIfMissing(Fs(), kOtherVolumePassword));
  EXPECT_EQ(ReadRaw(KeyFile()), stored);
  EXPECT_TRUE(VolumeManager::VerifyMasterKeyPassword(Fs(), kVolumePassword));
}

TEST_F(VolumeManagerTest, CreationNeedsAnExclusiveCreate) {
  test::MemoryFs memory;
  const Exception e = ThrownError([&] { VolumeManager::CreateMasterKeyIfMissing(memory, kVolumePassword); });
  EXPECT_EQ(e.GetOriginatingErrorCode(), ExCode::NotSupported);
  // A file system that refuses exclusive creation gets no key at all; falling back to a plain
  // write could replace another creator's key.
  EXPECT_TRUE(memory.entries.empty());
}

TEST_F(VolumeManagerTest, ArchivedKeyNamesAndANewKeyBesideThem) {
  ASSERT_TRUE(VolumeManager::CreateMasterKeyIfMissing(Fs(), kVolumePassword));
  const std::string first = ReadRaw(KeyFile());
  using boost::posix_time::ptime;
  using boost::posix_time::time_from_string;
  VolumeManager::ArchiveMasterKey(Fs(), time_from_string("2015-03-05 14:22:33"));
  EXPECT_FALSE(stdfs::exists(KeyFile()));
  EXPECT_EQ(ReadRaw(KeyFile().string() + ".20150305T142233Z.bak"), first);

  ASSERT_TRUE(VolumeManager::CreateMasterKeyIfMissing(Fs(), kVolumePassword));
  // Same second as the first archive, but the microseconds enter the name (.125001), so the two
  // backups stand side by side.
  VolumeManager::ArchiveMasterKey(Fs(), time_from_string("2015-03-05 14:22:33.125001"));
  EXPECT_TRUE(stdfs::exists(KeyFile().string() + ".20150305T142233.125001Z.bak"));
  EXPECT_TRUE(stdfs::exists(KeyFile().string() + ".20150305T142233Z.bak"));

  // Nothing left to archive: the move's own failure reaches the caller.
  EXPECT_ANY_THROW(VolumeManager::ArchiveMasterKey(Fs()));
}

TEST(VolumeManagerPathsTest, VaultLayout) {
  EXPECT_EQ(VolumeManager::GetVaultPath("V").ToString(), "BACKUPS/v2.0/V");
  EXPECT_EQ(VolumeManager::GetBundlesPath("V").ToString(), "BACKUPS/v2.0/V/BUNDLES");
  EXPECT_EQ(VolumeManager::GetBundlePath("V", 7).ToString(), "BACKUPS/v2.0/V/BUNDLES/0000000007");
  // Ten digits is a minimum width: 7 is padded with zeros, while this eleven-digit id is kept
  // whole.
  EXPECT_EQ(VolumeManager::GetBundlePath("V", 12345678901).ToString(), "BACKUPS/v2.0/V/BUNDLES/12345678901");
  EXPECT_EQ(VolumeManager::GetBundlePath("V", 7).GetStyle(), PathStyle::Storage);
  // Each of these would be no folder name of its own: empty, a dot name, or holding a separator or
  // a NUL. The explicit length 3 matters, because without it the string would end at the NUL and
  // become the valid id "a".
  for (const std::string& vaultId : {std::string(), std::string("."), std::string(".."), std::string("a/b"),
                                     std::string("a\\b"), std::string("a\0b", 3)}) {
    ExpectError([&] { VolumeManager::GetBundlePath(vaultId, 1); }, ExCode::MalformedData);
  }
  test::MemoryFs memory;
  EXPECT_EQ(VolumeManager::GetMasterKeyPath(memory).ToString(), "0.do-not-delete.volume/encryption.key");
}

}  // namespace
}  // namespace zel
