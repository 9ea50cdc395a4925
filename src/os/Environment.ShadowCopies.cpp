/*
 * Connects the facade's shadow copy calls to one process-wide ShadowCopies object. A call passes
 * from Environment to its Impl and on to AgentShadowCopies, which joins the platform's host with
 * records kept in the registry. Those records live under kShadowCopiesRegistryKey, outside the
 * process, so they do not depend on this object's lifetime.
 */
#include "os/Environment.h"

#include "os/Environment.Impl.h"
#include "os/Registry.h"
#include "os/ShadowCopies.h"

#include <memory>

namespace zel {

namespace {

// The agent's shadow copies: the platform's runner and the registry records, made on first use and kept until
// the process ends. They hold no state between calls.
ShadowCopies& AgentShadowCopies() {
  // The order matters: shadowCopies is constructed from the other two, so they must exist first,
  // and statics are destroyed in reverse, so it also goes before them. The language makes each
  // initialization run once even when threads race here.
  static const std::unique_ptr<ShadowCopyHost> host = MakePlatformShadowCopyHost();
  static RegistryShadowCopyRecords records;
  static ShadowCopies shadowCopies(*host, records);
  return shadowCopies;
}

}  // namespace

// The shadow id is the key of a record, which is why Remove needs nothing else.
bool RegistryShadowCopyRecords::Write(const std::string& shadowId, const std::string& shadowDevice) {
  return CreateRegistryString(kShadowCopiesRegistryKey, shadowId, shadowDevice);
}

bool RegistryShadowCopyRecords::Remove(const std::string& shadowId) {
  return DeleteRegistryString(kShadowCopiesRegistryKey, shadowId);
}

std::map<std::string, std::string> RegistryShadowCopyRecords::ReadAll() {
  return GetRegistryStrings(kShadowCopiesRegistryKey);
}

bool Environment::CreateVssSnapshot(Path root, Path mountFolder) {
  return GetImpl().CreateVssSnapshot(root, mountFolder);
}

bool Environment::MountDriveVssSnapshot(const Path& mountFolder, const std::string& driveLetter, std::string& shadowId,
                                        std::string& shadowDevice, Path& mountPoint) {
  return GetImpl().MountDriveVssSnapshot(mountFolder, driveLetter, shadowId, shadowDevice, mountPoint);
}

bool Environment::ClearAllVssSnapshots() {
  return GetImpl().ClearAllVssSnapshots();
}

bool Environment::Impl::CreateVssSnapshot(Path root, Path mountFolder) {
  return AgentShadowCopies().CreateVssSnapshot(root, mountFolder);
}

bool Environment::Impl::MountDriveVssSnapshot(const Path& mountFolder, const std::string& driveLetter,
                                              std::string& shadowId, std::string& shadowDevice, Path& mountPoint) {
  return AgentShadowCopies().MountDriveVssSnapshot(mountFolder, driveLetter, shadowId, shadowDevice, mountPoint);
}

bool Environment::Impl::UnmountDriveVssSnapshot(Path& mountPoint) {
  return AgentShadowCopies().UnmountDriveVssSnapshot(mountPoint);
}

bool Environment::Impl::ClearAllVssSnapshots() {
  return AgentShadowCopies().ClearAllVssSnapshots();
}

}  // namespace zel
