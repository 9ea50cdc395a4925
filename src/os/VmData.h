#pragma once

// Virtual-machine data: the facts a Xen hypervisor publishes about the machine in its xenstore (the server's
// name, the provider and the data-centre region), read through the guest tools' command-line client. The facade
// operations (zel::Environment::ReadXenstoreValue, GetXenstoreId, GetXenstoreName, GetXenstoreRegion,
// GetXenstoreProvider, GetVmDataValue) are defined in VmData.cpp and VmData.Linux.cpp; this header holds the keys
// and the pieces they are built from.
//
// Every read answers an empty text when the value cannot be read (no client, a non-zero exit status, a client
// that cannot be started); failures are logged, nothing is thrown but std::bad_alloc. No shared state: any
// thread may read at any time.

#include <cstdint>
#include <string>

namespace zel {

class Path;

namespace vmdata {

// The xenstore keys the agent reads. They are fixed texts: no outside input ever names a key.
inline constexpr const char* kNameKey = "name";
inline constexpr const char* kRegionKey = "vm-data/provider_data/region";
inline constexpr const char* kProviderKey = "vm-data/provider_data/provider";

// What the "name" value begins with on machines whose name is their instance identifier.
inline constexpr const char* kInstancePrefix = "instance-";

// The guest tools' client on this host, looked up in PATH.
inline constexpr const char* kXenstoreClient = "xenstore-read";

// The most of the client's output (standard output and error together) taken as the value.
inline constexpr std::uint64_t kMaxClientOutput = 512;

// The instance identifier in a "name" value: the value without a leading "instance-" (exactly these letters, in
// this case); any other value unchanged.
std::string StripInstancePrefix(const std::string& name);

// text as one word of the command interpreter: in single quotes, each single quote inside written as '\''.
std::string QuoteShellArgument(const std::string& text);

// The command line that asks the client at program for key: the program and the key each as one quoted word,
// with the client's error output joined to its standard output.
std::string BuildXenstoreCommand(const Path& program, const std::string& key);

// Platform side (VmData.Linux.cpp): the value of key read through the host's client, trimmed of white space at
// both ends, from at most kMaxClientOutput bytes of output; empty when the client is missing or fails.
std::string ReadXenstoreClientValue(const std::string& key);

}  // namespace vmdata
}  // namespace zel
