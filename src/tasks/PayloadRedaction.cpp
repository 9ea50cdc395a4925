#include "tasks/PayloadRedaction.h"

#include "foundation/OutsideInputBounds.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <ostream>
#include <string>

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

// Writes what RedactedCopy gives, as nlohmann::json::dump writes it compactly (bytes that are not UTF-8 replaced),
// into a stream as it goes: the copy and its text are never built whole. Scalars, names and the texts put in place
// of secrets are written by the library's own writer, so that the text is byte for byte the dump's.
class RedactedPayloadWriter {
 public:
  explicit RedactedPayloadWriter(std::ostream& out)
      : mOut(out),
        mScalars(nlohmann::detail::output_adapter<char>(out), ' ', nlohmann::json::error_handler_t::replace) {}

  // levels: as RedactedCopy's. Recurses once per level, no deeper than the bound.
  void Write(const nlohmann::json& value, std::size_t levels) {
    if (value.is_structured() && levels >= kMaxJsonDepth) {
      WriteText(kNestedTooDeep);
    } else if (value.is_object()) {
      mOut.put('{');
      bool first = true;
      for (const auto& [key, member] : value.get_ref<const nlohmann::json::object_t&>()) {
        if (!first) {
          mOut.put(',');
        }
        first = false;
        WriteText(key);
        mOut.put(':');
        if (IsSecretMemberName(key)) {
          WriteText("<redacted>");
        } else if (member.is_string() && LowerMemberName(key) == "uploadpath") {
          const std::string& address = member.get_ref<const std::string&>();
          WriteText(address.substr(0, address.find_first_of("?#")));
        } else {
          Write(member, levels + 1);
        }
      }
      mOut.put('}');
    } else if (value.is_array()) {
      mOut.put('[');
      bool first = true;
      for (const nlohmann::json& element : value.get_ref<const nlohmann::json::array_t&>()) {
        if (!first) {
          mOut.put(',');
        }
        first = false;
        Write(element, levels + 1);
      }
      mOut.put(']');
    } else {
      mScalars.dump(value, false, false, 0);
    }
  }

 private:
  void WriteText(const std::string& text) { mScalars.dump(nlohmann::json(text), false, false, 0); }

  std::ostream& mOut;
  nlohmann::detail::serializer<nlohmann::json> mScalars;
};

}  // namespace

nlohmann::json RedactedPayload(const nlohmann::json& value) {
  return RedactedCopy(value, 0);
}

std::string RedactedPayloadText(const nlohmann::json& value) {
  // The excerpt keeps the first bytes of the text and only counts the others.
  LogExcerpt excerpt;
  RedactedPayloadWriter(excerpt).Write(value, 0);
  return excerpt.Text();
}

}  // namespace zel
