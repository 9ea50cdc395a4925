/*
 * Thin wrappers over a vault database query and an exception's stack frames.
 */
#include "cleanup/CleanupHelpers.h"

#include "foundation/Exception.h"
#include "vaultdb/VaultDb.h"

#include <boost/make_shared.hpp>

#include <utility>

namespace zel {

std::string GetExistingBackupConfigurationId(VaultDb& database, std::string externalId) {
  return database.GetBackupConfigurationIdFromExternalId(std::move(externalId), 0, false);
}

// Changes the exception in place, so a catch site holding it by reference passes the frame on with
// a plain throw.
void AddRethrowFrame(Exception& exception, const char* file, const std::string& function, int line) {
  exception.AddStackFrame(boost::make_shared<StackFrameInfo>(file, function, line, ExCode::Rethrown, std::string()));
}

}  // namespace zel
