#include "os/DotLock.h"

#include "foundation/Exception.h"
#include "foundation/ProcessStream.h"
#include "os/Helpers.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace zel {
namespace {

namespace fs = std::filesystem;
using test::ExpectError;
using test::LogCapture;

class DotLockTest : public ::testing::Test {
 protected:
  // The 3048 a held lock gives, with its ERROR line.
  void ExpectHeldElsewhere(DotLock& lock) {
    LogCapture capture;
    ExpectError([&] { lock.try_lock(); }, ExCode::LockFailed,
                "Failed to lock. {filename=" + mFile.string() + ", errmsg=Resource temporarily unavailable}");
    EXPECT_EQ(capture.Messages("ERROR"), std::vector<std::string>{"Could not open lock file: " + mFile.string() +
                                                                  ".  Resource temporarily unavailable (11)"});
  }

  // The descriptor this process holds on the lock file, -1 when none.
  int FindLockDescriptor() const {
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
      std::error_code error;
      if (fs::read_symlink(entry.path(), error) == mFile) {
        return std::stoi(entry.path().filename().string());
      }
    }
    return -1;
  }

  test::TempFolder mTemp{"DotLockTest"};
  const fs::path mDir = mTemp.Get();
  const fs::path mFile = mDir / "backup-running.lock";
};

TEST_F(DotLockTest, CreatesTheFileWhenLockingAndKeepsIt) {
  {
    DotLock idle(mFile.string());
    idle.unlock();  // never held: nothing
  }
  EXPECT_FALSE(fs::exists(mFile));

  DotLock lock(mFile.string());
  EXPECT_TRUE(lock.try_lock());
  EXPECT_TRUE(fs::is_regular_file(mFile));
  EXPECT_EQ(fs::file_size(mFile), 0u);
  lock.unlock();
  lock.unlock();
  EXPECT_TRUE(fs::is_regular_file(mFile));
  EXPECT_EQ(fs::file_size(mFile), 0u);
  // Taken again over the existing file.
  EXPECT_TRUE(lock.try_lock());
}

TEST_F(DotLockTest, ExcludesEveryOtherHolderInThisProcess) {
  DotLock first(mFile.string());
  DotLock second(mFile.string());
  EXPECT_TRUE(first.try_lock());
  ExpectHeldElsewhere(second);
  // A second try on the holder fails the same way and keeps the lock held.
  ExpectHeldElsewhere(first);
  ExpectHeldElsewhere(second);
  first.unlock();
  EXPECT_TRUE(second.try_lock());
  second.unlock();

  // The jobs' guard: a held lock makes its constructor throw.
  {
    std::unique_lock<DotLock> guard(first, std::try_to_lock);
    EXPECT_TRUE(guard.owns_lock());
    EXPECT_THROW(std::unique_lock<DotLock>(second, std::try_to_lock), Exception);
  }
  EXPECT_TRUE(second.try_lock());
}

TEST_F(DotLockTest, ExcludesAnotherProcess) {
  // util-linux flock(1) takes the same kind of lock from a child process; -n: fail at once with 1.
  const std::string probe = "flock -n '" + mFile.string() + "' true";
  DotLock lock(mFile.string());
  EXPECT_TRUE(lock.try_lock());
  EXPECT_EQ(ExecuteScript(probe), 1);
  lock.unlock();
  EXPECT_EQ(ExecuteScript(probe), 0);
}

