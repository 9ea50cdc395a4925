/*
 * Supplies the behaviour a file system inherits until it overrides it. Optional operations throw
 * NotSupported or give a neutral answer, while composite ones are built from primitives such as
 * Stat, MakeDir and the stream forms of ReadAll and WriteAll. Calls such as OpenAt and RenameAt
 * drop the folder number and act on the path alone. Where an MD5 is wanted, a DigestStream is put
 * between the file and the caller's stream, and its result is read once the transfer has ended.
 */
#include "fs/AbstractFs.h"

#include "crypto/DigestStream.h"
#include "foundation/Checks.h"
#include "foundation/MemoryBuffer.h"
#include "foundation/MemoryStream.h"
#include "foundation/NullStream.h"
#include "foundation/RawMemoryStream.h"
#include "foundation/SafeInt.h"

#include <boost/format.hpp>

#include <vector>

namespace zel {
namespace {

constexpr int kMd5Nid = 4;  // OpenSSL's NID_md5
constexpr std::uint64_t kDigestBufferSize = 5120;
constexpr std::uint64_t kInitialWholeFileBuffer = 512;

}  // namespace

AbstractFs::AbstractFs(const Path& workingDirectory) : mMasterKey(false), mWorkingDirectory(workingDirectory) {}

AbstractFs::~AbstractFs() = default;

void AbstractFs::RemoveExpiredVersions() {
  ZEL_THROW(ExCode::NotSupported, std::string());
}

void AbstractFs::CheckIntegrity() {
  ZEL_THROW(ExCode::NotSupported, std::string());
}

void AbstractFs::AutoRepair() {
  ZEL_THROW(ExCode::NotSupported, std::string());
}

void AbstractFs::Optimize() {
  ZEL_THROW(ExCode::NotSupported, std::string());
}

std::string AbstractFs::GetMd5Attr(const Path& path, bool storedOnly) {
  ZEL_TRACE();
  FileStat stat;
  if (!Stat(path, stat)) {
    ZEL_THROW(ExCode::FileNotFound, "File not found");
  }
  if (stat.mIsDirectory) {
    ZEL_THROW(ExCode::IsADirectory, "Attempt to get an MD5 for a directory");
  }
  // The object store keeps the object's hash in the record; digesting would download the whole object.
  if (stat.mMd5.size() == 32) {
    // An MD5 has 16 bytes, hence 32 hex digits; a stored value of another length, an empty one
    // included, is passed over and the file is digested instead.
    return stat.mMd5;
  }
  // Tested after the stored hash, so storedOnly throws only when the record holds nothing usable,
  // and before any content is read.
  if (storedOnly) {
    ZEL_THROW(ExCode::NotSupported, std::string());
  }
  try {
    // Only the digest of the bytes is wanted, so a NullStream stands behind it. ToHex must wait
    // until ReadAll has delivered the whole file.
    NullStream sink;
    DigestStream digest(kMd5Nid, sink, DigestStreamMode::Write, kDigestBufferSize);
    ReadAll(path, digest);
    return digest.ToHex();
  }
  ZEL_CATCH_AND_RETHROW()
}

void AbstractFs::BeginTransaction() {
  ZEL_THROW(ExCode::NotSupported, std::string());
}

void AbstractFs::RollbackTransaction() {
  ZEL_THROW(ExCode::NotSupported, std::string());
}

void AbstractFs::CommitTransaction() {
  ZEL_THROW(ExCode::NotSupported, std::string());
}

void AbstractFs::SetWorkingDate(std::int64_t) {
  ZEL_THROW(ExCode::NotSupported, std::string());
}

void AbstractFs::GetVersions(std::vector<std::int64_t>&) {
  ZEL_THROW(ExCode::NotSupported, std::string());
}

std::string AbstractFs::GetFileSystemLabel() {
  return GetFileSystemLabel(Path());
}

void AbstractFs::SetAttributes(const Path&, BasicFileAttributes) {
  ZEL_THROW(ExCode::NotSupported, std::string());
}

// A path that Stat does not find gives 0, the same as an empty file; a caller that must tell them
// apart needs Stat or Exists.
std::uint64_t AbstractFs::GetFileSize(const Path& path) {
  FileStat stat;
  return Stat(path, stat) ? stat.mSize : 0;
}

std::size_t AbstractFs::GetNameLimit(const Path&) {
  return kDefaultNameLimit;
}

// Does nothing, so returning normally says nothing about durability. SyncHeldFolder ends here too
// unless one of the two is overridden.
void AbstractFs::SyncDirectory(const Path&) {}

void AbstractFs::MakeDirs(const Path& path) {
  ZEL_TRACE();
  Path workingPath = path.HasRoot() ? path : mWorkingDirectory / path;
  ZEL_LOG_DEBUG("{path = " << path << ", working directory = " << mWorkingDirectory
                           << ", working path = " << workingPath << "}");
  // Collected from the deepest folder upwards. With only /a present, /a/b/c gives the list /a/b/c,
  // /a/b. A root ends the walk without being added, even when Exists denies it.
  std::vector<Path> missing;
  while (!Exists(workingPath) && !workingPath.IsRoot()) {
    missing.push_back(workingPath);
    const Path parent = workingPath.GetParent();
    if (parent.IsEmpty()) {
      break;  // a relative path whose working directory has no root: nothing above it to test
    }
    workingPath = parent;
  }
  // Walked backwards because a parent must exist before its child: /a/b is made first, then
  // /a/b/c.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    try {
      MakeDir(*it);
    } catch (const Exception&) {
      // Another writer (a second upload into the same new folder) may have made it since the look above.
      if (!IsDirectory(*it)) {
        // A name that is still no directory means a real failure, also when a plain file has taken
        // it meanwhile.
        throw;
      }
    }
  }
}

