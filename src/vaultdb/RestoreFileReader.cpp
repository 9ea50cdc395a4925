#include "vaultdb/RestoreFileReader.h"

#include "foundation/Checks.h"
#include "foundation/Log.h"
#include "vaultdb/VaultDb.h"
#include "vaultdb/VaultDbTypes.h"

#include <sqlite3.h>

#include <algorithm>
#include <utility>

namespace zel {
namespace {

// The busy time-out of the database's own connection (VaultDb's connection settings): a lock held for a moment, as
// when the log is reset, is waited out rather than failing the restore.
constexpr int kReaderBusyMilliseconds = 5000;
// The cursor reads the files table once, in key order: the cache needs room for the trees' inner pages and the
// folders the rows look up, not for the rows. Measured on a tree of 69,000 files: the reader's CPU the same as with
// the database connection's 5 MiB, the restore's peak memory 9 MB less.
constexpr int kReaderPageCacheKiB = 1024;

[[noreturn]] void ThrowReaderError(sqlite3* connection, int result, const std::string& what, const Path& file) {
  const std::string message = connection != nullptr ? sqlite3_errmsg(connection) : sqlite3_errstr(result);
  ZEL_THROW(ExCode::Database, "Failed to " + what + " to read the restore's files ahead {path=" + file.GetText() +
                                  ", error=" + message + ", code=" + std::to_string(result) + "}");
}

// The file the database's own connection has open, or none (logged) where it cannot be told.
std::optional<VaultDb::FileIdentity> KnownIdentity(VaultDb& database) {
  try {
    return database.GetOpenFileIdentity();
  } catch (const Exception& e) {
    ZEL_LOG_WARN(
        "The restore's read-ahead cannot tell which file the vault database has open; it reads on the "
        "database's own connection: "
        << e.GetDescription());
    return std::nullopt;
  }
}

}  // namespace

RestoreFileReader::RestoreFileReader(VaultDb& database, std::int64_t snapshotId, std::string backupConfigurationId,
                                     std::size_t pageFiles, PageHook beforePage)
    : mDatabase(database),
      mDatabaseFile(database.GetPath()),
      mDatabaseIdentity(KnownIdentity(database)),
      mSnapshotId(snapshotId),
      mBackupConfigurationId(std::move(backupConfigurationId)),
      mPageFiles(std::max<std::size_t>(pageFiles, 1)),
      mBeforePage(std::move(beforePage)) {
  mThread = boost::thread([this] { Run(); });
}

RestoreFileReader::~RestoreFileReader() {
  {
    boost::lock_guard<boost::mutex> guard(mMutex);
    mStopping = true;
    // A query under way ends at its next row instead of filling a page nobody will take.
    if (mConnection != nullptr) {
      sqlite3_interrupt(mConnection);
    }
  }
  mForReader.notify_all();
  // The thread fills this object's pages: it must be gone before they are, a stop of the walk included.
  boost::this_thread::disable_interruption noInterruption;
  mThread.join();
}

std::size_t RestoreFileReader::Next(VaultFile*& records) {
  records = nullptr;
  boost::unique_lock<boost::mutex> lock(mMutex);
  if (mHeld) {
    mHeld = false;
    mForReader.notify_one();
  }
  while (mReady == 0 && !mFinished) {
    mForCaller.wait(lock);
  }
  if (mReady == 0) {
    if (mFailure) {
      std::rethrow_exception(mFailure);
    }
    return 0;
  }
  const std::size_t slot = mTake;
  mTake = (mTake + 1) % PAGES;
  --mReady;
  mHeld = true;
  records = mPages[slot].data();
  return mCounts[slot];
}

void RestoreFileReader::Run() {
  sqlite3* connection = nullptr;
  sqlite3_stmt* statement = nullptr;
  std::exception_ptr failure;
  try {
    if (mDatabaseIdentity) {
      Open(connection, statement);
      {
        boost::lock_guard<boost::mutex> guard(mMutex);
        mConnection = connection;
      }
      // Throws only when the query fails before its first row, as the cursor on the database's own connection does.
      ReadPages([&](std::int64_t lastFileId, std::vector<VaultFile>& records) {
        return VaultDb::ReadRestoreFiles(statement, mSnapshotId, mBackupConfigurationId, lastFileId, records);
      });
    } else {
      ReadPages([this](std::int64_t lastFileId, std::vector<VaultFile>& records) {
        return mDatabase.GetNextRestoreFiles(mSnapshotId, mBackupConfigurationId, lastFileId, records);
      });
    }
  } catch (...) {
    failure = std::current_exception();
  }
  {
    boost::lock_guard<boost::mutex> guard(mMutex);
    mConnection = nullptr;
    // After a stop, a failure is most likely the interruption itself, and nobody takes it.
    if (!mStopping && failure) {
      mFailure = failure;
    }
    mFinished = true;
  }
  mForCaller.notify_all();
  sqlite3_finalize(statement);
  sqlite3_close_v2(connection);
}

void RestoreFileReader::Open(sqlite3*& connection, sqlite3_stmt*& statement) const {
  int result = sqlite3_open_v2(mDatabaseFile.c_str(), &connection, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
  if (result != SQLITE_OK) {
    ThrowReaderError(connection, result, "open the database file", mDatabaseFile);
  }
  // The path is looked up once, by the open: the file checked is the one this connection reads through, so no
  // rename after the check can put another under it.
  const VaultDb::FileIdentity opened = VaultDb::OpenFileIdentity(connection);
  if (opened != *mDatabaseIdentity) {
    ZEL_THROW(ExCode::Database,
              "Failed to open the database file to read the restore's files ahead {path=" + mDatabaseFile.GetText() +
                  ", error=another file than the database's connection has open, device=" +
                  std::to_string(opened.device) + ", inode=" + std::to_string(opened.inode) +
                  ", database_device=" + std::to_string(mDatabaseIdentity->device) +
                  ", database_inode=" + std::to_string(mDatabaseIdentity->inode) + "}");
  }
  sqlite3_extended_result_codes(connection, 1);
  sqlite3_busy_timeout(connection, kReaderBusyMilliseconds);
  const std::string cache = "PRAGMA cache_size = -" + std::to_string(kReaderPageCacheKiB) + ";";
  result = sqlite3_exec(connection, cache.c_str(), nullptr, nullptr, nullptr);
  if (result != SQLITE_OK) {
    ThrowReaderError(connection, result, "set up the connection", mDatabaseFile);
  }
  const char* sql = VaultDb::CatalogueSql(VaultDb::RESTORE_FILES_STATEMENT);
  ZEL_ASSERT_NOT_NULL(sql);
  result = sqlite3_prepare_v2(connection, sql, -1, &statement, nullptr);
  if (result != SQLITE_OK) {
    ThrowReaderError(connection, result, "compile the file cursor", mDatabaseFile);
  }
}

void RestoreFileReader::ReadPages(
    const std::function<std::size_t(std::int64_t lastFileId, std::vector<VaultFile>& records)>& fill) {
  std::int64_t lastFileId = INVALID_FILE_ID;
  for (std::size_t page = 0;; ++page) {
    if (mBeforePage) {
      mBeforePage(page);
    }
    std::size_t slot = 0;
    {
      boost::unique_lock<boost::mutex> lock(mMutex);
      while (!mStopping && mReady + (mHeld ? 1 : 0) >= PAGES) {
        mForReader.wait(lock);
      }
      if (mStopping) {
        return;
      }
      slot = (mTake + mReady) % PAGES;
    }
    std::vector<VaultFile>& records = mPages[slot];
    if (records.empty()) {
      records.resize(mPageFiles);
    }
    const std::size_t count = fill(lastFileId, records);
    if (count > 0) {
      // Taken before the page is handed over: from then on the records are the caller's.
      lastFileId = records[count - 1].mFileId;
    }
    {
      boost::lock_guard<boost::mutex> guard(mMutex);
      if (count == 0) {
        return;
      }
      mCounts[slot] = count;
      ++mReady;
    }
    mForCaller.notify_one();
  }
}

}  // namespace zel
