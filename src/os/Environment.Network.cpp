/*
 * Forwards the facade's network and disk queries to the platform Impl, keeping no results here.
 */
#include "os/Environment.h"
#include "os/Environment.Impl.h"

namespace zel {

bool Environment::ListIpAddresses(IpAddresses& addresses) {
  return GetImpl().ListIpAddresses(addresses);
}

bool Environment::ListIpAddressesJson(CleanJson& addresses) {
  return GetImpl().ListIpAddressesJson(addresses);
}

// True does not prove an address was found: on Linux mac then simply stays unchanged.
bool Environment::GetMacAddress(std::string& mac) {
  return GetImpl().GetMacAddress(mac);
}

std::uint64_t Environment::GetFreeDiskSpace(const Path& path) {
  return GetImpl().GetFreeDiskSpace(path);
}

void Environment::GetInodeCounts(const Path& path, std::uint64_t& total, std::uint64_t& available) {
  GetImpl().GetInodeCounts(path, total, available);
}

}  // namespace zel
