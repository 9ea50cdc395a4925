#pragma once

// zel::IpAddresses: the host's address texts as the registration and authentication requests carry them. A plain
// record: IPv4 texts in one list, IPv6 texts in the other, each in the order they were added. Both lists start
// empty; zel::Environment::ListIpAddresses appends to them and never clears them. No locking: a record belongs to
// one thread at a time.

#include <string>
#include <vector>

namespace zel {

class IpAddresses {
 public:
  IpAddresses() = default;

  // Dotted-decimal texts ("192.168.1.5").
  std::vector<std::string> mIpv4Addresses;
  // Lower-case hexadecimal group texts without a zone index ("2001:db8::5").
  std::vector<std::string> mIpv6Addresses;
};

}  // namespace zel
