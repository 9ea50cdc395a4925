#include "os/Environment.Network.Linux.h"

#include "foundation/Checks.h"
#include "foundation/CleanJson.h"
#include "foundation/Path.h"
#include "foundation/SafeInt.h"
#include "foundation/WholeFile.h"
#include "os/Environment.Impl.h"
#include "os/Helpers.h"
#include "os/IpAddresses.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace zel {
namespace {

struct InterfaceListDeleter {
  void operator()(ifaddrs* list) const noexcept { freeifaddrs(list); }
};
using InterfaceList = std::unique_ptr<ifaddrs, InterfaceListDeleter>;

// The live interface list, or null with errno set.
InterfaceList QueryInterfaces() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) {
    return nullptr;
  }
  return InterfaceList(list);
}

bool IsLoopback(const ifaddrs& entry) {
  return (entry.ifa_flags & IFF_LOOPBACK) != 0;
}

// fe80::/10: only meaningful on its own link, and the same on every host.
bool IsLinkLocal(const in6_addr& address) {
  return address.s6_addr[0] == 0xfe && (address.s6_addr[1] & 0xc0) == 0x80;
}

// 2001:0::/32: a tunnel address that changes with the relay, not an address of this host.
bool IsTeredo(const in6_addr& address) {
  return address.s6_addr[0] == 0x20 && address.s6_addr[1] == 0x01 && address.s6_addr[2] == 0 && address.s6_addr[3] == 0;
}

bool IsIpAddressText(const std::string& text) {
  unsigned char scratch[sizeof(in6_addr)];
  if (inet_pton(AF_INET, text.c_str(), scratch) == 1) {
    return true;
  }
  // The resolver accepts a zone after an IPv6 address ("fe80::1%eth0"); inet_pton does not.
  const std::string withoutZone = text.substr(0, text.find('%'));
  return inet_pton(AF_INET6, withoutZone.c_str(), scratch) == 1;
}

// statvfs on the path itself, so that a mount point below a volume's root answers for its own file system.
// Failures carry the system's text only: callers log the message of the newest frame as it is.
struct statvfs StatFileSystem(const Path& path, const std::string& function) {
  struct statvfs info {};
  if (statvfs(path.c_str(), &info) != 0) {
    throw Exception(function, function, __LINE__, ExCode::OsCallFailed, windows::GetErrorMessage(errno));
  }
  return info;
}

}  // namespace

namespace network {

void AppendIpAddresses(const ifaddrs* list, IpAddresses& addresses) {
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || IsLoopback(*entry)) {
      continue;
    }
    // Copied out: the entry's storage is only guaranteed aligned for a sockaddr.
    if (entry->ifa_addr->sa_family == AF_INET) {
      sockaddr_in address;
      std::memcpy(&address, entry->ifa_addr, sizeof address);
      char text[INET_ADDRSTRLEN];
      if (inet_ntop(AF_INET, &address.sin_addr, text, sizeof text) != nullptr) {
        addresses.mIpv4Addresses.emplace_back(text);
      }
    } else if (entry->ifa_addr->sa_family == AF_INET6) {
      sockaddr_in6 address;
      std::memcpy(&address, entry->ifa_addr, sizeof address);
      if (IsLinkLocal(address.sin6_addr) || IsTeredo(address.sin6_addr)) {
        continue;
      }
      char text[INET6_ADDRSTRLEN];
      if (inet_ntop(AF_INET6, &address.sin6_addr, text, sizeof text) != nullptr) {
        addresses.mIpv6Addresses.emplace_back(text);
      }
    }
  }
}

void AppendIpAddressesJson(const IpAddresses& addresses, CleanJson& array) {
  ZEL_ASSERT(array.is_array() || array.is_null());
  // A host without addresses still answers an array, never null.
  if (array.is_null()) {
    array = CleanJson::array();
  }
  const auto append = [&array](const std::vector<std::string>& texts, int version) {
    for (const std::string& text : texts) {
      CleanJson entry = CleanJson::object();
      entry["version"] = version;
      entry["addr"] = CleanString(text);
      array.push_back(std::move(entry));
    }
  };
  append(addresses.mIpv4Addresses, 4);
  append(addresses.mIpv6Addresses, 6);
}

std::string FormatMacAddress(const unsigned char* bytes, std::size_t length) {
  std::string text;
  for (std::size_t i = 0; i < length; ++i) {
    if (i != 0) {
      text += ':';
    }
    text += std::to_string(static_cast<unsigned>(bytes[i]));
  }
  return text;
}

