#pragma once

// For the VaultDb*.cpp files only: the "Database" logger and the catch every query ends with.
//
// Each VaultDb*.cpp includes this header inside nothing else; the zelLogger() below, in an unnamed namespace of
// zel, is what the ZEL_* macros of VaultDb's members find (before the program logger), so their traces, checks
// and warnings go to "Database".

#include "foundation/Checks.h"
#include "foundation/Log.h"

#include <boost/make_shared.hpp>

#include <string>

namespace zel {
namespace {

inline LoggerPtr zelLogger() {
  static const LoggerPtr logger = GetNamedLogger("Database");
  return logger;
}

}  // namespace
}  // namespace zel

// The common catch of a vault query: a zel::Exception is logged at WARN (between newlines), gets a frame with
// code 9014 and an empty message naming this function, and is rethrown; every other exception passes untouched.
#define VAULTDB_CATCH()                                                                       \
  catch (::zel::Exception & zelVaultException_) {                                             \
    ZEL_LOG_WARN("\n" << zelVaultException_.GetFullDescription() << "\n");                    \
    zelVaultException_.AddStackFrame(::boost::make_shared<::zel::StackFrameInfo>(             \
        ZEL_FILE_NAME, ZEL_FUNCTION_NAME, __LINE__, ::zel::ExCode::Rethrown, std::string())); \
    throw;                                                                                    \
  }
