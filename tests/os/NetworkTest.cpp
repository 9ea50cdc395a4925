/*
 * Tests the network and disk queries from two sides: address filtering, hardware address choice
 * and resolver parsing get hand-built input, while the Environment calls run against the live
 * host. FakeInterfaces links address nodes the way getifaddrs does, and tests pass its head to the
 * functions that walk such a list. Failures are provoked by taking away file descriptors or by
 * naming a missing path, then compared by error code and message. The address functions append to
 * what the caller already holds, so some tests preload the target or call twice.
 */
#include "foundation/CleanJson.h"
#include "foundation/Exception.h"
#include "foundation/Path.h"
#include "foundation/WholeFile.h"
#include "os/Environment.Impl.h"
#include "os/Environment.Network.Linux.h"
#include "os/Environment.h"
#include "os/IpAddresses.h"
#include "support/TestSupport.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <gtest/gtest.h>
#include <boost/shared_ptr.hpp>

#include <algorithm>
#include <cstring>
#include <deque>
#include <filesystem>
#include <string>
#include <vector>

namespace zel {
namespace {

namespace fs = std::filesystem;
using test::TempFolder;

// A getifaddrs-shaped list built from literals. Nodes and their addresses live in deques so that the links stay
// valid as entries are added and as the whole list moves; a copy would point into the original, so there is none.
class FakeInterfaces {
 public:
  FakeInterfaces() = default;
  FakeInterfaces(const FakeInterfaces&) = delete;
  FakeInterfaces& operator=(const FakeInterfaces&) = delete;
  FakeInterfaces(FakeInterfaces&&) = default;
  FakeInterfaces& operator=(FakeInterfaces&&) = default;

  // A colon in the text selects IPv6. The conversion is checked, so a mistyped literal fails the
  // test instead of silently leaving an all-zero address in the list.
  FakeInterfaces& Ip(const char* name, unsigned flags, const char* text) {
    sockaddr_storage& storage = NewAddress();
    if (std::strchr(text, ':') != nullptr) {
      auto* address = reinterpret_cast<sockaddr_in6*>(&storage);
      address->sin6_family = AF_INET6;
      EXPECT_EQ(inet_pton(AF_INET6, text, &address->sin6_addr), 1) << text;
    } else {
      auto* address = reinterpret_cast<sockaddr_in*>(&storage);
      address->sin_family = AF_INET;
      EXPECT_EQ(inet_pton(AF_INET, text, &address->sin_addr), 1) << text;
    }
    return Add(name, flags, reinterpret_cast<sockaddr*>(&storage));
  }

  FakeInterfaces& Link(const char* name, unsigned flags, int index, const std::vector<unsigned char>& bytes) {
    auto* link = reinterpret_cast<sockaddr_ll*>(&NewAddress());
    link->sll_family = AF_PACKET;
    link->sll_ifindex = index;
    // The full length is stored even when the bytes do not fit: sll_addr holds 8, so a 20-byte
    // address keeps length 20 with only its first 8 bytes copied. This lets a test present an
    // over-long hardware address without writing past the field.
    link->sll_halen = static_cast<unsigned char>(bytes.size());
    std::copy_n(bytes.begin(), std::min(bytes.size(), sizeof link->sll_addr), link->sll_addr);
    return Add(name, flags, reinterpret_cast<sockaddr*>(link));
  }

  // getifaddrs may report an interface with a null address, so code that walks the list has to
  // check the pointer before reading the family.
  FakeInterfaces& NoAddress(const char* name, unsigned flags) { return Add(name, flags, nullptr); }

  FakeInterfaces& OtherFamily(const char* name, unsigned flags) {
    sockaddr_storage& storage = NewAddress();
    // A family that is neither IP nor packet, for entries that the address list must pass over.
    storage.ss_family = AF_UNIX;
    return Add(name, flags, reinterpret_cast<sockaddr*>(&storage));
  }

  // The pointer leads into this object and holds only as long as the object does. An empty list is
  // null, just as an empty list from getifaddrs would be.
  const ifaddrs* Head() const { return mNodes.empty() ? nullptr : &mNodes.front(); }

 private:
  // sockaddr_storage is large and aligned enough for each of the address types placed in it.
  // Zeroing it first means that the fields a caller does not set, such as port or scope, read as
  // 0.
  sockaddr_storage& NewAddress() {
    mAddresses.emplace_back();
    std::memset(&mAddresses.back(), 0, sizeof(sockaddr_storage));
    return mAddresses.back();
  }

