#pragma once

// zel::AgentFingerprint: the machine fingerprint the agent sends to the account service when it registers and
// when it authenticates. Its text is "username:<user>;" followed by "xen:<instance id>;" when the hypervisor gives
// an instance identifier (zel::Environment::GetXenstoreId) and by "mac:<address>;" otherwise
// (zel::Environment::GetMacAddress, decimal bytes joined with ":", empty when the host has no usable adapter).
// The fingerprint is the SHA-1 digest of that text's bytes as 40 lower-case hexadecimal digits.
//
// Both are computed once per process: the first call that completes decides them, whatever user name later
// calls pass. A call that throws leaves them uncomputed. Any thread may call; the caches are guarded.

#include <string>

namespace zel {

class AgentFingerprint {
 public:
  AgentFingerprint() = delete;

  // The fingerprint text; an empty user name is accepted. Throws only what the host lookups throw.
  static std::string GetFingerprintPlainText(const std::string& username);

  // The fingerprint. With nothing cached yet, an empty user name fails the check "!username.empty()" (9001).
  // 5006 when the digest cannot be computed.
  static std::string GetFingerprint(const std::string& username);

  // The text built from given parts, as GetFingerprintPlainText builds it: the "xen:" part when xenId is not
  // empty, the "mac:" part otherwise.
  static std::string BuildPlainText(const std::string& username, const std::string& xenId, const std::string& mac);

  // The SHA-1 digest of text's bytes in lower-case hexadecimal. 5006 when the digest cannot be computed.
  static std::string Digest(const std::string& text);

  // Forgets both cached answers, so that the next call computes them again. For tests.
  static void ResetCache();
};

}  // namespace zel
