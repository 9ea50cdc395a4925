#pragma once

// zel::Environment: the one place where the agent asks about its host. A class of static operations only; each
// operation that needs the platform forwards to the single implementation object (Environment.Impl.h).
// Callable from any thread.
//
// The operations are defined in the source file of the subject they belong to: Environment.cpp (OS identity,
// search path, C locale), Environment.Folders.cpp (folders and host facts), Environment.Network.cpp (addresses
// and disk space), Environment.Registry.cpp (the agent's registry values), Environment.ShadowCopies.cpp
// (volume shadow copies).

#include "foundation/CleanJsonFwd.h"
#include "foundation/Os.h"
#include "foundation/Path.h"

#include <cstdint>
#include <map>
#include <string>

namespace zel {

class IpAddresses;

class Environment {
 public:
  class Impl;

  Environment() = delete;

  // The one implementation object, created on first use and kept until the process ends.
  static Impl& GetImpl();

  // The host's type, detected once and cached. The cache is the foundation's (zel::GetRunningOs), so this answer
  // and the default style of zel::Path always agree. Never throws.
  static Os::Type GetOs();

  // OS identity, search path and the C runtime's locale.
  static void GetOsNameAndVersion(Os::Type os, std::string& name, std::string& version, std::string& kernel);
  static void GetOsNameAndVersion(std::string& name, std::string& version, std::string& kernel);
  static std::string GetOsName(Os::Type os);
  static std::string GetOsDescription(Os::Type os);
  static Path Which(const Path& search);
  static bool SetCrtLocaleUtf8();
  static void ResetCrtLocale();
  static bool IsCrtLocaleUtf8();

  // Folders and host facts.
  static std::string GetSystemArchitecture();
  static Path GetTempPath();
  static Path GetExecutablePath();
  static unsigned GetLastErrorCode();
  static Path GetUserDataPath(const std::string& name);
  static Path GetDatabasePath(const Path& base, const std::string& name);
  static Path GetLogPath(const std::string& name);
  static Path GetCommonAppDataPath(const std::string& name);
  static int GetLocalTimeOffset();
  static std::string GetComputerName();
  static std::string GetCurrentUserSid();
  static std::string GetAccountNameFromSid(const std::string& sid, bool withDomain);

  // Network identity and disk space.
  static bool ListIpAddresses(IpAddresses& addresses);
  static bool ListIpAddressesJson(CleanJson& addresses);
  static bool GetMacAddress(std::string& mac);
  static std::uint64_t GetFreeDiskSpace(const Path& path);
  static void GetInodeCounts(const Path& path, std::uint64_t& total, std::uint64_t& available);

  // The agent's registry values, by name.
  static std::map<std::string, std::string> GetAgentRegistryStrings();

  // Volume shadow copies.
  static bool CreateVssSnapshot(Path root, Path mountFolder);
  static bool MountDriveVssSnapshot(const Path& mountFolder, const std::string& driveLetter, std::string& shadowId,
                                    std::string& shadowDevice, Path& mountPoint);
  static bool ClearAllVssSnapshots();

  // Protected paths (ProtectedPaths.h/.cpp): the lists of paths never backed up or offered for browsing.
  class ProtectedPathChecker;
  static bool IsProtectedPath(const Path& path);
  static void UpdateProtectedList();

  // Virtual-machine data from the hypervisor's xenstore (VmData.h/.cpp): each answers an empty text when the
  // value cannot be read; never throws.
  static std::string ReadXenstoreValue(const std::string& key);
  static std::string GetVmDataValue(const std::string& key);
  static std::string GetXenstoreId();
  static std::string GetXenstoreName();
  static std::string GetXenstoreRegion();
  static std::string GetXenstoreProvider();
};

}  // namespace zel
