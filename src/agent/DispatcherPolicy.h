#pragma once

// zel::DispatcherPolicy ("dispatcher"): the remote commands. The set-up makes the five commands and subscribes each
// to its request channel, in this order: browse a folder, browse a backup, verify a volume password, change a volume
// password (after it has finished or abandoned a change that an earlier run left unfinished, so no request is
// answered before that recovery ends), enable volume encryption. A change the recovery could not settle (storage
// unreachable, the notice refused) is tried again at every "ConfigurationLoaded" (a refresh, at least every 12 hours,
// or a reload on request), not only at the next start. The event-endpoint policies, set up later, bring the
// requests in.
//
// A failure of the set-up (a command that cannot be made, a recovery that fails) logs "Exception: " and its text at
// ERROR and fails the agent's start. The commands end their subscriptions when the policy tears down or goes, also
// after a failed set-up; a request already being handled keeps its command until it is answered.
//
// Threads: set-up and tear-down on the agent's thread; the commands' handlers on Dispatcher workers.

#include "agent/AgentPolicy.h"
#include "agent/ScopedSubscriptions.h"
#include "commands/CommandServices.h"
#include "foundation/Path.h"

#include <boost/shared_ptr.hpp>

namespace zel {

class BrowseBackupCommand;
class BrowseFolderCommand;
class ChangeVolumePasswordCommand;
class EnableVolumeEncryptionCommand;
class VerifyVolumePasswordCommand;

class DispatcherPolicy : public AgentPolicy {
 public:
  // cacheDirectory: the agent's cache directory. services: what the commands reach (the process-wide services when
  // left empty).
  explicit DispatcherPolicy(const Path& cacheDirectory, CommandServices services = CommandServices());
  ~DispatcherPolicy() override;

  bool PerformSetup() override;
  // Ends the commands' subscriptions and lets them go.
  void PerformTeardown() override;

 private:
  void ReleaseCommands() noexcept;

  const Path mCacheDirectory;
  const CommandServices mServices;
  boost::shared_ptr<BrowseBackupCommand> mBrowseBackupCommand;
  boost::shared_ptr<BrowseFolderCommand> mBrowseFolderCommand;
  boost::shared_ptr<VerifyVolumePasswordCommand> mVerifyVolumePasswordCommand;
  boost::shared_ptr<ChangeVolumePasswordCommand> mChangeVolumePasswordCommand;
  boost::shared_ptr<EnableVolumeEncryptionCommand> mEnableVolumeEncryptionCommand;
  // "ConfigurationLoaded": the password-change recovery again.
  ScopedSubscriptions mSubscriptions;
};

}  // namespace zel