void AbstractFs::CreateSymlink(const Path&, const Path&, bool) {
  ZEL_THROW(ExCode::NotSupported, std::string());
}

void AbstractFs::CreateJunction(const Path&, const Path&) {
  ZEL_THROW(ExCode::NotSupported, std::string());
}

std::string AbstractFs::GetLinkTarget(const Path&) {
  ZEL_THROW(ExCode::NotSupported, std::string());
}

bool AbstractFs::IsSymlink(const Path& path) {
  FileStat stat;
  return Stat(path, stat) && stat.mIsSymlink;
}

// kNoFolder is an ordinary answer here, not an error. Defaults such as StatAt and OpenAt work with
// it because they never look at the number.
int AbstractFs::OpenFolder(const Path&) {
  return kNoFolder;
}

int AbstractFs::OpenFolderAt(int, const Path&, bool) {
  return kNoFolder;
}

int AbstractFs::OpenFolderPassingNoLink(int, const std::string&) noexcept {
  return kNoFolder;
}

int AbstractFs::OpenParentFolder(int, const Path&) {
  return kNoFolder;
}

std::string AbstractFs::ReadLinkAt(int, const Path& path) {
  return GetLinkTarget(path);
}

// Fetches the complete listing to answer yes or no, so the cost grows with the number of entries.
bool AbstractFs::IsFolderEmpty(int, const Path& path) {
  std::vector<FileStat> entries;
  ListDirectory(path, entries);
  return entries.empty();
}

void AbstractFs::CloseFolder(int) noexcept {}

int AbstractFs::DuplicateFolder(int) {
  return kNoFolder;
}

bool AbstractFs::StatAt(int, const Path& path, FileStat& out) {
  return Stat(path, out);
}

bool AbstractFs::StatFolder(int, const Path& path, FileStat& out) {
  return Stat(path, out);
}

int AbstractFs::OpenFolderIfFolderAt(int, const Path&) noexcept {
  return kNoFolder;
}

// The identity comes from the folder number and the status from the path. The identity is set
// first, so it is assigned even when the result is false.
bool AbstractFs::StatAndIdentifyFolder(int folder, const Path& path, FileStat& out, FolderIdentity& identity) {
  identity = IdentifyFolder(folder);
  return StatFolder(folder, path, out);
}

// Reduced to IsFolderAt with the identity of the other folder, so overriding IdentifyFolder and
// IsFolderAt is enough to make this answer meaningful.
bool AbstractFs::IsSameFolderAt(int folder, const Path& path, bool follow, int other) {
  return IsFolderAt(folder, path, follow, IdentifyFolder(other));
}

AbstractFs::FolderIdentity AbstractFs::IdentifyFolder(int) {
  return FolderIdentity();
}

