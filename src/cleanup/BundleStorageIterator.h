#pragma once

// zel::BundleStorageIterator: the bundles of a vault's bundle folder in storage, one at a time, for vault
// validation. The folder is listed once, at the first request; entries whose name is not a bundle name (ten
// decimal digits, GetBundleId) are skipped; the bundles come in ascending id order, each with the MD5 the listing
// reports for it (empty where the storage keeps none, as on a local disk). With checkExists every bundle is also
// looked up with a stat of its own (deep validation): a look-up that finds nothing gives exists false, and the walk
// goes on; one that fails throws out of GetNextBundle.
//
// Ascending order is what the validation's merge with the database relies on. The object store lists names in
// byte order, which for these names is id order; a local folder lists in no order at all, so the iterator sorts.
//
// Errors: a failed listing throws from the file system out of the first GetNextBundle, unless the listing said
// that the folder does not exist (3003 "no such directory"; on a local file system, whose listing names no reason,
// the folder's own status says so): an empty listing, and FolderMissing() says so afterwards. That is a vault
// without bundles only when its database lists none: an unmounted drive or a lost container reads the same, and
// the caller decides. Nothing else reads as an empty folder: on the object store a folder is no object, so an
// existence check cannot tell. A failed look-up throws too; a thread interruption passes on. Threads: one thread;
// the file system is shared.

#include "foundation/Exception.h"
#include "foundation/Path.h"
#include "fs/AbstractFs.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zel {

class BundleStorageIterator {
 public:
  BundleStorageIterator(AbstractFsPtr storage, const Path& folder, bool checkExists);

  // The next bundle: true with its id, its listed MD5 and whether it exists; false (outputs untouched) once the
  // listing is exhausted, and on every later call.
  bool GetNextBundle(std::int64_t& bundleId, std::string& md5, bool& exists);

  // The listing found no bundle folder at all (only meaningful once GetNextBundle was called).
  bool FolderMissing() const { return mFolderMissing; }

 private:
  struct Entry {
    std::int64_t mBundleId;
    std::string mMd5;
    Path mPath;
  };

  void List();
  // The listing failed because the folder does not exist (and for no other reason).
  bool IsNoSuchFolder(const Exception& e) const;

  AbstractFsPtr mStorageFs;
  Path mFolder;
  bool mListed;
  bool mFolderMissing;
  std::vector<Entry> mListing;
  std::size_t mPosition;
  bool mCheckExists;
};

}  // namespace zel
