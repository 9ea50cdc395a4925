#pragma once

// zel::BootstrapConfig: the agent's identity and registration, everything "bootstrap.json" in the configuration
// directory stores. The configuration holder owns one instance and guards it with its lock; the registration
// commands make private ones. Other subsystems read the public members directly (through the holder's const
// reference).
//
// The file has two forms. An unregistered file is prepared by the operator: host name, user name, the account
// password in plain text and optional registration inputs. A registered file holds what registration returned:
// the agent key, the agent identifiers, the RSA key pair and the volume passwords, the secrets encrypted with the
// bootstrap pass phrase (BootstrapPassPhrase below). Members are written in byte order of their names.
//
// Load and Deserialize are all or nothing: the text is read into a copy of the object, which replaces this one
// only when the whole file was read. A failed load leaves every member (the key pair included) as it was.
// Save writes the file atomically (a 0600 temporary renamed over the target), so a failed save leaves the
// previous file in place; the JSON text stays in clean strings from end to end.
//
// Copyable (the copy shares the key pair, which is never changed in place, only replaced). No lock of its own:
// one thread at a time, the owner guards a shared instance.
//
// Key pairs: a new one comes from the object's key source (by default a freshly generated 2048-bit RSA key,
// which takes a noticeable time on the calling thread) on construction, on Reset, and when a loaded file holds
// none (an unregistered file); loading a file that holds a key pair makes none. FromFile makes no key up front.
//
// Errors (zel::Exception; nothing here is worth retrying without a change):
//   1000 StdException   a required member missing or of the wrong type
//   3014 FileNotFound   Load: "Bootstrap file not found: \"<path>\"" (unreadable for any reason)
//   3018 WriteFailed    Save: "Could not save bootstrap settings" (the JSON file could not be written)
//   3040 OutputFailed   Save / Serialize on a standard exception
//   5007 MalformedData  "Bootstrap file not formatted correctly. <reason>" (not JSON, not an object), or
//                       "Missing RSA key pair. Agent must be re-registered." for a registered file without one, or
//                       "The secrets of the bootstrap file do not open with <the pass phrase of
//                       STOW_BOOTSTRAP_PASS_PHRASE | the built-in pass phrase (...)>: ..." for a registered file
//                       whose key pair decrypts, but not to a key pair (written under another pass phrase);
//                       Load adds a frame naming the file
//   9001 AssertFailed   Save with an empty host name; GetVolumePassword for a URI without a password
//   the secrets' own decryption errors (with 9014 frames); other zel::Exceptions pass on with a 9014 frame.

#include "crypto/SecureString.h"
#include "foundation/CleanJsonFwd.h"
#include "foundation/CleanString.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

namespace zel {

class Path;
class RsaKeyPair;

// The environment variable that sets the bootstrap pass phrase. Unset or empty: the built-in pass phrase, which
// existing files are encrypted with. Changing it makes existing registered files unreadable (their secrets
// decrypt to garbage and the key pair fails its check); it is meant to be set before the first registration.
inline constexpr char kBootstrapPassPhraseVariable[] = "STOW_BOOTSTRAP_PASS_PHRASE";

// The pass phrase the bootstrap secrets are encrypted with: the variable's value, else the built-in one (34
// lowercase hexadecimal characters). Read on every call; never logged. Any thread.
CleanString BootstrapPassPhrase();

// Makes the key pair of a new agent identity; never returns null (throws instead).
using RsaKeySource = std::function<std::shared_ptr<RsaKeyPair>()>;

// The default key source: a newly generated 2048-bit RSA key pair (5001 when generation fails).
std::shared_ptr<RsaKeyPair> GenerateRsaKeyPair();

// Sets the secret from the text of a JSON string; the JSON library's type_error when the value is not a string
// (the secret is then left as it was). For every reader of secret-bearing JSON (the bootstrap file, the answers of
// registration).
void JsonValueToSecureString(SecureString& target, const CleanJson& value);

class BootstrapConfig {
 public:
  // Reset, with mApiVersion 1. An empty key source means GenerateRsaKeyPair.
  BootstrapConfig();
  explicit BootstrapConfig(RsaKeySource keySource);
  // The settings of the file (as Load), with the key pair of the file, or one from the key source when the file
  // holds none. Throws as Load.
  static BootstrapConfig FromFile(const Path& file, RsaKeySource keySource = {});
  BootstrapConfig(const BootstrapConfig& other);
  BootstrapConfig& operator=(const BootstrapConfig& other);
  ~BootstrapConfig();

