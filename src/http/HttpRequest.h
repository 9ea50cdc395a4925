#pragma once

// zel::HttpRequest: one request before it is sent: where it goes (host, path, scheme, query), which headers it
// carries, which part of a resource it asks for, and how the client treats it (kept connection, TLS session cache,
// long retries). A plain value owned by its caller; the client reads it, advances its retry counter between
// attempts, sets "Expect" on uploads, and retry handlers may replace headers (a renewed "X-Auth-Token").
//
// Secrets: header values are clean strings. A header set from a zel::CleanString, or named like a credential
// ("X-Auth-Token", "Authorization", "Cookie" and the like, any letter case), is secret: the client never logs its
// value, and a request that carries one is never redirected to another host.
//
// Errors: the constructor throws code 2000 "Invalid host name"; SetHeader throws code 2003 for a name or value that
// holds a line break or a NUL (it would split the request's header block); the range setters assert (9001). A
// failed call leaves the request as it was. One thread at a time.

#include "foundation/CleanString.h"

#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace zel {

// Whether a request can be built for the host (the check of the HttpRequest constructor): a DNS name (labels of
// 1-63 ASCII letters, digits and hyphens, no hyphen first or last, joined by single dots, 253 characters at most)
// or an IPv4 address (four decimal numbers 0-255 without leading zeros; a name whose last label is all digits must
// be one), optionally followed by ":" and a port 1-65535 in decimal digits. Nothing else: no scheme, user, path,
// blank, trailing dot or IPv6 literal. For settings that name a host, so that one no request can use is refused
// where it is read. Any thread.
bool IsValidHostName(const std::string& host);

class HttpRequest {
 public:
  using HeaderMap = std::unordered_map<std::string, CleanString>;
  using QueryMap = std::unordered_map<std::string, std::string>;

  // host: a name or address, optionally ":" and a port, as IsValidHostName takes it (code 2000 "Invalid host name"
  // otherwise). path may lack its leading "/".
  HttpRequest(const std::string& host, const std::string& path, bool https, bool keepAlive, bool sslSessionIdCache);

  HttpRequest(const HttpRequest&) = default;
  HttpRequest& operator=(const HttpRequest&) = default;

  const std::string& GetHost() const { return mHost; }
  const std::string& GetPath() const { return mPath; }
  bool IsHttps() const { return mHttps; }

  // Scheme, host, "/" when the path lacks it, the path with every blank as "%20", then "?" and the query pairs
  // (key unchanged, "=", value through UrlEncode) joined by "&", in ascending order of their keys.
  std::string GetUrl() const;
  // GetUrl without its query (WithoutQuery): what may be logged, as a query may carry a signature.
  std::string GetLoggableUrl() const;

  // Inserts the header or replaces its value (names compare exactly). The clean-string form marks the header
  // secret; the plain forms keep the mark of a credential name only.
  void SetHeader(const std::string& name, const CleanString& value);
  void SetHeader(const std::string& name, const std::string& value);
  void SetHeader(const std::string& name, const char* value);
  const HeaderMap& GetHeaders() const { return mHeaders; }
  // True for a header set from a clean string or named like a credential (IsCredentialHeaderName).
  bool IsSecretHeader(const std::string& name) const;
  // True when any header is secret.
  bool CarriesSecrets() const;

  void SetQueryParameter(const std::string& key, const std::string& value);
  const QueryMap& GetQueryParameters() const { return mQueryParameters; }

  // Resume offset of a GET; asserts "mDownloadRangeNumBytes == 0".
  void SetResumeDownloadFrom(std::uint64_t offset);
  std::uint64_t GetResumeDownloadFrom() const { return mResumeDownloadFrom; }

  // A range of nBytes from start; asserts "mResumeDownloadFrom == 0" and "nBytes != 0".
  void SetDownloadRange(std::uint64_t start, std::uint64_t nBytes);
  bool HasDownloadRange() const { return mDownloadRangeNumBytes != 0; }
  std::uint64_t GetDownloadRangeStart() const { return mDownloadRangeStart; }
  std::uint64_t GetDownloadRangeNumBytes() const { return mDownloadRangeNumBytes; }
  // "bytes=first-last", last = start + length - 1 in plain unsigned arithmetic.
  std::string GetRangeHeaderValue() const;

