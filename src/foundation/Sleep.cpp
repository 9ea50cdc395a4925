#include "foundation/Sleep.h"

#include <boost/chrono/duration.hpp>
#include <boost/thread/thread.hpp>

namespace zel {

void SleepMilliseconds(std::uint16_t milliseconds) {
  if (milliseconds == 0) {
    boost::this_thread::interruption_point();
    return;
  }
  boost::this_thread::sleep_for(boost::chrono::milliseconds(milliseconds));
}

void SleepSeconds(std::uint16_t seconds) {
  if (seconds == 0) {
    boost::this_thread::interruption_point();
    return;
  }
  // 32 bits hold the longest sleep, 65,535,000 ms; the 16-bit millisecond sleep would not.
  boost::this_thread::sleep_for(boost::chrono::milliseconds(static_cast<std::uint32_t>(seconds) * 1000U));
}

}  // namespace zel
