#pragma once

// zel::StorageNames: what may go into an object-store URL and how it goes there. Container names and vault ids
// come from the downloaded configuration, object names from paths; none of them may change which resource a
// request addresses. So a container name (and a vault id, which becomes a folder of object names) must be a
// plain name, and every segment of a path is percent-encoded before it enters a URL or a header that names an
// object ("X-Copy-From", "X-Object-Manifest").
//
// Stateless; any thread.

#include <string>

namespace zel {

class StorageNames {
 public:
  // 1 to 256 bytes of ASCII letters, digits, '.', '_' and '-', and neither "." nor "..".
  static bool IsValidName(const std::string& name);
  // Throws 3030 "Invalid container name {container=...}" (the name as Printable gives it) unless IsValidName.
  static void RequireValidContainer(const std::string& container);

  // One path segment: every byte but the ASCII letters, digits and "-._~" becomes "%" and two upper-case
  // hexadecimal digits; a segment that is "." or ".." is encoded whole ("%2E", "%2E%2E"), so that no URL
  // normalisation on the way can take it for a step up.
  static std::string EncodeSegment(const std::string& segment);
  // Every '/'-separated segment of the text through EncodeSegment; the '/' separators (leading, trailing and
  // doubled ones included) stay as they are.
  static std::string EncodePath(const std::string& path);

  // The text for a log line or a message: printable ASCII as it is, the backslash and every other byte as "\x" and
  // two hexadecimal digits.
  static std::string Printable(const std::string& text);
};

}  // namespace zel
