#pragma once

// zel::Agent: the running agent. It holds the agent's folders and its event-endpoint client and wires the other
// libraries together through a chain of thirteen policies (AgentPolicy.h), which it creates, sets up in a fixed
// order and tears down in the reverse order:
//
//    1 "Log Handling"                      8 "Configuration Policy"
//    2 "Single Instance Checking"          9 "dispatcher"
//    3 "thread pool"                      10 "Jup"
//    4 "bootstrapper"                     11 "heartbeat"
//    5 "diskspace"                        12 "DispatchToJUP"
//    6 "backend services"                 13 "DispatchToAccountServicesPolicy"
//    7 "Backup Manager Policy"
//
// Start makes each policy of the chain and sets it up; the first one that fails ends the start: it is deleted
// without a tear-down, the policies set up before it are torn down newest first, and nothing after it is made.
// Stop tears down and deletes the policies that are set up, newest first, and then raises the shutdown flag, which
// the process entry polls. The flag is also raised by the backend-services policy after a refused sign-in, and
// lowered at the top of each Start.
//
// Threads: Start and Stop may be called from different threads (the service thread, a console-event thread); they
// never overlap, a second caller waits. The shutdown flag may be read and raised from any thread.

#include "agent/AgentSettings.h"
#include "services/JupClient.h"

#include <boost/noncopyable.hpp>

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace zel {

class AgentPolicy;

class Agent : private boost::noncopyable {
 public:
  // Makes the policy of one row, not yet set up.
  using PolicyFactory = std::function<std::unique_ptr<AgentPolicy>()>;
  // The rows, first set up first.
  using PolicyChain = std::vector<PolicyFactory>;
  // Builds the chain of an agent; called by each Start.
  using ChainMaker = std::function<PolicyChain(Agent& agent)>;

  // Copies the settings. The configuration, log and cache folders must be given (9001 "!mAgentSettings.
  // mConfigurationDirectory.IsEmpty()" and likewise, checked in that order). Nothing else happens.
  explicit Agent(const AgentSettings& settings);
  // The same with a chain of the caller's own (tests).
  Agent(const AgentSettings& settings, ChainMaker makeChain);
  // Stops the agent first.
  ~Agent();

  // Lowers the shutdown flag. From now on every file the process makes is private to its user; makes the log and
  // cache folders when missing; then makes and sets up the policies of the chain in order. True when all of them are
  // set up. A folder that cannot be made, or a policy that cannot be made or set up, ends the start as a failure
  // (logged; the policies already set up are torn down and the shutdown flag is raised) and gives false. Only a
  // thread interruption leaves: the policies set up by then stay until Stop.
  bool Start();
  // Tears down and deletes every policy that is set up, newest first, then raises the shutdown flag. Stopping an
  // agent that holds no policy only raises the flag (and logs nothing).
  void Stop();
  // The shutdown flag: raised by Stop or by a refused sign-in; lowered only by the next Start.
  bool IsShutDown() const { return mShutdown.load(); }
  // Why the last Start failed, in one line (the failing policy's cause, AgentPolicy::GetFailureCause); empty after
  // a start that succeeded or before any.
  std::string GetStartFailure() const;
  // Whether the account service refused the agent's credentials: the last Start failed for it
  // (AgentPolicy::WereCredentialsRefused of the failing policy), or the shutdown flag was raised while the policies
  // stood, which only the backend-services policy does, after a refused sign-in. Stays true after the Stop that
  // follows, until the next Start.
  bool WereCredentialsRefused() const;

  const AgentSettings& GetSettings() const { return mAgentSettings; }
  JupClient& GetJupClient() { return mJupClient; }
  // The flag the backend-services policy raises after a refused sign-in.
  std::atomic<bool>& GetShutdownFlag() { return mShutdown; }
  // The names of the policies set up, newest first.
  std::vector<std::string> GetPolicyNames() const;

  // The agent's own chain, in the order above, over the process-wide services.
  PolicyChain MakeStandardChain();

 private:
  // Tears down and deletes the policies; mLifecycleLock held.
  void StopLocked();

  mutable std::mutex mLifecycleLock;
  // Guarded by mLifecycleLock: the policies set up, newest at the front; owned.
  std::deque<std::unique_ptr<AgentPolicy>> mPolicies;
  // Guarded by mLifecycleLock.
  std::string mStartFailure;
  // Guarded by mLifecycleLock.
  bool mCredentialsRefused = false;

  std::atomic<bool> mShutdown{false};

  // Set at construction.
  const AgentSettings mAgentSettings;
  const ChainMaker mMakeChain;
  // Configured and used by the event-endpoint policies; it guards itself.
  JupClient mJupClient;
};

}  // namespace zel
