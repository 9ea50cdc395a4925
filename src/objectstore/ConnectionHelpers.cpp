/*
 * Turns the text of the object store's headers into plain tags and counters, and builds the names
 * of segments.
 */
#include "objectstore/ConnectionHelpers.h"

#include "foundation/Checks.h"
#include "objectstore/StorageNames.h"

#include <boost/format.hpp>

#include <limits>

namespace zel::objectstore::detail {

std::string Unquote(const std::string& tag) {
  if (tag.size() > 1 && tag.front() == '"') {
    return tag.substr(1, tag.size() - 2);
  }
  return tag;
}

std::uint64_t ParseCounter(const std::string& name, const std::string& value) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t result = 0;
  bool valid = !value.empty();
  for (const char c : value) {
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Overflow is caught before it happens. With digit 5 the bound is 1844674407370955161, so
    // 18446744073709551615 passes; with digit 6 it is one lower, so 18446744073709551616 fails.
    if (c < '0' || c > '9' || result > (kMax - digit) / 10) {
      valid = false;
      break;
    }
    result = result * 10 + digit;
  }
  if (!valid) {
    ZEL_THROW(ExCode::MalformedData,
              boost::format("Malformed counter {header=%s, value=%s}") % name % StorageNames::Printable(value));
  }
  return result;
}

std::string SegmentName(const std::string& object, std::uint64_t index) {
  // Index 12 of "a/b" gives "a/b/0000000012"; the padding makes segments sort by name in number
  // order.
  return (boost::format("%1%/%|2$010d|") % object % index).str();
}

}  // namespace zel::objectstore::detail
