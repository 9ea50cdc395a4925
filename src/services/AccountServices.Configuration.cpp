// The configuration download and the rewrite of a "/v2" document into the "/v1.0" form the holder reads.

#include "services/AccountServices.h"
#include "config/Configuration.h"
#include "foundation/OutsideInputBounds.h"
#include "http/HttpClient.h"
#include "services/AccountServicesFrame.h"

#include <boost/format.hpp>
#include <boost/optional.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <map>
#include <sstream>
#include <utility>

namespace zel {

namespace pt = boost::property_tree;

namespace {

// Replaces every occurrence, left to right, without looking at the JSON structure.
void ReplaceAll(std::string& text, const std::string& from, const std::string& to) {
  std::string::size_type at = 0;
  while ((at = text.find(from, at)) != std::string::npos) {
    text.replace(at, from.size(), to);
    at += to.size();
  }
}

// A name in its quotes replaced by another in quotes: only a key or a string value that is exactly the name.
void Rename(std::string& text, const std::string& from, const std::string& to) {
  ReplaceAll(text, "\"" + from + "\"", "\"" + to + "\"");
}

// The index just past the closing quote of the JSON text that opens at `at`, or npos when it is never closed.
std::string::size_type PastJsonText(const std::string& text, std::string::size_type at) {
  for (++at; at < text.size(); ++at) {
    if (text[at] == '\\') {
      ++at;
    } else if (text[at] == '"') {
      return at + 1;
    }
  }
  return std::string::npos;
}

std::string::size_type PastJsonBlanks(const std::string& text, std::string::size_type at) {
  while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r')) {
    ++at;
  }
  return at;
}

// Blanks out the first "events" key and the braces of its object, so that its members stand in the object that
// held it. Only a key counts (a value of that text is no member), and braces within texts are not counted.
// Returns false when there is no "events" key or its value is not an object. An object never closed leaves the
// text as it is; the JSON reader then refuses it.
bool UnwrapEvents(std::string& text) {
  static const std::string kKey = "\"events\"";
  // Outside texts there are no quotes, so each quote found from the end of the last text opens the next one.
  for (std::string::size_type at = text.find('"'); at != std::string::npos; at = text.find('"', at)) {
    const std::string::size_type end = PastJsonText(text, at);
    if (end == std::string::npos) {
      return false;
    }
    const std::string::size_type colon = PastJsonBlanks(text, end);
    if (colon == text.size() || text[colon] != ':' || text.compare(at, end - at, kKey) != 0) {
      at = end;
      continue;
    }
    const std::string::size_type open = PastJsonBlanks(text, colon + 1);
    if (open == text.size() || text[open] != '{') {
      return false;
    }
    int depth = 1;
    for (std::string::size_type walk = open + 1; walk < text.size();) {
      if (text[walk] == '"') {
        walk = PastJsonText(text, walk);
        continue;
      }
      if (text[walk] == '{') {
        ++depth;
      } else if (text[walk] == '}' && --depth == 0) {
        text.replace(at, open + 1 - at, open + 1 - at, ' ');
        text[walk] = ' ';
        break;
      }
      ++walk;
    }
    return true;
  }
  return false;
}

pt::ptree Rules(const pt::ptree& rules) {
  pt::ptree list;
  for (const auto& entry : rules) {
    pt::ptree rule;
    rule.put("Pattern", entry.second.get<std::string>("path"));
    const std::string type = entry.second.get<std::string>("type");
    if (type == "file") {
      rule.put("Type", "File");
    } else if (type == "folder") {
      rule.put("Type", "Folder");
    }
    list.push_back(std::make_pair(std::string(), rule));
  }
  return list;
}

// The "schedule" member, when the configuration has one; a failed lookup is logged and means no schedule.
boost::optional<pt::ptree> FindSchedule(const pt::ptree& configuration) {
  try {
    return configuration.get_child("schedule");
  }
  ZEL_CATCH_AND_LOG()
  return boost::none;
}

pt::ptree Schedule(const pt::ptree& configuration) {
  pt::ptree schedule;
  const boost::optional<pt::ptree> found = FindSchedule(configuration);
  if (!found || found->empty()) {
    schedule.put("Frequency", "Manual");
    schedule.put("iCalRule", "");
    schedule.put("iCalStart", "");
    schedule.put("iCalTimezone", "");
    return schedule;
  }
  std::string rule;
  for (const auto& entry : found->get_child("recurrence")) {
    if (!entry.second.data().empty()) {
      rule = entry.second.data();
      break;
    }
  }
  schedule.put("iCalRule", rule);
  schedule.put("iCalStart", found->get<std::string>("start"));
  schedule.put("iCalTimezone", found->get<std::string>("time_zone"));
  return schedule;
}

// The address of the vault a configuration backs up to. A configuration names its vault by "vault_id"; one that
// names none takes the only vault, or, among several, the last one with an error logged (it may be the wrong one).
std::string VolumeUriOf(const pt::ptree& configuration, const std::map<std::string, std::string>& vaultAddresses,
                        const std::string& lastAddress, std::size_t vaultCount) {
  const std::string configurationId = configuration.get<std::string>("Id", std::string());
  if (const boost::optional<std::string> vaultId = configuration.get_optional<std::string>("vault_id")) {
    const auto found = vaultAddresses.find(*vaultId);
    if (found != vaultAddresses.end()) {
      return found->second;
    }
    ZEL_LOG_ERROR("Backup configuration refers to a vault the configuration does not list {configuration="
                  << configurationId << ", vault=" << *vaultId << "}");
    return std::string();
  }
  if (vaultCount > 1) {
    ZEL_LOG_ERROR("Backup configuration names no vault among several; it is bound to the last one {configuration="
                  << configurationId << ", vaults=" << vaultCount << ", uri=" << lastAddress << "}");
  }
  return lastAddress;
}

}  // namespace

