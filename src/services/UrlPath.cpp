/*
 * Percent-encodes text for URL paths byte by byte. EncodePathSegments cuts its input at each slash
 * and hands the pieces to EncodePathSegment, which would encode a slash: "a/b c" becomes "a/b%20c"
 * through the former and "a%2Fb%20c" through the latter.
 */
#include "services/UrlPath.h"

#include <cstddef>

namespace zel {

namespace {

bool IsUnreserved(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_' || c == '~';
}

void AppendEncoded(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 0x0f];
}

}  // namespace

std::string EncodePathSegment(const std::string& segment) {
  // Dots are encoded only when nothing else is in the segment: ".." becomes "%2E%2E", while "v1.2"
  // stays as it is.
  const bool dotsOnly = !segment.empty() && segment.find_first_not_of('.') == std::string::npos;
  std::string out;
  out.reserve(segment.size());
  for (const char ch : segment) {
    // Plain char may be signed; without the cast, a byte above 0x7F could give a negative index
    // into the hex digits.
    const auto c = static_cast<unsigned char>(ch);
    if (IsUnreserved(c) || (c == '.' && !dotsOnly)) {
      out += ch;
    } else {
      AppendEncoded(out, c);
    }
  }
  return out;
}

std::string EncodePathSegments(const std::string& path) {
  std::string out;
  out.reserve(path.size());
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = path.find('/', start);
    // Empty pieces encode to nothing, so doubled, leading and trailing slashes survive unchanged.
    out += EncodePathSegment(path.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) {
      return out;
    }
    out += '/';
    start = slash + 1;
  }
}

}  // namespace zel
