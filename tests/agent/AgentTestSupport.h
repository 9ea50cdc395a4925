#pragma once

// Test support of the agent's policies: a policy that only records what happens to it, for chains built around the
// policy under test.

#include "agent/AgentPolicy.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace zel::test {

namespace stdfs = std::filesystem;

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
