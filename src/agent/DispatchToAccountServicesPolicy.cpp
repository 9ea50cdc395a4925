/*
 * Turns state events of backups, restores and cleanups into state updates for the account service.
 * One table drives both halves: set-up subscribes the same handler to the channel of each row, and
 * Forward later finds the row again by the event's name to learn which payload key holds the id
 * and which state to send. Forward is static and gets the configuration and the sender as
 * arguments, so it needs no policy object. Its failures are logged there and not handed back as a
 * result.
 */
#include "agent/DispatchToAccountServicesPolicy.h"

#include "config/BootstrapConfig.h"
#include "config/Configuration.h"
#include "foundation/Checks.h"
#include "services/AccountServices.h"
#include "tasks/Dispatcher.h"
#include "tasks/DispatcherEvent.h"

#include <algorithm>
#include <utility>

namespace zel {

// Each channel text must equal the name its events carry, because the lookup compares them
// exactly. Keep the channels unique: a repeated one would be subscribed twice, and the lookup
// would use the first row both times. The size is part of the type, so a new row needs a higher
// count here and in the class. For example, "RestoreFailed" reads "RestoreId" and sends
// OperationState::RestoreFailed.
const std::array<DispatchToAccountServicesPolicy::StateChannel, 22> DispatchToAccountServicesPolicy::kStateChannels = {{
    {"BackupQueued", "BackupId", OperationState::BackupQueued},
    {"BackupPreparing", "BackupId", OperationState::BackupPreparing},
    {"BackupInProgress", "BackupId", OperationState::BackupInProgress},
    {"BackupCompleted", "BackupId", OperationState::BackupCompleted},
    {"BackupCompletedWithErrors", "BackupId", OperationState::BackupCompletedWithErrors},
    {"BackupStopped", "BackupId", OperationState::BackupStopped},
    {"BackupFailed", "BackupId", OperationState::BackupFailed},
    {"BackupMissed", "BackupId", OperationState::BackupMissed},
    {"BackupSkipped", "BackupId", OperationState::BackupSkipped},
    {"BackupCanceled", "BackupId", OperationState::BackupCanceled},
    {"RestoreQueued", "RestoreId", OperationState::RestoreQueued},
    {"RestoreInProgress", "RestoreId", OperationState::RestoreInProgress},
    {"RestoreCompleted", "RestoreId", OperationState::RestoreCompleted},
    {"RestoreCompletedWithErrors", "RestoreId", OperationState::RestoreCompletedWithErrors},
    {"RestoreStopped", "RestoreId", OperationState::RestoreStopped},
    {"RestoreFailed", "RestoreId", OperationState::RestoreFailed},
    {"CleanupQueued", "CleanupId", OperationState::CleanupQueued},
    {"CleanupInProgress", "CleanupId", OperationState::CleanupInProgress},
    {"CleanupCompleted", "CleanupId", OperationState::CleanupCompleted},
    {"CleanupCompletedWithErrors", "CleanupId", OperationState::CleanupCompletedWithErrors},
    {"CleanupStopped", "CleanupId", OperationState::CleanupStopped},
    {"CleanupFailed", "CleanupId", OperationState::CleanupFailed},
}};

DispatchToAccountServicesPolicy::DispatchToAccountServicesPolicy(Dispatcher& dispatcher, Configuration& configuration)
    : DispatchToAccountServicesPolicy(dispatcher, configuration, {}) {}

// An empty sender is replaced by a call to AccountServices, so the code that forwards events can
// call mSender without testing it.
DispatchToAccountServicesPolicy::DispatchToAccountServicesPolicy(Dispatcher& dispatcher, Configuration& configuration,
                                                                 StateSender sender)
    : AgentPolicy("DispatchToAccountServicesPolicy"),
      mDispatcher(dispatcher),
      mConfiguration(configuration),
      mSender(sender ? std::move(sender)
                     : StateSender([](const std::string& host, const CleanString& token, const std::string& id,
                                      OperationState::Type state) {
                         AccountServices::UpdateOperationState(host, token, id, state);
                       })) {}

DispatchToAccountServicesPolicy::~DispatchToAccountServicesPolicy() = default;

bool DispatchToAccountServicesPolicy::PerformSetup() {
  // The handler holds the holder and its own copy of the sender, never the policy: a notification that began before
  // the subscriptions ended may still run when the policy is gone.
  Configuration* const configuration = &mConfiguration;
  // A lambda that named the member directly would capture the policy's own pointer; this local
  // lets it capture the sender by value.
  const StateSender sender = mSender;
  const Dispatcher::Handler forward = [configuration, sender](boost::shared_ptr<DispatcherEvent> event) {
    Forward(*configuration, sender, event);
  };
  for (const StateChannel& row : kStateChannels) {
    mSubscriptions.Subscribe(mDispatcher, row.channel, forward);
  }
  return true;
}

void DispatchToAccountServicesPolicy::PerformTeardown() {
  mSubscriptions.Clear();
}

void DispatchToAccountServicesPolicy::ForwardStateEventToAccountServices(
    const boost::shared_ptr<DispatcherEvent>& event) {
  // Direct entry for one event, using the policy's own members; the subscribed handler calls
  // Forward with its captured copies instead.
  Forward(mConfiguration, mSender, event);
}

void DispatchToAccountServicesPolicy::Forward(Configuration& configuration, const StateSender& sender,
                                              const boost::shared_ptr<DispatcherEvent>& event) {
  // Covers the whole path, so a null event, a name without a row and a failing send all end in the
  // log. The event is not sent again from here.
  try {
    ZEL_ASSERT_NOT_NULL(event);
    const std::string& name = event->GetName();
    ZEL_LOG_TRACE("Forwarding event to Account Services API: evt=" << name);
    const auto row = std::find_if(kStateChannels.begin(), kStateChannels.end(),
                                  [&name](const StateChannel& candidate) { return name == candidate.channel; });
    if (row == kStateChannels.end()) {
      // The subscribed channels come from the same table, so this is for events whose name differs
      // from those channels, such as one handed in directly. The exception goes no further than
      // the catch sequence below.
      ZEL_THROW(ExCode::NotImplemented, std::string());
    }
    const std::string id = event->GetPayloadString(row->idKey);
    ZEL_LOG_DEBUG("state \"" << name << "\"");
    // Host name and token are read for each event, not at set-up, so an update uses what the
    // holder has at that moment.
    sender(configuration.GetBootstrapConfig().mHostName, configuration.GetAuthToken(), id, row->state);
  }
  ZEL_CATCH_AND_LOG()
}

}  // namespace zel
