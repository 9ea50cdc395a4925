/*
 * Decides whether a volume URI names a configured storage host, by reducing it and the configured
 * volumes to scheme and host and comparing the text. The throwing check rests on the yes/no test,
 * and that test rests on StorageOrigin giving an empty string for a malformed URI.
 */
#include "jobs/StorageHosts.h"

#include "config/Configuration.h"
#include "foundation/Checks.h"

#include <boost/property_tree/ptree.hpp>

#include <vector>

namespace zel {

std::string StorageOrigin(const std::string& volumeUri) {
  std::vector<std::string> tokens;
  std::string::size_type start = 0;
  for (;;) {
    const std::string::size_type slash = volumeUri.find('/', start);
    tokens.push_back(volumeUri.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) {
      break;
    }
    start = slash + 1;
  }
  // "scheme:", "", "host", and three segments.
  if (tokens.size() != 6 || tokens[0].size() < 2 || tokens[0].back() != ':' || !tokens[1].empty() ||
      tokens[2].empty()) {
    return std::string();
  }
  return tokens[0] + "//" + tokens[2];
}

bool IsConfiguredStorageHost(const Configuration& configuration, const std::string& volumeUri) {
  const std::string origin = StorageOrigin(volumeUri);
  // A configured volume with a missing or malformed Uri also reduces to an empty origin; without
  // this return the two would match.
  if (origin.empty()) {
    return false;
  }
  for (const auto& volume : configuration.GetSection("Volumes")) {
    if (StorageOrigin(volume.second.get<std::string>("Uri", "")) == origin) {
      return true;
    }
  }
  return false;
}

void CheckConfiguredStorageHost(const Configuration& configuration, const std::string& volumeUri) {
  if (!IsConfiguredStorageHost(configuration, volumeUri)) {
    ZEL_THROW(ExCode::InvalidApiRequest,
              "Volume is not on a storage host of the agent's configuration {uri=" + volumeUri + "}");
  }
}

}  // namespace zel
