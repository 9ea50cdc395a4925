// The restore's read-ahead of the file cursor, stopped where either side waits: the walk interrupted while it waits
// for the page the reader is reading, and the reader waiting for a free page when the walk lets it go; the pages it
// reads ahead stay within their bound meanwhile; and another database renamed into the path, which it does not read.

#include "vaultdb/RestoreFileReader.h"

#include "vaultdb/VaultFile.h"
#include "vaultdb/VaultRowsFixture.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <boost/thread/thread.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <future>
#include <mutex>
#include <numeric>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace {

using zel::RestoreFileReader;
using zel::test::VersionRow;

// The pages the reader turned to, and a gate it may be held at.
class PageGate {
 public:
  // On the reader's thread: records the page, then waits at the gate when told to.
  void Arrive(std::size_t page, bool hold) {
    std::unique_lock<std::mutex> lock(mMutex);
    mReached.push_back(page);
    mChanged.notify_all();
    // Bounded only so that a broken stop fails the test instead of hanging it.
    if (hold && !mChanged.wait_for(lock, std::chrono::seconds(60), [this] { return mOpen; })) {
      ADD_FAILURE() << "the gate was never opened {page=" << page << "}";
    }
  }
  void Open() {
    const std::lock_guard<std::mutex> lock(mMutex);
    mOpen = true;
    mChanged.notify_all();
  }
  void AwaitReached(std::size_t pages) {
    std::unique_lock<std::mutex> lock(mMutex);
    ASSERT_TRUE(mChanged.wait_for(lock, std::chrono::seconds(60), [&] { return mReached.size() >= pages; }));
  }
  std::vector<std::size_t> Reached() {
    const std::lock_guard<std::mutex> lock(mMutex);
    return mReached;
  }

 private:
  std::mutex mMutex;
  std::condition_variable mChanged;
  std::vector<std::size_t> mReached;
  bool mOpen = false;
};

class RestoreFileReaderTest : public zel::test::VaultRowsFixture {
 protected:
  // Pages of a few rows, many more of them than the reader keeps.
  static constexpr std::size_t kPageFiles = 3;
  static constexpr std::int64_t kFiles = 10 * RestoreFileReader::PAGES * kPageFiles;

  void SetUp() override {
    VaultRowsFixture::SetUp();
    AddConfiguration("c", 30);
    AddSnapshot(1, 1600000000, 1, "c");
    AddDirectory(5, 0, "/home");
    Sql("begin;");
    for (std::int64_t id = 1; id <= kFiles; ++id) {
      AddFile(VersionRow(id).Directory(5));
    }
    Sql("commit;");
  }

  std::unique_ptr<RestoreFileReader> Reader(PageGate& gate, std::size_t holdAt) {
    return std::make_unique<RestoreFileReader>(
        db, 1, "c", kPageFiles, [&gate, holdAt](std::size_t page) { gate.Arrive(page, page == holdAt); });
  }
};

TEST_F(RestoreFileReaderTest, StopsWhileReadingAhead) {
  {
    SCOPED_TRACE("the walk interrupted while it waits for the page being read");
    PageGate gate;
    std::size_t taken = 0;
    std::promise<void> firstTaken;
    std::atomic<bool> interrupted{false};
    boost::thread walk([&] {
      const std::unique_ptr<RestoreFileReader> reader = Reader(gate, 1);
      try {
        zel::VaultFile* records = nullptr;
        while (reader->Next(records) > 0) {
          if (++taken == 1) {
            firstTaken.set_value();
          }
        }
      } catch (const boost::thread_interrupted&) {
        interrupted = true;
        // The reader goes on only now: its page comes too late, and the stop must end it all the same.
        gate.Open();
      }
    });
    // The walk has its first page and is on its way to wait for the next, which the reader is held before.
    firstTaken.get_future().wait();
    gate.AwaitReached(2);
    walk.interrupt();
    walk.join();
    EXPECT_TRUE(interrupted);
    EXPECT_EQ(taken, 1u);
  }
  {
    SCOPED_TRACE("the reader waiting for a free page");
    PageGate gate;
    std::unique_ptr<RestoreFileReader> reader = Reader(gate, RestoreFileReader::PAGES + 100);
    zel::VaultFile* records = nullptr;
    ASSERT_EQ(reader->Next(records), kPageFiles);
    EXPECT_EQ(records[0].mFileId, 1);
    // The page held and three ahead are read: the reader waits for a free page for the next one when it is let go.
    gate.AwaitReached(RestoreFileReader::PAGES + 1);
    reader.reset();
    EXPECT_EQ(gate.Reached(), (std::vector<std::size_t>{0, 1, 2, 3, 4}));
  }
}

