/*
 * Builds filter entries; the constructor taking a type name converts it through ToType, so an
 * unknown name leaves no object.
 */
#include "config/FsFilter.h"

#include "foundation/Checks.h"

#include <utility>

namespace zel {

FsFilter::Type FsFilter::ToType(const std::string& typeName) {
  if (typeName == "File") {
    return File;
  }
  if (typeName == "Folder") {
    return Folder;
  }
  // Matching is case-sensitive, so "file" falls through to here and throws.
  ZEL_ASSERT(typeName == "Wildcard");
  return Wildcard;
}

FsFilter::FsFilter(std::string pattern, Type type) : mPattern(std::move(pattern)), mType(type) {}

FsFilter::FsFilter(std::string pattern, const std::string& typeName)
    : mPattern(std::move(pattern)), mType(ToType(typeName)) {}

}  // namespace zel
