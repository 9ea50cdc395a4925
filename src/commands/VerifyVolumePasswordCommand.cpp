/*
 * Checks whether a password opens a volume's master key and answers with the result. The handler
 * decrypts the password, confirms that the volume is configured, and lets VolumeManager test the
 * key object in storage. Its answer separates a wrong password from a check that could not be
 * carried out. Failures are answered first and then thrown on to the caller.
 */
#include "commands/VerifyVolumePasswordCommand.h"

#include "bundles/VolumeManager.h"
#include "config/VolumeConfig.h"
#include "crypto/SecureString.h"
#include "foundation/Checks.h"
#include "tasks/DispatcherEvent.h"

#include <boost/make_shared.hpp>
#include <boost/thread/exceptions.hpp>
#include <boost/thread/thread.hpp>
#include <nlohmann/json.hpp>

#include <utility>

namespace zel {

VerifyVolumePasswordCommand::VerifyVolumePasswordCommand(CommandServices services)
    : AbstractDispatchCommand("VerifyVolumePassword", "VolumePasswordVerified"),
      mServices(std::move(services)),
      mLogger(GetNamedLogger("Password")) {}

VerifyVolumePasswordCommand::~VerifyVolumePasswordCommand() = default;

void VerifyVolumePasswordCommand::Subscribe() {
  const boost::weak_ptr<VerifyVolumePasswordCommand> self = weak_from_this();
  // An empty weak reference would make WhileAlive drop every event without a sign, so a command
  // not owned by a shared_ptr is stopped here.
  ZEL_ASSERT(!self.expired());
  Subscribe(WhileAlive(self, &VerifyVolumePasswordCommand::OnVerify));
}

void VerifyVolumePasswordCommand::OnVerify(const boost::shared_ptr<DispatcherEvent>& request) {
  ZEL_TRACE();
  try {
    ZEL_ASSERT_NOT_NULL(request);
    const nlohmann::json& payload = request->GetPayload();
    ZEL_LOG_DEBUG("Parsing password");
    const SecureString password =
        DecryptWithAgentKey(mServices.GetConfiguration(), PayloadString(payload, "EncryptedPasswordHex"));
    const std::string volumeUri = PayloadString(payload, "VolumeUri");
    ZEL_LOG_DEBUG("volume_uri = " << volumeUri);
    // Must stay ahead of CreateFs, so that a request naming a volume outside the configuration
    // never leads to storage access.
    CheckConfiguredVolume(volumeUri, mServices.GetConfiguration(), "verify the password of");

    // The file system holds no key: the volume manager opens the key object itself.
    const AbstractFsPtr volumeFs = mServices.CreateFs(volumeUri, SecureString());
    ZEL_ASSERT_NOT_NULL(volumeFs);
    const bool passwordIsValid = VolumeManager::VerifyMasterKeyPassword(*volumeFs, password);
    ZEL_LOG_DEBUG("Publishing response with {password_is_valid = " << (passwordIsValid ? 1 : 0) << "}");
    // The check itself was completed, so the success flag is true even for a wrong password: that
    // gives PasswordIsValid false with success true. The catch blocks send false for both.
    PublishResponse(request, passwordIsValid, true);
  } catch (Exception& e) {
    {
      // Keeps a pending interruption from cutting off the answer; the block ends before the
      // rethrow, so interruption works again afterwards.
      boost::this_thread::disable_interruption noInterruption;
      ZEL_LOG_ERROR("Exception: " << e.GetFullDescription());
      PublishResponse(request, false, false);
    }
    e.AddStackFrame(boost::make_shared<StackFrameInfo>(ZEL_FILE_NAME, ZEL_FUNCTION_NAME, __LINE__, ExCode::Rethrown,
                                                       std::string()));
    // Rethrows the same exception object, so the frame added above travels with it.
    throw;
  } catch (const boost::thread_interrupted&) {
    ZEL_LOG_DEBUG("Thread interrupted");
    {
      boost::this_thread::disable_interruption noInterruption;
      PublishResponse(request, false, false);
    }
    throw;
  } catch (const std::exception& e) {
    {
      boost::this_thread::disable_interruption noInterruption;
      PublishResponse(request, false, false);
    }
    // The JSON errors of PayloadString arrive here, for example when "VolumeUri" is missing or is
    // a number, and leave as MalformedData with the library's text.
    ZEL_THROW(ExCode::MalformedData, e.what());
  }
}

// Readers of the answer should look at succeeded first: when it is false, passwordIsValid is also
// false but says nothing about the password. A failed publication is logged here and is not
// reported to the handler as a failed check.
void VerifyVolumePasswordCommand::PublishResponse(const boost::shared_ptr<DispatcherEvent>& request,
                                                  bool passwordIsValid, bool succeeded) {
  try {
    DispatcherEvent response = CreateResponse(request, nlohmann::json{{"PasswordIsValid", passwordIsValid}});
    response.SetSucceeded(succeeded);
    mServices.Publish(response, false);
  }
  ZEL_CATCH_AND_LOG()
}

}  // namespace zel
