// The vault database object: construction, the SQL function, the vault-wide settings, the cleanup offset and the
// checks of the database.

#include "vaultdb/VaultDb.h"

#include "crypto/Random.h"
#include "foundation/ByteOrder.h"
#include "foundation/Hexadecimal.h"
#include "foundation/TimeHelpers.h"
#include "vaultdb/SqlStatement.h"
#include "vaultdb/VaultDbSupport.h"

#include <sqlite3.h>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/numeric/conversion/cast.hpp>

#include <cstdint>
#include <cstring>
#include <exception>
#include <map>
#include <string>
#include <utility>

namespace zel {
namespace {

// Bytes of a legacy block hash: two 64-bit halves.
constexpr std::size_t ZEL_VAULT_BLOCKHASH_LEN = 16;

// Statements of this file (the catalogue: VaultDb.Statements.cpp).
constexpr int kSetIntKeyValue = 68;
constexpr int kGetIntKeyValueStatement = 70;
constexpr int kSetStrKeyValue = 71;
constexpr int kGetStrKeyValue = 72;
constexpr int kQuickCheck = 103;
constexpr int kFilesDuplicates = 134;

}  // namespace

// Microseconds are read and then discarded by the conversion, so two calls within one second can
// return equal values.
std::int64_t NowAsTimeT() {
  return ToEpochSeconds(boost::posix_time::microsec_clock::universal_time());
}

VaultDb::VaultDb()
    : mSnapshotDirsBackupConfigurationId(INVALID_BACKUP_CONFIGURATION_ID),
      mSnapshotDirsSnapshotId(INVALID_SNAPSHOT_ID),
      mNextBlockId(-1),
      mNextFileId(-1),
      mNextBundleId(-1),
      mCommitBatch(false) {
  ZEL_TRACE();
}

// The caches are reset in an inner scope, so mLock is released before BaseDb::Open runs its
// open-time steps. mBatchBundles is left alone because it counts over the object's whole life.
void VaultDb::Open(const Path& path) {
  {
    CriticalSection::ScopedLock lock(mLock);
    // Configuration and snapshot ids can recur in another file. A pair kept from the last one
    // could make _snapshotdirs_ pass for already filled.
    mSnapshotDirsBackupConfigurationId = INVALID_BACKUP_CONFIGURATION_ID;
    mSnapshotDirsSnapshotId = INVALID_SNAPSHOT_ID;
    // With -1 the next request loads the table's maximum again. A cached 500 kept for a file whose
    // maximum is 900 would hand out 501, which may already be taken.
    mNextBlockId = -1;
    mNextFileId = -1;
    mNextBundleId = -1;
    // The batch flag and the loss text describe a transaction of the previous connection, so
    // neither may carry over to the new one.
    mCommitBatch = false;
    mCommitBatchLoss.clear();
  }
  BaseDb::Open(path);
}

VaultDb::FileIdentity VaultDb::GetOpenFileIdentity() {
  CriticalSection::ScopedLock lock(mLock);
  // The static function that also serves other connections does the reading, so the identities
  // being compared are obtained the same way.
  return OpenFileIdentity(GetConnection());
}

VaultDb::~VaultDb() {
  ZEL_TRACE();
  // An exception leaving a destructor ends the process, so a failed close is only logged here.
  try {
    Close();
  } catch (const std::exception& e) {
    ZEL_LOG_ERROR("Closing the vault database failed {path=" << GetPath().GetText() << ", error=" << e.what() << "}");
  }
}

void VaultDb::BindFunctions() {
  // SQLite keeps functions per connection, so each open has to register this one again. It is a
  // scalar function: only the per-call callback is set, while the step and final callbacks stay
  // null.
  const int result = sqlite3_create_function_v2(GetConnection(), "Int64PairToHex", 2, SQLITE_UTF8, nullptr,
                                                &VaultDb::Int64PairToHexAdapter, nullptr, nullptr, nullptr);
  ZEL_ASSERT(0 == result);
}

void VaultDb::Int64PairToHexAdapter(sqlite3_context* context, int argc, sqlite3_value** argv) {
  // Nothing may unwind through SQLite's C frames: a failure becomes the function's SQL error.
  try {
    ZEL_ASSERT(2 == argc);
    // The casts keep the bit pattern, so a stored -1 becomes sixteen f digits. SQLite reads a NULL
    // argument as 0, which gives sixteen zeros.
    const std::string text = Int64PairToHex(static_cast<std::uint64_t>(sqlite3_value_int64(argv[0])),
                                            static_cast<std::uint64_t>(sqlite3_value_int64(argv[1])));
    // SQLITE_TRANSIENT makes SQLite copy the text before this call returns; text is destroyed at
    // the end of the try block.
    sqlite3_result_text(context, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
  } catch (const std::exception& e) {
    sqlite3_result_error(context, e.what(), -1);
  }
}

std::string VaultDb::Int64PairToHex(std::uint64_t a, std::uint64_t b) {
  unsigned char bytes[ZEL_VAULT_BLOCKHASH_LEN];
  // Network order puts the most significant byte first on any machine, so the pair 1 and 10 gives
  // 0000000000000001000000000000000a.
  const std::uint64_t first = HostToNetwork64(a);
  const std::uint64_t second = HostToNetwork64(b);
  std::memcpy(bytes, &first, sizeof first);
  std::memcpy(bytes + sizeof first, &second, sizeof second);
  return string::BytesToHex(bytes, sizeof bytes);
}

void VaultDb::HexToInt64Pair(const std::string& hex, std::uint64_t& a, std::uint64_t& b) {
  unsigned char buff[ZEL_VAULT_BLOCKHASH_LEN] = {};
  const std::size_t decoded = string::HexToBytes(hex, buff, ZEL_VAULT_BLOCKHASH_LEN);
  // The check comes before the outputs are assigned, so a failure leaves a and b as the caller had
  // them.
  ZEL_ASSERT_EQ(ZEL_VAULT_BLOCKHASH_LEN, decoded);
  std::uint64_t first;
  std::uint64_t second;
  // memcpy avoids reading the byte buffer through a 64-bit pointer, which alignment and aliasing
  // rules do not allow.
  std::memcpy(&first, buff, sizeof first);
  std::memcpy(&second, buff + sizeof first, sizeof second);
  a = NetworkToHost64(first);
  b = NetworkToHost64(second);
}

void VaultDb::SetIntKeyValue(const std::string& key, std::int64_t value) {
  ZEL_TRACE();
  CriticalSection::ScopedLock lock(mLock);
  try {
    SqlStatement statement(GetStatement(kSetIntKeyValue));
    statement.Bind("@key", key);
    statement.Bind("@intvalue", value);
    statement.Step();
  }
  VAULTDB_CATCH()
}

std::int64_t VaultDb::GetIntKeyValue(const std::string& key, std::int64_t defaultValue) {
  ZEL_TRACE();
  CriticalSection::ScopedLock lock(mLock);
  try {
    SqlStatement statement(GetStatement(kGetIntKeyValueStatement));
    statement.Bind("@key", key);
    if (statement.Step() == SqlStepResult::Row) {
      // The default is passed again because a row written by SetStrKeyValue exists but has a NULL
      // integer.
      return statement.GetInt64(0, defaultValue);
    }
    return defaultValue;
  }
  VAULTDB_CATCH()
}

void VaultDb::SetStrKeyValue(const std::string& key, const std::string& value) {
  ZEL_TRACE();
  CriticalSection::ScopedLock lock(mLock);
  try {
    SqlStatement statement(GetStatement(kSetStrKeyValue));
    statement.Bind("@key", key);
    statement.Bind("@strvalue", value);
    statement.Step();
  }
  VAULTDB_CATCH()
}

const std::string VaultDb::GetStrKeyValue(const std::string& key, const std::string& defaultValue) {
  ZEL_TRACE();
  CriticalSection::ScopedLock lock(mLock);
  try {
    SqlStatement statement(GetStatement(kGetStrKeyValue));
    statement.Bind("@key", key);
    if (statement.Step() == SqlStepResult::Row) {
      // A null default tells a NULL column from stored empty text: NULL gives defaultValue, empty
      // text comes back as it is. The string is built before the statement goes out of scope,
      // because the characters belong to SQLite.
      const char* text = statement.GetText(0, nullptr);
      return text != nullptr ? std::string(text) : defaultValue;
    }
    return defaultValue;
  }
  VAULTDB_CATCH()
}

bool VaultDb::IsLegacyVault() {
  // A missing key reads as 0, so a vault without this setting counts as not legacy.
  return GetIntKeyValue("is_legacy_vault", 0) == 1;
}

std::uint32_t VaultDb::GetCleanupOffset() {
  ZEL_TRACE();
  // Held across the read and the first store, so that two first callers cannot store two offsets.
  CriticalSection::ScopedLock lock(mLock);
  // INVALID_CLEANUP_OFFSET doubles as the default, so a missing row shows up as an offset not
  // drawn yet.
  std::uint32_t offset = boost::numeric_cast<std::uint32_t>(GetIntKeyValue("cleanupoffset", INVALID_CLEANUP_OFFSET));
  if (offset == INVALID_CLEANUP_OFFSET) {
    // The remainder keeps the offset within one week: 604805 would become 5.
    offset = crypto::GetRandomInt() % static_cast<std::uint32_t>(SECONDS_PER_WEEK);
    // This call takes mLock a second time, which works only because the lock is re-entrant.
    SetIntKeyValue("cleanupoffset", offset);
  }
  return offset;
}

bool VaultDb::QuickCheck(std::string& result) {
  ZEL_TRACE();
  CriticalSection::ScopedLock lock(mLock);
  try {
    SqlStatement statement(GetStatement(kQuickCheck));
    if (statement.Step() != SqlStepResult::Row) {
      // result keeps the caller's value on this path.
      return true;
    }
    result = statement.GetText(0, "");
    return result == "ok";
  }
  VAULTDB_CATCH()
}

bool VaultDb::FilesTableHasDuplicates() {
  ZEL_TRACE();
  CriticalSection::ScopedLock lock(mLock);
  try {
    // The rows come by name and folder, so a group can only lie within one run of rows of the same name and
    // folder; such a run is short (a file's versions), and it is counted alone. A GROUP BY over the four columns
    // would sort the whole table in a temporary tree first.
    SqlStatement statement(GetStatement(kFilesDuplicates));
    bool found = false;
    std::string name;
    std::int64_t directoryId = 0;
    std::map<std::pair<std::int64_t, std::string>, int> run;  // (last snapshot, configuration) -> rows
    // Captures by reference and logs the current name and directoryId, so it must run before they
    // are overwritten with the next run's values.
    const auto endRun = [&]() {
      for (const auto& [key, rows] : run) {
        if (rows > 1) {
          found = true;
          ZEL_LOG_WARN("possible duplicate entries for " << name << " in directory ID " << directoryId
                                                         << " backup config ID " << key.second << " last snapshot ID "
                                                         << key.first);
        }
      }
      run.clear();
    };
    while (statement.Step() == SqlStepResult::Row) {
      const char* rowName = statement.GetText(0, "");
      const std::int64_t rowDirectoryId = statement.GetInt64(1, 0);
      // A first row that happens to equal the initial empty name and directory 0 simply joins the
      // still empty run.
      if (name != rowName || rowDirectoryId != directoryId) {
        endRun();
        name = rowName;
        directoryId = rowDirectoryId;
      }
      // A new key starts at 0. Three rows of one name and folder with last snapshots 12, 12 and 15
      // and the same configuration give counts 2 and 1, so one group is reported.
      ++run[{statement.GetInt64(2, 0), statement.GetText(3, "")}];
    }
    // No later row closes the last run, so without this call its duplicates would be missed.
    endRun();
    return found;
  }
  VAULTDB_CATCH()
}

}  // namespace zel