  // Clears the registration (host name, data centre, flavour, user name, fingerprint, account identifier,
  // password, agent key, agent identifiers, project identifier; not registered, no internal network, HTTPS on)
  // and takes a new key pair from the key source. mAgentFingerprintPlainText, mApiVersion and mVolumePasswords
  // stay.
  void Reset();

  // Volume passwords by URI (exact, case-sensitive).
  bool VolumeHasPassword(const std::string& volumeUri) const;
  // Asserts "VolumeHasPassword(volumeUri)" (9001).
  SecureString GetVolumePassword(const std::string& volumeUri) const;
  // An empty secret when none is stored.
  SecureString TryGetVolumePassword(const std::string& volumeUri) const;
  // Stores (or replaces) the password of the URI.
  void SetVolumePassword(const std::string& volumeUri, const CleanString& password);

  bool HasRsaKeyPair() const { return mRsaKeyPair != nullptr; }

  // The JSON text of the file. With registeredForm true on a registered object the file drops "Password" and
  // mPassword is cleared (registration no longer needs it); otherwise "Password" is written as plain text, the
  // form of an unregistered file.
  CleanString Serialize(bool registeredForm);
  // Replaces the contents from the text, all or nothing (see above); volume passwords the text does not name
  // stay. A text without a key pair (unregistered) gets a new one from the key source.
  void Deserialize(const CleanString& text);

  // Asserts "!mHostName.empty()", serialises, writes the file atomically with mode 0600 (missing folders are
  // made) and then "public-key.pem" beside it (a failure of that write is ignored). Every caller passes true.
  void Save(const Path& file, bool registeredForm);
  // Reads the file and deserialises it, all or nothing.
  void Load(const Path& file);

  // Public by design: read directly by other subsystems. Values after Reset in brackets.
  std::string mHostName;                    // "ApiHostName" [empty]
  bool mIsRegistered = false;               // "IsRegistered" [false]
  bool mInternalNetEnabled = false;         // "InternalNetEnabled", registration input [false]
  std::string mDataCenter;                  // "DataCenter" or "Datacenter", registration input [empty]
  std::string mFlavor;                      // "Flavor", registration input [empty]
  std::string mUsername;                    // "Username" [empty]
  std::string mAgentFingerprint;            // "AgentFingerprint" [empty]
  std::string mAgentFingerprintPlainText;   // "AgentFingerprintPlainText" [unchanged]
  SecureString mAccountId;                  // "AccountId" [empty]
  SecureString mPassword;                   // "Password", unregistered files only [empty]
  std::shared_ptr<RsaKeyPair> mRsaKeyPair;  // "RsaKeyPair" [a new pair]; never null after construction
  SecureString mAgentKey;                   // "AgentKey" [empty]
  std::uint64_t mAgentId = 0;               // "AgentId" [0]
  std::string mAgentIdV2;                   // "AgentIdV2" [empty]
  std::string mProjectId;                   // "ProjectId" [empty]
  std::int32_t mApiVersion = 1;             // "ApiVersion": 1 ("/v1.0") or 2 ("/v2") [unchanged]
  bool mHttps = true;                       // "Https" [true]
  std::unordered_map<std::string, SecureString> mVolumePasswords;  // "VolumePasswords" [unchanged]

 private:
  struct WithoutKeyPair {};
  // Reset's clearing without a key pair (mRsaKeyPair null): only for FromFile, whose load then gives it one.
  BootstrapConfig(RsaKeySource keySource, WithoutKeyPair);

  // Reset without the key pair, which becomes null.
  void ClearRegistration();
  // The reading itself, in place; Deserialize runs it on a copy.
  void DeserializeInPlace(const CleanString& text);

  RsaKeySource mKeySource;  // never empty
};

}  // namespace zel
