// zel::VaultDbManager: the archives in the vault's storage folder (paths, listing, the newest, the purge, the
// cleanup marker).

#include "archive/VaultDbManager.h"

#include "bundles/VolumeManager.h"
#include "foundation/Checks.h"
#include "fs/LocalFs.h"

#include <boost/format.hpp>
#include <boost/regex.hpp>

#include <algorithm>
#include <cstdint>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace zel {
namespace {

// Listed paths, matched whole. The "." of "v2.0" matches any character, as it always has.
const boost::regex& ArchivePattern() {
  static const boost::regex pattern(
      "^/BACKUPS/v2.0/[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}/DB/\\d{10}");
  return pattern;
}

const boost::regex& SegmentPattern() {
  static const boost::regex pattern(
      "^/BACKUPS/v2.0/[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}/DB/\\d{10}/\\d{10}$");
  return pattern;
}

const boost::regex& SnapshotNumberPattern() {
  static const boost::regex pattern(".+[\\\\/]DB[\\\\/](\\d+)");
  return pattern;
}

// A listed segment is its archive's listed path, "/" and ten digits.
constexpr std::size_t kSegmentPathLength = 75;
constexpr std::size_t kArchivePathLength = 64;

}  // namespace

Path VaultDbManager::GetRelativeDbStoragePath(std::int64_t snapshotId, int segment, const std::string& name) const {
  ZEL_TRACE();
  const std::string vaultPath = VolumeManager::GetVaultPath(mVaultId).ToString();
  ZEL_LOG_DEBUG("relative backup vault path: " << vaultPath);
  const std::string text =
      segment != 0 ? boost::str(boost::format("%1%/%2%/%|3$010d|/%|4$010d|") % vaultPath % name % snapshotId % segment)
                   : boost::str(boost::format("%1%/%2%/%|3$010d|") % vaultPath % name % snapshotId);
  ZEL_LOG_DEBUG("path name: " << text);
  return Path(text, PathStyle::Storage);
}

std::vector<FileStat> VaultDbManager::ListArchivedDatabaseFiles() {
  ZEL_TRACE();
  Path folder(PathStyle::Storage);
  folder /= VolumeManager::GetVaultPath(mVaultId);
  folder /= "DB";
  folder = folder.ConvertStyle(mStorageFs->GetPathStyle());
  ZEL_LOG_DEBUG("relative backup vault path: " << folder);

  std::vector<FileStat> entries;
  if (!mStorageFs->Exists(folder)) {
    return entries;
  }
  mStorageFs->ListDirectory(folder, entries);

  // The object store names its entries from its root ("/BACKUPS/..."); a local storage folder gives absolute
  // paths, which are taken relative to its working directory so that both read alike.
  const Path& root = mStorageFs->GetWorkingDirectory();
  std::string prefix = root.ToString();
  while (!prefix.empty() && prefix.back() == root.GetSeparator()) {
    prefix.pop_back();
  }
  for (FileStat& entry : entries) {
    std::string text = entry.mPath.ToString();
    if (!prefix.empty() && text.size() > prefix.size() && text.compare(0, prefix.size(), prefix) == 0 &&
        text[prefix.size()] == root.GetSeparator()) {
      text.erase(0, prefix.size());
    }
    string::ReplaceAll(text, '\\', '/');
    if (text.empty() || text.front() != '/') {
      text.insert(text.begin(), '/');
    }
    entry.mPath = Path(text, PathStyle::Storage);
  }
  // The object store lists in name order, which is what the newest and the purge rely on; a local folder lists
  // in whatever order its directory keeps.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const FileStat& a, const FileStat& b) { return a.mPath.ToString() < b.mPath.ToString(); });
  return entries;
}

std::string VaultDbManager::GetLatestDbArchivePath() {
  ZEL_TRACE();
  const std::vector<FileStat> entries = ListArchivedDatabaseFiles();
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    const std::string text = it->mPath.ToString();
    if (boost::regex_match(text, ArchivePattern())) {
      ZEL_LOG_DEBUG("Latest Db File: " << text);
      return text;
    }
  }
  return std::string();
}

std::int64_t VaultDbManager::GetLatestDbArchiveSnapshotId() {
  ZEL_TRACE();
  const std::string path = GetLatestDbArchivePath();
  ZEL_LOG_DEBUG("latest DB: \"" << path << "\"");
  boost::smatch match;
  if (boost::regex_match(path, match, SnapshotNumberPattern())) {
    try {
      return std::stoll(match[1].str());
    } catch (const std::out_of_range&) {
      // Fall through: a number no snapshot can have.
    }
  }
  ZEL_LOG_DEBUG("invalid snapshot ID: \"" << path << "\"");
  return -1;
}

