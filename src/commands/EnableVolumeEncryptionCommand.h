#pragma once

// zel::EnableVolumeEncryptionCommand: turns on encryption for a volume when the account service asks for it with
// the event "EnableVolumeEncryption" {"EncryptedPasswordHex": the new volume password encrypted with the agent's
// RSA public key, "VolumeUri": the volume}. It makes sure the volume's storage holds a master key under that
// password, stores the password in the bootstrap settings (where the backup jobs take it from) and answers twice:
// the event "VolumeEncryptionEnabled" (empty payload, the request's id, success flag = outcome) and the
// account-service notice "encryption enabled" with the outcome.
//
// A request, in order: the configuration is reloaded; the password is decrypted; the volume is looked up (3039
// "Volume not found!", 5007 "Missing password for encrypted volume"); a volume the configuration already marks
// encrypted while a password is stored is refused (5001 "Volume already has encryption password set") before
// storage is touched; the master key is created when the storage has none, and otherwise (a volume not yet marked
// encrypted) the old key object is moved aside to its ".bak" name and a new one made; then the password is stored.
// Nothing is rolled back after a failure.
//
// Failures: every failure is answered (response and notice with the outcome false, sent with thread interruption
// switched off) before it leaves the handler for the Dispatcher's notification task: a zel::Exception with a 9014
// frame, a thread interruption as it is, any other standard exception (a payload member missing or not a text) as
// 5007 with its text. A failed publication or notice is logged at WARN and does not count as a failure.
//
// Ownership and threads: the dispatcher policy owns the command through a boost::shared_ptr; the handler runs on
// Dispatcher workers, outside the backup job group, possibly on several at once. The command keeps no state
// between requests and takes no lock; the configuration holder locks itself. Passwords are never logged.

#include "commands/CommandServices.h"
#include "foundation/Path.h"
#include "foundation/Shareable.h"
#include "tasks/AbstractDispatchCommand.h"

#include <boost/enable_shared_from_this.hpp>
#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>

namespace zel {

class DispatcherEvent;

class EnableVolumeEncryptionCommand : public Shareable<EnableVolumeEncryptionCommand>,
                                      private boost::noncopyable,
                                      public AbstractDispatchCommand,
                                      public boost::enable_shared_from_this<EnableVolumeEncryptionCommand> {
 public:
  // cacheDirectory: the agent's cache directory, the base of the volumes' views.
  explicit EnableVolumeEncryptionCommand(const Path& cacheDirectory, CommandServices services = CommandServices());
  ~EnableVolumeEncryptionCommand() override;

  // Subscribes OnEnableEncryption to "EnableVolumeEncryption" on the process-wide Dispatcher, for as long as the
  // command lives. The command must be owned by a boost::shared_ptr (9001 otherwise).
  void Subscribe();
  using AbstractDispatchCommand::Subscribe;

  void OnEnableEncryption(const boost::shared_ptr<DispatcherEvent>& request);
  // Both answers, each guarded on its own: the response, then the notice.
  void PublishResponse(const boost::shared_ptr<DispatcherEvent>& request, bool succeeded);

 private:
  const Path mCacheDirectory;
  const CommandServices mServices;
};

}  // namespace zel
