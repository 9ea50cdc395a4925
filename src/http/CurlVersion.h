#pragma once

// What the linked libcurl reports about itself: its version and those of the TLS and zlib libraries it was built
// with, and whether it speaks IPv6. For the program's dependency list. Any thread.

#include <string>

namespace zel::http {

struct CurlVersion {
  std::string version;      // "7.88.1"
  std::string sslVersion;   // "OpenSSL/3.0.11"; empty without TLS support
  std::string zlibVersion;  // "1.2.13"; empty without zlib support
  bool ipv6 = false;
};

CurlVersion GetCurlVersion();

}  // namespace zel::http
