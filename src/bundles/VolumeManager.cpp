#include "bundles/VolumeManager.h"

#include "config/Configuration.h"
#include "config/VolumeConfig.h"
#include "crypto/MasterKey.h"
#include "crypto/SecureString.h"
#include "foundation/Checks.h"
#include "foundation/MemoryBuffer.h"
#include "foundation/MemoryStream.h"
#include "foundation/TimeHelpers.h"
#include "foundation/WholeFile.h"
#include "fs/LocalFs.h"
#include "fs/WindowsFs.h"
#include "objectstore/NimbaraConnection.h"
#include "objectstore/NimbaraFs.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/format.hpp>
#include <boost/make_shared.hpp>
#include <boost/thread/exceptions.hpp>

#include <cstdlib>
#include <exception>

namespace zel {
namespace {

constexpr std::uint64_t kKeyBufferReserve = 512;

// "[" + key + "]": the stored form of the master-key object.
std::string Bracketed(const std::string& serializedKey) {
  return "[" + serializedKey + "]";
}

// The master-key object's path on a local file system, made absolute.
Path LocalKeyPath(const LocalFs& fs) {
  return Absolute(VolumeManager::GetMasterKeyPath(fs), fs.GetWorkingDirectory());
}

// Creates the master-key object with the text unless something exists at its path: true when this call created
// it. Only an exclusive create keeps a second creator (or a false "absent") from replacing a live key, which would
// leave everything encrypted under it unreadable: an O_EXCL create on a local file system, a conditional PUT
// ("If-None-Match: *") on the object store.
bool CreateKeyObject(AbstractFs& fs, const std::string& text) {
  if (auto* store = dynamic_cast<NimbaraFs*>(&fs)) {
    MemoryBuffer buffer(text.data(), text.size(), true, MemoryBuffer::kDefaultMaxCapacity, true);
    MemoryStream stream(buffer);
    return store->CreateNew(VolumeManager::GetMasterKeyPath(fs), stream);
  }
  auto* local = dynamic_cast<LocalFs*>(&fs);
  if (local == nullptr) {
    ZEL_THROW(ExCode::NotSupported,
              "Creating the master key only where none exists is not supported by this file "
              "system");
  }
  const Path path = LocalKeyPath(*local);
  if (WriteWholeFileBytes(text.data(), text.size(), path, false)) {
    return true;
  }
  if (fs.Exists(path)) {
    return false;
  }
  ZEL_THROW(ExCode::WriteFailed, boost::format("Could not write the master key file {path=%1%}") % path);
}

void RequireSafeVaultId(const std::string& vaultId) {
  const bool safe = !vaultId.empty() && vaultId != "." && vaultId != ".." &&
                    vaultId.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
  if (!safe) {
    ZEL_THROW(ExCode::MalformedData, boost::format("Invalid vault id {vaultid=%1%}") % vaultId);
  }
}

}  // namespace

AbstractFsPtr VolumeManager::CreateFs(const std::string& volumeUri, const SecureString& password) {
  ZEL_TRACE();
  if (const char* localStorage = std::getenv(LOCAL_STORAGE_VARIABLE)) {
    const AbstractFsPtr fs = boost::make_shared<WindowsFs>(Path(std::string(localStorage)));
    if (password.NotEmpty()) {
      CreateMasterKeyIfMissing(*fs, password);
      fs->SetMasterKey(ReadMasterKey(*fs, password));
    }
    return fs;
  }
  // The object store: a connection of its own for every call, carrying the token of the agent's current login.
  const auto connection = boost::make_shared<NimbaraConnection>(
      volumeUri, [] { return Configuration::GetInstance().GetNimbaraToken(); }, NimbaraConnection::kMaxSegmentSize);
  const std::string::size_type pos = volumeUri.rfind('/');
  ZEL_ASSERT(std::string::npos != pos);
  const std::string container = volumeUri.substr(pos + 1);
  if (!connection->ContainerExists(container)) {
    const std::string message = (boost::format("container %1% does not exist") % container).str();
    ZEL_LOG_WARN(message);
    ZEL_THROW(ExCode::VolumeFileSystem, message);
  }
  const auto fs = boost::make_shared<NimbaraFs>(connection, container);
  if (password.NotEmpty()) {
    CreateMasterKeyIfMissing(*fs, password);
    fs->SetMasterKey(ReadMasterKey(*fs, password));
  }
  return fs;
}

AbstractFsPtr VolumeManager::CreateFs(const VolumeConfig& volume, const SecureString& password) {
  return CreateFs(volume.GetUri(), password);
}

bool VolumeManager::CreateMasterKeyIfMissing(AbstractFs& fs, const SecureString& password) {
  ZEL_TRACE();
  ZEL_ASSERT(password.NotEmpty());
  try {
    if (fs.Exists(GetMasterKeyPath(fs))) {
      return false;
    }
    ZEL_LOG_WARN(
        "Master key file not found, so creating a new one. If a key file previously existed and was somehow deleted, "
        "it will be impossible to recover any data encrypted using the previous key!");
    const MasterKey key(true);
    if (!CreateKeyObject(fs, Bracketed(key.Serialize(password)))) {
      ZEL_LOG_WARN("Master key file appeared while a new one was being made; the stored key is kept");
      return false;
    }
    // Success only once the stored object opens with the password.
    ReadMasterKey(fs, password);
    return true;
  }
  ZEL_CATCH_AND_RETHROW()
}

MasterKey VolumeManager::ReadMasterKey(AbstractFs& fs, const SecureString& password) {
  ZEL_TRACE();
  const Path path = GetMasterKeyPath(fs);
  if (!fs.Exists(path)) {
    ZEL_THROW(ExCode::FileNotFound, std::string());
  }
  ZEL_LOG_INFO("Reading the master key file");
  MemoryBuffer buffer(kKeyBufferReserve, MemoryBuffer::kDefaultMaxCapacity, true);
  try {
    fs.ReadAll(path, buffer);
  }
  ZEL_CATCH_AND_RETHROW_WITH(false, ExCode::Rethrown, std::string(), ExCode::MalformedData)
  ZEL_LOG_DEBUG("Deserializing the master key");
  const std::uint64_t length = buffer.GetLockedSize();
  if (length == 0) {
    ZEL_THROW(ExCode::MalformedData, "Master key file is empty!");
  }
  // The object is "[" + stored form + "]": the first and the last character go, whatever they are.
  const std::string inner = length < 2 ? std::string() : buffer.ToString(length - 2, 1);
  try {
    return MasterKey(inner, password);
  } catch (Exception& e) {
    e.AddStackFrame(boost::make_shared<StackFrameInfo>(ZEL_FILE_NAME, ZEL_FUNCTION_NAME, __LINE__,
                                                       ExCode::VolumePassword, "Could not deserialize the master key"));
    throw;
  }
}

void VolumeManager::ArchiveMasterKey(AbstractFs& fs) {
  ArchiveMasterKey(fs, boost::posix_time::microsec_clock::universal_time());
}

void VolumeManager::ArchiveMasterKey(AbstractFs& fs, const boost::posix_time::ptime& nowUtc) {
  ZEL_TRACE();
  ZEL_LOG_WARN("Archiving old master key");
  const Path from = GetMasterKeyPath(fs);
  const Path to = from + ("." + FormatTime(nowUtc, ISO8601_BASIC_TIME_FORMAT) + ".bak");
  ZEL_LOG_INFO("Renaming encryption key: From: " << from << " To: " << to);
  fs.Rename(from, to);
}

void VolumeManager::ChangeMasterKeyPassword(AbstractFs& fs, const SecureString& oldPassword,
                                            const SecureString& newPassword) {
  ZEL_TRACE();
  ZEL_LOG_WARN("Changing the password on the master key file");
  if (!fs.Exists(GetMasterKeyPath(fs))) {
    ZEL_THROW(ExCode::FileNotFound, "Master key file not found");
  }
  ZEL_LOG_WARN("Verifying old password");
  std::string serialized;
  try {
    // Only the object that read the key can write it again (a copy has no check value): serialise that one.
    const MasterKey key = ReadMasterKey(fs, oldPassword);
    serialized = key.Serialize(newPassword);
  } catch (Exception& e) {
    if (e.GetErrorCode() == ExCode::VolumePassword) {
      ZEL_THROW(ExCode::VolumePassword, "Old password was not correct");
    }
    e.AddStackFrame(boost::make_shared<StackFrameInfo>(ZEL_FILE_NAME, ZEL_FUNCTION_NAME, __LINE__, ExCode::Rethrown,
                                                       std::string()));
    throw;
  }
  ZEL_LOG_WARN("Setting new password");
  try {
    WriteMasterKey(fs, serialized);
  }
  ZEL_CATCH_AND_RETHROW()
}

bool VolumeManager::VerifyMasterKeyPassword(AbstractFs& fs, const SecureString& password) {
  ZEL_TRACE();
  ZEL_LOG_WARN("Verifying master key password");
  if (!fs.Exists(GetMasterKeyPath(fs))) {
    ZEL_THROW(ExCode::FileNotFound, "Master key file not found");
  }
  try {
    ReadMasterKey(fs, password);
    return true;
  } catch (Exception& e) {
    if (e.GetErrorCode() == ExCode::VolumePassword) {
      ZEL_LOG_WARN("Incorrect password");
      return false;
    }
    e.AddStackFrame(boost::make_shared<StackFrameInfo>(ZEL_FILE_NAME, ZEL_FUNCTION_NAME, __LINE__, ExCode::Rethrown,
                                                       std::string()));
    throw;
  }
}

void VolumeManager::WriteMasterKey(AbstractFs& fs, const std::string& serializedKey) {
  ZEL_TRACE();
  const std::string text = Bracketed(serializedKey);
  if (auto* local = dynamic_cast<LocalFs*>(&fs)) {
    // Temporary file and rename: a crash or a full disk never leaves a half-written key in place.
    const Path path = LocalKeyPath(*local);
    if (!WriteWholeFileBytes(text.data(), text.size(), path, true)) {
      ZEL_THROW(ExCode::WriteFailed, boost::format("Could not write the master key file {path=%1%}") % path);
    }
    // The object is stored plain: no side file may mark it encrypted.
    local->DeleteMetadata(path);
    return;
  }
  fs.WriteAll(GetMasterKeyPath(fs), text);
}

Path VolumeManager::GetMasterKeyPath(const AbstractFs& fs) {
  return Path(MASTER_KEY_PATH, PathStyle::Storage).ConvertStyle(fs.GetPathStyle());
}

Path VolumeManager::GetVaultPath(const std::string& vaultId) {
  RequireSafeVaultId(vaultId);
  Path path(PathStyle::Storage);
  path /= "BACKUPS";
  path /= "v2.0";
  path /= vaultId.c_str();
  return path;
}

Path VolumeManager::GetBundlesPath(const std::string& vaultId) {
  return GetVaultPath(vaultId) / "BUNDLES";
}

Path VolumeManager::GetBundlePath(const std::string& vaultId, std::int64_t bundleId) {
  return GetBundlesPath(vaultId) / boost::str(boost::format("%010d") % bundleId).c_str();
}

bool VolumeManager::HasBundleFolder(AbstractFs& fs, const std::string& vaultId) {
  // The store keeps no folders unless asked to (a bundle's upload makes no marker): its container is the place.
  if (auto* store = dynamic_cast<NimbaraFs*>(&fs)) {
    return store->ContainerExists();
  }
  FileStat folder;
  return fs.Stat(GetBundlesPath(vaultId).ConvertStyle(fs.GetPathStyle()), folder) && folder.mIsDirectory;
}

}  // namespace zel