// Answers false without comparing: IdentifyFolder gives every folder the same default identity,
// and equality of two such values would prove nothing.
bool AbstractFs::IsFolderAt(int, const Path&, bool, const FolderIdentity&) {
  return false;
}

bool AbstractFs::SetModificationTime(AbstractFileRefPtr, std::int64_t) {
  return false;
}

AbstractFileRefPtr AbstractFs::OpenAt(int, const Path& path, AccessMode::Type mode) {
  return Open(path, mode);
}

// Unlike OpenAt this has no path-only fallback, so creating through a folder works only where an
// implementation overrides it.
AbstractFileRefPtr AbstractFs::CreateAt(int, const Path&, AccessMode::Type) {
  ZEL_THROW(ExCode::NotSupported, std::string());
}

void AbstractFs::RenameAt(int, const Path& from, const Path& to) {
  Rename(from, to);
}

void AbstractFs::DeleteAt(int, const Path& path) {
  Delete(path);
}

void AbstractFs::RemoveDirAt(int, const Path& path) {
  RemoveDir(path, false);
}

// The last argument is dropped, since MakeDir takes only the path.
void AbstractFs::MakeDirAt(int, const Path& path, std::uint32_t) {
  MakeDir(path);
}

void AbstractFs::CreateSymlinkAt(int, const Path& link, const Path& target, bool directory) {
  CreateSymlink(link, target, directory);
}

void AbstractFs::SetAttributesAt(int, const Path& path, const BasicFileAttributes& attributes) {
  SetAttributes(path, attributes);
}

// Goes through SetAttributesAt, so an override of that one changes this call as well. Where it
// would follow links, this one needs its own override.
void AbstractFs::SetLinkAttributesAt(int folder, const Path& link, const BasicFileAttributes& attributes) {
  SetAttributesAt(folder, link, attributes);
}

void AbstractFs::SetFolderOwnerAndMode(int, const Path& path, const BasicFileAttributes& attributes) {
  SetAttributes(path, attributes);
}

// Only a directory proper counts: a symlink or junction gives false although out has been filled.
// The identity is reset first, so no value from an earlier call survives.
bool AbstractFs::StatFolderEntryAt(int, const Path& path, FileStat& out, FolderIdentity& identity) {
  identity = FolderIdentity();
  return Stat(path, out) && out.mIsDirectory && !out.mIsSymlink && !out.mIsJunction;
}

// The identity is ignored, which matches StatFolderEntryAt above: it hands out nothing but a
// default one.
void AbstractFs::SetFolderEntryOwnerAndMode(int folder, const Path& path, const BasicFileAttributes& attributes,
                                            const FolderIdentity&) {
  SetFolderOwnerAndMode(folder, path, attributes);
}

bool AbstractFs::SetFolderMark(int, const std::string&, const std::string&) {
  return false;
}

// Unknown rather than a definite answer, because SetFolderMark stores nothing here; the output
// string is left as it was.
AbstractFs::FolderMark AbstractFs::GetFolderMark(int, const std::string&, std::string&) {
  return FolderMark::Unknown;
}

void AbstractFs::RemoveFolderMark(int, const Path&, const std::string&) {}

void AbstractFs::SyncHeldFolder(int, const Path& path) {
  SyncDirectory(path);
}

bool AbstractFs::SyncsWholeFileSystemAt(int) {
  return false;
}

// Throws, where SyncDirectory silently returns, so that a caller cannot take the entry for synced.
void AbstractFs::SyncEntryAt(int, const Path& path) {
  ZEL_THROW(ExCode::NotSupported, "This file system holds no folders to sync in {path=" + path.ToString() + "}");
}

void AbstractFs::SyncFileSystemAt(int, const Path& path) {
  ZEL_THROW(ExCode::NotSupported, "This file system holds no folders to sync {path=" + path.ToString() + "}");
}

// The result is assigned only after the read has succeeded, so an exception from it leaves out
// unchanged.
void AbstractFs::ReadAll(const Path& path, std::string& out) {
  MemoryBuffer buffer(kInitialWholeFileBuffer, kMaxWholeFileSize, true);
  ReadAll(path, buffer);
  out = buffer.ToString();
}

