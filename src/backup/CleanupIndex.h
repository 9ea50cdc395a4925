#pragma once

// Cleanup weeks of a vault. Time is cut into weeks of 604800 seconds, shifted per vault by its cleanup offset (a
// number of seconds below one week that the vault database draws once and keeps), so that the vaults of many
// agents do not all fall due at the same moment. A week's number is its cleanup index:
//   index(t) = (t + offset) / 604800      (t: seconds since 1970-01-01 UTC)
// Superseded data carries the index of the week from which it may be removed; a vault is cleaned at most once per
// week, and "lastcleanupindex" remembers the week of its last cleanup.
//
// Errors: 9004 when an index does not fit 32 bits; the vault database's own errors pass unchanged. No state; any
// thread (the database serialises its queries).

#include <cstdint>

namespace zel {

class VaultDb;

// The key value of the vault's last cleanup week.
inline constexpr const char* kLastCleanupIndexKey = "lastcleanupindex";

// The vault's last cleanup week; 0 when none is recorded (SetLastCleanupIndex of the archive layer writes it).
std::uint32_t GetLastCleanupIndex(VaultDb& vaultDb);
// The week of now (seconds since 1970) in the vault's weeks.
std::uint32_t GetCurrentCleanupIndex(VaultDb& vaultDb, std::int64_t now);
// The same at the current UTC time.
std::uint32_t GetCurrentCleanupIndex(VaultDb& vaultDb);
// The week from which data superseded at time may be removed when kept for days: 1999999999 (never) for 0 days,
// otherwise index(time + days x 86400). Negative days have no such week (it would lie before time): 9001.
std::int32_t CalculateCleanupIndex(std::int64_t time, std::int32_t days, std::uint32_t offset);

}  // namespace zel
