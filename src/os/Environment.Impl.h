#pragma once

// zel::Environment::Impl: the platform side of the host-environment facade. Its members are defined per subject
// in Linux files beside the portable code (Environment.Impl.Linux.cpp, Environment.Folders.Linux.cpp, ...).
// What the facade remembers lives in the facade's caches.

#include "os/Environment.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace zel {

class Environment::Impl {
 public:
  // Detects the host's type afresh on every call.
  Os::Type GetOs() const;

  // The platform constants: the line ending, and the path separator as text and as a character (the latter is
  // PATH_SEPARATOR_CHAR of foundation/Os.h).
  std::string GetLineEnding() const;
  std::string GetPathSeparatorText() const;
  char GetPathSeparatorChar() const;

  // Folders and host facts.
  std::string GetSystemArchitecture() const;
  Path GetTempPath() const;
  Path GetExecutablePath() const;
  unsigned GetLastErrorCode() const;
  Path GetUserDataPath(const std::string& name) const;
  Path GetDatabasePath(const Path& base, const std::string& name) const;
  Path GetLogPath(const std::string& name) const;
  Path GetCommonAppDataPath(const std::string& name) const;
  int GetLocalTimeOffset() const;
  std::string GetComputerName() const;
  std::string GetCurrentUserSid() const;
  std::string GetAccountNameFromSid(const std::string& sid, bool withDomain) const;

  // Network identity and disk space.
  bool ListIpAddresses(IpAddresses& addresses) const;
  bool ListIpAddressesJson(CleanJson& addresses) const;
  bool GetMacAddress(std::string& mac) const;
  std::string GetDnsServer() const;
  std::uint64_t GetFreeDiskSpace(const Path& path) const;
  void GetInodeCounts(const Path& path, std::uint64_t& total, std::uint64_t& available) const;

  // The agent's registry values.
  std::map<std::string, std::string> GetAgentRegistryStrings() const;

  // Volume shadow copies.
  bool CreateVssSnapshot(Path root, Path mountFolder);
  bool MountDriveVssSnapshot(const Path& mountFolder, const std::string& driveLetter, std::string& shadowId,
                             std::string& shadowDevice, Path& mountPoint);
  bool UnmountDriveVssSnapshot(Path& mountPoint);
  bool ClearAllVssSnapshots();
};

}  // namespace zel
