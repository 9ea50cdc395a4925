#pragma once

// zel::BundleUploadTask: the work of writing one closed bundle to the vault in storage, on a worker of the thread
// pool. It digests the bundle (MD5), writes the object "BACKUPS/v2.0/<vault id>/BUNDLES/<id, ten digits or more>"
// with that MD5 (the store refuses bytes that do not match it), with up to three attempts one directly after the
// other, and then reports to its callback: (bundle, success, MD5 text, upload seconds, error text). The bundle
// manager's callback commits the bundle to the vault database or records the failure; the cleanup engine's
// repacker passes its own.
//
// Outcomes of operator():
//   written            callback(success true, MD5, whole seconds of the successful attempt)
//   three failures     the exception gets a 4010 frame "bundle write failure"; callback(false, "", seconds 0,
//                      "Error <originating code> (<originating message>). uploading bundle file. {bundleid= <id>}")
//   standard exception callback(false, "", 0, "")
//   interruption       passes on; the callback is not called
// A zel::Exception from the callback leaves with a 9014 frame, a standard one as 4011 with its message; an
// interruption passes on.
//
// Ownership: the task owns the bundle it was given (the filler moves its bundle in: no bytes are copied) and shares
// the storage file system; copies of the task are independent. The callback gets the bundle to change: once done
// with it, it may take its buffer for the next bundle (Bundle::TakeBuffer). Threads: one task runs on one worker;
// the callback runs on that worker.

#include "fs/AbstractFs.h"
#include "tasks/Schedule.h"
#include "vaultdb/Bundle.h"

#include <boost/function.hpp>

#include <cstdint>
#include <string>

namespace zel {

class BundleUploadTask {
 public:
  using Callback = boost::function<void(Bundle& bundle, bool success, const std::string& md5,
                                        std::int64_t uploadSeconds, const std::string& error)>;

  // Attempts per bundle.
  static constexpr int ATTEMPTS = 3;

  // now: the clock that times the writes (the steady clock; tests drive their own).
  BundleUploadTask(std::string vaultId, Bundle bundle, AbstractFsPtr storage, Callback callback,
                   NowFunction now = SteadyNow);

  // Writes the bundle and calls the callback (above).
  void operator()();

  // Writes the object; returns its MD5. Throws the last attempt's exception (with a 9014 frame) when all three
  // failed.
  std::string WriteBundleFile();

  const Bundle& GetBundle() const { return mBundle; }
  // Whole seconds of the successful attempt (0 before).
  std::int64_t GetUploadSeconds() const { return mUploadSeconds; }

 private:
  std::string mVaultId;
  AbstractFsPtr mStorageFs;
  Bundle mBundle;
  std::int64_t mUploadSeconds;
  Callback mCallback;
  NowFunction mNow;
};

}  // namespace zel
