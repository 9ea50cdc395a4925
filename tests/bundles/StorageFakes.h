#pragma once

// Test storage for the bundle tests: the local file system over a temporary folder with faults and pauses on
// demand, and a gate that test threads open and upload workers wait at. Thread-safe: upload workers write while
// the test thread sets faults and reads the records.

#include "foundation/Checks.h"
#include "fs/WindowsFs.h"
#include "support/TestSupport.h"

#include <boost/make_shared.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace zel::test {

// Generous: the sanitizer builds run slowly on a loaded machine. Only a failing test waits this long.
inline constexpr int kGateTimeoutSeconds = 120;

// Closed until Open; Wait blocks (an interruption point of the waiting thread) until it is open. Arrivals are
// counted, so a test can wait until N threads stand at the gate. No wait lasts beyond the time-out, so a broken
// test fails instead of hanging.
class Gate {
 public:
  void Open() {
    boost::lock_guard<boost::mutex> lock(mMutex);
    mOpen = true;
    mChanged.notify_all();
  }
  // False when the time-out passed with the gate still closed.
  bool Wait() {
    boost::unique_lock<boost::mutex> lock(mMutex);
    ++mArrived;
    mChanged.notify_all();
    return mChanged.wait_for(lock, boost::chrono::seconds(kGateTimeoutSeconds), [this] { return mOpen; });
  }
  // Blocks until at least n threads have reached Wait; false after the time-out.
  bool WaitForArrivals(int n) {
    boost::unique_lock<boost::mutex> lock(mMutex);
    return mChanged.wait_for(lock, boost::chrono::seconds(kGateTimeoutSeconds), [&] { return mArrived >= n; });
  }
  int Arrived() {
    boost::lock_guard<boost::mutex> lock(mMutex);
    return mArrived;
  }

 private:
  boost::mutex mMutex;
  boost::condition_variable mChanged;
  bool mOpen = false;
  int mArrived = 0;
};

// The local file system with a hook in front of every whole-file write and read and every look at a path (a fault,
// a pause at a gate, a clock step), a record of the writes that completed, a count of the reads begun (in all and of
// each object), and objects that cannot be read.
class ScriptedStorageFs : public WindowsFs {
 public:
  using WindowsFs::ReadAll;
  using WindowsFs::Stat;
  using WindowsFs::WindowsFs;
  using WindowsFs::WriteAll;

  // Runs before each write with the write's number (1, 2, ...) and path; may throw or block.
  using Hook = std::function<void(int number, const Path& path)>;

  void SetBeforeWrite(Hook hook) {
    boost::lock_guard<boost::mutex> lock(mMutex);
    mBeforeWrite = std::move(hook);
  }
  // Runs before each whole-file read into a stream (a bundle download) with the read's number and path.
  void SetBeforeRead(Hook hook) {
    boost::lock_guard<boost::mutex> lock(mMutex);
    mBeforeRead = std::move(hook);
  }

  // Runs before each look at a path (Stat by path) with the look's number and path.
  void SetBeforeStat(Hook hook) {
    boost::lock_guard<boost::mutex> lock(mMutex);
    mBeforeStat = std::move(hook);
  }

  // The next `times` reads of the object (every one from now on when times is negative) fail after the read hook
  // and before anything reaches the stream, with 3017 and the message: a store or a disk that has the object and
  // cannot give it.
  void FailReads(const Path& object, int times, const std::string& message = "Input/output error") {
    boost::lock_guard<boost::mutex> lock(mMutex);
    mReadFaults[object.ToString()] = ReadFault{times, message};
  }

  void ReadAll(const Path& path, BinaryStream& destination) override {
    Hook hook;
    int number = 0;
    std::string fault;
    bool fails = false;
    {
      boost::lock_guard<boost::mutex> lock(mMutex);
      number = ++mReads;
      ++mReadsOf[path.ToString()];
      hook = mBeforeRead;
      if (const auto found = mReadFaults.find(path.ToString()); found != mReadFaults.end() && found->second.left != 0) {
        found->second.left -= found->second.left > 0 ? 1 : 0;
        fails = true;
        fault = found->second.message;
      }
    }
    if (hook) {
      hook(number, path);
    }
    if (fails) {
      throw Exception("zel::test::ScriptedStorageFs::ReadAll", "zel::test::ScriptedStorageFs::ReadAll", 0,
                      ExCode::ReadFailed, fault);
    }
    WindowsFs::ReadAll(path, destination);
  }
  bool Stat(const Path& path, FileStat& out) override {
    Hook hook;
    int number = 0;
    {
      boost::lock_guard<boost::mutex> lock(mMutex);
      number = ++mStats;
      hook = mBeforeStat;
    }
    if (hook) {
      hook(number, path);
    }
    return WindowsFs::Stat(path, out);
  }

  int Reads() {
    boost::lock_guard<boost::mutex> lock(mMutex);
    return mReads;
  }
  // The reads begun of one object, failed ones included.
  int Reads(const Path& object) {
    boost::lock_guard<boost::mutex> lock(mMutex);
    const auto found = mReadsOf.find(object.ToString());
    return found == mReadsOf.end() ? 0 : found->second;
  }

  void WriteAll(const Path& path, BinaryStream& source, bool encrypt) override {
    Hook hook;
    int number = 0;
    {
      boost::lock_guard<boost::mutex> lock(mMutex);
      number = ++mStarted;
      hook = mBeforeWrite;
    }
    if (hook) {
      hook(number, path);
    }
    WindowsFs::WriteAll(path, source, encrypt);
    boost::lock_guard<boost::mutex> lock(mMutex);
    mWritten.push_back(path.ToString());
  }

  int Started() {
    boost::lock_guard<boost::mutex> lock(mMutex);
    return mStarted;
  }
  std::vector<std::string> Written() {
    boost::lock_guard<boost::mutex> lock(mMutex);
    return mWritten;
  }

 private:
  struct ReadFault {
    int left = 0;  // reads still to fail; negative: all
    std::string message;
  };

  boost::mutex mMutex;
  Hook mBeforeWrite;
  Hook mBeforeRead;
  Hook mBeforeStat;
  int mStarted = 0;
  int mStats = 0;
  int mReads = 0;
  std::map<std::string, int> mReadsOf;
  std::map<std::string, ReadFault> mReadFaults;
  std::vector<std::string> mWritten;
};

// A write failure as the object store reports one.
[[noreturn]] inline void FailWrite(const std::string& message) {
  throw Exception("zel::test::ScriptedStorageFs::WriteAll", "zel::test::ScriptedStorageFs::WriteAll", 0,
                  ExCode::WriteFailed, message);
}

}  // namespace zel::test
