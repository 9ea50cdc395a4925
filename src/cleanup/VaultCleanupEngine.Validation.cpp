// Vault validation: the bundles of the database against the bundles in storage, quick or deep, and the files that
// lost blocks.

#include "cleanup/VaultCleanupEngine.h"

#include "bundles/VolumeManager.h"
#include "cleanup/BundleStorageIterator.h"
#include "cleanup/CleanupEngineReport.h"
#include "cleanup/CleanupHelpers.h"
#include "foundation/Checks.h"
#include "vaultdb/VaultDb.h"
#include "vaultdb/VaultFile.h"

#include <boost/date_time/gregorian/gregorian.hpp>
#include <boost/date_time/posix_time/conversion.hpp>
#include <boost/thread/exceptions.hpp>
#include <boost/thread/thread_only.hpp>

namespace zel {
namespace {

// Checks the vault database against storage by walking both bundle lists in id order, like a
// merge, and marking the database's bundles that are lost or differ. CalculateLastDeepValidation
// first decides how thorough the listing is, from the settings, the date of the last deep run or
// the account's week. Marks are rebuilt inside one transaction and then spread to what depends on
// the bundles, after which the affected files go into the report. Differences in bundles are
// logged and marked, not thrown, so the cleanup goes on after them.
constexpr const char* kNoDeepValidationYet = "2000-01-01";
// Upper bound on the rounds of the merge loop, so a list that stops advancing ends in a failed
// check instead of an endless loop.
constexpr int kSanityRounds = 50000000;

// Converts seconds since the epoch to a UTC calendar day. Both the stored date and the day count
// use it, so they agree on where a day begins.
boost::gregorian::date DayOf(std::int64_t seconds) {
  return boost::posix_time::from_time_t(static_cast<std::time_t>(seconds)).date();
}

}  // namespace

void VaultCleanupEngine::ExecuteVaultValidation() {
  ZEL_TRACE();
  const bool deep = CalculateLastDeepValidation();
  BundleStorageIterator storage(
      mStorageFs, VolumeManager::GetBundlesPath(mSettings.mVaultId).ConvertStyle(mStorageFs->GetPathStyle()), deep);
  ZEL_LOG_INFO("Deep validation " << (deep ? "ON" : "OFF"));

  std::int64_t storageId = INVALID_BUNDLE_ID;
  std::string storageMd5;
  std::int64_t databaseId = INVALID_BUNDLE_ID;
  std::string databaseMd5;

  // A stop during a deep validation's look-ups, or any other failure: the previous marks stay as they were.
  InTransaction(ZEL_FILE_NAME, ZEL_FUNCTION_NAME, __LINE__, [&] {
    // Marks start afresh, so a bundle that is back in storage loses its old mark. If the walk
    // fails, the rollback brings the previous marks back.
    mVaultDb->ClearInvalidFlags();
    bool exists = true;
    bool storageDone = !storage.GetNextBundle(storageId, storageMd5, exists);
    bool databaseDone = !mVaultDb->GetNextBundle(databaseId, databaseMd5);
    if (storage.FolderMissing() && !databaseDone) {
      // The database knows bundles, so the folder existed: an unmounted drive or a lost container says nothing
      // about them, and marking them all lost would condemn every file.
      ZEL_THROW(ExCode::NoSuchDirectory, "Bundle folder missing from storage while the vault database lists bundles");
    }
    int sanity = kSanityRounds;
    // Both lists must be ascending for this to work. With 1 and 3 in storage and 1 and 2 in the
    // database, the first round compares the hashes of 1, the second finds 2 lost and advances the
    // database list to its end, and the third logs 3 as an orphan.
    while (!storageDone || !databaseDone) {
      --sanity;
      ZEL_ASSERT(sanity > 0);
      const int c = CompareBundleIds(storageId, databaseId);
      if (c == 0) {
        if (exists) {
          CompareBundleHashes(databaseId, databaseMd5, storageMd5);
        } else {
          ZEL_LOG_ERROR("Bundle found in DB but could not stat in nimbara: " << databaseId);
          mVaultDb->InvalidateBundle(databaseId);
        }
      } else if (c < 0) {
        // Only logged: a bundle the database does not know is never deleted by validation.
        ZEL_LOG_ERROR("Orphaned bundle found in nimbara: " << storageId);
      } else {
        ZEL_LOG_ERROR("Bundle found in DB but not found in nimbara: " << databaseId);
        mVaultDb->InvalidateBundle(databaseId);
      }
      // Advances the list whose id was just handled; on a match both this step and the next one
      // run. Advancing the other list too early would skip a bundle without comparing it.
      if (c >= 0 && !databaseDone && !mVaultDb->GetNextBundle(databaseId, databaseMd5)) {
        databaseDone = true;
        // The invalid id stands for an exhausted list and makes the remaining ids of the other
        // list compare as smaller.
        databaseId = INVALID_BUNDLE_ID;
        databaseMd5.clear();
      }
      if (c <= 0 && !storageDone && !storage.GetNextBundle(storageId, storageMd5, exists)) {
        storageDone = true;
        storageId = INVALID_BUNDLE_ID;
        storageMd5.clear();
      }
    }
    // Runs once every bundle has its final mark; the report of bad files below reads the invalid
    // files after this has been committed.
    mVaultDb->PropagateInvalidBundles();
  });
  AddBadFilesToErrorReport();
}

// Negative means the bundle is in storage alone, positive in the database alone, and zero in both.
// For example, (4, 5) gives -1, (-1, 5) gives 1, (5, -1) gives -1 and (5, 5) gives 0.
int VaultCleanupEngine::CompareBundleIds(const std::int64_t storageId, const std::int64_t databaseId) {
  ZEL_ASSERT(storageId >= INVALID_BUNDLE_ID && databaseId >= INVALID_BUNDLE_ID);
  // The end of a list (-1) sorts after every real id.
  if (storageId == INVALID_BUNDLE_ID && databaseId != INVALID_BUNDLE_ID) {
    return 1;
  }
  if (storageId != INVALID_BUNDLE_ID && databaseId == INVALID_BUNDLE_ID) {
    return -1;
  }
  return storageId < databaseId ? -1 : (storageId > databaseId ? 1 : 0);
}

// A bundle without a digest in the database is accepted too. Where the storage does keep digests,
// an empty one from storage counts as different from a recorded one, and the bundle is
// invalidated.
void VaultCleanupEngine::CompareBundleHashes(const std::int64_t bundleId, const std::string& databaseMd5,
                                             const std::string& storageMd5) {
  // A storage that keeps no digests (a local disk) lists none: there is nothing to compare with.
  if (mStorageKeepsMd5 && !databaseMd5.empty() && storageMd5 != databaseMd5) {
    ZEL_LOG_ERROR("VaultValidation: Bundle MD5 in DB differs from that in storage {bundle_id=" << bundleId << "}");
    mVaultDb->InvalidateBundle(bundleId);
    return;
  }
  ZEL_LOG_DEBUG("VaultValidation: Bundle validation successful {bundle_id=" << bundleId << "}");
}

bool VaultCleanupEngine::CalculateLastDeepValidation() {
  ZEL_TRACE();
  // The setting wins over date and week, and still records today's date, so the next interval is
  // counted from this run.
  if (mSettings.mDeepValidation) {
    return DeepValidationDecision(true);
  }
  std::string date;
  try {
    // A vault with no stored date gets the default from 2000, which is far past the interval and
    // so leads to a deep validation. An empty date goes to the week rule below instead.
    date = mVaultDb->GetStrKeyValue(LAST_DEEP_VALIDATION_KEY, kNoDeepValidationYet);
  }
  ZEL_CATCH_AND_LOG()
  ZEL_LOG_INFO("date of last deep validation: " << date);

  if (!date.empty()) {
    boost::gregorian::date last;
    bool readable = true;
    try {
      last = boost::gregorian::from_simple_string(date);
      // The parser also accepts special values that are not calendar days; day arithmetic on them
      // would be meaningless, so they count as unreadable.
      readable = !last.is_special();
    } catch (const std::exception&) {
      readable = false;
    }
    if (readable) {
      const long days = (DayOf(Now()) - last).days();
      ZEL_LOG_INFO("number of days since last validation: " << days);
      if (days < DEEP_VALIDATION_INTERVAL_DAYS) {
        return DeepValidationDecision(false);
      }
    } else {
      // Validating deeply stores a readable date again.
      ZEL_LOG_WARN("Unreadable date of the last deep validation {date=" << date << "}");
    }
  } else {
    // Without a date, accounts are spread over the month, so that they do not all validate deeply
    // in the same week.
    const std::string accountId = mSeams.accountId();
    const int myWeek = GetValidationWeek(accountId);
    const int currentWeek = GetWeekOfMonth(DayOf(Now()).day());
    ZEL_LOG_INFO("my quarter " << myWeek << " current month quarter " << currentWeek);
    if (myWeek != currentWeek) {
      return DeepValidationDecision(false);
    }
  }
  ZEL_LOG_WARN("forcing deep validation");
  return DeepValidationDecision(true);
}

// Stores the date for a deep decision alone; writing it for a quick one would keep pushing the
// next deep validation away.
bool VaultCleanupEngine::DeepValidationDecision(bool deep) {
  if (!deep) {
    return false;
  }
  try {
    mVaultDb->SetStrKeyValue(LAST_DEEP_VALIDATION_KEY, boost::gregorian::to_simple_string(DayOf(Now())));
  } catch (Exception& e) {
    ZEL_LOG_WARN("\n" << e.GetFullDescription() << "\n");
    AddRethrowFrame(e, ZEL_FILE_NAME, ZEL_FUNCTION_NAME, __LINE__);
    throw;
  } catch (const boost::thread_interrupted&) {
    ZEL_LOG_DEBUG("Thread interrupted");
    throw;
  } catch (const std::exception& e) {
    ZEL_LOG_ERROR("Exception: " << e.what());
    // Other standard exceptions are turned into the engine's own type, which is the one
    // StartCleanup handles by dumping the configuration states.
    ZEL_THROW(ExCode::DeepValidation, e.what());
  }
  return true;
}

// Sums the character codes, so an account keeps its week from run to run. "AB" gives 65 + 66 =
// 131, 131 % 4 = 3, and so week 4. The cast makes the sum independent of whether plain char is
// signed on the platform.
int VaultCleanupEngine::GetValidationWeek(const std::string& accountId) {
  int sum = 0;
  for (const char c : accountId) {
    sum += static_cast<signed char>(c);
  }
  return sum % 4 + 1;
}

// Integer division, so days 1 to 6 give 1, days 7 to 13 give 2, and day 15 gives 3.
int VaultCleanupEngine::GetWeekOfMonth(int dayOfMonth) {
  return dayOfMonth / 7 + 1;
}

void VaultCleanupEngine::AddBadFilesToErrorReport() {
  ZEL_TRACE();
  std::int64_t cursor = INVALID_FILE_ID;
  VaultFile file;
  // The cursor starts before the first file and is moved on by the call, which fills in the file
  // as well.
  while (mVaultDb->GetNextInvalidFile(cursor, file)) {
    mReport.AddError(CleanupErrorType::FileMissingBlocks, file.mFullPath.GetText());
    ZEL_LOG_WARN("VaultValidation: Missing blocks detected for file \"" << file.mFullPath.GetText() << "\"");
  }
}

}  // namespace zel
