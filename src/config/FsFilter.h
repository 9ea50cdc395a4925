#pragma once

// zel::FsFilter: one inclusion or exclusion entry of a backup configuration: a pattern (a path, or a wildcard
// pattern) and its type. A plain copyable value. It lives in the configuration library because the backup
// configuration builds the lists; the file systems above read them.

#include <string>

namespace zel {

class FsFilter {
 public:
  enum Type : int {
    File = 0,
    Folder = 1,
    Wildcard = 2,
  };

  // "File", "Folder" or "Wildcard" (exact, with case); any other name fails the assertion
  // "typeName == \"Wildcard\"" (9001).
  static Type ToType(const std::string& typeName);

  FsFilter(std::string pattern, Type type);
  // The pattern and ToType(typeName).
  FsFilter(std::string pattern, const std::string& typeName);

  const std::string& GetPattern() const { return mPattern; }
  Type GetType() const { return mType; }

  bool operator==(const FsFilter& other) const = default;

  std::string mPattern;
  Type mType;
};

}  // namespace zel
