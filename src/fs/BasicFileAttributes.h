#pragma once

// zel::BasicFileAttributes: the portable metadata of one file-system entry (Windows attribute word, POSIX mode and
// owner, creation and modification times, link target). The backup stores it in the vault database as compact
// JSON (the metadata of each file row), compares it with the live entry to decide whether the entry changed, and
// the restore applies it back with zel::AbstractFs::SetAttributes.
//
// The JSON form, members in this order (nothing else is written):
//   "wattr"   the attribute word, on a Windows host and only when not 0
//   "mode"    the POSIX mode, on a Unix host and only when not 0
//   "uid", "gid"  on a Unix host, always (also when 0)
//   "ctime", "mtime"  seconds since 1970-01-01 UTC, each only when not 0
//   "target"  the link target, always (an empty string for an entry that is no link)
// The presence flags are not written: SetFrom rebuilds them from the keys present. A file system's Stat must
// therefore set exactly the flags that a write and a read back would give, or every comparison after a round
// trip through the vault database reports a change.
//
// A plain value: copied freely, no identity, no locks; one thread at a time per object.

#include "foundation/Os.h"

#include <cstdint>
#include <string>

namespace zel {

class BasicFileAttributes {
 public:
  // Reset(true).
  BasicFileAttributes();
  // SetFrom(json).
  explicit BasicFileAttributes(const std::string& json);

  // Every value 0, every presence flag false, no target. With forThisHost the flags of what this host keeps are
  // set: the two times, and mode, owner and group on a Unix host or the attribute word on a Windows host.
  void Reset(bool forThisHost);

  // Replaces every member from the JSON text (the keys above, matched exactly; other keys are ignored).
  // Errors: a text that is not JSON or not a JSON object logs "Invalid metadata: " and the text at DEBUG and
  // throws zel::Exception 5007 "Metadata could not be parsed as JSON or not a JSON object". A known key with a
  // value of the wrong type, or an integer that does not fit its member (negative, or above 4294967295 for the
  // 32-bit ones), throws the JSON library's type error or the numeric conversion's overflow error (standard
  // exceptions, not zel::Exception); the record is then partly filled.
  // Hot path (the restore reads one per file row): a text of the exact written form is read in one pass without
  // building a document or allocating beyond the target; any other text goes to the general JSON parser.
  void SetFrom(const std::string& json);

  // The compact JSON text (no blanks or line ends; characters beyond ASCII as raw UTF-8). A link target that is
  // not valid UTF-8 cannot be written as JSON: 5007 "Link target is not valid UTF-8 {target=...}".
  std::string ToJson() const;
  // The same as a host of the given type writes it (the Windows form: "wattr" instead of mode and owner).
  std::string ToJson(Os::Type host) const;

  // Mode, owner, group, their flags, attribute word and its flag, modification time, both time flags and target
  // equal; the creation time itself is not compared.
  bool EqualsForFile(const BasicFileAttributes& other) const;
  // Mode, owner, group, their flags, attribute word and its flag and target equal; no time is compared.
  bool EqualsForDirectory(const BasicFileAttributes& other) const;

  std::uint32_t mWattr;
  std::uint32_t mMode;
  std::uint32_t mUid;
  std::uint32_t mGid;
  std::int64_t mCtime;
  std::int64_t mMtime;
  bool mHasWattr;
  bool mHasMode;
  bool mHasUid;
  bool mHasGid;
  bool mHasCtime;
  bool mHasMtime;
  std::string mTarget;
};

}  // namespace zel
