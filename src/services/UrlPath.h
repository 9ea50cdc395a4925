#pragma once

// Identifiers pasted into URL paths (request, backup, restore and cleanup ids, project and agent ids, event
// channels) are percent-encoded one segment at a time, so that no identifier can add a segment, climb out of its
// collection ("..") or start a query ("?") or a fragment ("#"). Pure functions; any thread.

#include <string>

namespace zel {

// Every byte but the unreserved ASCII letters, digits, "-", "_" and "~" as "%" and two upper-case hexadecimal
// digits. "." is kept too, except in a segment made of dots only ("." and ".." are encoded whole).
std::string EncodePathSegment(const std::string& segment);

// A path of several segments: each run between two "/" is encoded with EncodePathSegment, the "/" stay.
std::string EncodePathSegments(const std::string& path);

}  // namespace zel
