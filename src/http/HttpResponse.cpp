/*
 * Reads lengths out of the stored headers on demand, through one strict decimal parser. An absent
 * header counts as 0, while a malformed one throws, so callers of the length getters must expect
 * exceptions.
 */
#include "http/HttpResponse.h"

#include <limits>
#include <stdexcept>
#include <utility>

namespace zel {

namespace {

// Digits only: no sign, no blanks, no base prefix.
std::uint64_t ParseDecimal(const std::string& text, const char* what) {
  if (text.empty()) {
    throw std::invalid_argument(std::string(what) + ": not a decimal number");
  }
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') {
      throw std::invalid_argument(std::string(what) + ": not a decimal number");
    }
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests value * 10 + digit against the maximum without computing it, as the product itself
    // could wrap. 18446744073709551615 still passes; with a last digit of 6 the bound drops to
    // 1844674407370955160, below the value so far, and it throws.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
      throw std::out_of_range(std::string(what) + ": out of range");
    }
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

HttpResponse::HttpResponse(std::uint32_t statusCode, std::int32_t curlError, HeaderMap headers, std::string body)
    : mStatusCode(statusCode), mHeaders(std::move(headers)), mBody(std::move(body)), mCurlError(curlError) {}

std::uint64_t HttpResponse::GetContentLength() const {
  // A 204 has no body, so its header is not even parsed and cannot throw.
  if (mStatusCode == 204) {
    return 0;
  }
  const auto found = mHeaders.find("Content-Length");
  if (found == mHeaders.end()) {
    return 0;
  }
  return ParseDecimal(found->second, "Content-Length");
}

std::uint64_t HttpResponse::GetTotalLength() const {
  const auto found = mHeaders.find("Content-Range");
  if (found == mHeaders.end()) {
    return 0;
  }
  const std::string& value = found->second;
  const std::string::size_type slash = value.rfind('/');
  if (slash == std::string::npos) {
    throw std::invalid_argument("Content-Range: no total length");
  }
  return ParseDecimal(value.substr(slash + 1), "Content-Range");
}

}  // namespace zel
