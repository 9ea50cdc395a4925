#pragma once

// Joins the agent's loggers (Log.h) to log4cxx, for the few files that configure logging or hand a logger to
// log4cxx directly (LogSetup.cpp, tests). Everything else includes Log.h alone.

#include "foundation/Log.h"

#include <log4cxx/logger.h>

namespace zel {

// The agent's logger for a log4cxx logger: made on the first call for it and kept for the process; null for
// null. Thread-safe.
LoggerPtr WrapLogger(const log4cxx::LoggerPtr& logger);

// The log4cxx logger behind one of the agent's loggers (which must not be null).
const log4cxx::LoggerPtr& Log4cxxLogger(LoggerPtr logger);

}  // namespace zel