std::string AccountServices::GetConfiguration(const std::string& host, const CleanString& authToken) {
  ZEL_TRACE();
  const ApiDialect::Snapshot dialect = ApiDialect::Get();
  const BootstrapSettings settings = account::ReadBootstrapSettings();
  const std::string path = dialect.IsV2() ? account::V2AgentPath(settings.projectId, dialect.agentId, "/configuration")
                                          : std::string("/v1.0/agent/configuration");
  HttpRequest request = account::MakeRequest(host, path, settings.https);
  SetCommonHeaders(request, authToken, dialect.IsV2() ? settings.projectId : std::string());

  std::string configuration_document;
  try {
    const HttpResponse response = HttpClient::GetInstance().GetText(request);
    LogTransactionInformation(request, response);
    if (!response.IsSuccess()) {
      ZEL_LOG_DEBUG("config request failure: " << response.GetStatusCode());
      ZEL_THROW(ExCode::UnexpectedApiStatus,
                boost::format("API: Could not download the agent's configuration. Server returned HTTP %d") %
                    response.GetStatusCode());
    }
    configuration_document = response.GetBody();
  }
  ZEL_ACCOUNT_CATCH_AND_RETHROW()

  ZEL_ASSERT(!configuration_document.empty());
  // Before the rewrite's reader, which recurses once per level, and before the holder's.
  CheckJsonDepth(configuration_document, "the account service's configuration document");
  if (!dialect.IsV2()) {
    return configuration_document;
  }
  return ConfigurationVellocTranslation(configuration_document);
}

void AccountServices::InstallConfigurationDownloader(Configuration& configuration) {
  configuration.SetDownloader(&AccountServices::GetConfiguration);
}

