// The backup search: one walk over the inclusions that records, for every item, whether it is new, updated or
// unchanged since the vault's latest snapshot, and which known files are gone. The decisions are rows of the
// work table backupsearch_backupfiles, all written in one transaction; snapshot execution reads them back.

#include "backup/VaultBackupEngine.h"

#include "foundation/Checks.h"
#include "fs/AfsRecursiveIterator.h"
#include "os/MetricsTimer.h"
#include "vaultdb/VaultDb.h"

#include <boost/make_shared.hpp>
#include <boost/thread/exceptions.hpp>
#include <boost/thread/thread.hpp>

#include <chrono>
#include <list>
#include <optional>

namespace zel {

namespace {

constexpr const char* kSearchLocation = "VaultBackupEngine.Search";

void AddSearchFrame(Exception& e, const char* function, int line) {
  e.AddStackFrame(boost::make_shared<StackFrameInfo>(kSearchLocation, function, line, ExCode::Rethrown, std::string()));
}

// The system's processor times move in steps of one clock tick (10 ms): the CPU throttling step samples them at
// most once per tick, not once per item, since a sample taken within the same tick tells it nothing new.
constexpr auto kCpuGovernorInterval = std::chrono::milliseconds(10);

// Loads the search's walk may list ahead of the comparisons (each one folder's entries, or a run of empty folders).
constexpr std::size_t kFoldersListedAhead = 64;

const FsFilterList& FiltersOrNone(const FsFilterListPtr& filters) {
  static const FsFilterList kNone;
  return filters != nullptr ? *filters : kNone;
}

}  // namespace

void VaultBackupEngine::OnInaccessibleFileOrFolder(const std::string& path) {
  ++mReport.mInaccessibleFolderCount;
  ZEL_LOG_TRACE("inaccessible path " << path << " [of " << mReport.mInaccessibleFolderCount << "]");
  mReport.AddError(BackupErrorType::InaccessibleFileOrFolder, path);
  // What the folder held is not known, so it counts as unchanged: its folders are taken as visited, and their
  // current files are neither marked missing nor backed up again.
  mVaultDb->MarkDirectoryAndSubDirectoriesVisited(Path(path));
}

void VaultBackupEngine::OnMissingInclusion(const std::string& path) {
  ++mReport.mMissingSelectionCount;
  ZEL_LOG_TRACE("missing inclusion " << path << " [of " << mReport.mMissingSelectionCount << "]");
  mReport.AddError(BackupErrorType::MissingInclusion, path);
}

void VaultBackupEngine::OnInvalidPathEncoding(const std::string& path) {
  ++mReport.mInaccessibleFolderCount;
  mReport.AddError(BackupErrorType::InaccessibleFileOrFolder, path);
}

void VaultBackupEngine::ExecuteSearch() {
  ZEL_TRACE();
  MetricsTimer timer("Backup Search");
  ZEL_ASSERT_NOT_NULL(mSourceFs);
  mReport.mBytesTotal = 0;
  mReport.mFilesToBackUp = 0;
  mClassifiedNames.clear();

  // Before the walk's first status: the stamps the search records were all read after this moment.
  mSearchStartedAt = mStatusClock();
  bool begun = false;
  try {
    mVaultDb->GenerateUnvisitedDirectories(mBackupConfigurationId);
    mVaultDb->BeginTransaction();
    begun = true;

    AfsRecursiveIterator item(
        mSourceFs, FiltersOrNone(mSettings.mInclusions), [this](const std::string& path) { OnMissingInclusion(path); },
        FiltersOrNone(mSettings.mExclusions), true, false, true, false, false);
    item.SetInaccessibleFolderCallback([this](const std::string& path) { OnInaccessibleFileOrFolder(path); });
    item.SetInvalidNameCallback([this](const std::string& path) { OnInvalidPathEncoding(path); });
    // The folders are examined and listed on a thread of their own while this one compares what was found with
    // the vault, a few folders ahead at most.
    item.ListAhead(kFoldersListedAhead);
    std::optional<std::chrono::steady_clock::time_point> lastGovernorStep;
    for (const AfsRecursiveIterator end; !(item == end); ++item) {
      const auto now = std::chrono::steady_clock::now();
      if (!lastGovernorStep || now - *lastGovernorStep >= kCpuGovernorInterval) {
        mCpuGovernor();
        lastGovernorStep = std::chrono::steady_clock::now();
      }
      ZEL_ASSERT(!item->mPath.IsEmpty());
      ExamineFoundFileOrDir(*item);
      boost::this_thread::interruption_point();
    }

    if (mReport.mInaccessibleFolderCount != 0) {
      ZEL_LOG_ERROR("Backup: Several folders are missing or could not be accessed. Please check folder permissions.");
    }
    if (mReport.mMissingSelectionCount != 0) {
      ZEL_LOG_ERROR(
          "Backup: Several files and/or folders specified in the configuration's inclusions list are missing.");
    }
    MarkMissingDirectoriesDeleted();
    mVaultDb->CommitTransaction();
    begun = false;
  } catch (...) {
    // Only a transaction this search began is rolled back, and whatever ends the search (a stop included) leaves
    // none open.
    if (begun) {
      boost::this_thread::disable_interruption noInterruption;
      try {
        mVaultDb->RollbackTransaction();
      }
      ZEL_CATCH_AND_LOG()
    }
    try {
      throw;
    } catch (Exception& e) {
      ZEL_LOG_ERROR("Exception: " << e.GetFullDescription());
      AddSearchFrame(e, "zel::VaultBackupEngine::ExecuteSearch", __LINE__);
      throw;
    }
  }
}

void VaultBackupEngine::ExamineFoundFileOrDir(const FileStat& item) {
  ZEL_LOG_TRACE("found item: " << item.mPath.GetText());
  const std::string fileName = item.mPath.GetLeaf();
  ZEL_ASSERT(!item.mPath.IsEmpty());
  ZEL_LOG_TRACE("Backup Search: Saw " << (item.mIsDirectory ? "directory" : "file") << ": " << item.mPath.GetText());

  if (!mSettings.mCacheDirectory.IsEmpty() && mSettings.mCacheDirectory.GetStyle() == item.mPath.GetStyle() &&
      mSettings.mCacheDirectory.IsAncestorOf(item.mPath)) {
    ZEL_LOG_WARN("Backup Search: Skipping item in stowagent cache directory: " << item.mPath.GetText());
    return;
  }

  // Opening a FIFO would wait for a writer and a device has no end: such an entry is left out, as it has no
  // content to keep, rather than failing as an item every run.
  if (item.IsSpecialFile()) {
    ZEL_LOG_INFO("Backup Search: Skipping a special file (FIFO, socket or device) {path=" << item.mPath.GetText()
                                                                                          << "}");
    return;
  }

  const VaultFileType::Type type = ToVaultFileType(item);
  const Path parent = item.mPath.GetParent();
  ZEL_LOG_TRACE("current search directory: " << mSearchDirectory.GetText() << "parent path: " << parent.GetText());
  if (!(mSearchDirectory == parent) || mSearchDirectoryId == -1) {
    try {
      MarkMissingFilesDeleted();
      VisitFolderAndCacheKnownFiles(parent);
      mSearchDirectory = parent;
    } catch (Exception& e) {
      ZEL_LOG_WARN("\n" << e.GetFullDescription() << "\n");
      AddSearchFrame(e, "zel::VaultBackupEngine::ExamineFoundFileOrDir", __LINE__);
      throw;
    }
  }

  // A second finding would be taken as new and leave the version found first current beside it.
  if (!mClassifiedNames.insert(fileName).second) {
    ZEL_LOG_DEBUG("Backup Search: already classified, found again: " << item.mPath.GetText());
    return;
  }

  FoundFileStatus::Type status = FoundFileStatus::Invalid;
  std::int64_t oldFileId = INVALID_FILE_ID;
  CompareWithKnownFiles(item, fileName, status, oldFileId);
  ZEL_ASSERT(status != FoundFileStatus::Invalid);

  mReport.mBytesSearched += item.mSize;
  ++mReport.mFilesSearched;
  ZEL_LOG_TRACE("file ID: " << oldFileId << " directory ID: " << mSearchDirectoryId << " file name: " << fileName
                            << " size: " << item.mSize << " type: " << type << " status: " << status);

  try {
    ZEL_ASSERT(!fileName.empty());
    mVaultDb->AddFoundFile(oldFileId, mSearchDirectoryId, fileName, item.mSize, type, status);
  } catch (Exception& e) {
    ZEL_LOG_WARN("\n" << e.GetFullDescription() << "\n");
    AddSearchFrame(e, "zel::VaultBackupEngine::ExamineFoundFileOrDir", __LINE__);
    throw;
  }

  if (status != FoundFileStatus::Unchanged && !item.mIsDirectory) {
    AddChecked(mReport.mBytesTotal, item.mSize);
    ++mReport.mFilesToBackUp;
  }
}

void VaultBackupEngine::VisitFolderAndCacheKnownFiles(const Path& folder) {
  ZEL_TRACE();
  try {
    ZEL_LOG_TRACE("folder name: " << folder.GetText() << " search directory ID (before): " << mSearchDirectoryId);
    mSearchDirectoryId = mVaultDb->GetDirectoryId(folder, true);
    ZEL_LOG_TRACE("search directory id (after): " << mSearchDirectoryId);
    mVaultDb->GetBackupDirectoryListing(mBackupConfigurationId, mLastSnapshotId, mSearchDirectoryId, mKnownFiles);
    mVaultDb->MarkOrInsertDirectoryVisited(mSearchDirectoryId, folder);
    mClassifiedNames.clear();
  } catch (Exception& e) {
    ZEL_LOG_WARN("\n" << e.GetFullDescription() << "\n");
    AddSearchFrame(e, "zel::VaultBackupEngine::VisitFolderAndCacheKnownFiles", __LINE__);
    throw;
  }
}

void VaultBackupEngine::CompareWithKnownFiles(const FileStat& item, const std::string& fileName,
                                              FoundFileStatus::Type& status, std::int64_t& oldFileId) {
  try {
    const auto found = mKnownFiles.find(fileName);
    if (found == mKnownFiles.end()) {
      ZEL_LOG_DEBUG("Backup Search: NEW \"" << item.mPath.GetText() << "\"");
      status = FoundFileStatus::New;
      oldFileId = INVALID_FILE_ID;
      return;
    }
    const VaultFileStat& known = found->second;
    const bool regularFile = ToVaultFileType(item) == VaultFileType::File && known.mType == VaultFileType::File;
    bool changed = false;
    if (item.mIsDirectory) {
      changed = !item.mAttributes.EqualsForDirectory(known.mAttributes);
    } else if (item.mIsSymlink) {
      changed = !item.mAttributes.EqualsForFile(known.mAttributes);
    } else {
      // The metadata keeps the modification time in whole seconds: the stamp tells a rewrite within the same
      // second, and a change whose modification time was set back (its status-change time still moved). A version
      // stored without a status-change time was read at or after the start of the snapshot that stored it: a status
      // change since then may be such a change, so that file is read once more.
      changed = !item.mAttributes.EqualsForFile(known.mAttributes) || item.mSize != known.mSize ||
                (regularFile && item.mChange.Differs(known.mChange)) ||
                (regularFile && !known.mChange.ctimeNs && known.mStoredInSnapshotStarted &&
                 item.mChange.StatusChangedSince(*known.mStoredInSnapshotStarted));
    }
    // An entry that became another kind of entry (a file replaced by a folder of the same name) is new content
    // whatever its attributes say.
    changed = changed || ToVaultFileType(item) != known.mType;

    if (known.mNotValid) {
      ZEL_LOG_DEBUG("Backup Search: BLOCK recovery backup of file \"" << item.mPath.GetText() << "\"");
      status = FoundFileStatus::Updated;
      oldFileId = known.mFileId;
    } else if (changed) {
      ZEL_LOG_DEBUG("Backup Search: UPDATED file \"" << item.mPath.GetText() << "\"");
      status = FoundFileStatus::Updated;
      oldFileId = known.mFileId;
    } else {
      ZEL_LOG_DEBUG("Backup Search: SKIPPING unchanged file \"" << item.mPath.GetText() << "\"");
      status = FoundFileStatus::Unchanged;
      // A version stored without (part of) the stamp was compared as before, once: from now on its stamp is
      // there to compare (one read close after its status change, not trusted). Written inside the search's
      // transaction, so a failed search records nothing.
      if (regularFile && item.mChange.KnowsMoreThan(known.mChange)) {
        // The walk read the status after the search began and before now.
        FileChangeStamp::Look look;
        look.before = mSearchStartedAt;
        look.after = mStatusClock();
        mVaultDb->RecordChangeStamp(known.mFileId, item.mChange.ForStorage(look));
      }
    }
    mKnownFiles.erase(found);
  } catch (Exception& e) {
    ZEL_LOG_WARN("\n" << e.GetFullDescription() << "\n");
    AddSearchFrame(e, "zel::VaultBackupEngine::CompareWithKnownFiles", __LINE__);
    throw;
  }
}

void VaultBackupEngine::MarkMissingFilesDeleted() {
  for (const auto& [name, known] : mKnownFiles) {
    if (known.mBackupConfigurationId != mBackupConfigurationId) {
      continue;
    }
    if (mVaultDb->AlreadyFoundFile(mSearchDirectoryId, name)) {
      ZEL_LOG_TRACE("Already processed found file, not marking deleted: " << name);
      continue;
    }
    ZEL_LOG_DEBUG("BlockBackupSearchData::MarkMissingFilesDeleted - MISSING "
                  << (mSearchDirectory / Path(name)).GetText());
    mVaultDb->AddFoundFile(known.mFileId, mSearchDirectoryId, name, known.mSize, known.mType, FoundFileStatus::Missing);
  }
  mKnownFiles.clear();
}

void VaultBackupEngine::MarkMissingDirectoriesDeleted() {
  ZEL_TRACE();
  MarkMissingFilesDeleted();
  mVaultDb->InsertMissingFilesFromUnvisited(mBackupConfigurationId);
}

}  // namespace zel
