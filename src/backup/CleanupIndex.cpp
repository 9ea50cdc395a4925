/*
 * Maps times to cleanup weeks in checked arithmetic, so a result outside 32 bits raises an error
 * instead of wrapping.
 */
#include "backup/CleanupIndex.h"

#include "foundation/Checks.h"
#include "foundation/SafeInt.h"
#include "vaultdb/VaultDb.h"
#include "vaultdb/VaultDbTypes.h"

namespace zel {

std::uint32_t GetLastCleanupIndex(VaultDb& vaultDb) {
  return SafeInt<std::uint32_t>(vaultDb.GetIntKeyValue(kLastCleanupIndexKey, 0));
}

std::uint32_t GetCurrentCleanupIndex(VaultDb& vaultDb, std::int64_t now) {
  const SafeInt<std::int64_t> index = (SafeInt<std::int64_t>(now) + vaultDb.GetCleanupOffset()) / SECONDS_PER_WEEK;
  return SafeInt<std::uint32_t>(index);
}

std::uint32_t GetCurrentCleanupIndex(VaultDb& vaultDb) {
  return GetCurrentCleanupIndex(vaultDb, NowAsTimeT());
}

std::int32_t CalculateCleanupIndex(std::int64_t time, std::int32_t days, std::uint32_t offset) {
  ZEL_ASSERT_GE(days, 0);
  // Tested first, as the formula would give 0 days the week of time itself.
  if (days == KEEP_EXPIRED_FILES_FOREVER) {
    return static_cast<std::int32_t>(KEEP_FOREVER_CLEANUP_INDEX);
  }
  // With time 1000000, 7 days and offset 0: 1604800 / 604800 gives week 2.
  const SafeInt<std::int64_t> index =
      (SafeInt<std::int64_t>(time) + SafeInt<std::int64_t>(days) * SECONDS_PER_DAY + offset) / SECONDS_PER_WEEK;
  return SafeInt<std::int32_t>(index);
}

}  // namespace zel
