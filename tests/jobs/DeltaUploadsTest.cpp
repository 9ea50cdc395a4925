/*
 * Calls MakeDeltaUploader with an object store and a data service name, then spoils one of the two
 * at a time and expects null instead of an uploader.
 */
#include "jobs/DeltaUploads.h"

#include "archive/DbDeltaUploader.h"
#include "config/Configuration.h"
#include "fs/WindowsFs.h"
#include "objectstore/NimbaraConnection.h"
#include "objectstore/NimbaraFs.h"

#include <gtest/gtest.h>
#include <boost/make_shared.hpp>

namespace zel {
namespace {

// Archives go as deltas only from the object store, and only for a volume that names its data service.
TEST(DeltaUploadsTest, OnlyTheObjectStoreOfAVolumeWithADataServiceUploadsDeltas) {
  Configuration configuration;
  const Path work("/var/cache/vault");
  const auto connection = boost::make_shared<NimbaraConnection>(
      "https://storage.example.test/v1/AUTH_account", [] { return CleanString("token"); },
      NimbaraConnection::kMaxSegmentSize);
  // Both file systems are held as AbstractFsPtr, so the choice between them has to be made from
  // the object itself at run time.
  const AbstractFsPtr store = boost::make_shared<NimbaraFs>(connection, "vault-1");
  const AbstractFsPtr local = boost::make_shared<WindowsFs>(Path("/"));

  EXPECT_NE(MakeDeltaUploader(store, "data.example.test", work, configuration), nullptr);
  EXPECT_EQ(MakeDeltaUploader(store, "", work, configuration), nullptr);
  EXPECT_EQ(MakeDeltaUploader(local, "data.example.test", work, configuration), nullptr);
  // A null file system is accepted input and means no uploader.
  EXPECT_EQ(MakeDeltaUploader(nullptr, "data.example.test", work, configuration), nullptr);
}

}  // namespace
}  // namespace zel
