#pragma once

// Which storage hosts a volume URI may name. A request that describes its own volume (a restore reads whatever
// vault its command names) must not choose the host that receives the agent's storage token: only the hosts of
// the volumes in the agent's configuration qualify.
//
// Any thread; the configuration is read through the holder, under its lock.

#include <string>

namespace zel {

class Configuration;

// The scheme and host of a volume URI "scheme://host/segment/segment/segment" ("https://storage.test"); empty
// when the URI is not of that form.
std::string StorageOrigin(const std::string& volumeUri);

// True when the URI's scheme and host are those of a volume in the configuration's "Volumes" (exact comparison).
// A URI not of the volume form never qualifies.
bool IsConfiguredStorageHost(const Configuration& configuration, const std::string& volumeUri);

// Throws 1009 "Volume is not on a storage host of the agent's configuration {uri=<uri>}" unless
// IsConfiguredStorageHost.
void CheckConfiguredStorageHost(const Configuration& configuration, const std::string& volumeUri);

}  // namespace zel