TEST_F(DotLockTest, ChildrenStartedWhileHeldDoNotKeepTheLock) {
  DotLock lock(mFile.string());
  EXPECT_TRUE(lock.try_lock());
  // Runs until its input ends, so it is still running below.
  ProcessStream child(ProcessStreamMode::Write);
  child.Execute("exec cat > /dev/null");
  lock.unlock();
  DotLock other(mFile.string());
  EXPECT_TRUE(other.try_lock());
  EXPECT_EQ(child.Close(), 0);
  other.unlock();

  // A child being started holds a copy of every descriptor until its program runs, close-on-exec or not (the
  // parent of a spawn resumes before the copies are closed). Here the copy is held on purpose: unlocking must
  // still let the next holder in at once.
  int go[2];
  ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
  windows::ScopedHandle goIn(go[0]);
  windows::ScopedHandle goOut(go[1]);
  EXPECT_TRUE(lock.try_lock());
  const pid_t starting = ::fork();
  ASSERT_GE(starting, 0);
  if (starting == 0) {
    goOut.Close();
    char word = 0;
    ::_exit(::read(goIn.Get(), &word, 1) >= 0 ? 0 : 1);
  }
  goIn.Close();
  lock.unlock();
  EXPECT_TRUE(other.try_lock());
  goOut.Close();
  int status = 0;
  ASSERT_EQ(::waitpid(starting, &status, 0), starting);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST_F(DotLockTest, ReleasedWhenTheHoldingProcessEnds) {
  int ready[2];
  int go[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
  windows::ScopedHandle readyIn(ready[0]);
  windows::ScopedHandle readyOut(ready[1]);
  windows::ScopedHandle goIn(go[0]);
  windows::ScopedHandle goOut(go[1]);

  const pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    // The holder takes the lock, says so, waits for the word and ends without unlocking (as a crash would).
    char taken = 'n';
    try {
      auto* held = new DotLock(mFile.string());
      taken = held->try_lock() ? 'y' : 'n';
    } catch (...) {
    }
    goOut.Close();
    char word = 0;
    if (::write(readyOut.Get(), &taken, 1) == 1 && ::read(goIn.Get(), &word, 1) >= 0) {
      ::_exit(0);
    }
    ::_exit(1);
  }
  readyOut.Close();
  goIn.Close();

  char taken = 0;
  ASSERT_EQ(::read(readyIn.Get(), &taken, 1), 1);
  EXPECT_EQ(taken, 'y');
  DotLock other(mFile.string());
  ExpectHeldElsewhere(other);

  goOut.Close();
  int status = 0;
  ASSERT_EQ(::waitpid(holder, &status, 0), holder);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(other.try_lock());
}

TEST_F(DotLockTest, FailuresToLock) {
  const fs::path missing = mDir / "missing" / "backup-running.lock";
  DotLock lock(missing.string());
  {
    LogCapture capture;
    ExpectError([&] { lock.try_lock(); }, ExCode::LockFailed,
                "Failed to lock. {filename=" + missing.string() + ", errmsg=No such file or directory}");
    EXPECT_EQ(capture.Messages("ERROR"), std::vector<std::string>{"Could not open lock file: " + missing.string() +
                                                                  ".  No such file or directory (2)"});
  }
  EXPECT_FALSE(fs::exists(missing.parent_path()));
  lock.unlock();  // not held

  ExpectError([&] { lock.lock(); }, ExCode::NotImplemented, "");
}

TEST_F(DotLockTest, FailedCloseThrowsFromUnlockButNotFromTheDestructor) {
  const std::string closeError =
      "Could not close lock file: " + mFile.string() + ".  Bad file descriptor (" + std::to_string(EBADF) + ")";
  {
    DotLock lock(mFile.string());
    ASSERT_TRUE(lock.try_lock());
    const int descriptor = FindLockDescriptor();
    ASSERT_GE(descriptor, 0);
    ASSERT_EQ(::close(descriptor), 0);  // behind the lock's back: its own close must fail
    LogCapture capture;
    ExpectError([&] { lock.unlock(); }, ExCode::UnlockFailed,
                "Failed to unlock. {filename=" + mFile.string() + ", errmsg=Bad file descriptor}");
    EXPECT_EQ(capture.Messages("ERROR"), std::vector<std::string>{closeError});
    lock.unlock();  // counts as not held now
  }
  LogCapture capture;
  {
    DotLock lock(mFile.string());
    ASSERT_TRUE(lock.try_lock());
    const int descriptor = FindLockDescriptor();
    ASSERT_GE(descriptor, 0);
    ASSERT_EQ(::close(descriptor), 0);
    // Leaving the scope must not end the process.
  }
  EXPECT_EQ(capture.Messages("ERROR"), std::vector<std::string>{closeError});
}

}  // namespace
}  // namespace zel
