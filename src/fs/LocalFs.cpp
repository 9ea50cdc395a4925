#include "fs/LocalFs.h"

#include "crypto/DecryptingStream.h"
#include "foundation/Checks.h"
#include "foundation/CleanString.h"
#include "foundation/OutsideInputBounds.h"
#include "foundation/WholeFile.h"
#include "fs/LocalFileStream.h"

#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/format.hpp>
#include <boost/make_shared.hpp>
#include <boost/thread/thread.hpp>
#include <nlohmann/json.hpp>

namespace zel {
namespace {

namespace bfs = boost::filesystem;

// Closes an open reference on the way out of a failed transfer; the close must happen even while the task is
// being interrupted, and its own failure must not hide the one that brought us here.
void CloseAfterFailure(AbstractFs& fs, const AbstractFileRefPtr& ref) {
  boost::this_thread::disable_interruption noInterruption;
  try {
    fs.Close(ref);
  }
  ZEL_CATCH_AND_LOG()
}

// Whether a side file already says what a write would: one that cannot be read is replaced.
bool SideFileMarksEncrypted(const LocalFs& fs, const Path& path) {
  try {
    return fs.IsEncrypted(path);
  } catch (const Exception&) {
    return false;
  }
}

// A write that failed: its reference closed (when still open) and its temporary removed, even while the task is
// being interrupted.
void AbandonTemporary(LocalFs& fs, const AbstractFileRefPtr& ref, const Path& temporary) {
  boost::this_thread::disable_interruption noInterruption;
  if (ref) {
    CloseAfterFailure(fs, ref);
  }
  try {
    boost::system::error_code ignored;
    bfs::remove(temporary.ToBoostPath(), ignored);
  }
  ZEL_CATCH_AND_LOG()
}

}  // namespace

LocalFs::LocalFs(const Path& workingDirectory) : AbstractFs(workingDirectory) {}

LocalFs::~LocalFs() = default;

std::uint64_t LocalFs::GetNumItemsInDirectory(const Path& path) {
  ZEL_TRACE();
  Path absolute;
  bool exists = true;
  try {
    absolute = Absolute(path, mWorkingDirectory);
    exists = bfs::exists(absolute.ToBoostPath());
  } catch (const boost::thread_interrupted&) {
    throw;
  } catch (const std::exception& e) {
    // A problem that persists surfaces from the directory test below.
    ZEL_LOG_WARN("Inaccessible path {path=" << path << "}. " << e.what());
  }
  if (!exists) {
    return 0;
  }
  if (!bfs::is_directory(absolute.ToBoostPath())) {
    ZEL_THROW(ExCode::NotADirectory, boost::format("Not a directory. {path=%s}") % absolute);
  }
  std::uint64_t count = 0;
  try {
    for (bfs::directory_iterator it(absolute.ToBoostPath()), end; it != end; ++it) {
      boost::this_thread::interruption_point();
      ++count;
    }
  } catch (const boost::thread_interrupted&) {
    throw;
  } catch (const std::exception& e) {
    const std::string message = (boost::format("Inaccessible path {path=%1%}. %2%") % path % e.what()).str();
    ZEL_LOG_WARN(message);
    ZEL_THROW(ExCode::ListDirFailed, message);
  }
  return count;
}

void LocalFs::ListDirectory(const Path& path, std::vector<FileStat>& out) {
  ZEL_TRACE();
  try {
    const Path absolute = Absolute(path, mWorkingDirectory);
    if (!bfs::exists(absolute.ToBoostPath())) {
      ZEL_THROW(ExCode::NoSuchDirectory, boost::format("No such directory. {path=%s}") % absolute);
    }
    if (!bfs::is_directory(absolute.ToBoostPath())) {
      ZEL_THROW(ExCode::NotADirectory, boost::format("File exists where directory expected. {path=%s}") % absolute);
    }
    for (bfs::directory_iterator it(absolute.ToBoostPath()), end; it != end; ++it) {
      boost::this_thread::interruption_point();
      FileStat stat;
      if (Stat(Path(it->path()), stat) && !IsMetadataFile(stat.mPath)) {
        out.push_back(stat);
      }
    }
  } catch (Exception& e) {
    ZEL_LOG_WARN("\n" << e.GetFullDescription() << "\n");
    e.AddStackFrame(boost::make_shared<StackFrameInfo>(ZEL_FILE_NAME, ZEL_FUNCTION_NAME, __LINE__, ExCode::Rethrown,
                                                       std::string()));
    throw;
  } catch (const boost::thread_interrupted&) {
    ZEL_LOG_INFO("thread canceled externally");
    throw;
  } catch (const std::exception& e) {
    ZEL_LOG_ERROR("Exception: " << e.what());
    ZEL_THROW(ExCode::ListDirFailed, std::string("Could not list directory. ") + e.what());
  }
}

void LocalFs::Rename(const Path& from, const Path& to) {
  bfs::rename(Absolute(from, mWorkingDirectory).ToBoostPath(), Absolute(to, mWorkingDirectory).ToBoostPath());
}

void LocalFs::Delete(const Path& path) {
  bfs::remove(Absolute(path, mWorkingDirectory).ToBoostPath());
  DeleteMetadata(path);
}

void LocalFs::Copy(const Path& from, const Path& to) {
  bfs::copy_file(Absolute(from, mWorkingDirectory).ToBoostPath(), Absolute(to, mWorkingDirectory).ToBoostPath());
}

std::uint64_t LocalFs::GetFileSize(AbstractFileRefPtr ref) {
  ZEL_ASSERT(ref != NULL);
  return GetFileSize(ref->GetPath());
}

std::uint64_t LocalFs::GetFileSize(const Path& path) {
  return bfs::file_size(Absolute(path, mWorkingDirectory).ToBoostPath());
}

void LocalFs::MakeDir(const Path& path) {
  bfs::create_directory(Absolute(path, mWorkingDirectory).ToBoostPath());
}

void LocalFs::RemoveDir(const Path& path, bool recursive) {
  const bfs::path target = Absolute(path, mWorkingDirectory).ToBoostPath();
  if (recursive) {
    bfs::remove_all(target);
  } else {
    bfs::remove(target);
  }
}

void LocalFs::CreateLocalHardLink(const Path& link, const Path& existing) {
  bfs::create_hard_link(Absolute(existing, mWorkingDirectory).ToBoostPath(),
                        Absolute(link, mWorkingDirectory).ToBoostPath());
}

void LocalFs::CreateSymlink(const Path& link, const Path& target, bool) {
  bfs::create_symlink(target.ToBoostPath(), link.ToBoostPath());
}

bool LocalFs::IsDir(const Path& path) {
  return bfs::is_directory(Absolute(path, mWorkingDirectory).ToBoostPath());
}

void LocalFs::ReadAll(const Path& path, BinaryStream& destination) {
  ZEL_TRACE();
  const Path absolute = Absolute(path, mWorkingDirectory);
  const AbstractFileRefPtr ref = Open(absolute, AccessMode::Read);
  if (!ref->IsOpen()) {
    ZEL_THROW(ExCode::FileNotFound, absolute.ToString());
  }
  try {
    // The status reads the side file, which can fail too: the file is open by now and must be closed.
    FileStat stat;
    if (!Stat(ref, stat)) {
      ZEL_THROW(ExCode::FileNotFound, absolute.ToString());
    }
    boost::this_thread::interruption_point();
    // The side file decides strictly here: one that cannot be read fails the read (5007) rather than handing
    // out ciphertext as the content.
    if (IsEncrypted(absolute)) {
      if (!mMasterKey.IsValid()) {
        ZEL_THROW(ExCode::MissingKey, "Missing decryption key");
      }
      DecryptionStream decrypting(stat.mSize, mMasterKey.Get().Get(), destination);
      const std::uint64_t read = Read(ref, decrypting, stat.mSize, kCurrentPosition);
      // The decrypting stream cannot tell a file that ends early from one still arriving; a short file would
      // otherwise give part of the plaintext, unchecked, as the whole.
      if (!decrypting.IsComplete()) {
        ZEL_THROW(ExCode::IntegrityCheck,
                  boost::format("Encrypted file ended before its end {path=%1%, expected=%2%, read=%3%}") % absolute %
                      stat.mSize % read);
      }
    } else {
      Read(ref, destination, stat.mSize, kCurrentPosition);
    }
  } catch (Exception& e) {
    CloseAfterFailure(*this, ref);
    e.AddStackFrame(boost::make_shared<StackFrameInfo>(ZEL_FILE_NAME, ZEL_FUNCTION_NAME, __LINE__, ExCode::Rethrown,
                                                       std::string()));
    throw;
  } catch (const boost::thread_interrupted&) {
    ZEL_LOG_DEBUG("Thread interrupted");
    CloseAfterFailure(*this, ref);
    throw;
  } catch (const std::exception& e) {
    CloseAfterFailure(*this, ref);
    ZEL_THROW(ExCode::ReadFailed, e.what());
  }
  Close(ref);
}

void LocalFs::WriteAll(const Path& path, BinaryStream& source, bool encrypt) {
  ZEL_TRACE();
  const Path absolute = Absolute(path, mWorkingDirectory);
  const Path parent = absolute.GetParent();
  if (!parent.IsEmpty() && !Exists(parent)) {
    MakeDirs(parent);
  }
  // Others point at what is written here (a bundle, an archive) as soon as this returns: it must be there whole
  // and survive a crash, and a write cut off half way must not take the name. So the bytes go to a temporary
  // beside it, are synced, and the rename puts them in place in one step.
  const Path temporary = TemporaryBeside(absolute);
  const AbstractFileRefPtr ref = Open(temporary, AccessMode::Write);
  bool open = true;
  try {
    boost::this_thread::interruption_point();
    Write(ref, source, kCurrentPosition);
    open = false;
    Close(ref);
    SyncFile(temporary);
    // The side file is settled before the rename, so that the data never appears without its mark.
    if (!encrypt) {
      DeleteMetadata(absolute);
    } else if (!SideFileMarksEncrypted(*this, absolute)) {
      DeleteMetadata(absolute);
      WriteMetadata(absolute, true);
    }
    ReplaceFile(temporary, absolute);
    SyncFolder(parent);
  } catch (Exception& e) {
    AbandonTemporary(*this, open ? ref : AbstractFileRefPtr(), temporary);
    e.AddStackFrame(boost::make_shared<StackFrameInfo>(ZEL_FILE_NAME, ZEL_FUNCTION_NAME, __LINE__, ExCode::Rethrown,
                                                       std::string()));
    throw;
  } catch (const boost::thread_interrupted&) {
    ZEL_LOG_DEBUG("Thread interrupted");
    AbandonTemporary(*this, open ? ref : AbstractFileRefPtr(), temporary);
    throw;
  } catch (const std::exception& e) {
    AbandonTemporary(*this, open ? ref : AbstractFileRefPtr(), temporary);
    ZEL_THROW(ExCode::StreamPosition, e.what());
  }
}

void LocalFs::WriteAll(AbstractFs& sourceFs, Path sourcePath, const Path& destination) {
  ZEL_TRACE();
  const Path absolute = Absolute(destination, mWorkingDirectory);
  {
    LocalFileStream stream(absolute, AccessMode::Write);
    sourceFs.ReadAll(sourcePath, stream);
  }
  DeleteMetadata(absolute);
}

bool LocalFs::IsEncrypted(Path path) const {
  const Path metadataPath = GetMetadataPath(path);
  // Only a small regular file can be a side file, judged on the opened file itself: a FIFO of that name in a
  // user's folder would wait for a writer for ever (and the stop that joins the reader with it), a device or a
  // huge file would be read without end, and a link could lead anywhere.
  std::string text;
  if (!ReadSmallRegularFile(metadataPath, kMaxMetadataSize, text)) {
    return false;
  }
  CheckJsonDepth(text, "the side file " + metadataPath.ToString());
  const nlohmann::json document = nlohmann::json::parse(text, nullptr, false);
  if (document.is_discarded()) {
    ZEL_THROW(ExCode::MalformedData, "Metadata could not be parsed");
  }
  try {
    const auto& object = document.get_ref<const nlohmann::json::object_t&>();
    const auto it = object.find("Encrypted");
    return it != object.end() && it->second.get<bool>();
  } catch (const std::exception& e) {
    ZEL_THROW(ExCode::MalformedData, e.what());
  }
}

void LocalFs::WriteMetadata(const Path& path, bool encrypted) const {
  nlohmann::json document = nlohmann::json::object();
  document["Encrypted"] = encrypted;
  const std::string text = document.dump();
  const Path metadataPath = GetMetadataPath(path);
  ZEL_LOG_TRACE("Writing metadata \"" << text << "\" to: " << metadataPath);
  if (!WriteWholeFile(text, metadataPath, false)) {
    ZEL_THROW(ExCode::AlreadyExists, "Metadata filename in use");
  }
}

Path LocalFs::GetMetadataPath(const Path& path) {
  return path + std::string(kMetadataSuffix);
}

bool LocalFs::IsMetadataFile(const Path& path) {
  return PathEndsWith(path, kMetadataSuffix);
}

void LocalFs::DeleteMetadata(const Path& path) {
  const Path metadataPath = GetMetadataPath(path);
  if (Exists(metadataPath)) {
    Delete(metadataPath);
  }
}

}  // namespace zel
