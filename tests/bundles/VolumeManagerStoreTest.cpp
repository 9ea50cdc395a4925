// The volume manager over the object store (the Swift peer): the file system of a volume's container, a container
// the store does not have, and the master-key object made once, never replaced by a second creator, re-keyed and
// archived in the store.

#include "bundles/VolumeManager.h"
#include "config/Configuration.h"
#include "crypto/EncryptedData.h"
#include "crypto/MasterKey.h"
#include "crypto/SecureString.h"
#include "foundation/CleanString.h"
#include "foundation/MemoryBuffer.h"
#include "foundation/MemoryStream.h"
#include "http/HttpClient.h"
#include "objectstore/NimbaraConnection.h"
#include "objectstore/NimbaraFs.h"
#include "support/SwiftPeer.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>
#include <boost/make_shared.hpp>

#include <memory>
#include <string>

namespace zel {
namespace {

using test::ExpectError;
using test::ThrownError;

const SecureString kPassword(CleanString("volume password 1"));
const SecureString kOtherPassword(CleanString("volume password 2"));

std::string ReadText(AbstractFs& fs, const Path& path) {
  std::string text;
  fs.ReadAll(path, text);
  return text;
}

class SwiftVolumeManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mPeer = test::RequireSwift();
    if (mPeer == nullptr) {
      return;
    }
    // The volume manager goes through the process-wide client and the configuration's token.
    HttpClient::GetInstance().SetCaCertPath(Path(mPeer->caFile, PathStyle::Unix));
    HttpClient::GetInstance().SetSleeper([](std::uint16_t) {});
    Configuration::GetInstance().SetNimbaraToken(CleanString(mPeer->token.c_str()));
    mClient = std::make_unique<test::TestClient>(mPeer->caFile);
    mConnection = boost::make_shared<NimbaraConnection>(mPeer->VolumeUrl(mContainer), mPeer->TokenSource(),
                                                        NimbaraConnection::kMaxSegmentSize, mClient->Get());
    ASSERT_TRUE(mConnection->CreateContainer(mContainer));
  }
  void TearDown() override {
    if (mConnection != nullptr) {
      EXPECT_TRUE(test::PollUntil([this] { return mConnection->PurgeContainer(mContainer); }));
    }
  }

  const test::SwiftPeer* mPeer = nullptr;
  std::string mContainer = test::UniqueContainer("volume");
  std::unique_ptr<test::TestClient> mClient;
  boost::shared_ptr<NimbaraConnection> mConnection;
  test::ScopedEnv mLocal{VolumeManager::LOCAL_STORAGE_VARIABLE, std::nullopt};
};

TEST_F(SwiftVolumeManagerTest, AVolumesContainerAndItsMasterKey) {
  const std::string uri = mPeer->VolumeUrl(mContainer);
  const AbstractFsPtr plain = VolumeManager::CreateFs(uri, SecureString());
  const auto* store = dynamic_cast<NimbaraFs*>(plain.get());
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(store->GetContainer(), mContainer);
  const Path keyPath = VolumeManager::GetMasterKeyPath(*plain);
  EXPECT_FALSE(plain->Exists(keyPath));  // no password: no key made

  const std::string missing = mContainer + "-none";
  ExpectError([&] { VolumeManager::CreateFs(mPeer->VolumeUrl(missing), SecureString()); }, ExCode::VolumeFileSystem,
              "container " + missing + " does not exist");

  // With a password the key is made once; every file system of the volume holds the same key.
  const AbstractFsPtr first = VolumeManager::CreateFs(uri, kPassword);
  const std::string stored = ReadText(*plain, keyPath);
  ASSERT_GE(stored.size(), 2u);
  EXPECT_EQ(stored.front(), '[');
  EXPECT_EQ(stored.back(), ']');
  const AbstractFsPtr second = VolumeManager::CreateFs(uri, kPassword);
  EXPECT_EQ(ReadText(*plain, keyPath), stored);
  const MasterKey key = VolumeManager::ReadMasterKey(*plain, kPassword);
  const std::string plaintext = "a vault database archive";
  MemoryBuffer source(plaintext.data(), plaintext.size(), true, MemoryBuffer::kDefaultMaxCapacity, true);
  MemoryBuffer item(512, MemoryBuffer::kDefaultMaxCapacity, true);
  crypto::Encrypt(source, plaintext.size(), 0, key.Get().Get(), item, true);
  MemoryStream itemStream(item);
  first->WriteAll(Path("/BACKUPS/v2.0/vault/db", PathStyle::Storage), itemStream, true);
  EXPECT_EQ(ReadText(*second, Path("/BACKUPS/v2.0/vault/db", PathStyle::Storage)), plaintext);

  // Another password neither opens nor replaces the stored key.
  EXPECT_EQ(ThrownError([&] { VolumeManager::CreateFs(uri, kOtherPassword); }).GetErrorCode(), ExCode::VolumePassword);
  EXPECT_EQ(ReadText(*plain, keyPath), stored);
  // The store creates the object only where none exists, whatever the caller believed.
  auto* writable = dynamic_cast<NimbaraFs*>(plain.get());
  MemoryBuffer other("[other]", true, false);
  MemoryStream otherStream(other);
  EXPECT_FALSE(writable->CreateNew(keyPath, otherStream));
  EXPECT_EQ(ReadText(*plain, keyPath), stored);

  // Re-keyed and archived in the store; a new key can then be made beside the archive.
  VolumeManager::ChangeMasterKeyPassword(*plain, kPassword, kOtherPassword);
  EXPECT_TRUE(VolumeManager::VerifyMasterKeyPassword(*plain, kOtherPassword));
  VolumeManager::ArchiveMasterKey(*plain);
  EXPECT_FALSE(plain->Exists(keyPath));
  VolumeManager::CreateFs(uri, kPassword);  // reads the new key back with the password
  EXPECT_NE(ReadText(*plain, keyPath), stored);
}

}  // namespace
}  // namespace zel
