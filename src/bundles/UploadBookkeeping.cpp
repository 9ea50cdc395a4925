/*
 * Keeps one entry for each registered bundle upload and, per group, the bytes still to be
 * uploaded. An upload normally passes through Register, Begin, Report and End; UploadRun's call
 * operator makes the Begin and End calls, and its Ticket calls Abandon as the fallback. End and
 * Abandon both lead to Remove, where the first to arrive erases the entry and a later one finds
 * nothing. Failures share one flag and one error text, and FailLocked decides whether a newer text
 * replaces an older one. Cancel takes out queued uploads itself but leaves running ones to their
 * own End.
 */
#include "bundles/UploadBookkeeping.h"

#include "bundles/BundleManager.h"
#include "bundles/BundleUploadTask.h"

#include <boost/format.hpp>

namespace zel {

bool UploadBookkeeping::Register(std::int64_t bundleId, std::uint64_t size, const std::string& taskName,
                                 std::string& group) {
  boost::lock_guard<boost::mutex> lock(mutex);
  if (mCancelled) {
    return false;
  }
  // The choice and the raise happen under one lock, so the next registration already sees these
  // bytes when it picks a group.
  group = BundleManager::ChooseUploadGroup(pending);
  for (auto& [name, bytes] : pending) {
    if (name == group) {
      bytes += size;
    }
  }
  Upload& upload = mUploads[bundleId];
  upload.group = group;
  upload.size = size;
  upload.taskName = taskName;
  return true;
}

bool UploadBookkeeping::Begin(std::int64_t bundleId) {
  boost::lock_guard<boost::mutex> lock(mutex);
  const auto it = mUploads.find(bundleId);
  if (mCancelled || it == mUploads.end()) {
    return false;
  }
  it->second.phase = Phase::Running;
  return true;
}

void UploadBookkeeping::Report(std::int64_t bundleId, bool success, const std::string& text) {
  boost::lock_guard<boost::mutex> lock(mutex);
  // A failure counts even when the upload has already left the map; only the reported mark needs
  // the entry.
  if (!success) {
    FailLocked(text, true);
  }
  const auto it = mUploads.find(bundleId);
  if (it != mUploads.end()) {
    it->second.reported = true;
  }
}

std::vector<std::string> UploadBookkeeping::Cancel(const char* text, bool withBundleId) {
  boost::lock_guard<boost::mutex> lock(mutex);
  mCancelled = true;
  std::vector<std::string> running;
  for (auto it = mUploads.begin(); it != mUploads.end();) {
    if (it->second.phase == Phase::Running) {
      running.push_back(it->second.taskName);
      ++it;
    } else {
      // Entries go in ascending id order. With ids 7 and 9 queued, the text for 9 remains when
      // errors are replaced; the text for 7 remains when earlier ones are kept and none was
      // recorded before.
      FailLocked(withBundleId ? boost::str(boost::format("%1% {bundle_id=%2%}") % text % it->first) : text,
                 !mKeepEarlierError);
      ReleaseLocked(it->second);
      it = mUploads.erase(it);
    }
  }
  changed.notify_all();
  return running;
}

// Queued uploads hold up the wait too, since the map must be empty; the loop also absorbs spurious
// wakeups.
void UploadBookkeeping::WaitUntilNoneRunning() {
  boost::unique_lock<boost::mutex> lock(mutex);
  while (!mUploads.empty()) {
    changed.wait(lock);
  }
}

bool UploadBookkeeping::HasOutstanding() {
  boost::lock_guard<boost::mutex> lock(mutex);
  return !mUploads.empty();
}

std::uint64_t UploadBookkeeping::PendingLocked() const {
  std::uint64_t sum = 0;
  for (const auto& entry : pending) {
    sum += entry.second;
  }
  return sum;
}

void UploadBookkeeping::FailLocked(const std::string& text, bool replace) {
  failed = true;
  if (replace || error.empty()) {
    error = text;
  }
}

void UploadBookkeeping::Fail(const std::string& text) {
  boost::lock_guard<boost::mutex> lock(mutex);
  FailLocked(text, true);
}

void UploadBookkeeping::Remove(std::int64_t bundleId, const char* unreported) noexcept {
  try {
    boost::lock_guard<boost::mutex> lock(mutex);
    const auto it = mUploads.find(bundleId);
    if (it == mUploads.end()) {
      return;
    }
    if (!it->second.reported) {
      // Nothing committed the bundle or says it is in storage: no file or block may end up pointing at it.
      FailLocked(boost::str(boost::format("%1% {bundle_id=%2%}") % unreported % bundleId), !mKeepEarlierError);
    }
    ReleaseLocked(it->second);
    mUploads.erase(it);
    changed.notify_all();
  } catch (...) {
    // Only a failing lock gets here; nothing can be done about it on a destructor's path.
  }
}

void UploadBookkeeping::ReleaseLocked(const Upload& upload) {
  for (auto& [name, bytes] : pending) {
    if (name == upload.group) {
      // Raised once before queueing and released once here; the check only guards the invariant.
      bytes = bytes >= upload.size ? bytes - upload.size : 0;
    }
  }
}

void UploadRun::operator()() const {
  if (!ticket->state->Begin(ticket->bundleId)) {
    return;
  }
  // The destructor calls End even when the upload throws. This happens before the ticket can call
  // Abandon, which then finds no entry.
  struct EndOfRun {
    const Ticket& ticket;
    ~EndOfRun() { ticket.state->End(ticket.bundleId); }
  } end{*ticket};
  (*upload)();
}

}  // namespace zel
