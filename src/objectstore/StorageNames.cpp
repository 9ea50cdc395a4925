/*
 * Checks and encodes text byte by byte, without regard to locale or character set. Container names
 * are refused outright if they hold anything unexpected, whereas object paths are accepted and
 * escaped, and text for messages gets an escape form of its own.
 */
#include "objectstore/StorageNames.h"

#include "foundation/Checks.h"

#include <boost/format.hpp>

namespace zel {
namespace {

constexpr std::size_t kMaxNameLength = 256;
constexpr char kHexDigits[] = "0123456789ABCDEF";

// Explicit ranges rather than std::isalnum, whose answer depends on the locale.
bool IsAsciiAlphanumeric(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

void AppendEscaped(std::string& out, unsigned char c) {
  // The high four bits come first: a space, 0x20, becomes "%20". The parameter is unsigned because
  // a negative char would index outside the digit table.
  out += '%';
  out += kHexDigits[c >> 4];
  out += kHexDigits[c & 0x0F];
}

}  // namespace

bool StorageNames::IsValidName(const std::string& name) {
  if (name.empty() || name.size() > kMaxNameLength || name == "." || name == "..") {
    return false;
  }
  for (const char ch : name) {
    const auto c = static_cast<unsigned char>(ch);
    if (!IsAsciiAlphanumeric(c) && c != '.' && c != '_' && c != '-') {
      return false;
    }
  }
  return true;
}

void StorageNames::RequireValidContainer(const std::string& container) {
  if (!IsValidName(container)) {
    ZEL_THROW(ExCode::InvalidArgument, boost::format("Invalid container name {container=%s}") % Printable(container));
  }
}

// A '/' is escaped here too, as "%2F", so a whole path has to go through EncodePath, which splits
// it first.
std::string StorageNames::EncodeSegment(const std::string& segment) {
  std::string out;
  out.reserve(segment.size());
  const bool dotsOnly = segment == "." || segment == "..";
  for (const char ch : segment) {
    const auto c = static_cast<unsigned char>(ch);
    if (!dotsOnly && (IsAsciiAlphanumeric(c) || c == '-' || c == '.' || c == '_' || c == '~')) {
      out += ch;
    } else {
      AppendEscaped(out, c);
    }
  }
  return out;
}

std::string StorageNames::EncodePath(const std::string& path) {
  std::string out;
  out.reserve(path.size());
  std::string::size_type start = 0;
  // Runs once more after the last slash, so "a b//c/" gives "a%20b//c/": the empty segments encode
  // to nothing and their separators remain.
  while (true) {
    const std::string::size_type slash = path.find('/', start);
    out += EncodeSegment(path.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) {
      break;
    }
    out += '/';
    start = slash + 1;
  }
  return out;
}

std::string StorageNames::Printable(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    // The backslash is escaped as well, so a literal "\x0A" in the text cannot be confused with an
    // escaped line feed.
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      out += ch;
    } else {
      out += "\\x";
      out += kHexDigits[c >> 4];
      out += kHexDigits[c & 0x0F];
    }
  }
  return out;
}

}  // namespace zel
