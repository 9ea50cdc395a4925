#pragma once

// zel::AgentPolicy: one link of the agent's policy chain (Agent.h): a named object with a set-up step, run once when
// the agent starts, and a tear-down step, run when it stops. The agent calls the non-virtual SetUp and TearDown,
// which log the step and contain its failures; a policy implements PerformSetup and, when it has something to undo,
// PerformTeardown.
//
// A policy whose set-up fails is deleted without being torn down, so whatever a set-up leaves behind before it
// fails (subscriptions, retry handlers, tasks referring to the policy) must end in the destructor as well: keep it
// in members that end themselves (ScopedSubscriptions.h) or undo it in both places.
//
// Threads: SetUp and TearDown run on the thread that starts or stops the agent, one at a time.

#include <boost/noncopyable.hpp>

#include <string>

namespace zel {

class AgentPolicy : private boost::noncopyable {
 public:
  explicit AgentPolicy(std::string name);
  virtual ~AgentPolicy();

  // Logs "Setting up <name in lower case>" at INFO and runs PerformSetup. A zel::Exception or a standard exception
  // from it is logged (the standard catch sequence) and counts as a failure; a thread interruption is logged at
  // DEBUG and passed on. A failure logs "Failed to set up <name>" at ERROR. Returns whether the policy is set up.
  // After a failure GetFailureCause tells why in one line: what the policy said (SetFailureCause), else the
  // exception's originating text, else "Failed to set up <name>".
  bool SetUp();
  // Logs "Tearing down <name>..." at INFO and runs PerformTeardown; its exceptions are logged and swallowed, a
  // thread interruption passes on.
  void TearDown();

  // The policy's work at start; false when it failed.
  virtual bool PerformSetup() = 0;
  // Undoes the set-up at stop. Nothing by default.
  virtual void PerformTeardown();

  const std::string& GetName() const { return mName; }
  // The name as the log lines show it: in lower case.
  std::string GetLogName() const;
  bool IsSetUp() const { return mIsSetUp; }
  // Why the set-up failed, one line for the person who started the agent; empty when it did not fail.
  const std::string& GetFailureCause() const { return mFailureCause; }
  // Whether the set-up failed because the account service refused the agent's credentials.
  bool WereCredentialsRefused() const { return mCredentialsRefused; }

 protected:
  // Called by PerformSetup before it fails: what went wrong; only the first line is kept.
  void SetFailureCause(const std::string& cause);
  // The same for a refusal of the agent's credentials, which no repeated start can overcome.
  void SetCredentialsRefused(const std::string& cause);

 private:
  const std::string mName;
  bool mIsSetUp = false;
  std::string mFailureCause;
  bool mCredentialsRefused = false;
};

}  // namespace zel
