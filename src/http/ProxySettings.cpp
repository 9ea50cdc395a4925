/*
 * Builds the proxy value from strings moved in; neither type nor host is checked.
 */
#include "http/ProxySettings.h"

#include <utility>

namespace zel {

ProxySettings::ProxySettings(int type, std::string host, std::string user, std::string password)
    : mType(type), mUser(std::move(user)), mPassword(std::move(password)), mHost(std::move(host)) {}

}  // namespace zel
