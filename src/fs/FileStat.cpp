/*
 * Translates capability bits into attribute bits and derives a record's Windows attribute word,
 * MIME type and special-file answer from its fields. Nothing is recomputed by itself:
 * UpdateMimeType reads the link and directory flags, so it has to be called after they are set.
 */
#include "fs/FileStat.h"

#include "os/Environment.h"

#include <sys/stat.h>

namespace zel {
namespace {

constexpr std::uint32_t kKeptWindowsAttributes = 0x20A7;
constexpr std::uint32_t kWindowsAttributeNormal = 0x80;

struct CapabilityRow {
  std::uint64_t capability;
  std::uint32_t attribute;
};

constexpr CapabilityRow kCapabilityRows[] = {
    {0x0010, 0x0001}, {0x0020, 0x0002}, {0x0040, 0x0004}, {0x0008, 0x0010}, {0x0002, 0x0020},
    {0x0001, 0x0040}, {0x1000, 0x0400}, {0x4000, 0x0800}, {0x8000, 0x1000},
};

}  // namespace

std::uint32_t CapabilitiesToAttributeMask(std::uint64_t capabilities) {
  // The two sets of bits are not related by one shift, hence the table. Capabilities 0x1018 add
  // 0x0001, 0x0010 and 0x0400 to the starting 0x0380, giving 0x0791.
  std::uint32_t mask = 0x0080 | 0x0100 | 0x0200;
  for (const CapabilityRow& row : kCapabilityRows) {
    if ((capabilities & row.capability) != 0) {
      mask |= row.attribute;
    }
  }
  return mask;
}

FileStat::FileStat()
    : mAttributeMask(0),
      mSize(0),
      mIsEncrypted(false),
      mIsMetadataFile(false),
      mDevice(0),
      mIsDirectory(false),
      mIsSymlink(false),
      mIsJunction(false) {}

void FileStat::SetWindowsAttributes(std::uint32_t attributes) {
  const std::uint32_t kept = attributes & kKeptWindowsAttributes;
  // The directory bit 0x10 is not kept, so a word of 0x10 alone is stored as 0x80.
  mAttributes.mWattr = kept != 0 ? kept : kWindowsAttributeNormal;
}

void FileStat::UpdateMimeType() {
  if (mIsSymlink) {
    mMimeType = mIsDirectory ? MimeType::SymlinkDirectory : MimeType::SymlinkFile;
  } else if (mIsJunction) {
    mMimeType = MimeType::Junction;
  } else {
    mMimeType = mIsDirectory ? MimeType::Directory : MimeType::File;
  }
}

bool FileStat::IsSpecialFile() const {
  if (mIsDirectory || mIsSymlink || mIsJunction || !mAttributes.mHasMode) {
    return false;
  }
  // The type is a number within S_IFMT, not a set of flags: S_IFBLK shares a bit with S_IFDIR, so
  // only equality tells them apart.
  const auto type = static_cast<mode_t>(mAttributes.mMode) & S_IFMT;
  return type == S_IFIFO || type == S_IFSOCK || type == S_IFCHR || type == S_IFBLK;
}

bool FileStat::IsProtected() const {
  return Environment::IsProtectedPath(mPath);
}

}  // namespace zel
