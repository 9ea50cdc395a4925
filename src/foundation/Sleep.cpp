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

}  // namespace zel
