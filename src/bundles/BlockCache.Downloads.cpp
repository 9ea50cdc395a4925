// The block cache's bundle downloads (BlockCache.h, Errors): a bundle from the read-ahead downloader or downloaded in
// line; the failed downloads counted, the back-off waited between them, the walk held while the store does not
// answer, and the waiting a run may spend on all of it.

#include "bundles/BlockCache.h"

#include "bundles/AsyncBundleDownloader.h"
#include "bundles/BundleManager.h"
#include "bundles/VolumeManager.h"
#include "foundation/Checks.h"
#include "vaultdb/VaultDb.h"

#include <algorithm>
#include <utility>

namespace zel {

void BlockCache::DownloadBundle(std::int64_t bundleId) {
  ZEL_ASSERT(mInMemoryBundleId == INVALID_BUNDLE_ID);
  ZEL_ASSERT(mUnwrittenReads.empty());
  ZEL_ASSERT_NOT_NULL(mDownloader);
  DropDecoded();
  if (mBundleBuffer->GetCapacity() < AsyncBundleDownloader::SLOT_RESERVED_BYTES) {
    // Made at a bundle's size before its first use, here or as the downloader's spare: grown from the small start,
    // it would leave a mapping of each size it doubled through (1 to 8 MiB) kept, resident, in the private heap.
    mBundleBuffer = std::make_unique<MemoryBuffer>(AsyncBundleDownloader::SLOT_RESERVED_BYTES,
                                                   MemoryBuffer::kDefaultMaxCapacity, true);
  }
  if (mBundleBuffer->IsLocked()) {
    mBundleBuffer->Unlock();
  }
  // Bytes that fail their MD5 check are kept all the same, with the failure: each block taken from them is checked
  // against its own digest (TransformBlock), and a download of the same object again would bring the same bytes.
  std::string damage;
  AsyncBundleDownloader::Failure aheadFailure;
  std::uint64_t begunAs = 0;
  if (mDownloader->GetBundle(bundleId, mBundleBuffer, &damage, &aheadFailure, &begunAs)) {
    ZEL_LOG_TRACE("Successfully fetched bundle from read-ahead cache: " << bundleId);
    // Downloaded after the last failure seen here: the store answers. One downloaded before it may have been
    // downloaded before an outage began, and tells nothing of the store now.
    if (begunAs > mFailureMark) {
      NoteAnswer();
    }
  } else {
    // The downloader's failed download was one of the bundle's, unless it began before the end of an outage that a
    // fetch held the walk for: it may have failed for the outage alone, and the bundle is downloaded again at once.
    // "Not found" from it is asked again here, at once.
    if (aheadFailure.code != ExCode::None && aheadFailure.code != ExCode::FileNotFound) {
      if (aheadFailure.begunAs > mBegunAtOutageEnd) {
        NoteFailedDownload(bundleId, aheadFailure.code, aheadFailure.description, aheadFailure.downloadsBegun,
                           aheadFailure.begunAs);
        CountOwnFailure(bundleId);
      } else {
        ZEL_LOG_DEBUG("The read-ahead's download of a bundle failed before the store came back {bundle_id="
                      << bundleId << "}: " << aheadFailure.description);
      }
    }
    ZEL_LOG_WARN("Read-ahead cache MISS: Reverting to downloading  bundle in-line. bundleid=" << bundleId);
    ZEL_ASSERT_NOT_NULL(mStorageFs);
    const std::string md5 = Db().GetBundleMd5(bundleId);
    damage = ReadInLine(bundleId, md5);
    NoteAnswer();
  }
  mFailedDownloads.erase(bundleId);
  mInMemoryBundleId = bundleId;
  mInMemoryDamage = std::move(damage);
  ZEL_LOG_DEBUG("Bundle loaded into in-memory cache {bundleid=" << bundleId << "}");
  if (!mInMemoryDamage.empty()) {
    ZEL_LOG_WARN(
        "A bundle failed its MD5 check: each block taken from it is checked against its own digest, and only "
        "the damaged ones fail {bundle_id="
        << bundleId << "}: " << mInMemoryDamage);
  }
  try {
    ListBundleBlocks();
  } catch (...) {
    // Without its listing the bundle is not kept: the next fetch loads it again.
    mInMemoryBundleId = INVALID_BUNDLE_ID;
    mInMemoryDamage.clear();
    mBundleBlocks.clear();
    mBundleCounts.clear();
    throw;
  }
  // Work done, the bundle loaded whole: it gives back some of the waiting spent.
  mWaitedMs = std::max(0, mWaitedMs - RETRY_WAIT_GIVEN_BACK_MS);
  DecodeBundleAhead();
}

std::string BlockCache::ReadInLine(std::int64_t bundleId, const std::string& md5) {
  // Whether this fetch holds the walk for the store (see Errors), and whether it did at all; what the place of the
  // bundles answered in this fetch.
  bool holding = false;
  bool held = false;
  PlaceLook look;
  for (;;) {
    WaitBeforeDownloadAgain(bundleId);
    if (mBundleBuffer->IsLocked()) {
      mBundleBuffer->Unlock();
    }
    const auto began = mRetryClock();
    try {
      BundleManager::BundleRead read = BundleManager::ReadBundle(*mStorageFs, mVaultId, bundleId, *mBundleBuffer, md5);
      mBundleBuffer->Lock(read.length, 0);
      if (held) {
        // The read-ahead's downloads that began before now may have failed in the outage.
        mBegunAtOutageEnd = mDownloader->DownloadsBegun();
        ZEL_LOG_WARN("The store answers again: the restore goes on {bundle_id=" << bundleId
                                                                                << ", waited_ms=" << mWaitedMs << "}");
      }
      return std::move(read.md5Failure);
    } catch (const Exception& e) {
      // A bundle the store does not have stays missing: each later fetch of one of its blocks would ask again, and
      // fail again, for every file that uses it ("not found" comes only where the bundles' folder is there:
      // BundleManager::ReadBundle).
      if (e.GetOriginatingErrorCode() == ExCode::FileNotFound) {
        mUnavailableBundles[bundleId] = {e.GetOriginatingErrorCode(), e.GetOriginatingDescription()};
        mFailedDownloads.erase(bundleId);
        throw;
      }
      // Any other failure may pass. Where it is the bundle's own (a bad sector, a damaged object: IsOwnFailure) it is
      // counted, and the file fails. Else the store, or the way to it, is out: the fetch holds the walk and tries
      // again after the back-off, until the store answers or the run has waited all it may. A fetch that held tries
      // once more after the store answers again: it may have come back just after the download failed.
      const std::uint64_t begun = mDownloader->DownloadsBegun();
      const FailedDownloads& failed =
          NoteFailedDownload(bundleId, e.GetOriginatingErrorCode(), e.GetOriginatingDescription(), begun, begun);
      if (IsOwnFailure(failed, look)) {
        if (held) {
          // The fetch held the walk, and the failure is now taken for the bundle's own (an unreadable bundle met by
          // the outage, whether its error is the outage's or another): the store answers again, and the
          // read-ahead's downloads that began before now may have failed in the outage, as after a download that
          // succeeds. They are downloaded again rather than counted; nothing more is waited for them.
          mBegunAtOutageEnd = mDownloader->DownloadsBegun();
        }
        CountOwnFailure(bundleId);
        if (!holding) {
          throw;
        }
        holding = false;
        continue;
      }
      // The store does not answer: the time the download and the judgement took (over the object store each request
      // carries the HTTP client's own retries) is waited as the back-off is.
      SpendWaiting(std::chrono::ceil<std::chrono::milliseconds>(mRetryClock() - began).count());
      if (!holding) {
        holding = true;
        held = true;
        ZEL_LOG_WARN(
            "The store does not answer: the restore waits for it, and tries the bundle again after each "
            "back-off {bundle_id="
            << bundleId << ", waited_ms=" << mWaitedMs << ", bound_ms=" << RETRY_WAIT_BUDGET_MS
            << "}: " << e.GetOriginatingDescription());
      }
    }
  }
}

bool BlockCache::IsOwnFailure(const FailedDownloads& failed, PlaceLook& look) {
  // Once nothing more may be waited, the look alone tells.
  if (mWaitedMs < RETRY_WAIT_BUDGET_MS && !StoreAnsweredSince(failed)) {
    // Without read-ahead no other download tells an outage from the bundle's own failure: the walk holds.
    if (!mDownloader->ReadsAhead()) {
      return false;
    }
    // The read-ahead's downloads begun after the bundle's first failed one (settled by StoreAnsweredSince) all
    // failed: the store is out. None (the end of its list, its slots full of bundles the walk has not reached, or it
    // is stopped): the look alone tells.
    if (mDownloader->OutcomeAfter(failed.downloadMark).failed) {
      return false;
    }
  }
  // The look, a request of its own in the object store, is spared where the failure is taken for an outage already,
  // and made once in a fetch unless the download's error changes.
  if (!look.done || look.code != failed.code || look.description != failed.description) {
    look = {true, BundlesPlaceAnswers(), failed.code, failed.description};
  }
  return look.answers;
}

bool BlockCache::BundlesPlaceAnswers() {
  try {
    return VolumeManager::HasBundleFolder(*mStorageFs, mVaultId);
  } catch (const Exception& e) {
    ZEL_LOG_DEBUG("The place of the vault's bundles could not be looked at: " << e.GetOriginatingDescription());
    return false;
  }
}

void BlockCache::NoteAnswer() {
  ++mAnswers;
  // The bundles given up while nothing could be downloaded may have failed for the outage alone. Each is tried once
  // more (its count starts again), once in the run.
  for (const std::int64_t given : mGivenUpInOutage) {
    mUnavailableBundles.erase(given);
  }
  if (!mGivenUpInOutage.empty()) {
    ZEL_LOG_INFO(
        "A bundle was downloaded again; the bundles given up while none could be are tried once more "
        "{count="
        << mGivenUpInOutage.size() << "}");
    mGivenUpInOutage.clear();
  }
}

BlockCache::FailedDownloads& BlockCache::NoteFailedDownload(std::int64_t bundleId, ExCode::Type code,
                                                            const std::string& description,
                                                            std::uint64_t downloadsBegun, std::uint64_t downloadMark) {
  mFailureMark = std::max(mFailureMark, downloadsBegun);
  FailedDownloads& failed = mFailedDownloads[bundleId];
  if (failed.failures++ == 0) {
    failed.answeredBefore = mAnswers;
    failed.downloadMark = downloadMark;
  }
  failed.last = mRetryClock();
  failed.code = code;
  failed.description = description;
  return failed;
}

void BlockCache::CountOwnFailure(std::int64_t bundleId) {
  const auto failed = mFailedDownloads.find(bundleId);
  ZEL_ASSERT(failed != mFailedDownloads.end());
  if (++failed->second.count >= BUNDLE_DOWNLOAD_ATTEMPTS) {
    GiveUp(bundleId);
  }
}

bool BlockCache::StoreAnsweredSince(const FailedDownloads& failed) {
  return mAnswers > failed.answeredBefore || mDownloader->SettleAfter(failed.downloadMark).succeeded;
}

void BlockCache::GiveUp(std::int64_t bundleId) {
  const auto found = mFailedDownloads.find(bundleId);
  ZEL_ASSERT(found != mFailedDownloads.end());
  const FailedDownloads failed = std::move(found->second);
  mFailedDownloads.erase(found);
  // No download answered since its first failure: the store, or the way to it, may have been out.
  const bool inOutage = !StoreAnsweredSince(failed);
  mUnavailableBundles[bundleId] = {failed.code, failed.description};
  if (inOutage && mTriedAfterOutage.insert(bundleId).second) {
    mGivenUpInOutage.insert(bundleId);
  }
  ZEL_LOG_WARN(
      "A bundle could not be downloaded and is not downloaded again in this restore: the files that need it "
      "fail {bundle_id="
      << bundleId << ", attempts=" << failed.count << "}: " << failed.description);
}

std::chrono::milliseconds BlockCache::BackOff(int failures) {
  const int doublings = std::clamp(failures - 1, 0, 30);
  return std::chrono::milliseconds(
      std::min<std::int64_t>(std::int64_t{BUNDLE_RETRY_DELAY_MS} << doublings, BUNDLE_RETRY_DELAY_MAX_MS));
}

void BlockCache::FailIfUnavailable(std::int64_t bundleId) const {
  if (const auto failed = mUnavailableBundles.find(bundleId); failed != mUnavailableBundles.end()) {
    ZEL_THROW(failed->second.code,
              "The bundle could not be downloaded earlier in this restore and is not downloaded again {bundle_id=" +
                  std::to_string(bundleId) + "}: " + failed->second.description);
  }
  if (mWaitedMs < RETRY_WAIT_BUDGET_MS) {
    return;
  }
  // Nothing more may be waited: a bundle whose back-off still runs is not downloaded before it has passed.
  const auto failed = mFailedDownloads.find(bundleId);
  if (failed != mFailedDownloads.end() && mRetryClock() < failed->second.last + BackOff(failed->second.failures)) {
    ZEL_THROW(failed->second.code,
              "The bundle could not be downloaded in this restore, and the restore has waited for failed downloads "
              "as long as it may: it is downloaded again once its back-off has passed {bundle_id=" +
                  std::to_string(bundleId) + "}: " + failed->second.description);
  }
}

void BlockCache::WaitBeforeDownloadAgain(std::int64_t bundleId) {
  FailIfUnavailable(bundleId);
  const auto failed = mFailedDownloads.find(bundleId);
  if (failed == mFailedDownloads.end()) {
    return;
  }
  const std::chrono::milliseconds backOff = BackOff(failed->second.failures);
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(failed->second.last + backOff - mRetryClock());
  if (left.count() <= 0) {
    return;
  }
  // Something is left to wait (FailIfUnavailable passed while the back-off runs): the wait is cut to it.
  const int wait = static_cast<int>(
      std::min<std::int64_t>({left.count(), backOff.count(), std::int64_t{RETRY_WAIT_BUDGET_MS - mWaitedMs}}));
  ZEL_LOG_INFO("A bundle's download failed, trying again {bundle_id="
               << bundleId << ", failed=" << failed->second.failures << ", wait_ms=" << wait << "}");
  SpendWaiting(wait);
  mRetrySleeper(static_cast<std::uint16_t>(wait));
}

void BlockCache::SpendWaiting(std::int64_t milliseconds) {
  if (milliseconds <= 0 || mWaitedMs >= RETRY_WAIT_BUDGET_MS) {
    return;
  }
  mWaitedMs = static_cast<int>(std::min<std::int64_t>(RETRY_WAIT_BUDGET_MS, mWaitedMs + milliseconds));
  if (mWaitedMs >= RETRY_WAIT_BUDGET_MS) {
    ZEL_LOG_WARN(
        "The restore has waited for failed bundle downloads as long as it may: a bundle whose download fails from "
        "now on is downloaded again only once its back-off has passed, without a wait {waited_ms="
        << mWaitedMs << "}");
  }
}

}  // namespace zel
