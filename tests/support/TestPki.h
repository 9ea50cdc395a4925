#pragma once

// Test support: a throw-away certificate authority and a server identity signed by it, for the loopback servers
// that speak TLS in the tests (EC P-256 keys made with the openssl command line). The server certificate names
// DNS "localhost" only. Made on first use (thread-safe), once per test binary run, and removed when the binary
// ends. Header-only.

#include <stdlib.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

namespace zel::test {

struct TestPki {
  std::filesystem::path caCert;
  std::filesystem::path serverCert;
  std::filesystem::path serverKey;

  static const TestPki& Get();
};

namespace detail {

// Removes the folder when the test binary ends.
struct TestPkiHolder {
  TestPki pki;
  std::filesystem::path folder;
  ~TestPkiHolder() {
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }
};

inline void RunPkiCommand(const std::string& command) {
  if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) {
    throw std::runtime_error("test PKI: failed: " + command);
  }
}

}  // namespace detail

inline const TestPki& TestPki::Get() {
  static const detail::TestPkiHolder holder = [] {
    detail::TestPkiHolder made;
    std::string pattern = (std::filesystem::temp_directory_path() / "test-pki.XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      throw std::system_error(errno, std::generic_category(), "mkdtemp");
    }
    made.folder = pattern;
    const std::string dir = made.folder.string();
    made.pki.caCert = made.folder / "ca.pem";
    made.pki.serverCert = made.folder / "server.pem";
    made.pki.serverKey = made.folder / "server.key";
    detail::RunPkiCommand("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out " + dir + "/ca.key");
    detail::RunPkiCommand("openssl req -x509 -new -key " + dir +
                          "/ca.key -sha256 -days 2 -subj '/CN=stowagent test CA' -out " + dir + "/ca.pem");
    detail::RunPkiCommand("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out " + dir + "/server.key");
    detail::RunPkiCommand("openssl req -new -key " + dir + "/server.key -subj '/CN=localhost' -out " + dir +
                          "/server.csr");
    detail::RunPkiCommand(
        "printf 'subjectAltName=DNS:localhost\\nbasicConstraints=CA:FALSE\\nextendedKeyUsage=serverAuth\\n' > " + dir +
        "/server.ext");
    detail::RunPkiCommand("openssl x509 -req -in " + dir + "/server.csr -CA " + dir + "/ca.pem -CAkey " + dir +
                          "/ca.key -CAcreateserial -days 2 -sha256 -extfile " + dir + "/server.ext -out " + dir +
                          "/server.pem");
    return made;
  }();
  return holder.pki;
}

}  // namespace zel::test
