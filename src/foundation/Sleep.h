#pragma once

#include <cstdint>

namespace zel {

// Sleeps the calling thread for the given milliseconds as a thread interruption point: a pending or arriving
// interruption ends the sleep by throwing boost::thread_interrupted. 0 only checks for an interruption.
void SleepMilliseconds(std::uint16_t milliseconds);

}  // namespace zel
