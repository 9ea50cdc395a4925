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
#include <vector>

struct sqlite3_stmt;

namespace zel {
namespace {

inline LoggerPtr zelLogger() {
  static const LoggerPtr logger = GetNamedLogger("Database");
  return logger;
}

// The compiled statement(s) of a registry id, as BaseDb::GetStatement(Sequence) gave them; 5004 naming the id when
// there are none. The cleanup and restore groups are compiled only by the operation that starts their work, and
// an unregistered id must fail loudly rather than run nothing.
inline sqlite3_stmt* RequireStatement(sqlite3_stmt* statement, int id) {
  if (statement == nullptr) {
    ZEL_THROW(ExCode::Database, "Statement is not registered on this connection {id=" + std::to_string(id) + "}");
  }
  return statement;
}
inline std::vector<sqlite3_stmt*> RequireStatement(std::vector<sqlite3_stmt*> statements, int id) {
  if (statements.empty()) {
    ZEL_THROW(ExCode::Database, "Statement is not registered on this connection {id=" + std::to_string(id) + "}");
  }
  return statements;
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
