#include "http/HttpRequest.h"

#include "foundation/Checks.h"
#include "foundation/SafeInt.h"

#include <boost/algorithm/string/predicate.hpp>
#include <boost/format.hpp>
#include <boost/regex.hpp>

#include <algorithm>
#include <array>
#include <string_view>
#include <vector>

namespace zel {

namespace {

// Built once, on the first request; the initialisation of a function-local static is thread-safe.
const boost::regex& HostPattern() {
  static const boost::regex pattern("[a-zA-Z0-9].[a-zA-Z0-9\\-\\.]+(\\:\\d+)?", boost::regex::perl);
  return pattern;
}

bool IsUnreserved(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '~' || c == '!' ||
         c == '*' || c == '(' || c == ')' || c == '\'';
}

bool HoldsLineBreak(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

}  // namespace

bool IsValidHostName(const std::string& host) {
  return boost::regex_match(host, HostPattern());
}

HttpRequest::HttpRequest(const std::string& host, const std::string& path, bool https, bool keepAlive,
                         bool sslSessionIdCache)
    : mHost(host), mPath(path), mHttps(https), mKeepAlive(keepAlive), mSslSessionIdCache(sslSessionIdCache) {
  if (!IsValidHostName(mHost)) {
    ZEL_THROW(ExCode::HttpRequestFailed, "Invalid host name");
  }
}

std::string WithoutQuery(const std::string& url) {
  return url.substr(0, url.find_first_of("?#"));
}

std::string HttpRequest::GetLoggableUrl() const {
  return WithoutQuery(GetUrl());
}

std::string HttpRequest::GetUrl() const {
  std::string url = mHttps ? "https://" : "http://";
  url += mHost;
  if (mPath.empty() || mPath.front() != '/') {
    url += '/';
  }
  for (const char c : mPath) {
    if (c == ' ') {
      url += "%20";
    } else {
      url += c;
    }
  }
  if (!mQueryParameters.empty()) {
    std::vector<const QueryMap::value_type*> pairs;
    pairs.reserve(mQueryParameters.size());
    for (const auto& pair : mQueryParameters) {
      pairs.push_back(&pair);
    }
    std::sort(pairs.begin(), pairs.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
    char separator = '?';
    for (const auto* pair : pairs) {
      url += separator;
      url += pair->first;
      url += '=';
      url += UrlEncode(pair->second);
      separator = '&';
    }
  }
  return url;
}

void HttpRequest::StoreHeader(const std::string& name, const CleanString& value, bool secret) {
  if (name.empty() || HoldsLineBreak(name) || name.find(':') != std::string::npos ||
      HoldsLineBreak(std::string_view(value.data(), value.size()))) {
    // The value is not quoted: it may be a credential.
    ZEL_THROW(ExCode::RequestCreation, "Invalid header {name=" + name + "}");
  }
  mHeaders[name] = value;
  if (secret) {
    mCleanStringHeaders.insert(name);
  } else {
    mCleanStringHeaders.erase(name);
  }
}

void HttpRequest::SetHeader(const std::string& name, const CleanString& value) {
  StoreHeader(name, value, true);
}

void HttpRequest::SetHeader(const std::string& name, const std::string& value) {
  StoreHeader(name, CleanString(value), false);
}

void HttpRequest::SetHeader(const std::string& name, const char* value) {
  StoreHeader(name, CleanString(value), false);
}

bool HttpRequest::IsSecretHeader(const std::string& name) const {
  return mCleanStringHeaders.count(name) != 0 || IsCredentialHeaderName(name);
}

bool HttpRequest::CarriesSecrets() const {
  return std::any_of(mHeaders.begin(), mHeaders.end(),
                     [this](const auto& header) { return IsSecretHeader(header.first); });
}

void HttpRequest::SetQueryParameter(const std::string& key, const std::string& value) {
  mQueryParameters[key] = value;
}

void HttpRequest::SetResumeDownloadFrom(std::uint64_t offset) {
  ZEL_ASSERT(mDownloadRangeNumBytes == 0);
  mResumeDownloadFrom = offset;
}

void HttpRequest::SetDownloadRange(std::uint64_t start, std::uint64_t nBytes) {
  ZEL_ASSERT(mResumeDownloadFrom == 0);
  ZEL_ASSERT(nBytes != 0);
  mDownloadRangeStart = start;
  mDownloadRangeNumBytes = nBytes;
}

std::string HttpRequest::GetRangeHeaderValue() const {
  return (boost::format("bytes=%1%-%2%") % mDownloadRangeStart % (mDownloadRangeStart + mDownloadRangeNumBytes - 1))
      .str();
}

void HttpRequest::IncrementRetryCounter() {
  SafeInt<std::uint32_t> counter(mRetryCounter);
  counter += 1;
  mRetryCounter = counter;
}

bool HttpRequest::IsCredentialHeaderName(const std::string& name) {
  static constexpr std::array<std::string_view, 8> kNames = {
      "X-Auth-Token",  "X-Auth-Key",          "X-Storage-Token", "X-Subject-Token",
      "Authorization", "Proxy-Authorization", "Cookie",          "Set-Cookie",
  };
  return std::any_of(kNames.begin(), kNames.end(),
                     [&name](std::string_view known) { return boost::algorithm::iequals(name, known); });
}

std::string HttpRequest::UrlEncode(std::string value) {
  if (std::all_of(value.begin(), value.end(), [](char c) { return IsUnreserved(static_cast<unsigned char>(c)); })) {
    return value;
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string encoded;
  encoded.reserve(value.size() * 3);
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if (IsUnreserved(byte)) {
      encoded += c;
    } else {
      encoded += '%';
      encoded += kDigits[byte >> 4];
      encoded += kDigits[byte & 0x0F];
    }
  }
  return encoded;
}

}  // namespace zel
