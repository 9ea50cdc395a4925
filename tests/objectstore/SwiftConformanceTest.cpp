// The file-system conformance suite over the object-store file system and the Swift peer: one fresh container
// per test.

#include "fs/AbstractFsConformance.h"
#include "objectstore/NimbaraConnection.h"
#include "objectstore/NimbaraFs.h"
#include "support/SwiftPeer.h"

#include <boost/make_shared.hpp>

#include <memory>

namespace zel::test {
namespace {

struct SwiftFsFactory {
  // Without a peer the test is skipped (or failed) here; its body never runs.
  SwiftFsFactory() : peer(RequireSwift()) {
    if (peer != nullptr) {
      client = std::make_unique<TestClient>(peer->caFile);
      connection = boost::make_shared<NimbaraConnection>(peer->VolumeUrl(container), peer->TokenSource(),
                                                         NimbaraConnection::kMaxSegmentSize, client->Get());
      connection->CreateContainer(container);
    }
  }
  ~SwiftFsFactory() {
    if (connection != nullptr) {
      // Listings may lag behind the last writes: purge until the container goes.
      PollUntil([this] { return connection->PurgeContainer(container); });
    }
  }

  Path Root() const { return Path("/", PathStyle::Storage); }
  AbstractFsPtr Create() {
    if (connection == nullptr) {
      // Never used: the test was skipped.
      return boost::make_shared<NimbaraFs>(
          boost::make_shared<NimbaraConnection>(
              "zel://invalid.invalid/v1/none/none", [] { return CleanString(); }, NimbaraConnection::kMaxSegmentSize),
          container);
    }
    return boost::make_shared<NimbaraFs>(connection, container);
  }

  const SwiftPeer* peer;
  std::string container = UniqueContainer("conformance");
  std::unique_ptr<TestClient> client;
  boost::shared_ptr<NimbaraConnection> connection;
};

}  // namespace

INSTANTIATE_TYPED_TEST_SUITE_P(Swift, AbstractFsConformance, ::testing::Types<SwiftFsFactory>);

}  // namespace zel::test