  // The size of what the transfer carries, when its caller knows it and the request does not say it: a whole object
  // whose size the store reported, the archive a server rebuilds from a small upload. Each attempt's total time limit
  // grows with the largest of this, an upload's size and a download range's length (HttpClient.h). 0, the default:
  // none.
  void SetTransferSize(std::uint64_t bytes) { mTransferSize = bytes; }
  std::uint64_t GetTransferSize() const { return mTransferSize; }

  // For GetText: the most of an answer's body the client keeps, at most (and by default) kLargestTextBytes, the text
  // buffer's limit. A longer body fails the attempt as a write failure (repeated as such), unless cut is set: then the
  // transfer ends there and the response holds the body's first bytes, marked as cut (HttpResponse::IsCut), and is
  // never repeated for it: a success when its status is one. For a caller that can take an answer in parts (the
  // event poll); every other download keeps the limit as an error.
  static constexpr std::uint64_t kLargestTextBytes = 200ull * 1024 * 1024;
  void SetTextLimit(std::uint64_t bytes, bool cut = false) {
    mTextLimit = bytes < kLargestTextBytes ? bytes : kLargestTextBytes;
    mCutAtTextLimit = cut;
  }
  std::uint64_t GetTextLimit() const { return mTextLimit; }
  bool CutsAtTextLimit() const { return mCutAtTextLimit; }

  std::uint32_t GetRetryCounter() const { return mRetryCounter; }
  // Adds one; code 9004 when the counter would overflow.
  void IncrementRetryCounter();

  bool IsKeepAlive() const { return mKeepAlive; }
  bool UsesSslSessionIdCache() const { return mSslSessionIdCache; }

  void SetLongRetry(bool longRetry) { mLongRetry = longRetry; }
  bool IsLongRetry() const { return mLongRetry; }

  // Marks the agent's own sign-in at the account service (set by the account-service client on that request and
  // on no other): a refusal of it means the stored credentials are wrong. Whatever a request's host and path, only
  // this mark makes it one.
  void SetAgentAuthentication(bool agentAuthentication) { mAgentAuthentication = agentAuthentication; }
  bool IsAgentAuthentication() const { return mAgentAuthentication; }

  // Header names whose values are credentials, compared without regard to letter case: "X-Auth-Token",
  // "X-Auth-Key", "X-Storage-Token", "X-Subject-Token", "Authorization", "Proxy-Authorization", "Cookie",
  // "Set-Cookie".
  static bool IsCredentialHeaderName(const std::string& name);

  // Percent-encodes every byte but the ASCII letters and digits and "~!*()'" as "%" and two lower-case hexadecimal
  // digits ("-", "." and "_" are encoded too). A value with nothing to encode comes back unchanged.
  static std::string UrlEncode(std::string value);

 private:
  void StoreHeader(const std::string& name, const CleanString& value, bool secret);

  std::string mHost;
  std::string mPath;
  bool mHttps;
  std::uint64_t mResumeDownloadFrom = 0;
  std::uint64_t mDownloadRangeStart = 0;
  std::uint64_t mDownloadRangeNumBytes = 0;
  std::uint64_t mTransferSize = 0;
  std::uint64_t mTextLimit = kLargestTextBytes;
  bool mCutAtTextLimit = false;
  HeaderMap mHeaders;
  std::unordered_set<std::string> mCleanStringHeaders;  // names whose value was set from a clean string
  QueryMap mQueryParameters;
  std::uint32_t mRetryCounter = 0;
  bool mLongRetry = false;
  bool mAgentAuthentication = false;
  bool mKeepAlive;
  bool mSslSessionIdCache;
};

// The address up to its first "?" or "#": the form in which every log line and exception text shows an address,
// as a signed address's query (or fragment) is a credential.
std::string WithoutQuery(const std::string& url);

}  // namespace zel
