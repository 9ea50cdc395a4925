// The reading side of the bundle manager: whole bundles from storage with their MD5 checked on the way in, block
// payloads inflated, and blocks served by id through the block cache.

#include "bundles/BundleManager.h"
#include "bundles/VolumeManager.h"
#include "crypto/DigestStream.h"
#include "crypto/SecureString.h"
#include "foundation/BinaryStream.h"
#include "foundation/Checks.h"
#include "foundation/CleanString.h"
#include "foundation/MemoryStream.h"
#include "vaultdb/Block.h"
#include "vaultdb/VaultDb.h"

#include <boost/format.hpp>

namespace zel {
namespace {

constexpr int kMd5Nid = 4;
constexpr std::uint64_t kDigestStagingSize = 5120;

}  // namespace

std::uint64_t BundleManager::DownloadBundle(AbstractFs& storage, const std::string& vaultId, std::int64_t bundleId,
                                            MemoryBuffer& out, const std::string& expectedMd5) {
  const BundleRead read = ReadBundle(storage, vaultId, bundleId, out, expectedMd5);
  if (!read.md5Failure.empty()) {
    ZEL_THROW(ExCode::IntegrityCheck, read.md5Failure);
  }
  return read.length;
}

BundleManager::BundleRead BundleManager::ReadBundle(AbstractFs& storage, const std::string& vaultId,
                                                    std::int64_t bundleId, MemoryBuffer& out,
                                                    const std::string& expectedMd5) {
  ZEL_TRACE();
  const std::string& vaultid = vaultId;
  ZEL_ASSERT(bundleId != INVALID_BUNDLE_ID);
  ZEL_ASSERT(!vaultid.empty());
  ZEL_ASSERT(!out.IsLocked());
  const Path path = VolumeManager::GetBundlePath(vaultId, bundleId).ConvertStyle(storage.GetPathStyle());
  if (expectedMd5.empty()) {
    ZEL_LOG_WARN("Bundle integrity check cannot be performed, no md5 in db for bundle {bundleid=" << bundleId << "}");
  }
  try {
    return ReadBundleOnce(storage, path, bundleId, out, expectedMd5);
  } catch (const Exception& e) {
    if (e.GetOriginatingErrorCode() != ExCode::FileNotFound) {
      throw;
    }
    // "Not found" says that the bundle is missing only where the bundles' place is there to look in: a folder
    // renamed for a while, a disk plugged in again or a share mounted again would make every bundle missing for
    // good. Where it is not there, or cannot be looked at, the absence is not known, and the caller may try again.
    bool there = false;
    std::string look;
    try {
      there = VolumeManager::HasBundleFolder(storage, vaultId);
    } catch (const Exception& failed) {
      look = " (" + failed.GetOriginatingDescription() + ")";
    }
    if (!there) {
      ZEL_THROW(ExCode::NoSuchDirectory,
                boost::format("The folder of the vault's bundles is not there%1%: whether the bundle is stored cannot "
                              "be told {bundleid=%2%}: %3%") %
                    look % bundleId % e.GetOriginatingDescription());
    }
  }
  // The folder is there now. It may have come back since the read that did not find the bundle: a second read is
  // what tells that the bundle is missing.
  if (out.IsLocked()) {
    out.Unlock();
  }
  return ReadBundleOnce(storage, path, bundleId, out, expectedMd5);
}

BundleManager::BundleRead BundleManager::ReadBundleOnce(AbstractFs& storage, const Path& path, std::int64_t bundleId,
                                                        MemoryBuffer& out, const std::string& expectedMd5) {
  MemoryStream stream(out);
  BundleRead read;
  if (expectedMd5.empty()) {
    storage.ReadAll(path, stream);
    read.length = stream.GetLength();
    return read;
  }
  // One pass: the bytes are digested as they arrive, on their way into the buffer.
  DigestStream digest(kMd5Nid, stream, DigestStreamMode::Write, kDigestStagingSize);
  storage.ReadAll(path, digest);
  const std::string downloaded = digest.ToHex();
  read.length = stream.GetLength();
  if (downloaded != expectedMd5) {
    read.md5Failure = boost::str(
        boost::format("Bundle level data integrity check failed {bundleid=%1%, downloaded=%2%, expected=%3%}") %
        bundleId % downloaded % expectedMd5);
    return read;
  }
  ZEL_LOG_TRACE("Bundle integrity check successful {bundleid=" << bundleId << "}");
  return read;
}

std::uint64_t BundleManager::DownloadBundle(AbstractFs& storage, const std::string& vaultId, Bundle& bundle,
                                            const std::string& expectedMd5) {
  return DownloadBundle(storage, vaultId, bundle.GetId(), bundle.GetData(), expectedMd5);
}

std::uint64_t BundleManager::DecompressBlock(const unsigned char* source, std::uint64_t length, MemoryBuffer& out) {
  return InflateBlock(source, length, out);
}

std::uint64_t BundleManager::DecompressBlock(const MemoryBuffer& source, std::uint64_t length, MemoryBuffer& out) {
  return InflateBlock(source.RawDataConst(length, 0), length, out);
}

std::uint64_t BundleManager::GetBlock(std::int64_t blockId, BinaryStream& out) {
  if (!mBlockCache.HasDownloader()) {
    return ReadBlockDirect(blockId, out);
  }
  Block scratch;
  return mBlockCache.GetBlock(blockId, scratch, out);
}

std::uint64_t BundleManager::GetBlock(const FileReassemblyInfo& block, BinaryStream& out) {
  if (!mBlockCache.HasDownloader()) {
    return ReadBlockDirect(block.mBlockId, out);
  }
  // A negative size or offset (a damaged row) becomes a record outside its bundle, which the decoder refuses (5007).
  const auto size = static_cast<std::uint64_t>(block.mSize);
  const auto offset = static_cast<std::uint64_t>(block.mBundleOffset);
  Block scratch;
  return mBlockCache.GetBlock(block.mBlockId, block.mBundleId, size, offset, scratch, out);
}

std::uint64_t BundleManager::ReadBlockDirect(std::int64_t blockId, BinaryStream& out) {
  ZEL_TRACE();
  std::lock_guard<std::mutex> lock(mReadLock);
  const boost::shared_ptr<VaultDb> db = GetVaultDb();
  std::int64_t bundleId = INVALID_BUNDLE_ID;
  std::uint64_t size = 0;
  std::uint64_t offset = 0;
  db->FindBlockById(blockId, bundleId, size, offset);
  if (bundleId == INVALID_BUNDLE_ID) {
    ZEL_THROW(ExCode::InvalidItem, boost::format("No such block ID in database: %1%") % blockId);
  }
  if (bundleId != mReadBundleId) {
    mReadBundleId = INVALID_BUNDLE_ID;
    if (mReadBundle.IsLocked()) {
      mReadBundle.Unlock();
    }
    const std::uint64_t length =
        DownloadBundle(*mStorageFs, mVaultId, bundleId, mReadBundle, db->GetBundleMd5(bundleId));
    mReadBundle.Lock(length, 0);
    mReadBundleId = bundleId;
  }
  const CleanString key = mMasterKey.IsValid() ? mMasterKey.Get().Get() : CleanString();
  const std::uint64_t length = DecodeBlock(mReadBundle, offset, size, key, mReadBlock, mReadScratch);
  out.Write(mReadBlock);
  return length;
}

}  // namespace zel
