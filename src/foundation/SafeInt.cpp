/*
 * Turns both arithmetic failures into exceptions. Throwing is what keeps the noreturn promise, so
 * SafeInt stops before it stores a result that failed its check.
 */
#include "foundation/SafeInt.h"

#include "foundation/Exception.h"

void ZelSafeIntErrorHandler::SafeIntOnOverflow() {
  throw zel::Exception("ZelSafeIntErrorHandler::SafeIntOnOverflow", "ZelSafeIntErrorHandler::SafeIntOnOverflow",
                       __LINE__, zel::ExCode::IntegerOverflow, "Integer overflow");
}

void ZelSafeIntErrorHandler::SafeIntOnDivZero() {
  throw zel::Exception("ZelSafeIntErrorHandler::SafeIntOnDivZero", "ZelSafeIntErrorHandler::SafeIntOnDivZero", __LINE__,
                       zel::ExCode::DivideByZero, "Divide by zero");
}
