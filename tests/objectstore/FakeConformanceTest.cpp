// The file-system conformance suite over the object-store file system and the fake store.

#include "fs/AbstractFsConformance.h"
#include "objectstore/FakeStore.h"
#include "objectstore/NimbaraConnection.h"
#include "objectstore/NimbaraFs.h"
#include "support/SwiftPeer.h"
#include "support/TestPki.h"

#include <boost/make_shared.hpp>

namespace zel::test {
namespace {

// What the suite needs to build a file system. Repeated Create calls share the one store and its
// container, so what one file system writes the next can read.
struct FakeFsFactory {
  FakeFsFactory() { store.PutContainer("conformance"); }
  Path Root() const { return Path("/", PathStyle::Storage); }
  AbstractFsPtr Create() {
    auto connection = boost::make_shared<NimbaraConnection>(
        store.VolumeUrl("conformance"), [] { return CleanString(FakeStore::kToken); },
        NimbaraConnection::kMaxSegmentSize, client.Get());
    return boost::make_shared<NimbaraFs>(connection, "conformance");
  }

  FakeStore store;
  // Accepts the test authority that the fake server's certificate comes from. Being declared after
  // the store, it is destroyed first, while the server still runs.
  TestClient client{TestPki::Get().caCert.string()};
};

}  // namespace

INSTANTIATE_TYPED_TEST_SUITE_P(Fake, AbstractFsConformance, ::testing::Types<FakeFsFactory>);

}  // namespace zel::test
