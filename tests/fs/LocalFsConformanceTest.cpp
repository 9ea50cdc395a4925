// The conformance suite over the local file system, over the portable directory operations of its base, and over
// the chroot view.

#include "fs/AbstractFsConformance.h"
#include "fs/ChrootFs.h"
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

// The view reads through a copy of the live folder, and writes the live folder itself. Here the place of the live
// folder in the copy is a link back to the live folder, so that what is written can be read back through the
// view, as the suite expects.
struct ChrootFsFactory {
  TempFolder folder{"fs_conformance"};
  ChrootFsFactory() {
    std::filesystem::create_directory(Live());
    const std::filesystem::path inCopy = Snapshot() / Live().relative_path();
    std::filesystem::create_directories(inCopy.parent_path());
    std::filesystem::create_directory_symlink(Live(), inCopy);
  }
  std::filesystem::path Live() const { return folder.Get() / "live"; }
  std::filesystem::path Snapshot() const { return folder.Get() / "snapshot"; }
  Path Root() const { return Path(Live().string()); }
  AbstractFsPtr Create() { return boost::make_shared<ChrootFs>(Path(Snapshot().string()), Root()); }
};

using LocalFactories = ::testing::Types<LocalFsFactory, PortableFsFactory, ChrootFsFactory>;

}  // namespace

INSTANTIATE_TYPED_TEST_SUITE_P(Local, AbstractFsConformance, LocalFactories);

}  // namespace zel::test
