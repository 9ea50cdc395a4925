#pragma once

// zel::VerifyVolumePasswordCommand: answers whether a password opens a volume's master key. Request: the event
// "VerifyVolumePassword" {"EncryptedPasswordHex": the password encrypted with the agent's RSA public key,
// "VolumeUri": the volume}. Answer: "VolumePasswordVerified" with the request's id and {"PasswordIsValid": bool}.
// Nothing is stored or changed and the account service is not told.
//
// Outcomes:
//   the password opens the key              success true, "PasswordIsValid" true
//   it does not (wrong password, or a key object too damaged to open)
//                                            success true, "PasswordIsValid" false
//   the check could not be made              success false, "PasswordIsValid" false; the failure then leaves the
//                                            handler: a zel::Exception (logged at ERROR as "Exception: " and its
//                                            text) with a 9014 frame, such as 5006 for a text the agent's key
//                                            does not open, 4018 or 9012 for storage that cannot be reached,
//                                            3014 for a volume without master key, 3039 for a volume that is no
//                                            configured volume (CheckConfiguredVolume: nothing is sent, the
//                                            storage token goes only to those); a thread interruption as it
//                                            is; any other standard exception (a payload member missing or not a
//                                            text) as 5007
// The failure answer is sent with thread interruption switched off. A failed publication is logged at WARN.
//
// Logging goes through the logger "Password"; neither password, plain or encrypted, is ever logged.
//
// Ownership and threads: the dispatcher policy owns the command through a boost::shared_ptr; the handler runs on
// Dispatcher workers, possibly on several at once; each request builds its own storage file system. No lock.

#include "commands/CommandServices.h"
#include "foundation/Log.h"
#include "foundation/Shareable.h"
#include "tasks/AbstractDispatchCommand.h"

#include <boost/enable_shared_from_this.hpp>
#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>

namespace zel {

class DispatcherEvent;

class VerifyVolumePasswordCommand : public Shareable<VerifyVolumePasswordCommand>,
                                    private boost::noncopyable,
                                    public AbstractDispatchCommand,
                                    public boost::enable_shared_from_this<VerifyVolumePasswordCommand> {
 public:
  explicit VerifyVolumePasswordCommand(CommandServices services = CommandServices());
  ~VerifyVolumePasswordCommand() override;

  // Subscribes OnVerify to "VerifyVolumePassword" on the process-wide Dispatcher, for as long as the command lives.
  // The command must be owned by a boost::shared_ptr (9001 otherwise).
  void Subscribe();
  using AbstractDispatchCommand::Subscribe;

  void OnVerify(const boost::shared_ptr<DispatcherEvent>& request);
  // Publishes the answer, not serialised; a failure to publish is logged at WARN (an interruption passes on).
  void PublishResponse(const boost::shared_ptr<DispatcherEvent>& request, bool passwordIsValid, bool succeeded);

 private:
  const LoggerPtr& zelLogger() const { return mLogger; }

  const CommandServices mServices;
  const LoggerPtr mLogger;  // "Password"
};

}  // namespace zel
