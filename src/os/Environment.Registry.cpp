/*
 * Reads the string values under kAgentRegistryKey through GetRegistryStrings, with no copy kept on
 * this side.
 */
#include "os/Environment.h"
#include "os/Environment.Impl.h"
#include "os/Registry.h"

namespace zel {

std::map<std::string, std::string> Environment::GetAgentRegistryStrings() {
  return GetImpl().GetAgentRegistryStrings();
}

std::map<std::string, std::string> Environment::Impl::GetAgentRegistryStrings() const {
  return GetRegistryStrings(kAgentRegistryKey);
}

}  // namespace zel
