// The fake account service's answers to job reports and operation states (docs/account-service-reports.md).

#include "fake/FakeAccountService.h"

#include <nlohmann/json.hpp>

#include <initializer_list>
#include <string>

namespace zel::test {

namespace {

using nlohmann::json;

bool HasMembers(const json& object, std::initializer_list<const char*> keys) {
  if (!object.is_object()) {
    return false;
  }
  for (const char* key : keys) {
    if (!object.contains(key)) {
      return false;
    }
  }
  return true;
}

// A "/v1.0" report: the times, the errors object and the report's own identifier member.
bool IsV1Report(const json& body, const char* idMember) {
  return HasMembers(body, {"StartedTime", "EndedTime", "Errors", idMember}) && body[idMember].is_string() &&
         HasMembers(body["Errors"], {"Count", "ReasonCode", "Diagnostics", "List"}) &&
         body["Errors"]["List"].is_array();
}

// A "/v2" patch list whose entries all have "op", "path" and "value".
bool IsPatchList(const json& body) {
  if (!body.is_array() || body.empty()) {
    return false;
  }
  for (const json& entry : body) {
    if (!HasMembers(entry, {"op", "path", "value"}) || !entry["op"].is_string() || !entry["path"].is_string()) {
      return false;
    }
  }
  return true;
}

bool IsKnownState(const std::string& state) {
  for (const char* known : {"queued", "preparing", "in_progress", "completed", "completed_with_errors", "skipped",
                            "missed", "failed", "stopped", "canceled"}) {
    if (state == known) {
      return true;
    }
  }
  return false;
}

}  // namespace

void FakeAccountService::AddReportRoutes() {
  const auto authorized = [this](Handler handler) -> Handler {
    return [this, handler](const FakeRequest& request, const Captures& captures) {
      if (!Authorized(request)) {
        return FakeAnswer::Body(401, R"({"error":"unauthorized"})");
      }
      return handler(request, captures);
    };
  };

  // "/v1.0" reports: PUT of one object.
  for (const auto& [kind, idMember] :
       {std::pair{"backup", "BackupId"}, std::pair{"restore", "RestoreId"}, std::pair{"cleanup", "CleanupReportId"}}) {
    const std::string member = idMember;
    AddRoute("PUT", std::string(R"(/v1\.0/)") + kind + "/report",
             authorized([member](const FakeRequest& request, const Captures&) {
               const json body = json::parse(request.body, nullptr, false);
               return FakeAnswer::Status(IsV1Report(body, member.c_str()) ? 204 : 400);
             }));
  }

  // "/v1.0" operation states: POST of {"<Kind>Id": id} to the states that have an endpoint.
  AddRoute("POST", R"(/v1\.0/(backup|restore|cleanup)/(queued|preparing|inprogress))",
           authorized([](const FakeRequest& request, const Captures& captures) {
             if (captures[0] == "restore" && captures[1] == "preparing") {
               return FakeAnswer::Status(404);
             }
             const std::string member =
                 std::string(1, static_cast<char>(captures[0][0] - 'a' + 'A')) + captures[0].substr(1) + "Id";
             const json body = json::parse(request.body, nullptr, false);
             const bool valid =
                 body.is_object() && body.size() == 1 && body.contains(member) && body[member].is_string();
             return FakeAnswer::Status(valid ? 204 : 400);
           }));

  // "/v2": one resource per job, changed by JSON patches: its "state" (one "replace") or its report ("add" entries).
  // The collection itself (an empty identifier) is no resource.
  AddRoute("PATCH", R"(/v2/([^/]*)/(backups|restores|cleanups)/([^/]*))",
           authorized([](const FakeRequest& request, const Captures& captures) {
             if (captures[2].empty()) {
               return FakeAnswer::Body(404, R"({"error":"no such resource"})");
             }
             if (request.Header("Content-Type") != "application/json-patch+json") {
               return FakeAnswer::Body(415, R"({"error":"a JSON patch is expected"})");
             }
             const json body = json::parse(request.body, nullptr, false);
             if (!IsPatchList(body)) {
               return FakeAnswer::Status(400);
             }
             if (body.size() == 1 && body[0]["op"] == "replace" && body[0]["path"] == "/state") {
               const bool known = body[0]["value"].is_string() && IsKnownState(body[0]["value"].get<std::string>());
               return FakeAnswer::Status(known ? 204 : 400);
             }
             for (const json& entry : body) {
               if (entry["op"] != "add") {
                 return FakeAnswer::Status(400);
               }
             }
             return FakeAnswer::Status(204);
           }));
}

}  // namespace zel::test
