#pragma once

// zel::RestoreFileReader: reads the restore's file cursor ahead, on a thread and a read-only connection of its own to
// the vault database file, so that the restore's walk finds its next page of records filled when it gets there
// instead of reading and filling it itself under the vault database's lock. The connection opens the file by its
// path, and reads it only when it is the very file the database's own connection has open (its device and inode,
// taken when the reader is made): another file renamed into the path since is refused, not read.
//
// What it yields is what VaultDb::GetNextRestoreFiles gives page after page from the start (last file id -1, then
// the last id of each page), up to the first empty page: the same statement text (VaultDb::CatalogueSql), each page
// read and each row filled by the same function (VaultDb::ReadRestoreFiles). The connection sees what is committed
// to the file: the rows of files and directories, which the cursor reads and a restore never writes. It sees neither
// the temporary tables of the database's own connection nor what that connection has not committed; the cursor
// reads neither.
//
// Errors: a failure to open the file (5004: SQLite refuses it, or the path names another file than the database's
// connection has open) or of a page's query (5004 with a 9014 frame, as GetNextRestoreFiles throws it) reaches Next
// after the pages read before it, in the place the cursor meets it; a row that cannot be read whole is a record that
// says so, as there. Nothing is read after a failure, and Next throws it at every later call. Where the database's
// own file cannot be told (VaultDb::GetOpenFileIdentity: a SQLite whose file object is not one it knows), the reader
// logs a warning and reads the pages on the database's own connection instead (VaultDb::GetNextRestoreFiles, under
// its lock, still ahead of the walk), rather than fail every restore or read a file it cannot check.
//
// Memory: PAGES pages of pageFiles records, made as first needed and reused: the one the caller holds and the others
// filled, or being filled, ahead of it. The connection keeps a page cache of 1 MiB at most.
//
// Threads: the constructor starts the reading thread; Next and the destructor are called from one thread (the
// walk's). The destructor stops the reading (a query under way is interrupted), and joins the thread also while its
// caller is being interrupted; it never throws. The database's own connection must stay open meanwhile: its close
// returns the file to rollback-journal mode, which a second connection prevents.

#include "foundation/Path.h"
#include "vaultdb/VaultDb.h"
#include "vaultdb/VaultFile.h"

#include <boost/noncopyable.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace zel {

class RestoreFileReader : private boost::noncopyable {
 public:
  // Pages in flight: the caller's and three ahead, enough that the walk does not wait on a page while a folder of
  // small files goes by.
  static constexpr std::size_t PAGES = 4;

  // Called on the reading thread as it turns to the next page (its number, from 0), before it waits for a free one:
  // tests follow and hold the reader there.
  using PageHook = std::function<void(std::size_t page)>;

  // Starts reading the cursor of the snapshot and configuration from the open database's file, pageFiles records a
  // page (at least one).
  RestoreFileReader(VaultDb& database, std::int64_t snapshotId, std::string backupConfigurationId,
                    std::size_t pageFiles, PageHook beforePage = PageHook());
  ~RestoreFileReader();

  // The next page in file order, waiting for it (an interruption point): records receives its first record and the
  // count is returned; 0 (records null) once the cursor is at its end. The page is the caller's until the next call,
  // records changes included; the page before goes back to the reader. Throws the reading's failure in its place.
  std::size_t Next(VaultFile*& records);

 private:
  void Run();
  // Opens the read-only connection and compiles the cursor's statement; 5004 when SQLite refuses, or when the file
  // opened is not the database's.
  void Open(sqlite3*& connection, sqlite3_stmt*& statement) const;
  // Reads pages into the free slots until the cursor's end, a failure or a stop; fill reads the page after
  // lastFileId into the records (on the reader's connection, or on the database's own).
  void ReadPages(const std::function<std::size_t(std::int64_t lastFileId, std::vector<VaultFile>& records)>& fill);

  // Set at construction.
  VaultDb& mDatabase;
  const Path mDatabaseFile;
  // None: the database's own file cannot be told, and the pages are read on its own connection instead.
  const std::optional<VaultDb::FileIdentity> mDatabaseIdentity;
  const std::int64_t mSnapshotId;
  const std::string mBackupConfigurationId;
  const std::size_t mPageFiles;
  const PageHook mBeforePage;

  // Slot i belongs to the reader while it is neither waiting nor held, to the caller while held: never to both.
  std::array<std::vector<VaultFile>, PAGES> mPages;
  std::array<std::size_t, PAGES> mCounts{};

  boost::mutex mMutex;
  // Guarded by mMutex. The pages waiting are the mReady slots from mTake on (cyclically); the caller holds the slot
  // before mTake when mHeld.
  boost::condition_variable mForCaller;  // a page waits, or the reading is over
  boost::condition_variable mForReader;  // a slot is free, or the reading must stop
  std::size_t mTake = 0;
  std::size_t mReady = 0;
  bool mHeld = false;
  bool mFinished = false;
  bool mStopping = false;
  std::exception_ptr mFailure;
  sqlite3* mConnection = nullptr;  // while the reader has it open, for the interruption of a query at a stop

  boost::thread mThread;  // last: started once the rest is made
};

}  // namespace zel
