/*
 * Checks and assembles the parts of one request: the host at construction, headers as they are
 * set, the URL and range text when asked for. The host check splits off a port, then takes the
 * rest label by label. The SetHeader forms meet in StoreHeader, which refuses bad text before
 * changing anything and keeps the set of names marked secret in step with the headers.
 * IsSecretHeader combines that set with the credential names, and CarriesSecrets asks it about the
 * stored headers.
 */
#include "http/HttpRequest.h"

#include "foundation/Checks.h"
#include "foundation/SafeInt.h"

#include <boost/algorithm/string/predicate.hpp>
#include <boost/format.hpp>

#include <algorithm>
#include <array>
#include <string_view>
#include <vector>

namespace zel {

namespace {

bool IsAsciiDigit(char c) {
  return c >= '0' && c <= '9';
}

bool IsAsciiAlnum(char c) {
  return IsAsciiDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool IsAllDigits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), IsAsciiDigit);
}

// The value of at most five decimal digits.
unsigned ShortDecimal(std::string_view digits) {
  // Five digits give at most 99999, which fits the type. Callers check beforehand that the text
  // holds digits alone, as the subtraction below relies on it.
  ZEL_ASSERT(digits.size() <= 5);
  unsigned value = 0;
  for (const char c : digits) {
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value;
}

// A DNS label: 1-63 letters, digits and hyphens, neither the first nor the last a hyphen.
bool IsHostLabel(std::string_view label) {
  return !label.empty() && label.size() <= 63 && label.front() != '-' && label.back() != '-' &&
         std::all_of(label.begin(), label.end(), [](char c) { return IsAsciiAlnum(c) || c == '-'; });
}

// Four decimal numbers 0-255 joined by dots, without leading zeros (the resolver reads "010" as octal).
bool IsDottedQuad(std::string_view text) {
  for (int part = 0; part < 4; ++part) {
    const std::size_t dot = text.find('.');
    // Parts 0 to 2 need a dot after them and part 3 must have none: "1.2.3" fails at part 2,
    // "1.2.3.4.5" at part 3.
    if ((dot == std::string_view::npos) != (part == 3)) {
      return false;
    }
    const std::string_view number = text.substr(0, dot);
    // The order matters: ShortDecimal runs last, once the text is known to be one to three digits.
    // A lone "0" passes, "010" does not.
    if (!IsAllDigits(number) || number.size() > 3 || (number.size() > 1 && number.front() == '0') ||
        ShortDecimal(number) > 255) {
      return false;
    }
    text = dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
  }
  return true;
}

// DNS labels joined by dots, 253 characters at most, or an IPv4 address. A name whose last label is a number is
// taken for an address, as the resolver takes it ("1.2.3" and "1234" name addresses too), so it must be one.
bool IsHostNameOrAddress(std::string_view name) {
  if (name.empty() || name.size() > 253) {
    return false;
  }
  std::string_view rest = name;
  std::string_view label;
  for (;;) {
    const std::size_t dot = rest.find('.');
    label = rest.substr(0, dot);
    // Two dots in a row or a trailing dot yield an empty label, which is refused here.
    if (!IsHostLabel(label)) {
      return false;
    }
    if (dot == std::string_view::npos) {
      break;
    }
    rest = rest.substr(dot + 1);
  }
  // After the loop label holds the last one. "1.example" passes as a name, while "example.1" ends
  // in a number and fails as an address.
  return !IsAllDigits(label) || IsDottedQuad(name);
}

// 1-65535 in decimal digits.
bool IsPort(std::string_view text) {
  return IsAllDigits(text) && text.size() <= 5 && ShortDecimal(text) >= 1 && ShortDecimal(text) <= 65535;
}

bool IsUnreserved(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '~' || c == '!' ||
         c == '*' || c == '(' || c == ')' || c == '\'';
}

bool HoldsLineBreak(std::string_view text) {
  // The explicit length 3 keeps the NUL in the searched set; without it the literal would end
  // before the NUL.
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

}  // namespace

bool IsValidHostName(const std::string& host) {
  const std::string_view text(host);
  const std::size_t colon = text.find(':');
  // The split is at the first colon, so a second one falls into the port text and fails the digit
  // check, as does the empty port of "host:".
  if (colon != std::string_view::npos && !IsPort(text.substr(colon + 1))) {
    return false;
  }
  return IsHostNameOrAddress(text.substr(0, colon));
}

HttpRequest::HttpRequest(const std::string& host, const std::string& path, bool https, bool keepAlive,
                         bool sslSessionIdCache)
    : mHost(host), mPath(path), mHttps(https), mKeepAlive(keepAlive), mSslSessionIdCache(sslSessionIdCache) {
  if (!IsValidHostName(mHost)) {
    ZEL_THROW(ExCode::HttpRequestFailed, "Invalid host name");
  }
}

std::string WithoutQuery(const std::string& url) {
  // With neither character present the search gives npos, and substr then returns the whole
  // address.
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
    // Blanks are the one thing replaced in the path; a "%" or "?" in it goes out as it stands.
    if (c == ' ') {
      url += "%20";
    } else {
      url += c;
    }
  }
  if (!mQueryParameters.empty()) {
    // The hash map has no fixed order, so pointers to its pairs are sorted instead of copies of
    // them. Keys are unique, which makes the resulting URL the same for the same parameters.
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
  // Checked before anything is stored, so a refused header leaves the earlier value and its mark
  // in place. A colon would end the name early in the header line.
  if (name.empty() || HoldsLineBreak(name) || name.find(':') != std::string::npos ||
      HoldsLineBreak(std::string_view(value.data(), value.size()))) {
    // The value is not quoted: it may be a credential.
    ZEL_THROW(ExCode::RequestCreation, "Invalid header {name=" + name + "}");
  }
  mHeaders[name] = value;
  if (secret) {
    mCleanStringHeaders.insert(name);
  } else {
    // The mark follows the latest value: a plain value set over a clean-string one removes it,
    // though a credential name still counts as secret in IsSecretHeader.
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
  // A resume offset and a range exclude each other, with 0 meaning unset on either side. Once a
  // range is set, even an offset of 0 asserts.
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
  // Both ends are inclusive: start 100 with 50 bytes gives "bytes=100-149". Check HasDownloadRange
  // first, since a length of 0 at start 0 would wrap the last position round.
  return (boost::format("bytes=%1%-%2%") % mDownloadRangeStart % (mDownloadRangeStart + mDownloadRangeNumBytes - 1))
      .str();
}

void HttpRequest::IncrementRetryCounter() {
  // The sum is made in the checked copy, so an overflow throws before the member changes.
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
  // Three characters per byte is the worst case, so the loop never has to grow the buffer.
  encoded.reserve(value.size() * 3);
  for (const char c : value) {
    // The byte must be unsigned before the shift below: a negative char would give an index
    // outside kDigits. For example "/" is 0x2F and becomes "%2f".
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
