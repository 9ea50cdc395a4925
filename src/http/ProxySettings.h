#pragma once

// zel::ProxySettings: the proxy every transfer goes through when the client has one: its kind, its host in the form
// libcurl takes ("host:port"), and an optional user and password. A copyable value. The password is one of the few
// secrets kept in a plain string; it is never logged.

#include <string>

namespace zel {

namespace ProxyType {
enum Type : int {
  Http = 0,
  Http10 = 1,
  Socks4 = 2,
  Socks4a = 3,
  Socks5 = 4,
  Socks5Hostname = 5,  // host names resolved by the proxy
};
}  // namespace ProxyType

class ProxySettings {
 public:
  // Type 0 and empty strings.
  ProxySettings() = default;
  ProxySettings(int type, std::string host, std::string user, std::string password);

  bool HasHost() const { return !mHost.empty(); }
  bool HasUser() const { return !mUser.empty(); }
  bool HasPassword() const { return !mPassword.empty(); }

  int GetType() const { return mType; }
  const std::string& GetHost() const { return mHost; }
  const std::string& GetUser() const { return mUser; }
  const std::string& GetPassword() const { return mPassword; }

 private:
  int mType = ProxyType::Http;
  std::string mUser;
  std::string mPassword;
  std::string mHost;
};

}  // namespace zel
