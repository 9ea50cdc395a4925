#include "os/VmData.h"

#include "foundation/Checks.h"
#include "foundation/Path.h"
#include "os/Environment.h"

#include <cstring>

namespace zel {
namespace vmdata {

std::string StripInstancePrefix(const std::string& name) {
  const std::size_t length = std::strlen(kInstancePrefix);
  if (name.compare(0, length, kInstancePrefix) == 0) {
    return name.substr(length);
  }
  return name;
}

std::string QuoteShellArgument(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  quoted += '\'';
  return quoted;
}

std::string BuildXenstoreCommand(const Path& program, const std::string& key) {
  return QuoteShellArgument(program.ToString()) + " " + QuoteShellArgument(key) + " 2>&1";
}

}  // namespace vmdata

std::string Environment::ReadXenstoreValue(const std::string& key) {
  ZEL_TRACE();
  // Only the Linux client is built on this host; the Windows routes (the guest tools' client under Program Files
  // and the WMI query behind GetVmDataValue) belong to a Windows build.
  if (!Os::IsLinux(GetOs())) {
    ZEL_LOG_INFO("Xenstore not supported for this platform");
    return std::string();
  }
  return vmdata::ReadXenstoreClientValue(key);
}

std::string Environment::GetXenstoreId() {
  return vmdata::StripInstancePrefix(ReadXenstoreValue(vmdata::kNameKey));
}

std::string Environment::GetXenstoreName() {
  return ReadXenstoreValue(vmdata::kNameKey);
}

std::string Environment::GetXenstoreRegion() {
  return ReadXenstoreValue(vmdata::kRegionKey);
}

std::string Environment::GetXenstoreProvider() {
  return ReadXenstoreValue(vmdata::kProviderKey);
}

}  // namespace zel
