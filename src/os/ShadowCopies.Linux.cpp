#include "os/ShadowCopies.h"

#include "foundation/Checks.h"
#include "foundation/ExCode.h"

namespace zel {

namespace {

// Linux has no general shadow-copy facility: whoever turns shadow copies on anyway gets 9012 from the first
// step that would need one, and the backup goes on over the live file system.
class LinuxShadowCopyHost : public ShadowCopyHost {
 public:
  CommandResult Run(const std::vector<std::string>&) override { ZEL_THROW(ExCode::NotSupported, std::string()); }
  bool FolderExists(const Path&) override { ZEL_THROW(ExCode::NotSupported, std::string()); }
  void CreateFolders(const Path&) override { ZEL_THROW(ExCode::NotSupported, std::string()); }
};

}  // namespace

std::unique_ptr<ShadowCopyHost> MakePlatformShadowCopyHost() {
  return std::make_unique<LinuxShadowCopyHost>();
}

bool ShadowCopiesEnabledByDefault() {
  return false;
}

}  // namespace zel
