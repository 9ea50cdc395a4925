#pragma once

// zel::DispatchToAccountServicesPolicy ("DispatchToAccountServicesPolicy"): the states of backups, restores and
// cleanups go to the account service. It subscribes to the 22 state channels (kStateChannels); for every event on
// them, local or from the event endpoint, it reads the operation's id from the payload member of the channel's row
// and sends the row's operation state (AccountServices::UpdateOperationState) with the API host and the current
// token. A payload without the id as text, or an update the account service refuses (or that the "/v1.0" dialect
// cannot send, 9011), is logged at WARN and dropped; nothing is retried here beyond the HTTP client's handlers.
//
// The subscriptions end at the tear-down and when the policy goes; a forwarding already under way holds what it uses
// (the configuration holder, which outlives the agent, and a copy of the sender).
//
// Threads: set-up and tear-down on the agent's thread; forwarding on Dispatcher workers, one at a time for the
// serialised state events.

#include "agent/AgentPolicy.h"
#include "agent/ScopedSubscriptions.h"
#include "foundation/CleanString.h"
#include "services/OperationState.h"

#include <boost/shared_ptr.hpp>

#include <array>
#include <functional>
#include <string>

namespace zel {

class Configuration;
class Dispatcher;
class DispatcherEvent;

class DispatchToAccountServicesPolicy : public AgentPolicy {
 public:
  // AccountServices::UpdateOperationState.
  using StateSender = std::function<void(const std::string& host, const CleanString& token, const std::string& id,
                                         OperationState::Type state)>;

  struct StateChannel {
    const char* channel;
    const char* idKey;  // the payload member that holds the operation's id
    OperationState::Type state;
  };
  static const std::array<StateChannel, 22> kStateChannels;

  // Both are borrowed: the configuration must outlive every forwarding, the dispatcher the policy.
  DispatchToAccountServicesPolicy(Dispatcher& dispatcher, Configuration& configuration);
  DispatchToAccountServicesPolicy(Dispatcher& dispatcher, Configuration& configuration, StateSender sender);
  ~DispatchToAccountServicesPolicy() override;

  // Subscribes to every state channel; fails only when the dispatcher lacks one (9001).
  bool PerformSetup() override;
  // Ends the subscriptions.
  void PerformTeardown() override;

  // The subscriber of the state channels. Never throws but a thread interruption.
  void ForwardStateEventToAccountServices(const boost::shared_ptr<DispatcherEvent>& event);

 private:
  static void Forward(Configuration& configuration, const StateSender& sender,
                      const boost::shared_ptr<DispatcherEvent>& event);

  Dispatcher& mDispatcher;
  Configuration& mConfiguration;
  const StateSender mSender;
  ScopedSubscriptions mSubscriptions;
};

}  // namespace zel
