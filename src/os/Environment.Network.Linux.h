#pragma once

// The Linux side of the network members of zel::Environment::Impl, cut apart from the system calls so that each
// step can be fed synthetic input: the filtering and formatting work on a getifaddrs list given to them, and the
// name-server lookup reads the file it is given. The Impl members (Environment.Network.Linux.cpp) call these with
// the live interface list and /etc/resolv.conf.
//
// Free functions without shared state; callable from any thread. A list passed in is only read, never freed.

#include "foundation/CleanJsonFwd.h"

#include <cstddef>
#include <string>

struct ifaddrs;

namespace zel {

class IpAddresses;
class Path;

namespace network {

// The file the live name-server lookup reads.
inline constexpr const char* kResolvConfPath = "/etc/resolv.conf";
// The resolver's own answer when no usable name server is configured: the one on the local machine.
inline constexpr const char* kDefaultDnsServer = "127.0.0.1";

// Appends the text of every listed address of list, in list order: IPv4 texts to the first list of addresses,
// IPv6 texts to the second. Never listed: any address of a loopback interface (IFF_LOOPBACK), IPv6 link-local
// addresses (fe80::/10) and Teredo addresses (2001:0::/32); entries without an address and families other than
// IPv4 and IPv6 are passed over. Interfaces that are down are listed like the others. Never throws but
// std::bad_alloc.
void AppendIpAddresses(const ifaddrs* list, IpAddresses& addresses);

// Appends {"version": 4, "addr": text} for every IPv4 text, then {"version": 6, "addr": text} for every IPv6
// text, each list in its order. array must be an array or null (which becomes an array, empty when there is
// nothing to append); otherwise 9001.
void AppendIpAddressesJson(const IpAddresses& addresses, CleanJson& array);

// The bytes in order, each as its decimal value without leading zeros, joined with ":" (00-15-5D-01-02-0A gives
// "0:21:93:1:2:10"). This text enters the machine fingerprint, so its form never changes.
std::string FormatMacAddress(const unsigned char* bytes, std::size_t length);

// Sets mac to the text of the first hardware address among the link-layer (AF_PACKET) entries of list taken in
// interface-index order, so that the answer does not depend on the order the kernel reports interfaces in.
// Passed over: loopback interfaces, empty and all-zero addresses, and addresses longer than 8 bytes (they cannot
// be held whole, and a cut one would not be stable). Returns true when one was found; otherwise false with mac
// untouched. Never throws but std::bad_alloc.
bool FindMacAddress(const ifaddrs* list, std::string& mac);

// The address of the first usable "nameserver" line of a resolver configuration file: the keyword in column one,
// then blanks, then an IPv4 or IPv6 address (an IPv6 one may carry a "%zone"), returned as written. Lines that
// begin with '#' or ';' are comments; anything after the address is ignored. A nameserver line without a valid
// address is logged at WARN and skipped. A file that cannot be read or holds no usable line is logged at WARN and
// gives kDefaultDnsServer. Never throws but std::bad_alloc.
std::string ReadDnsServer(const Path& resolvConf);

}  // namespace network
}  // namespace zel
