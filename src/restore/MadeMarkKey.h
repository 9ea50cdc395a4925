#pragma once

// zel::MadeMarkKey: the restore's secret key of the "user." marks it sets on the folders it makes on the way
// (RestoreDestination, "Folders made on the way") and on the folders it opens to their owner. Anyone who may write to a
// folder may set a "user." attribute on it, so a mark's value is one that only the holder of the key can work out: the
// first 16 bytes of HMAC-SHA-256, under the key, of the folder's inode number (decimal), a space and the mark's text
// (the folder's absolute path, and what the mark records), as 32 lower-case hexadecimal digits, short enough to lie in
// the folder's own inode on ext4. A value read off one folder says nothing of another folder (another inode) or of
// another path. The device number is left out: it may change across a reboot or when a disk is attached again, which
// would leave every mark of a run that ended early unknown to the next; the inode and the path tell a folder put in the
// place of the one marked (it has another inode) as well.
//
// The key: KEY_BYTES random bytes in the file FILE_NAME of the folder given (the volume's vault cache directory, beside
// the made-folders record), mode 0600. It is made when a mark is first needed (ValueFor): written under a temporary
// name of mode 0600, synced, given its name without replacing (a key another run made meanwhile is read instead), and
// the folder synced. It is read through a descriptor that followed no link, and the status checked is that open
// file's own. A key file that is missing, cannot be read, is no regular file (a link included), is not the restoring
// user's, is open to its group or others, or has another size is no key, and so is any key in a folder its group or
// others may write to (they could put theirs in its place): no value matches (Matches), and none is given (ValueFor
// gives nothing: the restore then records the folder in its record instead); there is never a built-in key.
//
// Errors: none thrown but a thread interruption; a key that cannot be read or made is logged (WARN) once, and counts
// as none for the object's life. Secrets: the key lies in a clean buffer, wiped with the object, and is never logged.
// Not copyable; one thread at a time (the restore's).

#include "foundation/MemoryBuffer.h"
#include "fs/AbstractFs.h"

#include <boost/noncopyable.hpp>

#include <cstddef>
#include <cstdint>
#include <string>

namespace zel {

class MadeMarkKey : private boost::noncopyable {
 public:
  static constexpr const char* FILE_NAME = "restore-made-key";
  static constexpr std::size_t KEY_BYTES = 32;
  // The hexadecimal digits of a value.
  static constexpr std::size_t VALUE_DIGITS = 32;

  // The key kept as FILE_NAME through fs (rooted at its folder, which must exist), the restoring user's (owner).
  MadeMarkKey(AbstractFsPtr fs, std::uint32_t owner);
  ~MadeMarkKey();

  // The value of the mark of the folder of the inode number with the text; the key made first where there is none yet.
  // Empty where no key can be had.
  std::string ValueFor(std::uint64_t inode, const std::string& text);
  // Whether value is the one the key gives for the folder and the text; false without a key (none is made).
  bool Matches(const std::string& value, std::uint64_t inode, const std::string& text);

 private:
  enum class State { Unread, Held, Missing, Refused };
  void Read();
  void Make();
  std::string Value(std::uint64_t inode, const std::string& text);

  AbstractFsPtr mFs;
  std::uint32_t mOwner;
  State mState = State::Unread;
  MemoryBuffer mKey;
};

// HMAC-SHA-256 (RFC 2104) of the message under the key (its locked bytes; one longer than a block is hashed first):
// the 32 bytes of the result.
std::string HmacSha256(const MemoryBuffer& key, const std::string& message);

}  // namespace zel
