// The conformance suite over the local file system, and over the portable directory operations of its base.

#include "fs/AbstractFsConformance.h"
#include "fs/LocalFsTestSupport.h"

namespace zel::test {
namespace {

struct LocalFsFactory {
  TempFolder folder{"fs_conformance"};
  Path Root() const { return Path(folder.Get().string()); }
  AbstractFsPtr Create() { return boost::make_shared<WindowsFs>(Root()); }
};

struct PortableFsFactory {
  TempFolder folder{"fs_conformance"};
  Path Root() const { return Path(folder.Get().string()); }
  AbstractFsPtr Create() { return boost::make_shared<PortableListingFs>(Root()); }
};

using LocalFactories = ::testing::Types<LocalFsFactory, PortableFsFactory>;

}  // namespace

INSTANTIATE_TYPED_TEST_SUITE_P(Local, AbstractFsConformance, LocalFactories);

}  // namespace zel::test
