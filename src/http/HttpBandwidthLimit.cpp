#include "http/HttpBandwidthLimit.h"

#include "foundation/Checks.h"

namespace zel {

HttpBandwidthLimit::HttpBandwidthLimit(std::uint16_t limitKbps, std::int32_t mode, std::optional<TimePoint> start,
                                       std::optional<TimePoint> end)
    : mLimit(limitKbps), mMode(mode), mStart(start), mEnd(end) {}

bool HttpBandwidthLimit::ShouldEnforce() const {
  return ShouldEnforce(std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now()));
}

bool HttpBandwidthLimit::ShouldEnforce(TimePoint now) const {
  switch (mMode) {
    case 0:
      return false;
    case 1:
      return true;
    case 2:
      // An unset end lies after every instant; an unset start too, so it is never reached.
      return mStart.has_value() && *mStart <= now && (!mEnd.has_value() || now < *mEnd);
    default:
      ZEL_ASSERT(false);
  }
  return false;
}

}  // namespace zel