  FakeInterfaces& Add(const char* name, unsigned flags, sockaddr* address) {
    // The node points at a copy of the name kept here. A short string stores its characters inside
    // the string object itself, so the object must not change place when more names are added; a
    // deque guarantees that for push_back, a vector does not.
    mNames.emplace_back(name);
    ifaddrs node{};
    node.ifa_name = mNames.back().data();
    node.ifa_flags = flags;
    node.ifa_addr = address;
    mNodes.push_back(node);
    // The new node has a null link and so ends the list; only the node before it, if there is one,
    // needs changing.
    if (mNodes.size() > 1) {
      mNodes[mNodes.size() - 2].ifa_next = &mNodes.back();
    }
    return *this;
  }

  std::deque<ifaddrs> mNodes;
  std::deque<sockaddr_storage> mAddresses;
  std::deque<std::string> mNames;
};

constexpr unsigned kUp = IFF_UP | IFF_RUNNING;
constexpr unsigned kLoopback = IFF_UP | IFF_RUNNING | IFF_LOOPBACK;

TEST(NetworkTest, AddressFiltersAndTexts) {
  struct Row {
    const char* name;
    unsigned flags;
    const char* address;
    std::vector<std::string> ipv4;
    std::vector<std::string> ipv6;
  };
  const std::vector<Row> rows = {
      {"loopback IPv4", kLoopback, "127.0.0.1", {}, {}},
      {"loopback IPv6", kLoopback, "::1", {}, {}},
      {"loopback interface with a routable address", kLoopback, "10.1.2.3", {}, {}},
      {"IPv4", kUp, "192.168.1.5", {"192.168.1.5"}, {}},
      {"IPv4 link-local stays", kUp, "169.254.7.9", {"169.254.7.9"}, {}},
      {"interface down is listed", 0, "10.0.0.7", {"10.0.0.7"}, {}},
      {"IPv6 global, lower-case text", kUp, "2001:DB8::5", {}, {"2001:db8::5"}},
      {"IPv6 link-local fe80", kUp, "fe80::1", {}, {}},
      {"IPv6 link-local upper edge febf", kUp, "febf:ffff::1", {}, {}},
      {"IPv6 site-local fec0", kUp, "fec0::1", {}, {"fec0::1"}},
      {"IPv6 unique-local", kUp, "fd00::1", {}, {"fd00::1"}},
      {"Teredo", kUp, "2001:0:4136:e378::1", {}, {}},
      {"Teredo whose text compresses the prefix", kUp, "2001::1", {}, {}},
      {"next to Teredo", kUp, "2001:1::1", {}, {"2001:1::1"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FakeInterfaces interfaces;
    interfaces.Ip("if0", row.flags, row.address);
    IpAddresses addresses;
    network::AppendIpAddresses(interfaces.Head(), addresses);
    EXPECT_EQ(addresses.mIpv4Addresses, row.ipv4);
    EXPECT_EQ(addresses.mIpv6Addresses, row.ipv6);
  }
}

TEST(NetworkTest, AddressListKeepsOrderSkipsOtherEntriesAndAppends) {
  FakeInterfaces interfaces;
  interfaces.Link("eth0", kUp, 2, {0, 0x15, 0x5d, 1, 2, 0x0a})
      .NoAddress("tun0", kUp)
      .OtherFamily("odd0", kUp)
      .Ip("lo", kLoopback, "127.0.0.1")
      .Ip("eth0", kUp, "192.168.1.5")
      .Ip("eth0", kUp, "fe80::1")
      .Ip("eth0", kUp, "2001:db8::5")
      .Ip("eth1", kUp, "10.0.0.1")
      .Ip("eth1", kUp, "fd00::1");
  IpAddresses addresses;
  // An entry from before the call must stay in front of the new ones.
  addresses.mIpv4Addresses.push_back("kept");
  network::AppendIpAddresses(interfaces.Head(), addresses);
  EXPECT_EQ(addresses.mIpv4Addresses, (std::vector<std::string>{"kept", "192.168.1.5", "10.0.0.1"}));
  EXPECT_EQ(addresses.mIpv6Addresses, (std::vector<std::string>{"2001:db8::5", "fd00::1"}));

  // Nothing is cleared and duplicates are not removed: one old IPv4 entry plus two per call makes
  // 5.
  network::AppendIpAddresses(interfaces.Head(), addresses);
  EXPECT_EQ(addresses.mIpv4Addresses.size(), 5u);
  EXPECT_EQ(addresses.mIpv6Addresses, (std::vector<std::string>{"2001:db8::5", "fd00::1", "2001:db8::5", "fd00::1"}));

  IpAddresses none;
  // The temporary list lives until the end of the full statement, so its head stays valid during
  // the call.
  network::AppendIpAddresses(FakeInterfaces().Ip("lo", kLoopback, "127.0.0.1").Ip("lo", kLoopback, "::1").Head(), none);
  // A null head is accepted as an empty list.
  network::AppendIpAddresses(nullptr, none);
  EXPECT_TRUE(none.mIpv4Addresses.empty());
  EXPECT_TRUE(none.mIpv6Addresses.empty());
}

TEST(NetworkTest, JsonListsIpv4ThenIpv6WithIntegerVersions) {
  IpAddresses addresses;
  addresses.mIpv6Addresses = {"2001:db8::5"};
  addresses.mIpv4Addresses = {"192.168.1.5", "10.0.0.1"};
  // A default value is JSON null; the first append has to turn it into an array.
  CleanJson array;
  network::AppendIpAddressesJson(addresses, array);
  EXPECT_EQ(DumpCleanJson(array), CleanString("[{\"addr\":\"192.168.1.5\",\"version\":4},"
                                              "{\"addr\":\"10.0.0.1\",\"version\":4},"
                                              "{\"addr\":\"2001:db8::5\",\"version\":6}]"));
  EXPECT_TRUE(array[0]["version"].is_number_integer());

  // Appends to what is there.
  network::AppendIpAddressesJson(addresses, array);
  EXPECT_EQ(array.size(), 6u);

  // Nothing to list is still an array.
  CleanJson empty;
  network::AppendIpAddressesJson(IpAddresses(), empty);
  EXPECT_EQ(DumpCleanJson(empty), CleanString("[]"));

  // Entries cannot be appended to an object, so this target is refused with AssertFailed.
  CleanJson object = CleanJson::object();
  test::ExpectError([&] { network::AppendIpAddressesJson(addresses, object); }, ExCode::AssertFailed);
}

TEST(NetworkTest, MacAddressText) {
  const unsigned char hyperV[] = {0x00, 0x15, 0x5d, 0x01, 0x02, 0x0a};
  // Bytes are written in decimal without padding: 0x15 becomes 21 and 0x5d becomes 93.
  EXPECT_EQ(network::FormatMacAddress(hyperV, sizeof hyperV), "0:21:93:1:2:10");
  // Values from 0x80 up must be read as unsigned: 0xff is 255, not -1.
  const unsigned char high[] = {0xff, 0x80, 0x7f};
  EXPECT_EQ(network::FormatMacAddress(high, sizeof high), "255:128:127");
  EXPECT_EQ(network::FormatMacAddress(high, 0), "");
}

TEST(NetworkTest, MacAddressChoice) {
  struct Row {
    const char* name;
    FakeInterfaces interfaces;
    bool found;
    std::string mac;
  };
  // The rows are added one by one because an initializer list would have to copy them, and
  // FakeInterfaces can only be moved. The chained calls return an lvalue reference, hence the
  // std::move around each list.
  std::vector<Row> rows;
  rows.push_back({"all-zero first adapter is passed over",
                  std::move(FakeInterfaces()
                                .Link("eth0", kUp, 2, {0, 0, 0, 0, 0, 0})
                                .Link("eth1", kUp, 3, {0x00, 0x15, 0x5d, 0x01, 0x02, 0x0a})),
                  true, "0:21:93:1:2:10"});
  // Index 2 is reported second but beats index 7, so the choice does not change with the order in
  // which the system lists its adapters.
  rows.push_back({"lowest interface index wins over report order",
                  std::move(FakeInterfaces()
                                .Link("docker0", kUp, 7, {2, 66, 1, 2, 3, 4})
                                .Link("eth0", kUp, 2, {8, 0, 39, 1, 2, 3})
                                .Link("eth1", kUp, 3, {8, 0, 39, 9, 9, 9})),
                  true, "8:0:39:1:2:3"});
  // The 20-byte address is too long to be taken. The adapter that wins has no flags set, so an
  // interface that is down still qualifies.
  rows.push_back({"loopback, tunnels, IP entries and over-long addresses are passed over",
                  std::move(FakeInterfaces()
                                .Link("lo", kLoopback, 1, {1, 2, 3, 4, 5, 6})
                                .Link("tun0", kUp, 2, {})
                                .Ip("eth0", kUp, "192.168.1.5")
                                .Link("ib0", kUp, 3, std::vector<unsigned char>(20, 0x80))
                                .Link("eth0", 0, 4, {0, 0x1b, 0x21, 0xaa, 0xbb, 0xcc})),
                  true, "0:27:33:170:187:204"});
  // Loopback is ruled out, and so is the two-byte all-zero address. The result is then false and
  // the caller's text must not be cleared.
  rows.push_back({"nothing qualifies: text untouched",
                  std::move(FakeInterfaces().Link("lo", kLoopback, 1, {0, 0, 0, 0, 0, 0}).Link("eth0", kUp, 2, {0, 0})),
                  false, "previous"});
  rows.push_back({"empty list", FakeInterfaces(), false, "previous"});
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::string mac = "previous";
    EXPECT_EQ(network::FindMacAddress(row.interfaces.Head(), mac), row.found);
    EXPECT_EQ(mac, row.mac);
  }
}

TEST(NetworkTest, DnsServerFromResolverConfiguration) {
  struct Row {
    const char* name;
    const char* contents;  // nullptr: no file
    std::string expected;
  };
  const std::vector<Row> rows = {
      {"first of several", "nameserver 10.0.0.2\nnameserver 10.0.0.3\n", "10.0.0.2"},
      {"comments and other options first",
       "# nameserver 1.1.1.1\n; nameserver 2.2.2.2\nsearch example.com\noptions ndots:2\nnameserver 9.9.9.9\n",
       "9.9.9.9"},
      {"tab, trailing text, no final line break", "nameserver\t2001:db8::53   # local\t", "2001:db8::53"},
      {"IPv6 with a zone", "nameserver fe80::1%eth0\n", "fe80::1%eth0"},
      {"CR LF line ends", "search lan\r\nnameserver 192.168.0.1\r\n", "192.168.0.1"},
      {"malformed lines are skipped",
       "nameservers 1.2.3.4\nnameserver\nnameserver   \nnameserver bogus\nnameserver 300.1.1.1\nnameserver 8.8.8.8\n",
       "8.8.8.8"},
      {"keyword not in column one", "  nameserver 1.2.3.4\n", network::kDefaultDnsServer},
      {"no nameserver line", "search example.com\n", network::kDefaultDnsServer},
      {"empty file", "", network::kDefaultDnsServer},
      {"missing file", nullptr, network::kDefaultDnsServer},
  };
  TempFolder folder("NetworkTest");
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row gets its own file name, so the row without a file cannot pick up one written
    // earlier.
    const fs::path file = folder.Get() / ("resolv" + std::to_string(n++) + ".conf");
    if (row.contents != nullptr) {
      ASSERT_TRUE(WriteWholeFile(row.contents, Path(file.string()), true));
    }
    EXPECT_EQ(network::ReadDnsServer(Path(file.string())), row.expected);
  }
}

TEST(NetworkTest, LiveHostAddressesAndMac) {
  IpAddresses addresses;
  ASSERT_TRUE(Environment::ListIpAddresses(addresses));
  // A host may have no address besides loopback, so the loops only check what must not be listed
  // and do not demand an entry.
  for (const std::string& text : addresses.mIpv4Addresses) {
    EXPECT_NE(text, "127.0.0.1");
  }
  for (const std::string& text : addresses.mIpv6Addresses) {
    EXPECT_NE(text, "::1");
    // rfind with position 0 can match only at the start, which makes this a prefix test.
    EXPECT_NE(text.rfind("fe80:", 0), 0u) << text;
  }
  CleanJson array;
  ASSERT_TRUE(Environment::ListIpAddressesJson(array));
  EXPECT_TRUE(array.is_array());
  // Two separate queries are compared, so this expects the host's addresses to stay the same
  // between them.
  EXPECT_EQ(array.size(), addresses.mIpv4Addresses.size() + addresses.mIpv6Addresses.size());

  // The fingerprint hashes this text: two calls agree.
  std::string first;
  std::string second;
  EXPECT_TRUE(Environment::GetMacAddress(first));
  EXPECT_TRUE(Environment::GetMacAddress(second));
  EXPECT_EQ(first, second);
}

// getifaddrs needs a netlink socket; with no descriptor left to open it fails as a broken host would.
class NoFileDescriptors {
 public:
  NoFileDescriptors() {
    EXPECT_EQ(getrlimit(RLIMIT_NOFILE, &mSaved), 0);
    rlimit none = mSaved;
    // Only the soft limit drops, so opening a new descriptor fails while those already open keep
    // working. The hard limit stays as it was, which lets the destructor raise the soft limit
    // again without privilege.
    none.rlim_cur = 0;
    EXPECT_EQ(setrlimit(RLIMIT_NOFILE, &none), 0);
  }
  ~NoFileDescriptors() { EXPECT_EQ(setrlimit(RLIMIT_NOFILE, &mSaved), 0); }

