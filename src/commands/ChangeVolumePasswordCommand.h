#pragma once

// zel::ChangeVolumePasswordCommand: changes the password that protects a volume's master key when the account
// service asks for it with the event "ChangeVolumePassword" {"OldEncryptedPasswordHex", "NewEncryptedPasswordHex":
// the passwords encrypted with the agent's RSA public key, "VolumeUri": the volume}. The key object in storage is
// written again under the new password (the key itself stays, so stored data stays readable), the new password
// goes into the bootstrap settings, and the outcome is answered with "VolumePasswordChanged" (empty payload, the
// request's id; no part of the agent subscribes to it) and the account-service notice "password changed".
//
// The key lives in storage and the password in the local bootstrap file, so a change can be cut off between the
// two writes. While a change is under way the request is kept in "cpr.txt" in the volume's cache folder (the
// agent's cache directory / account / container, from the URI): the request's JSON, compact, encrypted with
// zel::string::Encrypt under the cached-request pass phrase (CachedRequestPassPhrase), as Base64 text. The file
// is only ever created where none exists (atomically, mode 0600) and is removed by overwriting it with random
// bytes before deleting it.
//
// A request runs in three stages, serialised with the other requests and the recovery of this command:
//   1. decrypt both passwords, check that the volume is a configured one (CheckConfiguredVolume:
//      3039 otherwise, answered as a failure before anything is sent), build the storage file system, write "cpr.txt",
//      change the key's password. A "cpr.txt" left by an earlier unfinished change of the volume is first finished or
//      abandoned as the start-up recovery does. A failure once "cpr.txt" is written may have come after the new key
//      object was stored, so the key is tried with the new password: when it opens (and no thread interruption came)
//      the change took effect and goes on to stage 2 (the failure is logged at WARN). Otherwise the outcome false is
//      answered and this request's "cpr.txt" is removed when the key certainly does not open with the new
//      password (a volume without a master key included), and kept for the recovery when it does or when that
//      cannot be told. A leftover file is
//      never removed by a request that did not write it. The failure leaves the handler as a zel::Exception with
//      a 9014 frame (1003 "Old password was not correct" for a wrong old password), a thread interruption, or
//      5007 for any other standard exception (a payload member missing or not a text).
//   2. store the new password. On a failure nothing is answered and "cpr.txt" stays, so that the next start
//      finishes the change; it leaves as 9014 frame, interruption, or 1000.
//   3. answer success and remove "cpr.txt"; a failure of the removal leaves as 9014 frame, interruption or 2000.
// A failed publication or notice is logged at WARN and does not count as a failure. Failure answers and clean-up
// run with thread interruption switched off.
//
// Recovery (DetectCrashAndRecover, called by the agent at start, before the command is subscribed, and again at each
// configuration load): for each volume of the configuration's "Volumes" with a readable "cpr.txt", a request that
// names a volume the configuration does not name is logged at ERROR and dropped before anything is sent, one
// for a volume whose storage holds no master key (nothing can have changed) at WARN; otherwise the key is tried
// with the cached passwords:
//   A  the old password opens it: the change never happened; the file is removed, nobody is told.
//   B  the new password opens it: the change happened; the new password is stored, the account service is told
//      "succeeded" with the request's id and volume (kept in the file) and the file is removed.
//   C  neither: the file is removed, nobody is told.
// A "cpr.txt" that does not decrypt to a JSON object is logged at WARN and wiped. A volume whose recovery fails
// (storage unreachable, the notice refused) is logged at ERROR and its file kept for the next attempt; the other
// volumes are settled and the start goes on. An entry whose "Uri" is missing or names no cache folder
// (VolumeConfig::NamesCacheFolders) can have no file, and is passed over with a DEBUG line only.
//
// Ownership and threads: the dispatcher policy owns the command through a boost::shared_ptr; the handler runs on
// Dispatcher workers. Passwords, plain or encrypted, are never logged.

#include "commands/CommandServices.h"
#include "foundation/CleanJsonFwd.h"
#include "foundation/CleanString.h"
#include "foundation/Path.h"
#include "foundation/Shareable.h"
#include "tasks/AbstractDispatchCommand.h"

#include <boost/enable_shared_from_this.hpp>
#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/mutex.hpp>
#include <nlohmann/json_fwd.hpp>

#include <string>

