#pragma once

// Test support of the agent's policies: a temporary folder per test, and a policy that only records what happens to
// it, for chains built around the policy under test.

#include "agent/AgentPolicy.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <stdlib.h>

namespace zel::test {

namespace stdfs = std::filesystem;

// A new empty folder under the temporary folder, removed with everything in it.
class TempFolder {
 public:
  explicit TempFolder(const std::string& prefix = "agent") {
    std::string pattern = (stdfs::temp_directory_path() / (prefix + ".XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
    }
    mPath = pattern;
  }
  ~TempFolder() {
    std::error_code ignored;
    stdfs::remove_all(mPath, ignored);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const stdfs::path& Get() const { return mPath; }

 private:
  stdfs::path mPath;
};

// What happened to recording policies, in order: "setup:<name>", "teardown:<name>", "delete:<name>".
using Journal = std::vector<std::string>;

// A policy whose set-up succeeds (or not) and that records its steps.
class RecordingPolicy : public AgentPolicy {
 public:
  RecordingPolicy(std::string name, Journal& journal, bool succeed = true)
      : AgentPolicy(std::move(name)), mJournal(journal), mSucceed(succeed) {}
  ~RecordingPolicy() override { mJournal.push_back("delete:" + GetName()); }

  bool PerformSetup() override {
    mJournal.push_back("setup:" + GetName());
    return mSucceed;
  }
  void PerformTeardown() override { mJournal.push_back("teardown:" + GetName()); }

 private:
  Journal& mJournal;
  const bool mSucceed;
};

}  // namespace zel::test