bool FindMacAddress(const ifaddrs* list, std::string& mac) {
  bool found = false;
  int bestIndex = 0;
  std::array<unsigned char, sizeof(sockaddr_ll::sll_addr)> bestBytes{};
  std::size_t bestLength = 0;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_PACKET || IsLoopback(*entry)) {
      continue;
    }
    sockaddr_ll link;
    std::memcpy(&link, entry->ifa_addr, sizeof link);
    const std::size_t length = link.sll_halen;
    if (length == 0 || length > sizeof link.sll_addr) {
      continue;
    }
    if (std::all_of(link.sll_addr, link.sll_addr + length, [](unsigned char byte) { return byte == 0; })) {
      continue;
    }
    // The kernel's report order can change between boots; interface indexes follow creation order, so the
    // built-in adapters keep the lowest ones and the fingerprint stays put.
    if (!found || link.sll_ifindex < bestIndex) {
      found = true;
      bestIndex = link.sll_ifindex;
      std::copy(link.sll_addr, link.sll_addr + length, bestBytes.begin());
      bestLength = length;
    }
  }
  if (found) {
    mac = FormatMacAddress(bestBytes.data(), bestLength);
  }
  return found;
}

std::string ReadDnsServer(const Path& resolvConf) {
  static constexpr std::string_view kKeyword = "nameserver";
  std::string contents;
  if (!ReadWholeFile(resolvConf, contents)) {
    ZEL_LOG_WARN("Name server configuration cannot be read, using the default {path="
                 << resolvConf.ToString() << ", default=" << kDefaultDnsServer << "}");
    return kDefaultDnsServer;
  }
  std::istringstream lines(contents);
  std::string line;
  while (std::getline(lines, line)) {
    // As the resolver reads it: the keyword in column one, so comment lines never match.
    if (line.compare(0, kKeyword.size(), kKeyword) != 0) {
      continue;
    }
    const std::size_t afterKeyword = kKeyword.size();
    if (line.size() > afterKeyword && line[afterKeyword] != ' ' && line[afterKeyword] != '\t' &&
        line[afterKeyword] != '\r') {
      continue;  // a longer word, not this keyword
    }
    const std::size_t start = line.find_first_not_of(" \t\r", afterKeyword);
    std::string address;
    if (start != std::string::npos) {
      address = line.substr(start, line.find_first_of(" \t\r", start) - start);
    }
    if (IsIpAddressText(address)) {
      return address;
    }
    ZEL_LOG_WARN("Name server line without a valid address skipped {path=" << resolvConf.ToString() << ", line=" << line
                                                                           << "}");
  }
  ZEL_LOG_WARN("Name server configuration names no name server, using the default {path="
               << resolvConf.ToString() << ", default=" << kDefaultDnsServer << "}");
  return kDefaultDnsServer;
}

}  // namespace network

bool Environment::Impl::ListIpAddresses(IpAddresses& addresses) const {
  ZEL_TRACE();
  const InterfaceList list = QueryInterfaces();
  if (list == nullptr) {
    // An empty answer here would send a registration without addresses as if the host had none.
    const int error = errno;
    const std::string text =
        "GetAdapterAddresses() returned an error: " + std::to_string(error) + ". " + windows::GetErrorMessage(error);
    ZEL_LOG_ERROR(text);
    ZEL_THROW(ExCode::OsCallFailed, text);
  }
  network::AppendIpAddresses(list.get(), addresses);
  return true;
}

bool Environment::Impl::ListIpAddressesJson(CleanJson& addresses) const {
  ZEL_TRACE();
  IpAddresses listed;
  ListIpAddresses(listed);
  network::AppendIpAddressesJson(listed, addresses);
  return true;
}

bool Environment::Impl::GetMacAddress(std::string& mac) const {
  ZEL_TRACE();
  const InterfaceList list = QueryInterfaces();
  if (list == nullptr) {
    // The caller tells "none" by the text it passed in staying as it was.
    const int error = errno;
    ZEL_LOG_WARN("Interface list unavailable, no hardware address {error=" << windows::GetErrorMessage(error) << "}");
    return true;
  }
  network::FindMacAddress(list.get(), mac);
  return true;
}

std::string Environment::Impl::GetDnsServer() const {
  ZEL_TRACE();
  return network::ReadDnsServer(Path(network::kResolvConfPath));
}

std::uint64_t Environment::Impl::GetFreeDiskSpace(const Path& path) const {
  ZEL_TRACE();
  const struct statvfs info = StatFileSystem(path, ZEL_FUNCTION_NAME);
  // f_bavail, not f_bfree: the blocks reserved for the superuser are not ours to fill.
  SafeInt<std::uint64_t> bytes(info.f_bavail);
  bytes *= info.f_frsize;
  return bytes;
}

void Environment::Impl::GetInodeCounts(const Path& path, std::uint64_t& total, std::uint64_t& available) const {
  ZEL_TRACE();
  const struct statvfs info = StatFileSystem(path, ZEL_FUNCTION_NAME);
  // File systems without a fixed inode table (btrfs) report 0 for both; callers skip the test then.
  total = info.f_files;
  available = info.f_favail;
}

}  // namespace zel
