/*
 * Rate-limits progress events: Tick decides under the mutex whether an event is due, records it
 * there, and then builds and publishes the payload with the mutex released. Start supplies the
 * limits, channel and source that Tick relies on, and Reset clears the last post so that the next
 * tick is due at once. The clock and publisher are replaceable functions chosen at construction.
 */
#include "backup/ProgressReporter.h"

#include "foundation/Checks.h"
#include "foundation/TimeHelpers.h"
#include "tasks/Dispatcher.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/make_shared.hpp>
#include <nlohmann/json.hpp>

#include <utility>

namespace zel {

namespace {

ProgressReporter::Clock DefaultClock() {
  return [] { return boost::posix_time::microsec_clock::universal_time(); };
}

ProgressReporter::Publisher DefaultPublisher() {
  return [](const std::string& channel, const nlohmann::json& payload) {
    // The dispatcher is looked up at each publication, not when the reporter is constructed.
    Dispatcher::GetInstance()->Publish(channel, payload, true);
  };
}

}  // namespace

ProgressReporter::ProgressReporter() : ProgressReporter(Seams()) {}

ProgressReporter::ProgressReporter(Seams seams)
    : mClock(seams.clock ? std::move(seams.clock) : DefaultClock()),
      mPublish(seams.publish ? std::move(seams.publish) : DefaultPublisher()),
      mLastPostTime(boost::posix_time::not_a_date_time),
      mLastPercentage(0),
      mMinPercentStep(0),
      mMinSeconds(0),
      mMaxSeconds(0),
      mSource(nullptr),
      mStarted(false),
      mPostCount(0) {}

ProgressReporter::~ProgressReporter() = default;

void ProgressReporter::Start(const std::string& channel, int minSeconds, int maxSeconds, int minPercentStep,
                             IProgressDataSource* source) {
  std::lock_guard<std::mutex> lock(mMutex);
  mLastPostTime = boost::posix_time::not_a_date_time;
  mLastPercentage = 0;
  mStarted = true;
  mChannel = channel;
  mMinSeconds = minSeconds;
  mMaxSeconds = maxSeconds;
  mMinPercentStep = minPercentStep;
  mSource = source;
}

void ProgressReporter::Reset() {
  std::lock_guard<std::mutex> lock(mMutex);
  mLastPostTime = boost::posix_time::not_a_date_time;
  mLastPercentage = 0;
}

bool ProgressReporter::IsStarted() const {
  std::lock_guard<std::mutex> lock(mMutex);
  return mStarted;
}

void ProgressReporter::Tick(bool force) {
  IProgressDataSource* source = nullptr;
  std::string channel;
  std::uint32_t percent = 0;
  boost::posix_time::ptime previousTime;
  int previousPercentage = 0;
  std::uint64_t post = 0;
  {
    std::lock_guard<std::mutex> lock(mMutex);
    // Until Start has run, mSource is null, so this test must come before the percentage is read.
    if (!mStarted) {
      return;
    }
    const boost::posix_time::ptime now = mClock();
    percent = mSource->GetProgressPercentage();

    bool due = false;
    if (mLastPostTime.is_not_a_date_time()) {
      due = true;
    } else {
      // The casts make every comparison unsigned: a maxSeconds of -1 becomes 4294967295, which in
      // practice turns the time limit off.
      const auto elapsed = static_cast<std::uint64_t>(SecondsBetween(now, mLastPostTime));
      if (elapsed > static_cast<std::uint64_t>(static_cast<std::uint32_t>(mMaxSeconds))) {
        due = true;
      } else if (elapsed > static_cast<std::uint64_t>(static_cast<std::uint32_t>(mMinSeconds)) &&
                 percent - static_cast<std::uint32_t>(mLastPercentage) > static_cast<std::uint32_t>(mMinPercentStep)) {
        // With minPercentStep 2 and a last percentage of 10, 12 is not enough (2 > 2 fails) but 13
        // is.
        due = true;
      }
    }
    // A forced post is recorded like a due one, so it also restarts the interval for later ticks.
    if (!due && !force) {
      return;
    }
    // The post is recorded before it goes out, so that a concurrent tick sees it and does not post the same step.
    previousTime = mLastPostTime;
    previousPercentage = mLastPercentage;
    mLastPostTime = now;
    mLastPercentage = static_cast<int>(percent);
    post = ++mPostCount;
    // Copied under the lock because a concurrent Start may replace both members while the payload
    // is being built.
    source = mSource;
    channel = mChannel;
  }

  try {
    ZEL_LOG_DEBUG("Posting progress message percent complete " << percent);
    const nlohmann::json payload = source->GetProgressPayload();
    mPublish(channel, payload);
  } catch (Exception& e) {
    ZEL_LOG_WARN("\n" << e.GetFullDescription() << "\n");
    e.AddStackFrame(boost::make_shared<StackFrameInfo>(ZEL_FILE_NAME, ZEL_FUNCTION_NAME, __LINE__, ExCode::Rethrown,
                                                       std::string()));
    throw;
  } catch (...) {
    // The first lock ended with its block, so the mutex is taken again. If post 7 fails after post
    // 8 was recorded, the count is 8 and the newer record stays.
    std::lock_guard<std::mutex> lock(mMutex);
    if (mPostCount == post) {
      mLastPostTime = previousTime;
      mLastPercentage = previousPercentage;
    }
    throw;
  }
}

}  // namespace zel
