/*
 * Presents one container of the object store as a file system: paths become object names, and a
 * directory is a marker object with its own content type or simply a prefix other names share.
 * Reads and writes wrap the caller's stream in a downloader or uploader and hand it to the shared
 * connection. Open makes missing parent markers but not the object, which appears with Write or,
 * failing that, Close. IsDir answers through mHistory, so methods that delete an object remove its
 * name there too. Encryption is a metadata flag that WriteAll sets and ReadWhole obeys.
 */
#include "objectstore/NimbaraFs.h"

#include "crypto/DecryptingStream.h"
#include "foundation/Checks.h"
#include "foundation/CleanString.h"
#include "foundation/MemoryBuffer.h"
#include "foundation/MemoryStream.h"
#include "foundation/SafeInt.h"
#include "fs/BinaryUploader.h"
#include "http/BinaryDownloader.h"
#include "objectstore/ConnectionHelpers.h"
#include "objectstore/NimbaraFileRef.h"
#include "objectstore/StorageConnection.h"
#include "objectstore/StorageNames.h"

#include <boost/format.hpp>
#include <boost/make_shared.hpp>
#include <boost/thread/exceptions.hpp>

#include <atomic>

namespace zel {
namespace {

constexpr const char* kLabel = "NimbaraFs";
// WriteAll stores this pair in an object's metadata and Fill looks for it; changing either text
// would make objects already stored as encrypted read back as plain ones.
constexpr const char* kEncryptedKey = "Encrypted";
constexpr const char* kEncryptedValue = "Y";

// Handles of Open, shared by every instance: each marks a reference as open, nothing more.
std::atomic<std::int64_t> gNextHandle{0};

// What an upload of the source sends: the bytes from its position on.
std::uint64_t RemainingBytes(BinaryStream& source) {
  // A source of 100 bytes standing at 30 yields 70, and one standing past its end yields 0 instead
  // of a wrapped difference. A source that cannot seek is taken at its full length, its position
  // not being asked for.
  const std::uint64_t length = source.GetLength();
  if (!source.CanSeek()) {
    return length;
  }
  const std::uint64_t position = source.GetPosition();
  return position < length ? length - position : 0;
}

// Both a null reference and one made by another file system come out of the cast as null and fail
// the check.
NimbaraFileRef& AsNimbaraRef(const AbstractFileRefPtr& ref) {
  auto* nimbaraRef = dynamic_cast<NimbaraFileRef*>(ref.get());
  ZEL_ASSERT_NOT_NULL(nimbaraRef);
  return *nimbaraRef;
}

// Decides two things that belong together: whether Open prepares the parent markers and whether
// Close may have to leave an empty object.
bool OpensForWriting(AccessMode::Type mode) {
  return mode == AccessMode::Write || mode == AccessMode::WritePrivate || mode == AccessMode::ReadWrite;
}

// Adds to the caught exception itself, so the caller's bare "throw;" passes on the same type and
// error code with one more frame.
void AddRethrowFrame(Exception& e, const char* function, int line) {
  e.AddStackFrame(boost::make_shared<StackFrameInfo>("NimbaraFs.cpp", function, line, ExCode::Rethrown, std::string()));
}

}  // namespace

NimbaraFs::NimbaraFs(boost::shared_ptr<StorageConnection> connection, const std::string& container)
    : AbstractFs(Path("/", PathStyle::Storage)), mConnection(std::move(connection)), mContainer(container) {
  // Tests the member because the parameter has been moved from by now.
  ZEL_ASSERT(mConnection != nullptr);
}

NimbaraFs::~NimbaraFs() = default;

// "/a/b" becomes "a/b", and a path of slashes alone becomes the empty name. That name stands for
// the root, so methods that would act on an object have to rule it out first.
std::string NimbaraFs::GetObjectName(const Path& path) const {
  const std::string text = path.GetText();
  const std::string::size_type first = text.find_first_not_of('/');
  return first == std::string::npos ? std::string() : text.substr(first);
}

Path NimbaraFs::GetPathFromObjectName(const std::string& name) const {
  return Path("/" + name, PathStyle::Storage);
}

std::string NimbaraFs::GetObjectPath(const Path& path) {
  return mConnection->GetAccountPath() + "/" + mContainer + "/" + StorageNames::EncodePath(GetObjectName(path));
}

std::string NimbaraFs::GetFileSystemLabel(const Path&) {
  return kLabel;
}

void NimbaraFs::StatFs(const Path&, FileSystemStat& out) {
  ContainerStat container;
  // A missing container counts as 0 bytes used. The total is the used size plus a constant, so
  // total minus used comes to kReportedFreeBytes whatever the container holds.
  const std::uint64_t used = mConnection->StatContainer(mContainer, container) ? container.mBytesUsed : 0;
  out.mUsedSize = used;
  out.mTotalSize = SafeInt<std::uint64_t>(used) + kReportedFreeBytes;
}

bool NimbaraFs::Stat(AbstractFileRefPtr ref, FileStat& out) {
  ZEL_ASSERT_NOT_NULL(ref.get());
  return Stat(ref->GetPath(), out);
}

void NimbaraFs::Fill(const ObjectStat& object, FileStat& out) {
  out.mMd5 = object.mHash;
  out.mPath = GetPathFromObjectName(object.mName);
  out.mSize = object.mBytes;
  // The content type alone makes a directory here; neither the name nor objects below it are
  // considered.
  out.mIsDirectory = object.mContentType == kDirectoryContentType;
  // Metadata names keep the letter case the store sent, which no one promises.
  out.mIsEncrypted = objectstore::detail::FindHeader(object.mMetadata, kEncryptedKey) == kEncryptedValue;
  out.mAttributeMask = GetAttributeMask();
  out.UpdateMimeType();
}

bool NimbaraFs::Stat(const Path& path, FileStat& out) {
  // The root has no object to ask for, so it is answered without a request and without a path,
  // size or hash in the result.
  if (path == "/") {
    out.mIsDirectory = true;
    out.mAttributeMask = GetAttributeMask();
    out.UpdateMimeType();
    return true;
  }
  ObjectStat object;
  if (!mConnection->Stat(mContainer, GetObjectName(path), object)) {
    return false;
  }
  Fill(object, out);
  return true;
}

std::vector<ObjectStat> NimbaraFs::ListObjectsBelow(const Path& path) {
  std::string prefix = GetObjectName(path);
  // The closing slash keeps siblings out: "a/b" as a prefix would also match "a/bc", while "a/b/"
  // matches just what lies below. It also leaves out the marker "a/b" itself. For the root the
  // prefix stays empty and the whole container is listed.
  if (!prefix.empty() && prefix.back() != '/') {
    prefix += '/';
  }
  std::vector<ObjectStat> objects;
  // Each round adds a page to the same vector; the loop has no body because the call does the work
  // and returns false once nothing more came.
  while (mConnection->ListObjects(mContainer, objects, prefix, std::string(), 0)) {
  }
  return objects;
}

std::uint64_t NimbaraFs::GetNumItemsInDirectory(const Path& path) {
  // Counts objects at every depth, not just direct children, and fetches the complete listing to
  // do so. A directory that does not exist gives 0 rather than an error.
  return ListObjectsBelow(path).size();
}

// Objects below a name are proof enough of a directory, even without a marker, so the extra
// request is made just for an empty listing. An empty root is a valid, empty answer. Entries are
// appended to out, which is left as it was when the listing or the check throws.
void NimbaraFs::ListDirectory(const Path& path, std::vector<FileStat>& out) {
  const std::vector<ObjectStat> objects = ListObjectsBelow(path);
  const std::string name = GetObjectName(path);
  if (objects.empty() && !name.empty()) {
    // Nothing below it: a listing is only an answer for a directory that exists.
    ObjectStat object;
    if (!mConnection->Stat(mContainer, name, object)) {
      ZEL_THROW(ExCode::NoSuchDirectory,
                boost::format("No such directory {path=%s}") % StorageNames::Printable(path.GetText()));
    }
    if (object.mContentType != kDirectoryContentType) {
      ZEL_THROW(ExCode::NotADirectory,
                boost::format("Not a directory {path=%s}") % StorageNames::Printable(path.GetText()));
    }
  }
  out.reserve(out.size() + objects.size());
  for (const ObjectStat& object : objects) {
    FileStat entry;
    Fill(object, entry);
    out.push_back(std::move(entry));
  }
}

std::uint64_t NimbaraFs::GetCapabilities() {
  return kCapabilities;
}

// Accepted without effect and without a request, so code that copies attributes between file
// systems need not treat this one specially.
void NimbaraFs::SetAttributes(AbstractFileRefPtr, const FileStat&, unsigned int) {}

void NimbaraFs::SetAttributes(const Path&, const FileStat&, unsigned int) {}

void NimbaraFs::Rename(const Path& from, const Path& to) {
  const std::string source = GetObjectName(from);
  const std::string destination = GetObjectName(to);
  if (source == destination) {
    // A copy onto itself followed by the deletion of the original would lose the object.
    return;
  }
  // The copy precedes the deletion, so a failure between the two leaves the object under both
  // names instead of under none.
  if (!mConnection->Copy(mContainer, source, destination)) {
    ZEL_THROW(ExCode::FileNotFound, boost::format("Cannot rename an object that does not exist {from=%s, to=%s}") %
                                        StorageNames::Printable(from.GetText()) %
                                        StorageNames::Printable(to.GetText()));
  }
  mConnection->Delete(mContainer, source);
  // The old name must be forgotten, or IsDir could go on answering from what mHistory held for it.
  mHistory.Remove(source);
}

void NimbaraFs::Delete(const Path& path) {
  const std::string name = GetObjectName(path);
  // The result is dropped: an object that was already gone is not an error here.
  mConnection->Delete(mContainer, name);
  mHistory.Remove(name);
}

void NimbaraFs::Copy(const Path& from, const Path& to) {
  if (!mConnection->Copy(mContainer, GetObjectName(from), GetObjectName(to))) {
    ZEL_THROW(ExCode::FileNotFound, boost::format("Cannot copy an object that does not exist {from=%s, to=%s}") %
                                        StorageNames::Printable(from.GetText()) %
                                        StorageNames::Printable(to.GetText()));
  }
}

std::uint64_t NimbaraFs::GetFileSize(AbstractFileRefPtr ref) {
  ZEL_ASSERT_NOT_NULL(ref.get());
  return GetFileSize(ref->GetPath());
}

namespace {

// The object names of a path's levels from the top down ("a", "a/b", "a/b/c"); either slash separates them.
std::vector<std::string> MarkerLevels(const std::string& text) {
  std::vector<std::string> levels;
  std::string current;
  std::string::size_type start = 0;
  // After a trailing slash start equals the size, where substr still gives an empty piece; size +
  // 1 is what ends the loop. "/a//b/" thus yields "a" and "a/b", and "/" yields no level.
  while (start <= text.size()) {
    const std::string::size_type end = text.find_first_of("/\\", start);
    const std::string piece = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    start = end == std::string::npos ? text.size() + 1 : end + 1;
    if (piece.empty()) {
      continue;
    }
    current += current.empty() ? piece : "/" + piece;
    levels.push_back(current);
  }
  return levels;
}

}  // namespace

void NimbaraFs::MakeDir(const Path& path) {
  // Going from the top down also creates missing parents, at the cost of one Stat for each level.
  for (const std::string& level : MarkerLevels(path.GetText())) {
    ObjectStat existing;
    if (mConnection->Stat(mContainer, level, existing)) {
      continue;  // a marker, or any other object of that name
    }
    MakeMarker(level);
  }
}

void NimbaraFs::MakeDirs(const Path& path) {
  // Each level is asked for once: the walk up stops at the first one there, and the markers below it are made from
  // the top down (each MakeDir of a level would ask for every level above it again).
  const Path working = path.HasRoot() ? path : GetWorkingDirectory() / path;
  const std::vector<std::string> levels = MarkerLevels(working.GetText());
  // Counts the levels taken as present, from the top. With "a", "a/b" and "a/b/c" of which just
  // "a" exists, it falls from 3 to 1 and the loop below makes the last two. Levels above the first
  // hit are assumed to exist and are not asked for.
  std::size_t present = levels.size();
  while (present > 0) {
    ObjectStat existing;
    if (mConnection->Stat(mContainer, levels[present - 1], existing)) {
      break;  // a marker, or any other object of that name
    }
    --present;
  }
  for (std::size_t i = present; i < levels.size(); ++i) {
    MakeMarker(levels[i]);
  }
}

// The content type passed here is what Fill and ListDirectory later recognise as a directory. The
// marker is asked for again right after the upload, so that a caller never goes on with one the
// store does not show.
void NimbaraFs::MakeMarker(const std::string& name) {
  mConnection->Write(mContainer, name, kDirectoryContentType);
  ObjectStat made;
  if (!mConnection->Stat(mContainer, name, made)) {
    ZEL_THROW(ExCode::OutputFailed, "could not make directory on cloud");
  }
}

// The contents go first and the marker last, so a recursive removal that fails midway leaves the
// directory's marker and can be repeated. Without recursive, just the marker is deleted.
void NimbaraFs::RemoveDir(const Path& path, bool recursive) {
  if (recursive) {
    // The listing is the whole subtree, markers of sub-directories included.
    for (const ObjectStat& object : ListObjectsBelow(path)) {
      Delete(GetPathFromObjectName(object.mName));
    }
  }
  const std::string name = GetObjectName(path);
  // Tested after the loop on purpose: a recursive removal of the root still empties the container.
  if (name.empty()) {
    return;  // the root has no marker, and an empty name would address the container itself
  }
  mConnection->Delete(mContainer, name);
  mHistory.Remove(name);
}

// Creating or resolving a link throws, while the question whether a path is a symlink is answered
// with false, so code walking a tree can ask it freely.
void NimbaraFs::CreateLocalHardLink(const Path&, const Path&) {
  ZEL_THROW(ExCode::NotSupported, std::string());
}

void NimbaraFs::CreateSymlink(const Path&, const Path&, bool) {
  ZEL_THROW(ExCode::NotSupported, std::string());
}

void NimbaraFs::CreateJunction(const Path&, const Path&) {
  ZEL_THROW(ExCode::NotSupported, std::string());
}

std::string NimbaraFs::GetLinkTarget(const Path&) {
  ZEL_THROW(ExCode::NotSupported, std::string());
}

bool NimbaraFs::IsSymlink(const Path&) {
  return false;
}

// Extended attributes follow one pattern: queries report none, and setting or removing one does
// nothing and raises no error.
std::vector<std::string> NimbaraFs::ListExtendedAttributes(const Path&) {
  return {};
}

void NimbaraFs::SetExtendedAttributes(const Path&, const std::string&, const std::string&) {}

std::string NimbaraFs::GetExtendedAttributes(const Path&, const std::string&) {
  return std::string();
}

bool NimbaraFs::ExistsExtendedAttribute(const Path&, const std::string&) {
  return false;
}

void NimbaraFs::RemoveExtendedAttributes(const Path&, const std::string&) {}

bool NimbaraFs::IsValidName(const std::string&) {
  // Any name passes because object names are percent-encoded before they are sent.
  return true;
}

AbstractFileRefPtr NimbaraFs::CreateFileRef(const Path& path, AccessMode::Type mode) {
  // The kNotOpen handle marks a reference that did not come from Open; Close returns early for it
  // and so writes no empty object.
  return boost::make_shared<NimbaraFileRef>(path, AbstractFileRef::kNotOpen, mode);
}

void NimbaraFs::MakeParentFolders(const Path& path) {
  if (!path.HasParent()) {
    return;
  }
  const Path parent = path.GetParent();
  // Asking for the parent first spares the level-by-level walk of MakeDirs when it is already
  // there. For an object at the top level the parent is the root, which IsDir confirms without a
  // request.
  if (!IsDir(parent)) {
    MakeDirs(parent);
  }
}

// Makes no request for the object itself: a missing one shows up at the first Read, and a new one
// is created by Write or Close. Opening for reading therefore costs no traffic at all.
AbstractFileRefPtr NimbaraFs::Open(const Path& path, AccessMode::Type mode) {
  auto ref = boost::make_shared<NimbaraFileRef>(path, gNextHandle.fetch_add(1), mode);
  if (OpensForWriting(mode)) {
    MakeParentFolders(path);
  }
  return ref;
}

std::uint64_t NimbaraFs::Read(AbstractFileRefPtr ref, BinaryStream& destination, std::uint64_t count,
                              std::uint64_t offset) {
  NimbaraFileRef& nimbaraRef = AsNimbaraRef(ref);
  const bool fromPosition = offset == kCurrentPosition;
  const std::uint64_t at = fromPosition ? nimbaraRef.GetPosition() : offset;
  if (count == 0) {
    return 0;  // for the store a length of 0 would mean the whole object
  }
  http::BinaryDownloader downloader(destination);
  const std::uint64_t read =
      mConnection->Read(mContainer, GetObjectName(ref->GetPath()), downloader, at, count, std::string());
  // Only a read from the current position moves it: at 100, with 50 bytes received, it becomes
  // 150. An explicit offset leaves it alone, and so does a read that throws.
  if (fromPosition) {
    nimbaraRef.SetPosition(SafeInt<std::uint64_t>(at) + read);
  }
  return read;
}

void NimbaraFs::ReadAll(const Path& path, BinaryStream& destination) {
  ReadWhole(path, destination, std::string());
}

void NimbaraFs::ReadAll(const Path& path, BinaryStream& destination, const std::string& expectedMd5) {
  ReadWhole(path, destination, expectedMd5);
}

// One Stat supplies all that the download depends on: whether the object exists, its stored hash,
// its size and whether to decrypt. An empty md5 means that no hash was asked for.
void NimbaraFs::ReadWhole(const Path& path, BinaryStream& destination, const std::string& md5) {
  ZEL_TRACE();
  FileStat stat;
  if (!Stat(path, stat)) {
    ZEL_LOG_ERROR("could not stat: " << path.GetText());
    ZEL_THROW(ExCode::FileNotFound, path.GetText());
  }
  const std::string name = GetObjectName(path);
  // Needed although Stat succeeded, since Stat reports the root as present.
  if (name.empty()) {
    ZEL_THROW(ExCode::IsADirectory, "Attempt to read the root of the store");
  }
  // A plain text comparison, so the expected hash must have the letter case the store uses.
  if (!md5.empty() && stat.mMd5 != md5) {
    // Known before a byte is downloaded: the store reports each object's MD5.
    ZEL_THROW(ExCode::IntegrityCheck, boost::format("Expected MD5 does not match the stored object {path=%s, "
                                                    "expected=%s, stored=%s}") %
                                          StorageNames::Printable(path.GetText()) % StorageNames::Printable(md5) %
                                          stat.mMd5);
  }
  try {
    if (stat.mIsEncrypted) {
      // Checked before the request, so a missing key costs no download.
      if (!mMasterKey.IsValid()) {
        ZEL_LOG_ERROR("master key is not vaild");
        ZEL_THROW(ExCode::MissingKey, "Missing decryption key");
      }
      const CleanString key = mMasterKey.Get().Get();
      // Bytes pass from the downloader through the decrypting stream to the destination. The size
      // and the MD5 used here describe the stored, encrypted bytes, not the decrypted content.
      DecryptionStream decrypting(stat.mSize, key, destination);
      http::BinaryDownloader downloader(decrypting);
      const std::uint64_t received = mConnection->Read(mContainer, name, downloader, md5, stat.mSize);
      // By now the destination may already hold decrypted bytes, so a caller has to discard them
      // when this throws.
      if (!decrypting.IsComplete()) {
        // The decrypting stream cannot see an item that stops early: without its trailer nothing was checked.
        ZEL_THROW(ExCode::IntegrityCheck, boost::format("Encrypted object ended early {path=%s, size=%s, "
                                                        "received=%s}") %
                                              StorageNames::Printable(path.GetText()) % stat.mSize % received);
      }
    } else {
      http::BinaryDownloader downloader(destination);
      mConnection->Read(mContainer, name, downloader, md5, stat.mSize);
    }
  } catch (Exception& e) {
    ZEL_LOG_WARN("\n" << e.GetFullDescription() << "\n");
    AddRethrowFrame(e, ZEL_FUNCTION_NAME.c_str(), __LINE__);
    throw;
  } catch (const boost::thread_interrupted&) {
    ZEL_LOG_DEBUG("Thread interrupted");
    throw;
  } catch (const std::exception& e) {
    ZEL_LOG_ERROR("Exception: " << e.what());
    // Other standard exceptions are turned into ReadFailed, so apart from an interruption callers
    // meet a single exception type.
    throw Exception(ZEL_FUNCTION_NAME, ZEL_FUNCTION_NAME, __LINE__, ExCode::ReadFailed, e);
  }
}

void NimbaraFs::Write(AbstractFileRefPtr ref, BinaryStream& source, std::uint64_t offset) {
  NimbaraFileRef& nimbaraRef = AsNimbaraRef(ref);
  // Unlike Read, a write moves the position even when the offset was given explicitly.
  const std::uint64_t at = offset == kCurrentPosition ? nimbaraRef.GetPosition() : offset;
  const std::string name = GetObjectName(ref->GetPath());
  const std::uint64_t rest = RemainingBytes(source);
  try {
    if (at == 0) {
      http::BinaryUploader uploader(source);
      mConnection->Write(mContainer, name, uploader, rest, StorageConnection::Metadata());
    } else {
      // The store replaces whole objects: the bytes before the offset come back and go up again with the new ones.
      const std::uint64_t total = SafeInt<std::uint64_t>(at) + rest;
      // The kept bytes and the new ones are held in memory together, so the sum is limited before
      // the buffer is made.
      ZEL_ASSERT_LE(total, kMaxWholeFileSize);
      MemoryBuffer buffer(total, kMaxWholeFileSize, true);
      MemoryStream joined(buffer);
      http::BinaryDownloader downloader(joined);
      // Fetches just the first at bytes. Writing 20 bytes at 100 to an object of 100 uploads 120;
      // writing them at 40 uploads 60, so the new object ends with the new bytes. At 120 only 100
      // come back, and the gap is refused.
      const std::uint64_t kept = mConnection->Read(mContainer, name, downloader, 0, at, std::string());
      if (kept != at) {
        ZEL_THROW(ExCode::StreamPosition, boost::format("Write past the end of an object {path=%s, offset=%s, "
                                                        "size=%s}") %
                                              StorageNames::Printable(ref->GetPath().GetText()) % at % kept);
      }
      std::uint64_t copied = 0;
      // One Read may deliver less than asked for. A source that dries up early throws before the
      // upload starts, which leaves the stored object as it was.
      while (copied < rest) {
        const std::uint64_t n = source.Read(joined, rest - copied);
        if (n == 0) {
          ZEL_THROW(ExCode::ReadFailed, "The source ended before its length");
        }
        copied += n;
      }
      // The stream stands at its end after the copying, and the upload has to start at the first
      // byte.
      joined.Seek(0, SeekOrigin::Begin);
      http::BinaryUploader uploader(joined);
      mConnection->Write(mContainer, name, uploader, total, StorageConnection::Metadata());
    }
  } catch (Exception& e) {
    AddRethrowFrame(e, ZEL_FUNCTION_NAME.c_str(), __LINE__);
    throw;
  }
  nimbaraRef.SetPosition(SafeInt<std::uint64_t>(at) + rest);
  // Reached only after a successful upload; it keeps Close from replacing the new content with an
  // empty object.
  nimbaraRef.SetWritten(true);
}

void NimbaraFs::WriteAll(const Path& path, BinaryStream& source, bool encrypt) {
  try {
    MakeParentFolders(path);
    StorageConnection::Metadata metadata;
    if (encrypt) {
      // Keeps an object from being marked as encrypted while there is no key to read it back with.
      ZEL_ASSERT(mMasterKey.IsValid());
      metadata[kEncryptedKey] = kEncryptedValue;
    }
    try {
      // The bytes go up as they are: with encrypt set they already are an encrypted item under the master key.
      http::BinaryUploader uploader(source);
      mConnection->Write(mContainer, GetObjectName(path), uploader, RemainingBytes(source), metadata);
    } catch (Exception& e) {
      AddRethrowFrame(e, ZEL_FUNCTION_NAME.c_str(), __LINE__);
      throw;
    } catch (const boost::thread_interrupted&) {
      ZEL_LOG_DEBUG("Thread interrupted");
      throw;
    } catch (const std::exception& e) {
      // The inner handlers cover the upload alone, where a foreign exception means OutputFailed;
      // errors from making the parent markers go straight to the outer one.
      throw Exception(ZEL_FUNCTION_NAME, ZEL_FUNCTION_NAME, __LINE__, ExCode::OutputFailed, e);
    }
  }
  ZEL_CATCH_AND_RETHROW()
}

void NimbaraFs::WriteAll(const Path& path, BinaryStream& source, const std::string& md5) {
  try {
    http::BinaryUploader uploader(source);
    // The MD5 travels with the upload, so the comparison with the received body is made by the
    // store. No parent markers are made and no metadata is attached.
    mConnection->Write(mContainer, GetObjectName(path), uploader, RemainingBytes(source), md5,
                       StorageConnection::Metadata());
  } catch (Exception& e) {
    AddRethrowFrame(e, ZEL_FUNCTION_NAME.c_str(), __LINE__);
    throw;
  } catch (const boost::thread_interrupted&) {
    ZEL_LOG_DEBUG("Thread interrupted");
    throw;
  } catch (const std::exception& e) {
    throw Exception(ZEL_FUNCTION_NAME, ZEL_FUNCTION_NAME, __LINE__, ExCode::OutputFailed, e);
  }
}

bool NimbaraFs::CreateNew(const Path& path, BinaryStream& source) {
  try {
    MakeParentFolders(path);
    http::BinaryUploader uploader(source);
    // Existence is decided by the store within the upload, so of two callers racing for one name
    // just one gets true; asking with Stat first would let both write. Parent markers are made
    // even when the answer is false.
    return mConnection->WriteIfAbsent(mContainer, GetObjectName(path), uploader, RemainingBytes(source),
                                      StorageConnection::Metadata());
  }
  ZEL_CATCH_AND_RETHROW()
}

void NimbaraFs::WriteAll(AbstractFs&, Path, const Path&) {
  ZEL_THROW(ExCode::NotSupported, std::string());
}

// Nothing to do: Write has finished its upload by the time it returns.
void NimbaraFs::Flush(AbstractFileRefPtr) {}

void NimbaraFs::Close(AbstractFileRefPtr ref) {
  NimbaraFileRef& nimbaraRef = AsNimbaraRef(ref);
  const AccessMode::Type mode = ref->GetAccessMode();
  // Leaves early when there is nothing to settle: the reference was not opened, it was opened for
  // reading, or its content has already been stored.
  if (!ref->IsOpen() || !OpensForWriting(mode) || nimbaraRef.WasWritten()) {
    return;
  }
  const std::string name = GetObjectName(ref->GetPath());
  ObjectStat existing;
  // Opened to read and write, an object keeps what it holds; opened to write, it is replaced.
  if (mode != AccessMode::ReadWrite || !mConnection->Stat(mContainer, name, existing)) {
    mConnection->Write(mContainer, name, std::string());
  }
  // Makes a second Close of the same reference harmless, for instance after someone else has
  // filled the object.
  nimbaraRef.SetWritten(true);
}

void NimbaraFs::ConvertInvalidCharacters(Path&) {
  ZEL_THROW(ExCode::NotSupported, std::string());
}

void NimbaraFs::ConvertInvalidCharacters(std::string&) {
  ZEL_THROW(ExCode::NotSupported, std::string());
}

bool NimbaraFs::ContainerExists() {
  return mConnection->ContainerExists(mContainer);
}

bool NimbaraFs::IsDir(const Path& path) {
  if (path == "/") {
    return true;
  }
  const std::string name = GetObjectName(path);
  if (name.empty()) {
    return true;  // only slashes: the root
  }
  // Hands mHistory the connection along with the name, so that it can ask the store.
  return mHistory.Exists(*mConnection, mContainer, name);
}

}  // namespace zel