void AbstractFs::ReadAll(const Path& sourcePath, MemoryBuffer& dest) {
  ZEL_TRACE();
  // Compares the size with the buffer's limit before any byte is read. A missing file counts as 0
  // and passes, which leaves reporting it to the stream form of ReadAll.
  ZEL_ASSERT_LE(GetFileSize(sourcePath), dest.GetMaxCapacity());
  MemoryStream stream(dest);
  ReadAll(sourcePath, stream);
  // The length is taken from the stream, that is from what was really read, not from the size
  // looked up earlier.
  dest.Lock(SafeInt<std::size_t>(stream.GetLength()), 0);
}

// The destination has received all the data before the digests are compared, so after an
// IntegrityCheck exception the caller must discard it. The comparison is exact: expectedMd5 has to
// use the letter case of ToHex, and an empty one does not switch the check off.
void AbstractFs::ReadAll(const Path& path, BinaryStream& destination, const std::string& expectedMd5) {
  ZEL_TRACE();
  DigestStream digest(kMd5Nid, destination, DigestStreamMode::Write, kDigestBufferSize);
  ReadAll(path, digest);
  const std::string streamed = digest.ToHex();
  if (streamed != expectedMd5) {
    ZEL_THROW(ExCode::IntegrityCheck, boost::format("Expected MD5 does not match streamed data {expected=%s, "
                                                    "streamed=%s}") %
                                          expectedMd5 % streamed);
  }
}

void AbstractFs::WriteAll(const Path& path, const std::string& text) {
  MemoryBuffer buffer(text.size(), kMaxWholeFileSize, true);
  buffer.Write(text);
  buffer.Lock(text.size(), 0);
  MemoryStream stream(buffer);
  WriteAll(path, stream, false);
}

// The digest sits on the reading side and sees the bytes as WriteAll pulls them from the source. A
// mismatch therefore shows only after the write has finished, and nothing here removes what was
// written.
void AbstractFs::WriteAll(const Path& path, BinaryStream& source, const std::string& md5) {
  ZEL_TRACE();
  DigestStream digest(kMd5Nid, source, DigestStreamMode::Read, kDigestBufferSize);
  WriteAll(path, digest, false);
  const std::string streamed = digest.ToHex();
  if (streamed != md5) {
    ZEL_THROW(ExCode::IntegrityCheck,
              boost::format("Provided MD5 does not match streamed data {provided=%s, streamed=%s}") % md5 % streamed);
  }
}

bool AbstractFs::IsFolderAccessible(const Path&) {
  ZEL_THROW(ExCode::NotSupported, std::string());
}

std::string AbstractFs::GetMimeType(const Path&, bool directory) {
  return directory ? MimeType::Directory : MimeType::File;
}

bool AbstractFs::Exists(const Path& path) {
  FileStat stat;
  return Stat(path, stat);
}

// Two separate steps: a file that vanishes between them still reaches Delete, whose own handling
// of a missing path then applies.
bool AbstractFs::DeleteIfExists(const Path& path) {
  if (!Exists(path)) {
    return false;
  }
  Delete(path);
  return true;
}

bool AbstractFs::IsDirectory(const Path& path) {
  FileStat stat;
  return Stat(path, stat) && stat.mIsDirectory;
}

// Built from pointer and length, so zero bytes within data are written like others.
void AbstractFs::Write(AbstractFileRefPtr ref, const std::string& data, std::uint64_t offset) {
  RawMemoryStream stream(reinterpret_cast<const unsigned char*>(data.data()), data.size());
  Write(ref, stream, offset);
}

PathStyle::Type AbstractFs::GetPathStyle() const {
  return mWorkingDirectory.GetStyle();
}

void AbstractFs::SetMasterKey(const MasterKey& key) {
  mMasterKey = key;
}

// Every bit of the mask must be present: mask 6 passes with capabilities 7 (7 & 6 = 6) and fails
// with 5 (5 & 6 = 4). A mask of 0 always passes.
bool AbstractFs::HasCapabilities(std::uint64_t mask) {
  return (GetCapabilities() & mask) == mask;
}

// Derived at each call from GetCapabilities, so overriding that method keeps both answers in step.
std::uint32_t AbstractFs::GetAttributeMask() {
  return ToAttributeMask(GetCapabilities());
}

std::uint32_t AbstractFs::ToAttributeMask(std::uint64_t capabilities) {
  return CapabilitiesToAttributeMask(capabilities);
}

}  // namespace zel
