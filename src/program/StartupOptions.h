#pragma once

// zel::StartupOptions: the parsed command line of stowagent (CommandLine.h fills it; the program entry, the
// registration and the fingerprint update read it). A plain copyable record; one thread at a time.
//
// The registration texts (user name, API key, auth token) are the operator's own credentials as typed: they stay
// in plain strings, are never logged and live only for the one-shot action.

#include <cstdint>
#include <string>

namespace zel {

struct StartupOptions {
  bool mConfigure = false;          // --configure
  bool mFingerprintUpdate = false;  // --fingerprint-update, only when --configure is absent
  bool mNonInteractive = false;     // --noninteractive, only with a registration action
  bool mForce = false;              // --force
  bool mInternalNet = false;        // --internalnet
  bool mUseHttps = false;           // cleared by --no-https; set by the parser otherwise
  std::string mAction;              // the positional action word ("install", "standalone", anything else)
  std::string mIdentity;            // --identity, only with a registration action
  std::string mApiHost;             // --apihost, only with a registration action
  std::string mUserName;            // --username, only with a registration action
  std::string mApiKey;              // --apikey, only with a registration action
  std::string mApiKeyFile;          // --apikey-file ("-": standard input), only with a registration action
  std::string mAuthToken;           // --authtoken, only with a registration action
  std::string mAuthTokenFile;       // --authtoken-file ("-": standard input), only with a registration action
  std::string mDatacenter;          // --datacenter, else the auto-detected region (registration action)
  std::string mFlavor;              // --flavor, only with a registration action
  std::int32_t mApiVersion = 0;     // --apiversion, only with a registration action; 0 when absent
};

}  // namespace zel
