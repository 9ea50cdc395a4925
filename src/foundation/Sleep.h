#pragma once

#include <cstdint>

namespace zel {

// Sleeps the calling thread for the given milliseconds as a thread interruption point: a pending or arriving
// interruption ends the sleep by throwing boost::thread_interrupted. 0 only checks for an interruption.
void SleepMilliseconds(std::uint16_t milliseconds);

// The same for whole seconds (at most 65,535 s, a single sleep rather than a loop of shorter ones).
void SleepSeconds(std::uint16_t seconds);

}  // namespace zel