std::vector<std::int64_t> VaultDbManager::ListArchiveSnapshotIds() {
  ZEL_TRACE();
  std::vector<std::int64_t> ids;
  for (const FileStat& entry : ListArchivedDatabaseFiles()) {
    const std::string text = entry.mPath.ToString();
    boost::smatch match;
    if (boost::regex_match(text, ArchivePattern()) && boost::regex_match(text, match, SnapshotNumberPattern())) {
      try {
        ids.push_back(std::stoll(match[1].str()));
      } catch (const std::out_of_range&) {
        // A number no snapshot can have.
      }
    }
  }
  std::sort(ids.rbegin(), ids.rend());
  return ids;
}

Path VaultDbManager::ToStoragePath(const std::string& listedPath) const {
  const std::string relative = !listedPath.empty() && listedPath.front() == '/' ? listedPath.substr(1) : listedPath;
  return Path(relative, PathStyle::Storage).ConvertStyle(mStorageFs->GetPathStyle());
}

void VaultDbManager::PurgeOldDatabasesFromStorage(std::uint64_t keepCount) {
  ZEL_TRACE();
  // An upload into local storage that was killed leaves its temporary beside the archives; nothing else ever
  // removes it.
  if (const auto* local = dynamic_cast<const LocalFs*>(mStorageFs.get())) {
    Path folder(PathStyle::Storage);
    folder /= VolumeManager::GetVaultPath(mVaultId);
    folder /= "DB";
    local->RemoveStaleTemporaries(folder.ConvertStyle(mStorageFs->GetPathStyle()));
  }
  const std::vector<FileStat> entries = ListArchivedDatabaseFiles();
  ZEL_LOG_DEBUG("Checking old databases in storage");

  std::vector<std::string> archives;
  std::vector<std::string> segments;
  for (const FileStat& entry : entries) {
    const std::string text = entry.mPath.ToString();
    if (boost::regex_match(text, ArchivePattern())) {
      ZEL_LOG_DEBUG("Found database " << text);
      archives.push_back(text);
    } else if (boost::regex_match(text, SegmentPattern())) {
      ZEL_LOG_DEBUG("Found segment " << text);
      segments.push_back(text);
    }
  }
  std::sort(archives.begin(), archives.end());
  std::sort(segments.begin(), segments.end());

  // The archives kept are counted from the newest, passing over those found unusable: keeping a broken archive
  // in place of a sound one would leave fewer to fall back on than asked for.
  std::size_t removeCount = 0;
  if (keepCount == 0) {
    removeCount = archives.size();
  } else {
    std::uint64_t kept = 0;
    for (std::size_t i = archives.size(); i-- > 0;) {
      const std::string& archive = archives[i];
      const std::int64_t id = std::stoll(archive.substr(archive.size() - 10));
      if (mUnusableArchives.count(id) != 0) {
        ZEL_LOG_INFO("Not counting an unusable archive among those kept {filename=" << archive << "}");
        continue;
      }
      if (++kept == keepCount) {
        removeCount = i;
        break;
      }
    }
  }

  // A missing companion (or an archive that went meanwhile) is passed over, as the object store does.
  std::set<std::string> removed;
  for (std::size_t i = 0; i < removeCount; ++i) {
    const std::string& archive = archives[i];
    ZEL_LOG_INFO("Removing old database {filename=" << archive << "}");
    mStorageFs->DeleteIfExists(ToStoragePath(archive + ".signature"));
    mStorageFs->DeleteIfExists(ToStoragePath(archive));
    removed.insert(archive);
  }

  ZEL_LOG_DEBUG("Checking for orphaned segments");
  const std::set<std::string> known(archives.begin(), archives.end());
  for (const std::string& segment : segments) {
    ZEL_ASSERT_EQ(segment.size(), kSegmentPathLength);
    const std::string manifest = segment.substr(0, kArchivePathLength);
    boost::smatch db_match;
    const boost::regex& db_pattern = ArchivePattern();
    ZEL_ASSERT(boost::regex_match(manifest, db_match, db_pattern));
    if (removed.count(manifest) != 0) {
      ZEL_LOG_DEBUG("Manifest removed for segment, deleting: " << segment);
      mStorageFs->DeleteIfExists(ToStoragePath(segment));
    } else if (known.count(manifest) == 0) {
      ZEL_LOG_WARN("Found an orphaned segment, deleting: " << segment);
      mStorageFs->DeleteIfExists(ToStoragePath(segment));
    }
  }
}

void VaultDbManager::CreateCleanupMarker(std::int64_t snapshotId) {
  ZEL_TRACE();
  const Path path = GetRelativeDbStoragePath(snapshotId, 0, "GC").ConvertStyle(mStorageFs->GetPathStyle());
  ZEL_LOG_DEBUG("Creating GC marker file {snapshotid=" << snapshotId << ", path=" << path << "}");
  const Path folder = path.GetParent();
  if (!mStorageFs->Exists(folder)) {
    mStorageFs->MakeDirs(folder);
  }
  const AbstractFileRefPtr ref = mStorageFs->Open(path, AccessMode::ReadWrite);
  mStorageFs->Close(ref);
  ZEL_ASSERT(mStorageFs->Exists(path));
}

}  // namespace zel
