#pragma once

// Helpers of the object-store connection's implementation (internal to src/objectstore): header look-ups, entity
// tags and counters as the service sends them. Stateless; any thread.

#include <boost/algorithm/string/predicate.hpp>

#include <cstdint>
#include <string>

namespace zel::objectstore::detail {

// The value of the header of that name: the exact spelling first, then any letter case (header names are not
// case-sensitive, whatever a service's spelling); empty when there is none.
template <typename HeaderMap>
std::string FindHeader(const HeaderMap& headers, const std::string& name) {
  const auto exact = headers.find(name);
  if (exact != headers.end()) {
    return exact->second;
  }
  for (const auto& [key, value] : headers) {
    if (boost::algorithm::iequals(key, name)) {
      return value;
    }
  }
  return std::string();
}

template <typename HeaderMap>
bool HasHeader(const HeaderMap& headers, const std::string& name) {
  if (headers.find(name) != headers.end()) {
    return true;
  }
  for (const auto& entry : headers) {
    if (boost::algorithm::iequals(entry.first, name)) {
      return true;
    }
  }
  return false;
}

// The entity tag of an answer, as sent ("ETag", else "Etag", else any spelling); empty when there is none.
template <typename HeaderMap>
std::string EntityTag(const HeaderMap& headers) {
  const auto upper = headers.find("ETag");
  if (upper != headers.end()) {
    return upper->second;
  }
  return FindHeader(headers, "Etag");
}

// A tag longer than one character that begins with a double quote loses its first and last characters (a
// segmented object's tag comes quoted); any other text stays as it is.
std::string Unquote(const std::string& tag);

// A counter header's value: a plain decimal number that fits 64 bits; 5007 "Malformed counter ..." otherwise.
std::uint64_t ParseCounter(const std::string& name, const std::string& value);

// The segment of an object: the name, "/" and the index in ten zero-padded digits.
std::string SegmentName(const std::string& object, std::uint64_t index);

}  // namespace zel::objectstore::detail
