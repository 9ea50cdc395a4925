#pragma once

// zel::HttpBandwidthLimit: one speed cap for HTTP transfers and the rule that says when it applies. The client holds
// one for uploads and one for downloads and consults both whenever it sets up an attempt; a cap that applies goes
// to libcurl as bytes per second (limit x 125). A plain copyable record without locks: the client guards its two.
//
// Modes: 0 never applies (the default), 1 always applies, 2 applies inside [start, end) of absolute UTC time (not a
// daily window). An unset start or end counts as later than every instant: without a start mode 2 never applies,
// without an end it applies from the start on. Any other mode fails ShouldEnforce with code 9001 "false".

#include <chrono>
#include <cstdint>
#include <optional>

namespace zel {

class HttpBandwidthLimit {
 public:
  using TimePoint = std::chrono::sys_time<std::chrono::microseconds>;

  HttpBandwidthLimit() = default;
  HttpBandwidthLimit(std::uint16_t limitKbps, std::int32_t mode, std::optional<TimePoint> start = std::nullopt,
                     std::optional<TimePoint> end = std::nullopt);

  std::uint16_t GetLimit() const { return mLimit; }
  std::int32_t GetMode() const { return mMode; }
  const std::optional<TimePoint>& GetStart() const { return mStart; }
  const std::optional<TimePoint>& GetEnd() const { return mEnd; }

  // Whether the cap applies now (the system clock), or at the given instant.
  bool ShouldEnforce() const;
  bool ShouldEnforce(TimePoint now) const;

  // The cap handed to libcurl: limit x 125 bytes per second (0 means no cap to libcurl).
  std::int64_t GetBytesPerSecond() const { return static_cast<std::int64_t>(mLimit) * 125; }

 private:
  std::uint16_t mLimit = 0;  // kilobits per second
  std::int32_t mMode = 0;
  std::optional<TimePoint> mStart;
  std::optional<TimePoint> mEnd;
};

}  // namespace zel
