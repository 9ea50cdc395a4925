#pragma once

// Test support of the agent's policies: a policy that only records what happens to it, for chains built around the
// policy under test.

#include "agent/AgentPolicy.h"
#include "config/HolderTestSupport.h"
#include "crypto/SecureString.h"
#include "foundation/CleanString.h"
#include "foundation/Path.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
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

inline std::string ReadFileText(const stdfs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Writes "bootstrap.json" as a registration leaves it (the agent key stored encrypted): the members given over an
// unregistered file of user "operator", registered through a holder of its own with this agent key and id, and
// given again to the registered file.
inline void WriteRegisteredBootstrap(const stdfs::path& file, const nlohmann::json& members,
                                     const std::string& agentKey = "agent-key", std::uint64_t agentId = 12) {
  nlohmann::json document = {{"Username", "operator"}, {"IsRegistered", false}, {"Password", ""}, {"ApiVersion", 1}};
  document.update(members);
  stdfs::create_directories(file.parent_path());
  std::ofstream(file) << document.dump(2);
  TestHolder registrar;
  registrar.Get().Bootstrap(Path(file.string()));
  SecureString key;
  if (!agentKey.empty()) {
    key.Set(CleanString(agentKey));
  }
  registrar.Get().SetAgentRegistration(key, agentId, "", "");
  // Members only a registered file holds ("AgentIdV2", "ProjectId") are read from a registered file alone.
  nlohmann::json saved = nlohmann::json::parse(ReadFileText(file));
  saved.update(members);
  std::ofstream(file, std::ios::trunc) << saved.dump(2);
}

}  // namespace zel::test