std::string AccountServices::ConfigurationVellocTranslation(std::string& document) {
  ZEL_TRACE();
  try {
    // The reader below recurses once per level.
    CheckJsonDepth(document, "the account service's configuration document");
    static const std::pair<const char*, const char*> kFirstNames[] = {
        {"system_preferences", "SystemPreferences"},
        {"environment", "Environment"},
        {"minimum_disk_space_mb", "MinimumDiskSpaceMb"},
        {"restore", "Restore"},
        {"cleanup", "Cleanup"},
        {"backup", "Backup"},
        {"backup_controls", "BackupControls"},
        {"disable_vss", "DisableVss"},
        {"logging", "Logging"},
        {"level", "Level"},
    };
    for (const auto& [from, to] : kFirstNames) {
      Rename(document, from, to);
    }
    if (!UnwrapEvents(document)) {
      return document;
    }
    static const std::pair<const char*, const char*> kEventNames[] = {
        {"jup", "Jup"},
        {"channel", "Channel"},
        {"host", "HostName"},
        {"polling", "Polling"},
        {"heartbeat", "Heartbeat"},
        {"timeout_ms", "Timeout"},
        {"interval_ms", "Interval"},
        {"active", "Active"},
        {"idle", "Idle"},
        {"real_time", "RealTime"},
    };
    for (const auto& [from, to] : kEventNames) {
      Rename(document, from, to);
    }
    ReplaceAll(document, "https://", "");
    ReplaceAll(document, "http://", "");
    Rename(document, "id", "Id");

    // Again on the text the reader gets: the edits above look at no structure, and one that drops "https://"
    // after a backslash moves where texts begin and end, so that brackets that stood in a text come to stand
    // outside one.
    CheckJsonDepth(document, "the account service's configuration document");
    pt::ptree tree;
    {
      std::istringstream in(document);
      pt::read_json(in, tree);
    }

    pt::ptree volumes;
    std::string lastAddress;
    std::map<std::string, std::string> vaultAddresses;  // by vault "Id"
    std::size_t vaultCount = 0;
    for (const auto& entry : tree.get_child("vaults")) {
      pt::ptree vault = entry.second;
      const bool useInternal = vault.get<bool>("use_internal");
      std::string internalAddress;
      std::string publicAddress;
      for (const auto& link : vault.get_child("links")) {
        const std::string rel = link.second.get<std::string>("rel");
        if (rel == "internalURL") {
          internalAddress = "zel://" + link.second.get<std::string>("href");
        }
        if (rel == "publicURL") {
          publicAddress = "zel://" + link.second.get<std::string>("href");
        }
        if (rel == "data_services") {
          vault.put("DataServicesDomain", link.second.get<std::string>("href"));
        }
      }
      lastAddress = useInternal ? internalAddress : publicAddress;
      vault.put("Uri", lastAddress);
      vault.put("FailoverUri", "");
      const std::string vaultId = vault.get<std::string>("Id");
      vault.put("BackupVaultId", vaultId);
      vault.put("EncryptionEnabled", vault.get<bool>("encrypted"));
      vault.put("Password", "");
      vault.put("NetworkDrives", "");
      volumes.push_back(std::make_pair(std::string(), vault));
      vaultAddresses[vaultId] = lastAddress;
      ++vaultCount;
    }
    tree.add_child("Volumes", volumes);

    pt::ptree configurations;
    for (const auto& entry : tree.get_child("configurations")) {
      const pt::ptree& source = entry.second;
      pt::ptree configuration;
      configuration.add_child("Inclusions", Rules(source.get_child("inclusions")));
      configuration.add_child("Exclusions", Rules(source.get_child("exclusions")));
      pt::ptree schedules;
      schedules.push_back(std::make_pair(std::string(), Schedule(source)));
      configuration.add_child("Schedules", schedules);
      configuration.add_child("times", source.get_child("times"));
      configuration.put("KeepOldFileVersionsIndefinitely", false);
      configuration.add_child("Name", source.get_child("name"));
      configuration.add_child("Id", source.get_child("Id"));
      configuration.add_child("BackupConfigurationId", source.get_child("Id"));
      configuration.add_child("IsEnabled", source.get_child("enabled"));
      configuration.add_child("DaysToKeepOldFileVersions", source.get_child("retention.days"));
      configuration.put("VolumeUri", VolumeUriOf(source, vaultAddresses, lastAddress, vaultCount));
      configurations.push_back(std::make_pair(std::string(), configuration));
    }
    tree.add_child("BackupConfigurations", configurations);

    std::ostringstream out;
    pt::write_json(out, tree, true);
    std::string translated = out.str();
    // The writer makes every value a string and escapes "/": booleans and slashes are given back.
    ReplaceAll(translated, "\"true\"", "true");
    ReplaceAll(translated, "\"false\"", "false");
    ReplaceAll(translated, "\\/", "/");
    return translated;
  }
  ZEL_ACCOUNT_CATCH_AND_RETHROW()
}

}  // namespace zel
