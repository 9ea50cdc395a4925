#include "tasks/PayloadRedaction.h"

#include "foundation/OutsideInputBounds.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>

namespace zel {

namespace {

constexpr char kNestedTooDeep[] = "<nested too deep>";

std::string LowerMemberName(const std::string& key) {
  std::string lower(key);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return lower;
}

}  // namespace

bool IsPasswordMemberName(const std::string& key) {
  return LowerMemberName(key).find("password") != std::string::npos;
}

bool IsSecretMemberName(const std::string& key) {
  // Stream inclusion arguments are handed to a database tool as they are and may hold its credentials.
  return IsPasswordMemberName(key) || LowerMemberName(key) == "args";
}

namespace {

// levels: the arrays and objects that hold value. The copy recurses once per level, so a value from outside that
// nests deeper than it may stops at the bound.
nlohmann::json RedactedCopy(const nlohmann::json& value, std::size_t levels) {
  if (value.is_structured() && levels >= kMaxJsonDepth) {
    return kNestedTooDeep;
  }
  if (value.is_object()) {
    nlohmann::json result = nlohmann::json::object();
    for (const auto& [key, member] : value.items()) {
      if (IsSecretMemberName(key)) {
        result[key] = "<redacted>";
      } else if (member.is_string() && LowerMemberName(key) == "uploadpath") {
        // A signed upload address: its query (or fragment) is the signature.
        const std::string& address = member.get_ref<const std::string&>();
        result[key] = address.substr(0, address.find_first_of("?#"));
      } else {
        result[key] = RedactedCopy(member, levels + 1);
      }
    }
    return result;
  }
  if (value.is_array()) {
    nlohmann::json result = nlohmann::json::array();
    for (const auto& element : value) {
      result.push_back(RedactedCopy(element, levels + 1));
    }
    return result;
  }
  return value;
}

}  // namespace

nlohmann::json RedactedPayload(const nlohmann::json& value) {
  return RedactedCopy(value, 0);
}

std::string RedactedPayloadText(const nlohmann::json& value) {
  return CutForLog(RedactedPayload(value).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace zel