namespace zel {

class DispatcherEvent;

// The environment variable that sets the pass phrase of "cpr.txt". Unset or empty: the built-in pass phrase
// (the lower-case hexadecimal text of a fixed 76-character text and its terminating zero byte, 154 digits). A
// "cpr.txt" written under one pass phrase does not read under another; it is then wiped at the next start.
inline constexpr char kCachedRequestPassPhraseVariable[] = "STOW_CACHED_REQUEST_PASS_PHRASE";
// The member of a cached request that holds the request's id (the payload itself has none).
inline constexpr char kCachedRequestIdMember[] = "RequestId";

// The pass phrase of "cpr.txt": the variable's value, else the built-in one. Read at every call; never logged.
CleanString CachedRequestPassPhrase();

class ChangeVolumePasswordCommand : public Shareable<ChangeVolumePasswordCommand>,
                                    private boost::noncopyable,
                                    public AbstractDispatchCommand,
                                    public boost::enable_shared_from_this<ChangeVolumePasswordCommand> {
 public:
  static constexpr const char* kCachedRequestFileName = "cpr.txt";

  // cacheDirectory: the agent's cache directory, under which the volumes' cache folders lie.
  explicit ChangeVolumePasswordCommand(const Path& cacheDirectory, CommandServices services = CommandServices());
  ~ChangeVolumePasswordCommand() override;

  // Subscribes OnChangePassword to "ChangeVolumePassword" on the process-wide Dispatcher, for as long as the
  // command lives. The command must be owned by a boost::shared_ptr (9001 otherwise).
  void Subscribe();
  using AbstractDispatchCommand::Subscribe;

  // The start-up recovery (above). Throws only a thread interruption: a volume that cannot be settled, an entry
  // without a text "Uri" or a URI that does not name a cache folder, is logged at ERROR and left for the next start.
  void DetectCrashAndRecover();

  void OnChangePassword(const boost::shared_ptr<DispatcherEvent>& request);
  // Both answers, each guarded on its own: the response, then the notice.
  void PublishResponse(const boost::shared_ptr<DispatcherEvent>& request, const std::string& volumeUri, bool succeeded);

  // ---- "cpr.txt" of a volume ----
  // Writes the request (with the request's id as "RequestId" when one is given), only where no file exists: 3018
  // (empty message) when one exists or the write fails.
  void CacheRequest(const nlohmann::json& payload, const std::string& volumeUri,
                    const std::string& requestId = std::string());
  // True with payload set when the file holds a request. False when there is no readable file; a file that does
  // not decrypt to a JSON object is logged at WARN and wiped (a failure of that is logged too), and gives false.
  bool ReadCachedRequest(CleanJson& payload, const std::string& volumeUri);
  // The recovery of a request read from the "cpr.txt" of the volume fileVolumeUri (its callers here hold the
  // request lock): the file is dropped for a request whose "VolumeUri" names no configured volume (ERROR, nothing
  // sent) or a volume without a master key (WARN), else cases A, B and C. Failures (decryption, storage,
  // the password store as 1000, the notice as 2000, the removal) leave as a zel::Exception with a 9014 frame, an
  // interruption, or 5007; the file then stays.
  void RecoverCachedRequest(const CleanJson& cachedPayload, const std::string& fileVolumeUri);
  // cache directory / account / container / "cpr.txt". 9001 for a URI of other than six "/"-separated parts or
  // whose account or container is no usable folder name.
  Path GetCachedRequestPath(const std::string& volumeUri) const;
  // Overwrites the file with random bytes, then deletes it: 3014 when there is none (see SecureDelete.h).
  void RemoveCachedRequest(const std::string& volumeUri);

 private:
  // Stage 2: the new password into the bootstrap settings (WARN when none was stored before).
  void StoreNewPassword(const std::string& volumeUri, const SecureString& newPassword);
  // Stage 1's failure handling, called while the failure is being handled, with interruption switched off: true
  // when the key opens with the new password after all (and no interruption came), so the change goes on;
  // otherwise the failure is answered, "cpr.txt" removed or kept (see above), and false is returned.
  bool HandleFailedChange(const boost::shared_ptr<DispatcherEvent>& request, const std::string& volumeUri,
                          AbstractFs* volumeFs, const SecureString& newPassword, bool requestCached);

  const Path mCacheDirectory;
  const CommandServices mServices;

  // Held for a whole request or recovery: two changes of one volume never overlap, and a change never finds the
  // "cpr.txt" of another that is still under way.
  boost::mutex mChangeLock;
};

}  // namespace zel
