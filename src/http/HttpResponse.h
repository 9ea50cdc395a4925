#pragma once

// zel::HttpResponse: what every operation of zel::HttpClient returns: the final status, the response headers as
// received (exact, case-sensitive names, one value per name), the text body, and the libcurl result the transfer
// ended with (0, or a send or receive failure that came back with whatever response there was). HTTP error
// statuses are not exceptions: callers inspect the response. A copyable value without locks or handles.

#include <cstdint>
#include <string>
#include <unordered_map>

namespace zel {

class HttpResponse {
 public:
  using HeaderMap = std::unordered_map<std::string, std::string>;

  // Status 0, no headers, empty body, curl error 0.
  HttpResponse() = default;
  HttpResponse(std::uint32_t statusCode, std::int32_t curlError, HeaderMap headers, std::string body);

  std::uint32_t GetStatusCode() const { return mStatusCode; }
  const HeaderMap& GetHeaders() const { return mHeaders; }
  const std::string& GetBody() const { return mBody; }
  std::int32_t GetCurlError() const { return mCurlError; }

  // A 2xx status and no transport failure.
  bool IsSuccess() const { return mStatusCode / 100 == 2 && mCurlError == 0; }

  // The body is the first part of a longer one: the request's text limit ended the transfer there
  // (HttpRequest::SetTextLimit with cut).
  bool IsCut() const { return mCut; }
  void SetCut(bool cut) { mCut = cut; }

  // 0 for a 204; otherwise the decimal value of "Content-Length" (exact name), 0 when it is absent. A value that is
  // not a plain decimal number fitting 64 bits throws std::invalid_argument or std::out_of_range.
  std::uint64_t GetContentLength() const;

  // The decimal number after the last "/" of "Content-Range" ("bytes 0-99/1234" gives 1234); 0 when the header is
  // absent. A missing "/", or a text after it that is not a plain decimal number ("*"), throws as above.
  std::uint64_t GetTotalLength() const;

 private:
  std::uint32_t mStatusCode = 0;
  HeaderMap mHeaders;
  std::string mBody;
  std::int32_t mCurlError = 0;
  bool mCut = false;
};

}  // namespace zel