 private:
  rlimit mSaved{};
};

TEST(NetworkTest, FailedInterfaceQueryRaisesInsteadOfListingNothing) {
  IpAddresses addresses;
  CleanJson array;
  std::string mac = "previous";
  // The sanitizer runtime needs a descriptor the first time it checks an exception's dynamic type: let that
  // happen before the descriptors run out.
  try {
    throw Exception("warm-up", "warm-up", __LINE__, ExCode::OsCallFailed, std::string());
  } catch (const Exception&) {
  }
  {
    // Lives only for this block; the limit is back before the checks that follow it.
    NoFileDescriptors guard;
    try {
      Environment::ListIpAddresses(addresses);
      ADD_FAILURE() << "no exception";
    } catch (const Exception& e) {
      // The code and text must come from the failed query itself; 24 is EMFILE on Linux.
      EXPECT_EQ(e.GetErrorCode(), ExCode::OsCallFailed);
      EXPECT_EQ(e.GetStackTrace().front()->mMessage,
                "GetAdapterAddresses() returned an error: 24. Too many open files");
    }
    // The JSON variant passes the same failure on and leaves the target untouched: it is still
    // null afterwards, not an empty array that would look like a host without addresses.
    EXPECT_THROW(Environment::ListIpAddressesJson(array), Exception);
    // The hardware address has no failure of its own: the caller's text stays.
    EXPECT_TRUE(Environment::GetMacAddress(mac));
  }
  EXPECT_TRUE(addresses.mIpv4Addresses.empty());
  EXPECT_TRUE(array.is_null());
  EXPECT_EQ(mac, "previous");
}

TEST(NetworkTest, FreeSpaceAndInodesOfATempFolder) {
  TempFolder folder("NetworkTest");
  const Path path(folder.Get().string());
  EXPECT_GT(Environment::GetFreeDiskSpace(path), 0u);
  std::uint64_t total = 0;
  std::uint64_t available = 0;
  // Needs a temporary folder on a file system that counts inodes; some, such as btrfs, report 0
  // for them.
  Environment::GetInodeCounts(path, total, available);
  EXPECT_GT(total, 0u);
  EXPECT_GT(available, 0u);
  EXPECT_LE(available, total);
}

TEST(NetworkTest, DiskQueriesOnAMissingPathRaise9016WithTheSystemText) {
  TempFolder folder("NetworkTest");
  // The parent is missing as well, so the query cannot succeed on a nearby folder.
  const Path missing((folder.Get() / "missing" / "deeper").string());
  try {
    Environment::GetFreeDiskSpace(missing);
    ADD_FAILURE() << "no exception";
  } catch (const Exception& e) {
    EXPECT_EQ(e.GetErrorCode(), ExCode::OsCallFailed);
    // The message is the bare system text, without the name of the call or the error number that
    // the interface query puts in front.
    EXPECT_EQ(e.GetStackTrace().front()->mMessage, "No such file or directory");
    // Location and function carry the same qualified name, so both are compared with one text.
    EXPECT_EQ(e.GetStackTrace().front()->mLocation, "zel::Environment::Impl::GetFreeDiskSpace");
    EXPECT_EQ(e.GetStackTrace().front()->mFunction, "zel::Environment::Impl::GetFreeDiskSpace");
  }
  std::uint64_t total = 7;
  std::uint64_t available = 7;
  try {
    Environment::GetInodeCounts(missing, total, available);
    ADD_FAILURE() << "no exception";
  } catch (const Exception& e) {
    EXPECT_EQ(e.GetErrorCode(), ExCode::OsCallFailed);
    EXPECT_EQ(e.GetStackTrace().front()->mMessage, "No such file or directory");
  }
}

}  // namespace
}  // namespace zel
