/*
 * Decides whether a volume has room for an operation, and turns a bundle object's name back into
 * its number. The VerifyFreeSpace overloads lead into one another, from file system to directory,
 * and the last one makes a FreeSpaceCheck for a single use. That object settles its minimum when
 * it is constructed; its two Verify methods differ only in how they ask the volume, and both hand
 * that query to Check, which does the comparing. A shortage of bytes throws, while a shortage of
 * inodes is only logged.
 */
#include "bundles/VaultHelpers.h"

#include "config/Configuration.h"
#include "foundation/Checks.h"
#include "foundation/Path.h"
#include "foundation/SafeInt.h"
#include "os/Environment.h"
#include "vaultdb/VaultDbTypes.h"

#include <boost/format.hpp>
#include <boost/property_tree/ptree.hpp>

#include <exception>
#include <utility>

namespace zel {
namespace {

constexpr std::uint64_t kDefaultMinimumDiskSpace = 524288000;
constexpr std::uint64_t kBytesPerMegabyte = 1048576;
constexpr const char* kMinimumsSection = "SystemPreferences.Environment.MinimumDiskSpaceMb";
constexpr const char* kNullOperation = "null";
constexpr std::size_t kBundleNameLength = 10;

// The configured minimum of the operation type in bytes; false (logged) when there is none to use.
bool ConfiguredMinimum(const DiskSpaceProbe& probe, const std::string& operationType, std::uint64_t& minimum) {
  try {
    const boost::property_tree::ptree section = probe.minimums();
    // This throws when the entry is missing or is not an integer, and the handler below turns that
    // into false. Zero is accepted as a setting.
    const std::int64_t megabytes = section.get<std::int64_t>(operationType);
    if (megabytes < 0) {
      ZEL_LOG_INFO("could not find disk space minimums: negative minimum {" << operationType << "=" << megabytes
                                                                            << "}");
      return false;
    }
    std::uint64_t bytes = 0;
    // A megabyte is 2^20 bytes, so the product no longer fits 64 bits from 17592186044416
    // megabytes (2^44) on.
    if (!SafeMultiply(static_cast<std::uint64_t>(megabytes), kBytesPerMegabyte, bytes)) {
      ZEL_LOG_INFO("could not find disk space minimums: minimum too large {" << operationType << "=" << megabytes
                                                                             << "}");
      return false;
    }
    minimum = bytes;
    return true;
  } catch (const std::exception& e) {
    ZEL_LOG_INFO("could not find disk space minimums: " << e.what());
    return false;
  }
}

}  // namespace

std::uint64_t GetDefaultMinimumDiskSpace() {
  return kDefaultMinimumDiskSpace;
}

DiskSpaceProbe DiskSpaceProbe::System() {
  DiskSpaceProbe probe;
  probe.minimums = [] { return ZEL_CONFIG.GetSection(kMinimumsSection); };
  probe.freeBytes = [](const Path& path) { return Environment::GetFreeDiskSpace(path); };
  probe.inodes = [](const Path& path, std::uint64_t& total, std::uint64_t& free) {
    Environment::GetInodeCounts(path, total, free);
  };
  probe.heldVolume = [](AbstractFs& fs, int folder, const Path& path, AbstractFs::VolumeSpace& out) {
    return fs.GetVolumeSpaceAt(folder, path, out);
  };
  return probe;
}

void VerifyFreeSpace(std::uint64_t bytesNeeded, std::string operationType, AbstractFsPtr fs,
                     const std::uint64_t requiredInodes) {
  // The temporary probe lives until this call returns, which covers the check that borrows it.
  VerifyFreeSpace(bytesNeeded, std::move(operationType), std::move(fs), requiredInodes, DiskSpaceProbe::System());
}

void VerifyFreeSpace(std::uint64_t bytesNeeded, std::string operationType, AbstractFsPtr fs,
                     const std::uint64_t requiredInodes, const DiskSpaceProbe& probe) {
  ZEL_ASSERT_NOT_NULL(fs.get());
  VerifyFreeSpace(bytesNeeded, std::move(operationType), fs->GetWorkingDirectory(), requiredInodes, probe);
}

void VerifyFreeSpace(std::uint64_t bytesNeeded, std::string operationType, const Path& directory,
                     const std::uint64_t requiredInodes, const DiskSpaceProbe& probe) {
  ZEL_TRACE();
  FreeSpaceCheck(std::move(operationType), probe).Verify(bytesNeeded, directory, requiredInodes);
}

// The minimum is derived from the member because the parameter has been moved from by then; this
// relies on mOperationType being declared before mMinimum.
FreeSpaceCheck::FreeSpaceCheck(std::string operationType, const DiskSpaceProbe& probe)
    : mOperationType(std::move(operationType)),
      mProbe(probe),
      mMinimum(mOperationType == kNullOperation ? 0 : GetDefaultMinimumDiskSpace()) {
  ZEL_LOG_DEBUG("operation type: " << mOperationType);
  // An empty type keeps the built-in minimum, as an empty path would address the section itself
  // and not an entry. The type "null" is looked up too, so a configured value can replace its 0.
  if (!mOperationType.empty()) {
    std::uint64_t configured = 0;
    if (ConfiguredMinimum(mProbe, mOperationType, configured)) {
      mMinimum = configured;
      ZEL_LOG_DEBUG("operation minimum: " << mMinimum);
    }
  }
  ZEL_LOG_DEBUG("base " << mOperationType << " minimum: " << mMinimum);
}

void FreeSpaceCheck::Verify(std::uint64_t bytesNeeded, const Path& directory, std::uint64_t requiredInodes) const {
  Check(bytesNeeded, directory, requiredInodes, [&](AbstractFs::VolumeSpace& space) { AskPath(directory, space); });
}

void FreeSpaceCheck::Verify(std::uint64_t bytesNeeded, AbstractFs& fs, int folder, const Path& directory,
                            std::uint64_t requiredInodes) const {
  Check(bytesNeeded, directory, requiredInodes, [&](AbstractFs::VolumeSpace& space) {
    // The first test is needed because calling an unset std::function throws.
    if (!mProbe.heldVolume || !mProbe.heldVolume(fs, folder, directory, space)) {
      AskPath(directory, space);
    }
  });
}

void FreeSpaceCheck::AskPath(const Path& directory, AbstractFs::VolumeSpace& space) const {
  space.freeBytes = mProbe.freeBytes(directory);
  mProbe.inodes(directory, space.totalInodes, space.freeInodes);
}

// The directory serves only the log lines and the error text here; which volume is measured
// depends on the query alone.
void FreeSpaceCheck::Check(std::uint64_t bytesNeeded, const Path& directory, std::uint64_t requiredInodes,
                           const std::function<void(AbstractFs::VolumeSpace&)>& query) const {
  ZEL_LOG_DEBUG("checked directory: " << directory);
  ZEL_LOG_DEBUG("size: " << bytesNeeded);
  SafeInt<std::uint64_t> required(mMinimum);
  // With the built-in minimum and 1000 bytes needed, 524289000 bytes must be free. A plain
  // unsigned sum could wrap to a small number that a nearly full volume would pass.
  required += bytesNeeded;
  const std::uint64_t minimum = required;
  ZEL_LOG_DEBUG(mOperationType << " minimum: " << minimum);

  AbstractFs::VolumeSpace space;
  try {
    query(space);
  } catch (const Exception& e) {
    ZEL_LOG_ERROR("Exception: checking free disk space: " << e.GetDescription());
    throw;
  } catch (const std::exception& e) {
    ZEL_LOG_ERROR("Exception: checking free disk space: " << e.what());
    throw;
  }
  const std::uint64_t available = space.freeBytes;
  ZEL_LOG_DEBUG("available space: " << available);

  // Having exactly the required amount is enough.
  if (available < minimum) {
    const std::string text =
        boost::str(boost::format("insufficient disk space on \"%1%\" to perform %4%; actual: %2% expected: %3%") %
                   directory % available % minimum % mOperationType);
    ZEL_LOG_WARN(text);
    ZEL_THROW(ExCode::DiskFull, text);
  }
  // Without the test on the total, a file system that reports 0 for both counts would look short
  // whenever inodes are required.
  if (space.totalInodes != 0 && space.freeInodes < requiredInodes) {
    ZEL_LOG_ERROR(boost::format("insufficient file system inodes (less than 1 percent) on \"%1%\" to perform %2%; "
                                "available inode num: %3% total FS inode num: %4%; required inode num: %5%") %
                  directory % mOperationType % space.freeInodes % space.totalInodes % requiredInodes);
  }
  ZEL_LOG_DEBUG("passed");
}

std::int64_t GetBundleId(const Path& path) {
  // A path without a leaf is judged by its whole text.
  const std::string name = path.GetLeaf().empty() ? path.ToString() : path.GetLeaf();
  bool digits = name.size() == kBundleNameLength;
  for (const char c : name) {
    // Once false, the flag stays false. Signs and spaces fail as well, so the loop below cannot
    // produce a negative id.
    digits = digits && c >= '0' && c <= '9';
  }
  if (!digits) {
    ZEL_LOG_WARN("Unable to parse bundle ID from name {name=" << path << "}");
    return INVALID_BUNDLE_ID;
  }
  std::int64_t id = 0;
  for (const char c : name) {
    // The name "0000000042" gives 42, which undoes the %010d of VolumeManager::GetBundlePath. Ten
    // digits reach at most 9999999999, too large for 32 bits but well within this 64-bit id.
    id = id * 10 + (c - '0');
  }
  return id;
}

}  // namespace zel
