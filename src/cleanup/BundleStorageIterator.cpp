#include "cleanup/BundleStorageIterator.h"

#include "bundles/VaultHelpers.h"
#include "foundation/Checks.h"
#include "fs/FileStat.h"
#include "fs/LocalFs.h"
#include "vaultdb/VaultDbTypes.h"

#include <boost/thread/exceptions.hpp>

#include <algorithm>
#include <utility>

namespace zel {

BundleStorageIterator::BundleStorageIterator(AbstractFsPtr storage, const Path& folder, bool checkExists)
    : mStorageFs(std::move(storage)),
      mFolder(folder),
      mListed(false),
      mFolderMissing(false),
      mPosition(0),
      mCheckExists(checkExists) {}

bool BundleStorageIterator::IsNoSuchFolder(const Exception& e) const {
  if (e.GetOriginatingErrorCode() == ExCode::NoSuchDirectory) {
    return true;
  }
  // A local folder's listing names no reason of its own: the folder itself is asked, and only "it does not
  // exist" counts.
  const auto* local = dynamic_cast<const LocalFs*>(mStorageFs.get());
  return local != nullptr && local->IsMissing(mFolder);
}

void BundleStorageIterator::List() {
  ZEL_TRACE();
  std::vector<FileStat> entries;
  try {
    mStorageFs->ListDirectory(mFolder, entries);
  } catch (const Exception& e) {
    // A vault that never stored a bundle has no bundle folder: that is an empty listing. Only a listing that
    // says so tells it; any other failure says nothing about the bundles, and reading it as "none" would mark
    // every bundle and file lost. Whether "no folder" may mean "no bundles" is the caller's to judge.
    if (!IsNoSuchFolder(e)) {
      throw;
    }
    ZEL_LOG_INFO("No bundle folder in storage {path=" << mFolder << "}");
    entries.clear();
    mFolderMissing = true;
  }
  // Bundle uploads into local storage that were killed leave their temporaries here; nothing else removes them.
  if (const auto* local = dynamic_cast<const LocalFs*>(mStorageFs.get()); local != nullptr && !mFolderMissing) {
    local->RemoveStaleTemporaries(mFolder);
  }
  for (FileStat& entry : entries) {
    const std::int64_t bundleId = GetBundleId(entry.mPath);
    if (bundleId != INVALID_BUNDLE_ID) {
      mListing.push_back(Entry{bundleId, std::move(entry.mMd5), std::move(entry.mPath)});
    }
  }
  std::stable_sort(mListing.begin(), mListing.end(),
                   [](const Entry& a, const Entry& b) { return a.mBundleId < b.mBundleId; });
  mListed = true;
  mPosition = 0;
}

bool BundleStorageIterator::GetNextBundle(std::int64_t& bundleId, std::string& md5, bool& exists) {
  if (!mListed) {
    List();
  }
  if (mPosition >= mListing.size()) {
    return false;
  }
  const Entry& entry = mListing[mPosition];
  // A look-up that fails is no answer: it leaves the iterator (and the validation) with its error.
  const bool found = !mCheckExists || mStorageFs->Exists(entry.mPath);
  bundleId = entry.mBundleId;
  md5 = entry.mMd5;
  exists = found;
  ++mPosition;
  return true;
}

}  // namespace zel
