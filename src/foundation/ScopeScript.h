#pragma once

// zel::ScopeScript: a script file that exists on disk for as long as the object lives. The object is given the
// file's path, collects the script's text (whole, or line by line), writes it on request and deletes the file
// when it is destroyed.
//
// Not thread-safe: an object belongs to one thread. Every object deletes whatever file lies at its path (when
// it is destroyed, cleared or rewritten), written by it or not, so users that may run the same script from
// several threads hold a lock of their own for the object's whole life.
//
// Errors: Update throws zel::Exception 9022 "Disk write failure: \"<path>\"" when the file could not be
// written (nothing is left at the path then), and boost::filesystem::filesystem_error when an existing file
// cannot be deleted first (nothing is written then); Clear throws the latter as well. The destructor throws
// nothing.

#include <string>
#include <vector>

namespace zel {

class ScopeScript {
 public:
  // path: UTF-8, a relative path is relative to the process's current folder. Non-empty contents are written
  // at once (see Update).
  ScopeScript(const std::string& path, const std::string& contents);
  // Deletes the file at the path, if any; a failure is logged at WARN.
  virtual ~ScopeScript();

  ScopeScript(const ScopeScript&) = delete;
  ScopeScript& operator=(const ScopeScript&) = delete;

  // Adds a line for the next Update with empty contents; writes nothing.
  void AppendLine(const std::string& line);

  // Replaces the file. Empty contents: the text is every line appended so far, in order, each followed by
  // CR LF, and the lines are kept for later updates. Otherwise the lines are dropped and the text is contents.
  // Parent folders are created as needed.
  void Update(const std::string& contents);

  // Deletes the file if it exists and forgets the lines and the contents.
  void Clear();

 private:
  std::string mPath;
  std::string mContents;
  std::vector<std::string> mLines;
};

}  // namespace zel
