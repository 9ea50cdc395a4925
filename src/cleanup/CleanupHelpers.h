#pragma once

// Small look-ups of the cleanup engine. Free functions without state; any thread (the vault database serialises
// its own queries).

#include <string>

namespace zel {

class Exception;
class VaultDb;

// The internal id of the backup configuration row whose external id is externalId, or an empty text when the
// vault has none (the vault database then logs "Backup Configuration not found for External ID" at WARN). Never
// creates a row. Database errors pass (5004 with a 9014 frame).
std::string GetExistingBackupConfigurationId(VaultDb& database, std::string externalId);

// Appends the frame of a catch site that passes an exception on: code 9014, this file's name, the function and the
// line, no message.
void AddRethrowFrame(Exception& exception, const char* file, const std::string& function, int line);

}  // namespace zel