// Another database renamed into the path once the database is open is not read, however alike: the reader opens the
// file by its path, and refuses one other than the database connection has open as a file it cannot open, before
// it turns to its first page.
TEST_F(RestoreFileReaderTest, RefusesAnotherFileRenamedIntoThePath) {
  const std::string path = db.GetPath().ToString();
  const auto identity = [](const std::string& file) {
    struct stat status {};
    EXPECT_EQ(::stat(file.c_str(), &status), 0) << file;
    return zel::VaultDb::FileIdentity{status.st_dev, status.st_ino};
  };
  const zel::VaultDb::FileIdentity opened = db.GetOpenFileIdentity();
  EXPECT_EQ(opened, identity(path));
  const std::string other = folder.File("other.db");
  Sql("vacuum into " + Quoted(other) + ";");
  std::filesystem::rename(other, path);
  // The database's identity is the file its connection has open, not what the path names now.
  EXPECT_EQ(db.GetOpenFileIdentity(), opened);
  EXPECT_NE(identity(path), opened);
  PageGate gate;
  const std::unique_ptr<RestoreFileReader> reader = Reader(gate, RestoreFileReader::PAGES + 100);
  zel::VaultFile* records = nullptr;
  const zel::Exception e = zel::test::ThrownError([&] { reader->Next(records); });
  EXPECT_EQ(e.GetOriginatingErrorCode(), zel::ExCode::Database) << e.GetFullDescription();
  EXPECT_NE(e.GetFullDescription().find("Failed to open the database file"), std::string::npos)
      << e.GetFullDescription();
  EXPECT_EQ(records, nullptr);
  EXPECT_TRUE(gate.Reached().empty());
}

// Where the database's own file cannot be told, the reader reads on the database's own connection, not on the file
// the path names: another file renamed into the path is not read, and the rows are the database's.
TEST_F(RestoreFileReaderTest, WithoutTheFileIdentityReadsOnTheDatabasesOwnConnection) {
  struct Restore {
    bool allowed;
    ~Restore() { zel::VaultDb::AllowFileIdentity(allowed); }
  } restore{zel::VaultDb::AllowFileIdentity(false)};
  const std::string path = db.GetPath().ToString();
  const std::string other = folder.File("other.db");
  // A copy with only the first ten files, renamed into the path; the database keeps all of its own.
  Sql("pragma wal_checkpoint(truncate);");
  Sql("vacuum into " + Quoted(other) + ";");
  sqlite3* copy = nullptr;
  ASSERT_EQ(sqlite3_open(other.c_str(), &copy), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(copy, "delete from files where fileid > 10;", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(copy);
  std::filesystem::rename(other, path);
  PageGate gate;
  const std::unique_ptr<RestoreFileReader> reader = Reader(gate, RestoreFileReader::PAGES + 100);
  std::vector<std::int64_t> ids;
  zel::VaultFile* records = nullptr;
  for (std::size_t count = reader->Next(records); count > 0; count = reader->Next(records)) {
    for (std::size_t i = 0; i < count; ++i) {
      ids.push_back(records[i].mFileId);
    }
  }
  std::vector<std::int64_t> expected(static_cast<std::size_t>(kFiles));
  std::iota(expected.begin(), expected.end(), 1);
  EXPECT_EQ(ids, expected);
}

}  // namespace
