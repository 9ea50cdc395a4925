#include "tasks/PayloadRedaction.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>

namespace zel {

bool IsPasswordMemberName(const std::string& key) {
  std::string lower(key);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return lower.find("password") != std::string::npos;
}

nlohmann::json RedactedPayload(const nlohmann::json& value) {
  if (value.is_object()) {
    nlohmann::json result = nlohmann::json::object();
    for (const auto& [key, member] : value.items()) {
      result[key] = IsPasswordMemberName(key) ? nlohmann::json("<redacted>") : RedactedPayload(member);
    }
    return result;
  }
  if (value.is_array()) {
    nlohmann::json result = nlohmann::json::array();
    for (const auto& element : value) {
      result.push_back(RedactedPayload(element));
    }
    return result;
  }
  return value;
}

std::string RedactedPayloadText(const nlohmann::json& value) {
  return RedactedPayload(value).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace zel
