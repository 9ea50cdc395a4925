#pragma once

// zel::VolumeManager: how a volume's backup storage is reached and laid out. Static operations, no state.
//
//   - CreateFs builds the storage file system of a volume. With the environment variable
//     "ZEL_DEBUG_LOCAL_STORAGE_PATH" set (read on every call, whatever its value) it is a zel::WindowsFs over that
//     folder and the URI is not looked at; otherwise it is a zel::NimbaraFs over the container the URI names last
//     (after its last "/"), through a new connection whose requests carry the configuration's object-storage
//     token, once the store has confirmed that the container exists (4018 "container %1% does not exist"
//     otherwise). With a password the volume's master key is created when missing, read and put into the file
//     system.
//   - The master-key object "0.do-not-delete.volume/encryption.key" at the root of the storage holds "[" + the
//     key's stored form under the volume password (crypto/MasterKey.h) + "]", one line without a line end. One
//     key serves every vault of the storage. The key is created only where none exists: locally with an
//     exclusive create, in the object store by an upload the store makes only where no object of that name
//     exists (a second creator finds the first one's key and keeps it), never by a write that could replace a
//     live key; a replacement (new password) is written atomically.
//   - Storage paths: "BACKUPS/v2.0/<vault id>" (vault folder), its "BUNDLES" folder, and one bundle named by its
//     id with at least ten zero-padded digits. Vault ids come from the configuration and name one folder: an empty
//     id, "." or "..", or one holding a separator or NUL is refused (5007). HasBundleFolder tells whether the place
//     of the bundles is there (the container, in the object store, which keeps no folders of its own).
//
// Errors (zel::Exception): 3014 master key missing (empty message from ReadMasterKey, "Master key file not
// found" from the password operations); 5007 "Master key file is empty!" or a read that failed with a standard
// exception; 1003 as the newest frame ("Could not deserialize the master key") when the stored key does not open
// with the password, is damaged or is not the expected JSON (the originating frame tells which); 1003 "Old
// password was not correct"; 9001 an empty password for creation, a URI without "/"; 3030 a container name that is
// not a plain name; 4018 a container the store does not have; 9012 exclusive creation (CreateMasterKeyIfMissing)
// on a file system other than the local one. Other failures of the file system or the store pass with a 9014
// frame. Nothing is retried.
//
// Secrets: passwords and keys are never logged.
// Threads: any thread; the file system is the caller's and is not locked here.

#include "fs/AbstractFs.h"

#include <boost/date_time/posix_time/ptime.hpp>

#include <cstdint>
#include <string>

namespace zel {

class MasterKey;
class SecureString;
class VolumeConfig;

class VolumeManager {
 public:
  static constexpr const char* LOCAL_STORAGE_VARIABLE = "ZEL_DEBUG_LOCAL_STORAGE_PATH";
  // Storage-style path of the master-key object, relative to the storage's root.
  static constexpr const char* MASTER_KEY_PATH = "0.do-not-delete.volume/encryption.key";

  VolumeManager() = delete;

  // The storage file system of the volume; with a non-empty password it holds the volume's master key (created
  // first when missing).
  static AbstractFsPtr CreateFs(const std::string& volumeUri, const SecureString& password);
  static AbstractFsPtr CreateFs(const VolumeConfig& volume, const SecureString& password);

  // Creates the master-key object under the password unless one exists; true when this call created it (and
  // read it back with the password). Asserts "password.NotEmpty()".
  static bool CreateMasterKeyIfMissing(AbstractFs& fs, const SecureString& password);
  // The key of the master-key object, opened with the password.
  static MasterKey ReadMasterKey(AbstractFs& fs, const SecureString& password);
  // Moves the master-key object aside to its path + "." + the UTC time ("%Y%m%dT%H%M%S%FZ") + ".bak", so that
  // a new key can be created. A failure of the move passes unchanged.
  static void ArchiveMasterKey(AbstractFs& fs);
  static void ArchiveMasterKey(AbstractFs& fs, const boost::posix_time::ptime& nowUtc);
  // Stores the same key under the new password (new salt); the old password must open it.
  static void ChangeMasterKeyPassword(AbstractFs& fs, const SecureString& oldPassword, const SecureString& newPassword);
  // Whether the password opens the master key; false (WARN "Incorrect password") when it does not.
  static bool VerifyMasterKeyPassword(AbstractFs& fs, const SecureString& password);
  // Replaces the master-key object with "[" + serializedKey + "]" (locally: atomically, mode 0600).
  static void WriteMasterKey(AbstractFs& fs, const std::string& serializedKey);

  // MASTER_KEY_PATH in the file system's path style.
  static Path GetMasterKeyPath(const AbstractFs& fs);
  static Path GetVaultPath(const std::string& vaultId);
  static Path GetBundlesPath(const std::string& vaultId);
  static Path GetBundlePath(const std::string& vaultId, std::int64_t bundleId);
  // Whether the place of the vault's bundles is there, so that a bundle the storage does not find there is missing
  // indeed: the container, in the object store (one request); elsewhere the vault's bundles folder (a folder, looked
  // at by Stat: a look that fails is no folder). The store's errors pass.
  static bool HasBundleFolder(AbstractFs& fs, const std::string& vaultId);
};

}  // namespace zel
