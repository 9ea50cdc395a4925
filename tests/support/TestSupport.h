#pragma once

// Test support shared by the test binaries: checks on the zel::Exception an action throws, an environment variable
// set for a scope and a temporary folder that lives as long as its object. Header-only; for the test thread only
// (the environment and gtest's failure records are process-wide).

#include "foundation/CleanString.h"
#include "foundation/Exception.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include <stdlib.h>

namespace zel::test {

// Runs the action and returns the zel::Exception it throws. Records a failure and returns nothing when it throws
// none; any other exception passes through, failing the test.
inline std::optional<Exception> CatchError(const std::function<void()>& action) {
  try {
    action();
  } catch (const Exception& e) {
    return e;
  }
  ADD_FAILURE() << "no exception";
  return std::nullopt;
}

// The zel::Exception the action throws. Without one it records "no exception" and returns an exception with no
// code, so that a check chained on the result fails as well.
inline Exception ThrownError(const std::function<void()>& action) {
  if (std::optional<Exception> e = CatchError(action)) {
    return *e;
  }
  return Exception("test", "test", 0, ExCode::None, std::string("no exception"));
}

// The text of a clean string as an ordinary string, for comparisons in tests.
inline std::string PlainText(const CleanString& text) {
  return std::string(text.data(), text.size());
}

// The action must throw a zel::Exception whose newest frame has this code and this message.
inline void ExpectError(const std::function<void()>& action, ExCode::Type code, const std::string& message) {
  if (const std::optional<Exception> e = CatchError(action)) {
    EXPECT_EQ(e->GetErrorCode(), code);
    EXPECT_EQ(e->GetDescription(), message);
  }
}

// The action must throw a zel::Exception whose newest frame has this code; the message is not looked at.
inline void ExpectError(const std::function<void()>& action, ExCode::Type code) {
  if (const std::optional<Exception> e = CatchError(action)) {
    EXPECT_EQ(e->GetErrorCode(), code);
  }
}

// Sets (a value) or unsets (nullopt) one environment variable for the life of the object; the destructor puts
// back the value found at construction, or unsets it when there was none.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value) : mName(std::move(name)) {
    if (const char* old = std::getenv(mName.c_str())) {
      mOld = old;
    }
    Set(value);
  }
  ~ScopedEnv() { Set(mOld); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  // Changes the value again; the destructor still restores the one found at construction.
  void Set(const std::optional<std::string>& value) {
    if (value) {
      ::setenv(mName.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(mName.c_str());
    }
  }

 private:
  std::string mName;
  std::optional<std::string> mOld;
};

// A new empty folder "<prefix>.XXXXXX" under the temporary directory (TMPDIR, else /tmp), or under the parent
// given. The constructor throws std::system_error when the folder cannot be made. The destructor removes it with all
// its contents and ignores failures; Remove() does the same now and throws std::filesystem::filesystem_error when it
// fails.
class TempFolder {
 public:
  explicit TempFolder(const std::string& prefix) : TempFolder(prefix, std::filesystem::temp_directory_path()) {}
  TempFolder(const std::string& prefix, const std::filesystem::path& parent) {
    std::string pattern = (parent / (prefix + ".XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
    }
    mPath = pattern;
  }
  ~TempFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(mPath, ignored);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::filesystem::path& Get() const { return mPath; }

  void Remove() { std::filesystem::remove_all(mPath); }

 private:
  std::filesystem::path mPath;
};

}  // namespace zel::test
