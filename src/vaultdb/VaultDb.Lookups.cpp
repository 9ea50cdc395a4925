// The read-only questions deduplication, restore and repacking ask about stored blocks and bundles: is a block
// with this digest stored (and is it valid, and how long is it kept), where does a block lie, which blocks does a
// bundle hold, and what MD5 must a downloaded bundle have.

#include "vaultdb/VaultDb.h"

#include "vaultdb/Block.h"
#include "vaultdb/SqlStatement.h"
#include "vaultdb/VaultDbSupport.h"

#include <boost/format.hpp>
#include <boost/numeric/conversion/cast.hpp>

namespace zel {
namespace {

// Statements of this file (the catalogue: VaultDb.Statements.cpp).
constexpr int kBundleMd5 = 17;
constexpr int kBlockSha1 = 18;
constexpr int kFindBlockByLegacyMd5OrSha1 = 19;
constexpr int kFindBlockBySha1 = 20;
constexpr int kFindBlockById = 21;
constexpr int kListBlocks = 22;

// Reads a found block's row (blockid, cleanupindex, notvalidflag) into the caller's outputs.
std::int64_t ReadFoundBlock(SqlStatement& statement, int& cleanupIndex, bool& notValid) {
  cleanupIndex = statement.GetInt(1, 0);
  notValid = statement.GetInt(2, 0) == 1;
  return statement.GetInt64(0, INVALID_BLOCK_ID);
}

}  // namespace

std::string VaultDb::GetBundleMd5(std::int64_t bundleId) {
  ZEL_TRACE();
  CriticalSection::ScopedLock lock(mLock);
  try {
    SqlStatement statement(GetStatement(kBundleMd5));
    statement.Bind("@bundleid", bundleId);
    if (statement.Step() != SqlStepResult::Row) {
      ZEL_THROW(ExCode::InvalidItem, boost::format("No such bundle ID in database: %1%") % bundleId);
    }
    // Empty until repacking records it; the restore then skips the check of the download.
    return statement.GetText(0, "");
  }
  VAULTDB_CATCH()
}

std::string VaultDb::GetBlockSha1(std::int64_t blockId) {
  ZEL_TRACE();
  CriticalSection::ScopedLock lock(mLock);
  try {
    SqlStatement statement(GetStatement(kBlockSha1));
    statement.Bind("@blockid", blockId);
    if (statement.Step() != SqlStepResult::Row) {
      ZEL_THROW(ExCode::InvalidItem, boost::format("No such block ID in database: %1%") % blockId);
    }
    return statement.GetText(0, "");
  }
  VAULTDB_CATCH()
}

std::int64_t VaultDb::FindBlockBySha1(const std::string& sha1, int& cleanupIndex, bool& notValid) {
  ZEL_TRACE();
  // Legacy blocks have an empty SHA-1: an empty key would find one of them for any data.
  ZEL_ASSERT(!sha1.empty());
  CriticalSection::ScopedLock lock(mLock);
  try {
    SqlStatement statement(GetStatement(kFindBlockBySha1));
    statement.Bind("@sha1", sha1);
    if (statement.Step() != SqlStepResult::Row) {
      return INVALID_BLOCK_ID;
    }
    return ReadFoundBlock(statement, cleanupIndex, notValid);
  }
  VAULTDB_CATCH()
}

std::int64_t VaultDb::FindBlockByLegacyMd5OrSha1(const std::string& legacyMd5, const std::string& sha1,
                                                 int& cleanupIndex, bool& notValid) {
  ZEL_TRACE();
  // Blocks stored since the legacy scheme have an empty MD5, legacy ones an empty SHA-1: neither key may be empty.
  ZEL_ASSERT(!legacyMd5.empty());
  ZEL_ASSERT(!sha1.empty());
  CriticalSection::ScopedLock lock(mLock);
  try {
    SqlStatement statement(GetStatement(kFindBlockByLegacyMd5OrSha1));
    statement.Bind("@legacy_md5", legacyMd5);
    statement.Bind("@sha1", sha1);
    if (statement.Step() != SqlStepResult::Row) {
      return INVALID_BLOCK_ID;
    }
    return ReadFoundBlock(statement, cleanupIndex, notValid);
  }
  VAULTDB_CATCH()
}

void VaultDb::FindBlockById(std::int64_t blockId, std::int64_t& bundleId, std::uint64_t& size,
                            std::uint64_t& bundleOffset) {
  ZEL_TRACE();
  CriticalSection::ScopedLock lock(mLock);
  try {
    SqlStatement statement(GetStatement(kFindBlockById));
    statement.Bind("@blockid", blockId);
    if (statement.Step() != SqlStepResult::Row) {
      return;
    }
    bundleId = statement.GetInt64(0, INVALID_BUNDLE_ID);
    size = boost::numeric_cast<std::uint64_t>(statement.GetInt64(1, -1));
    bundleOffset = boost::numeric_cast<std::uint64_t>(statement.GetInt64(2, -1));
  }
  VAULTDB_CATCH()
}

void VaultDb::ListBlocks(std::int64_t bundleId, std::vector<Block>& blocks) {
  ZEL_TRACE();
  CriticalSection::ScopedLock lock(mLock);
  blocks.clear();
  try {
    SqlStatement statement(GetStatement(kListBlocks));
    statement.Bind("@bundleid", bundleId);
    while (statement.Step() == SqlStepResult::Row) {
      // A negative offset is a damaged row: the range check refuses it.
      const std::uint64_t offset = boost::numeric_cast<std::uint64_t>(statement.GetInt64(2, 0));
      blocks.emplace_back(statement.GetInt64(0, 0), statement.GetInt64(1, 0), static_cast<std::int64_t>(offset),
                          INVALID_BLOCK_ID);
    }
  }
  VAULTDB_CATCH()
}

}  // namespace zel
