#pragma once

// ZEL_CHECK_TEXT(condition, text): ZEL_ASSERT with the text the failure is known by in logs and reports ("Assert
// failed! " + text at ERROR, then zel::Exception 9001 with the message text), for the jobs' checks whose known
// text names the expression of an earlier design rather than the one the code tests.

#include "foundation/Checks.h"

#define ZEL_CHECK_TEXT(condition, text)                                                                \
  do {                                                                                                 \
    if (!(condition)) {                                                                                \
      ::zel::detail::FailCheck(zelLogger(), std::string("Assert failed! ") + (text), (text), __FILE__, \
                               __PRETTY_FUNCTION__, __LINE__);                                         \
    }                                                                                                  \
  } while (0)
