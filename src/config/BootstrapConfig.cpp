#include "config/BootstrapConfig.h"

#include "crypto/EncryptedData.h"
#include "crypto/RsaKeyPair.h"
#include "foundation/Checks.h"
#include "foundation/CleanJson.h"
#include "foundation/Hexadecimal.h"
#include "foundation/Path.h"
#include "foundation/WholeFile.h"

#include <boost/format.hpp>
#include <boost/make_shared.hpp>
#include <boost/thread/exceptions.hpp>

#include <cstdlib>
#include <utility>

namespace zel {
namespace {

// The bytes behind the built-in pass phrase. Every registered file written without the pass-phrase variable is
// encrypted with their hexadecimal text, so they never change.
constexpr unsigned char kBuiltInPassPhraseBytes[17] = {0xb6, 0x89, 0xe4, 0x1d, 0xb6, 0xc6, 0x1e, 0x5d, 0xd5,
                                                       0x27, 0xfa, 0x45, 0x0b, 0x8b, 0x2f, 0x1f, 0xb3};

const char kNotFormattedPrefix[] = "Bootstrap file not formatted correctly. ";

std::string StringMember(const CleanJson& document, const char* name) {
  const CleanString& text = document.at(name).get_ref<const CleanString&>();
  return std::string(text.begin(), text.end());
}

std::string OptionalStringMember(const CleanJson& document, const char* name) {
  return document.contains(name) ? StringMember(document, name) : std::string();
}

CleanJson ToCleanJson(const std::string& text) {
  return CleanJson(CleanString(text));
}

// The key pair of a registered file. The text form of its secrets carries no check, so a file read under another
// pass phrase than the one it was written with decrypts to text that is no key pair: the first secret read, the key
// pair tells that case apart from damage (a member that is no encrypted item at all fails to decrypt).
std::shared_ptr<RsaKeyPair> ReadKeyPair(const std::string& serialized, const CleanString& passPhrase) {
  try {
    return std::make_shared<RsaKeyPair>(serialized, passPhrase);
  } catch (const Exception&) {
    bool decrypts = false;
    try {
      CleanString ignored;
      string::Decrypt(serialized, passPhrase, ignored);
      decrypts = true;
    } catch (const Exception&) {
    }
    if (!decrypts) {
      throw;
    }
  }
  const char* configured = std::getenv(kBootstrapPassPhraseVariable);
  const std::string which =
      configured != nullptr && *configured != '\0'
          ? std::string("the pass phrase of ") + kBootstrapPassPhraseVariable
          : std::string("the built-in pass phrase (") + kBootstrapPassPhraseVariable + " is not set)";
  ZEL_THROW(ExCode::MalformedData,
            "The secrets of the bootstrap file do not open with " + which +
                ": the file was written under another pass phrase. Set " + kBootstrapPassPhraseVariable +
                " to the one it was registered with, or register again; if it was, its \"RsaKeyPair\" is damaged");
}

}  // namespace

void JsonValueToSecureString(SecureString& target, const CleanJson& value) {
  target.Set(value.get_ref<const CleanString&>());
}

CleanString BootstrapPassPhrase() {
  if (const char* configured = std::getenv(kBootstrapPassPhraseVariable); configured != nullptr && *configured) {
    return CleanString(configured);
  }
  CleanString passPhrase;
  string::BytesToHex(kBuiltInPassPhraseBytes, sizeof kBuiltInPassPhraseBytes, passPhrase);
  return passPhrase;
}

std::shared_ptr<RsaKeyPair> GenerateRsaKeyPair() {
  return std::make_shared<RsaKeyPair>(true);
}

BootstrapConfig::BootstrapConfig() : BootstrapConfig(RsaKeySource()) {}

BootstrapConfig::BootstrapConfig(RsaKeySource keySource)
    : mKeySource(keySource ? std::move(keySource) : RsaKeySource(GenerateRsaKeyPair)) {
  Reset();
  mApiVersion = 1;
}

BootstrapConfig::BootstrapConfig(RsaKeySource keySource, WithoutKeyPair)
    : mKeySource(keySource ? std::move(keySource) : RsaKeySource(GenerateRsaKeyPair)) {
  ClearRegistration();
  mApiVersion = 1;
}

BootstrapConfig BootstrapConfig::FromFile(const Path& file, RsaKeySource keySource) {
  // Never seen without a key pair: the load gives it the file's or a new one, or the object is dropped.
  BootstrapConfig config(std::move(keySource), WithoutKeyPair());
  config.Load(file);
  return config;
}

BootstrapConfig::BootstrapConfig(const BootstrapConfig& other) = default;
BootstrapConfig& BootstrapConfig::operator=(const BootstrapConfig& other) = default;
BootstrapConfig::~BootstrapConfig() = default;

void BootstrapConfig::Reset() {
  ClearRegistration();
  mRsaKeyPair = mKeySource();
}

void BootstrapConfig::ClearRegistration() {
  mHostName.clear();
  mDataCenter.clear();
  mFlavor.clear();
  mUsername.clear();
  mAgentFingerprint.clear();
  mAccountId.Clear();
  mPassword.Clear();
  mAgentKey.Clear();
  mAgentIdV2.clear();
  mProjectId.clear();
  mIsRegistered = false;
  mInternalNetEnabled = false;
  mHttps = true;
  mAgentId = 0;
  mRsaKeyPair.reset();
}

bool BootstrapConfig::VolumeHasPassword(const std::string& volumeUri) const {
  return mVolumePasswords.find(volumeUri) != mVolumePasswords.end();
}

SecureString BootstrapConfig::GetVolumePassword(const std::string& volumeUri) const {
  ZEL_ASSERT(VolumeHasPassword(volumeUri));
  return mVolumePasswords.at(volumeUri);
}

SecureString BootstrapConfig::TryGetVolumePassword(const std::string& volumeUri) const {
  const auto found = mVolumePasswords.find(volumeUri);
  return found == mVolumePasswords.end() ? SecureString() : found->second;
}

void BootstrapConfig::SetVolumePassword(const std::string& volumeUri, const CleanString& password) {
  mVolumePasswords[volumeUri].Set(password);
}

CleanString BootstrapConfig::Serialize(bool registeredForm) {
  try {
    CleanJson document = CleanJson::object();
    if (mIsRegistered && registeredForm) {
      // Registration is done: the account password is no longer needed anywhere. It is not kept on disk in any
      // form (no clear-text backup copies of it or of the agent key, which "AgentKey" already holds encrypted).
      mPassword.Clear();
    } else {
      ZEL_LOG_WARN("Persisting password and account ID");
      document["Password"] = mPassword.Get();
    }
    if (CleanString accountId = mAccountId.Get(); !accountId.empty()) {
      document["AccountId"] = accountId;
    }
    document["ApiHostName"] = ToCleanJson(mHostName);
    document["Username"] = ToCleanJson(mUsername);
    document["IsRegistered"] = mIsRegistered;
    document["Https"] = mHttps;

    const CleanString passPhrase = BootstrapPassPhrase();
    document["AgentKey"] = ToCleanJson(mAgentKey.GetEncrypted(passPhrase));
    document["AgentId"] = mAgentId;
    document["AgentIdV2"] = ToCleanJson(mAgentIdV2);
    document["RsaKeyPair"] = ToCleanJson(mRsaKeyPair->Serialize(passPhrase));
    document["ProjectId"] = ToCleanJson(mProjectId);
    document["AgentFingerprint"] = ToCleanJson(mAgentFingerprint);
    document["AgentFingerprintPlainText"] = ToCleanJson(mAgentFingerprintPlainText);

    CleanJson volumePasswords = CleanJson::object();
    for (const auto& [volumeUri, password] : mVolumePasswords) {
      volumePasswords[CleanString(volumeUri)] = ToCleanJson(password.GetEncrypted(passPhrase));
    }
    document["VolumePasswords"] = std::move(volumePasswords);
    document["ApiVersion"] = mApiVersion;

    return DumpCleanJson(document, 4);
  } catch (Exception& error) {
    ZEL_LOG_WARN("\n" << error.GetFullDescription() << "\n");
    error.AddStackFrame(boost::make_shared<StackFrameInfo>(ZEL_FILE_NAME, ZEL_FUNCTION_NAME, __LINE__, ExCode::Rethrown,
                                                           std::string()));
    throw;
  } catch (const std::exception& error) {
    ZEL_LOG_ERROR("Exception: " << error.what());
    ZEL_THROW(ExCode::OutputFailed, boost::format("Problem serializing bootstrap config. %1%") % error.what());
  }
}

void BootstrapConfig::Save(const Path& file, bool registeredForm) {
  try {
    ZEL_ASSERT(!mHostName.empty());
    const CleanString text = Serialize(registeredForm);
    // Atomic (a 0600 temporary renamed over the file): a failed write leaves the previous file whole.
    if (!WriteWholeFileBytes(text.data(), text.size(), file, true)) {
      ZEL_THROW(ExCode::WriteFailed, "Could not save bootstrap settings");
    }
    // Nothing reads the PEM file back; a failure to refresh it must not fail the save that already succeeded.
    WriteWholeFile(mRsaKeyPair->GetPublicKeyPem(), file.GetParent() / "public-key.pem", true);
  } catch (Exception& error) {
    ZEL_LOG_WARN("\n" << error.GetFullDescription() << "\n");
    error.AddStackFrame(boost::make_shared<StackFrameInfo>(ZEL_FILE_NAME, ZEL_FUNCTION_NAME, __LINE__, ExCode::Rethrown,
                                                           std::string()));
    throw;
  } catch (const std::exception& error) {
    ZEL_LOG_ERROR("Exception: " << error.what());
    ZEL_THROW(ExCode::OutputFailed,
              boost::format("Problem saving bootstrap file \"%1%\". Can't set registration. %2%") % file.ToString() %
                  error.what());
  }
}

void BootstrapConfig::Load(const Path& file) {
  CleanString text;
  if (!ReadWholeFileChunks(file, [&text](const char* data, std::size_t size) { text.append(data, size); })) {
    ZEL_THROW(ExCode::FileNotFound, boost::format("Bootstrap file not found: \"%1%\"") % file.ToString());
  }
  try {
    Deserialize(text);
  } catch (Exception& error) {
    // The frame names the file so that whoever reports the failure can tell which one was refused.
    error.AddStackFrame(boost::make_shared<StackFrameInfo>(
        ZEL_FILE_NAME, ZEL_FUNCTION_NAME, __LINE__, ExCode::Rethrown,
        (boost::format("Bootstrap file \"%1%\" not loaded; the previous settings stay") % file.ToString()).str()));
    throw;
  } catch (const boost::thread_interrupted&) {
    ZEL_LOG_DEBUG("Thread interrupted");
    throw;
  } catch (const std::exception& error) {
    throw Exception(ZEL_FUNCTION_NAME, ZEL_FUNCTION_NAME, __LINE__, ExCode::StdException, error);
  }
}

void BootstrapConfig::Deserialize(const CleanString& text) {
  // Read into a copy so that a refused text leaves this object (and its key pair) as it was; the copy starts
  // from the current state because the volume passwords, the plain-text fingerprint and the API version are not
  // reset by a load.
  BootstrapConfig loaded(*this);
  loaded.DeserializeInPlace(text);
  *this = loaded;
}

void BootstrapConfig::DeserializeInPlace(const CleanString& text) {
  try {
    // No key pair yet: a registered file brings its own, and only a file without one needs a new one (below).
    ClearRegistration();

    CleanJson document;
    try {
      document = ParseCleanJson(text, "the bootstrap file");
      // Refuses anything but an object, with the library's text naming the actual type.
      (void)document.get_ref<const CleanJson::object_t&>();
    } catch (const Exception& error) {
      ZEL_THROW(ExCode::MalformedData, kNotFormattedPrefix + error.GetDescription());
    } catch (const std::exception& error) {
      ZEL_THROW(ExCode::MalformedData, kNotFormattedPrefix + std::string(error.what()));
    }

    const CleanString passPhrase = BootstrapPassPhrase();

    mHostName = StringMember(document, "ApiHostName");
    ZEL_LOG_INFO("API host name: " << mHostName);
    mUsername = StringMember(document, "Username");
    ZEL_LOG_INFO("User name: " << mUsername);

    try {
      if (document.contains("AccountId")) {
        JsonValueToSecureString(mAccountId, document["AccountId"]);
        // The account id identifies the customer, and logs are uploaded on request.
        ZEL_LOG_INFO("Account ID: <redacted>");
      }
    } catch (const Exception& error) {
      ZEL_LOG_ERROR("exception: " << error.GetFullDescription());
    } catch (const boost::thread_interrupted&) {
      ZEL_LOG_WARN("interrupted");
    } catch (const std::exception& error) {
      ZEL_LOG_ERROR("exception: " << error.what());
    }

    mIsRegistered = document.at("IsRegistered").get<bool>();

    if (document.contains("DataCenter")) {
      mDataCenter = StringMember(document, "DataCenter");
      ZEL_LOG_INFO("Data center: " << mDataCenter);
    } else if (document.contains("Datacenter")) {
      mDataCenter = StringMember(document, "Datacenter");
      ZEL_LOG_INFO("Data center: " << mDataCenter);
    }
    if (document.contains("Flavor")) {
      mFlavor = StringMember(document, "Flavor");
      ZEL_LOG_INFO("Flavor: " << mFlavor);
    }
    // An explicit false must read as false; any other value present (true, or a registration input written in
    // another form) keeps meaning that the internal network is used.
    if (const auto found = document.find("InternalNetEnabled"); found != document.end()) {
      mInternalNetEnabled = !(found->is_boolean() && !found->get<bool>());
    }
    mHttps = document.contains("Https") ? document["Https"].get<bool>() : true;
    mApiVersion = document.contains("ApiVersion") ? document["ApiVersion"].get<std::int32_t>() : 1;
    ZEL_LOG_INFO("API Version: " << mApiVersion);

    if (mIsRegistered) {
      if (!document.contains("RsaKeyPair")) {
        ZEL_THROW(ExCode::MalformedData, "Missing RSA key pair. Agent must be re-registered.");
      }
      mRsaKeyPair = ReadKeyPair(StringMember(document, "RsaKeyPair"), passPhrase);
      mAgentKey.Set(document.at("AgentKey"), passPhrase);
      mAgentId = document.at("AgentId").get<std::uint64_t>();
      ZEL_LOG_INFO("Agent ID: " << mAgentId);
      mAgentIdV2 = OptionalStringMember(document, "AgentIdV2");
      mProjectId = OptionalStringMember(document, "ProjectId");
      if (document.contains("VolumePasswords")) {
        for (const auto& [volumeUri, password] : document["VolumePasswords"].get_ref<const CleanJson::object_t&>()) {
          mVolumePasswords[std::string(volumeUri.begin(), volumeUri.end())].Set(password, passPhrase);
        }
      }
      if (document.contains("AgentFingerprint")) {
        mAgentFingerprint = StringMember(document, "AgentFingerprint");
        ZEL_LOG_INFO("AgentFingerprint: " << mAgentFingerprint);
      }
      if (document.contains("AgentFingerprintPlainText")) {
        mAgentFingerprintPlainText = StringMember(document, "AgentFingerprintPlainText");
        ZEL_LOG_INFO("AgentFingerprintPlainText: " << mAgentFingerprintPlainText);
      }
    } else {
      JsonValueToSecureString(mPassword, document.at("Password"));
      if (document.contains("AccountId")) {
        JsonValueToSecureString(mAccountId, document["AccountId"]);
        // The account id identifies the customer, and logs are uploaded on request.
        ZEL_LOG_INFO("Account ID: <redacted>");
      }
    }
    if (mRsaKeyPair == nullptr) {
      mRsaKeyPair = mKeySource();
    }
  }
  ZEL_CATCH_AND_RETHROW()
}

}  // namespace zel
