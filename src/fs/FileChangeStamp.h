#pragma once

// zel::FileChangeStamp: what tells that a file's content may have changed beyond its size and its metadata: the
// modification and status-change times at the file system's full precision, and the file's number on its device.
// A content change moves the status-change time whatever the modification time is set to afterwards (archive
// tools, `touch -r`), and the full-precision times tell apart two writes within one second.
//
// Unknown values: a time that is absent (a file system that keeps none, a time beyond what 64-bit nanoseconds hold,
// or a record written before stamps were kept) and an inode of 0 (unknown, or a number the file system does not
// keep stable, such as a network or user-space file system that numbers files anew on every mount). Each value is
// compared only where both sides know it, so an unknown value never makes a file look changed; the size and
// metadata comparison still applies.
//
// A plain value; one thread at a time per object.

#include <cstdint>
#include <optional>

namespace zel {

struct FileChangeStamp {
  std::optional<std::int64_t> mtimeNs;  // nanoseconds since 1970-01-01 UTC
  std::optional<std::int64_t> ctimeNs;  // status-change time, nanoseconds since 1970-01-01 UTC
  std::uint64_t device = 0;             // the device of the inode below (0 with it)
  std::uint64_t inode = 0;              // 0: unknown, or not stable on its file system

  // A value known on both sides differs (the device is never compared: its number may change across reboots).
  bool Differs(const FileChangeStamp& other) const {
    const auto differ = [](const std::optional<std::int64_t>& a, const std::optional<std::int64_t>& b) {
      return a && b && *a != *b;
    };
    return differ(mtimeNs, other.mtimeNs) || differ(ctimeNs, other.ctimeNs) ||
           (inode != 0 && other.inode != 0 && inode != other.inode);
  }

  // The status changed at or after the start of that second (seconds since 1970); false when the status-change time
  // is not known.
  bool StatusChangedSince(std::int64_t seconds) const {
    constexpr std::int64_t kNanosecondsPerSecond = 1000000000;
    if (!ctimeNs) {
      return false;
    }
    std::int64_t since = 0;
    if (__builtin_mul_overflow(seconds, kNanosecondsPerSecond, &since)) {
      return seconds < 0;
    }
    return *ctimeNs >= since;
  }

  // This stamp knows a value that stored lacks: worth recording over it.
  bool KnowsMoreThan(const FileChangeStamp& stored) const {
    return (mtimeNs && !stored.mtimeNs) || (ctimeNs && !stored.ctimeNs) || (inode != 0 && stored.inode == 0);
  }
};

}  // namespace zel
