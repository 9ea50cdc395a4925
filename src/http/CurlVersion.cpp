/*
 * Asks libcurl for its version record and copies the text out, turning each null pointer into an
 * empty string and a missing record into a default-constructed result.
 */
#include "http/CurlVersion.h"

#include <curl/curl.h>

namespace zel::http {

CurlVersion GetCurlVersion() {
  CurlVersion result;
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  if (info == nullptr) {
    return result;
  }
  result.version = info->version != nullptr ? info->version : "";
  result.sslVersion = info->ssl_version != nullptr ? info->ssl_version : "";
  result.zlibVersion = info->libz_version != nullptr ? info->libz_version : "";
  result.ipv6 = (info->features & CURL_VERSION_IPV6) != 0;
  return result;
}

}  // namespace zel::http
