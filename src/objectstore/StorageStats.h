#pragma once

// The records the object-store connection fills: one object (zel::ObjectStat), one container
// (zel::ContainerStat) and the account (zel::AccountStat). Plain values, copied member by member; one thread at a
// time per object.

#include <cstdint>
#include <string>
#include <unordered_map>

namespace zel {

struct ObjectStat {
  std::string mName;         // the object's name in its container
  std::string mHash;         // the content's MD5, lower-case hexadecimal, as the store reports it
  std::uint64_t mBytes = 0;  // the content's size
  std::string mContentType;
  // User metadata, keyed by the header name without "X-Object-Meta-", in the letter case the store sent (look names
  // up without regard to case, as header names are); filled by Stat only (listings carry none).
  std::unordered_map<std::string, std::string> mMetadata;
};

struct ContainerStat {
  std::string mName;
  std::uint64_t mObjectCount = 0;
  std::uint64_t mBytesUsed = 0;
};

struct AccountStat {
  std::uint64_t mContainerCount = 0;
  std::uint64_t mBytesUsed = 0;
};

}  // namespace zel
