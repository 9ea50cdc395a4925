// The configuration document on arbitrary bytes, as the agent takes it in: the "/v2" rewrite, the holder's load,
// the event-endpoint policies' document check, and the readings that follow a load (the sanitised and whole
// copies, the volume and backup-configuration views). Nothing may crash or hang, and a document the holder loads
// never nests deeper than the bound of outside JSON.
#include "agent/JupEvents.h"
#include "config/BackupConfig.h"
#include "config/Configuration.h"
#include "config/VolumeConfig.h"
#include "foundation/OutsideInputBounds.h"
#include "foundation/Path.h"
#include "services/AccountServices.h"
#include "tasks/Dispatcher.h"
#include "tasks/Taskmaster.h"

#include <boost/property_tree/ptree.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string>

namespace {

void ReadLoaded(zel::Configuration& holder, const std::string& text) {
  if (!holder.LoadConfiguration(text)) {  // never throws: a document is loaded or refused
    return;
  }
  if (zel::MeasureJsonDepth(text) > zel::kMaxJsonDepth) {
    std::abort();
  }
  static_cast<void>(holder.GetSanitizedConfigurationJson());
  static_cast<void>(holder.GetConfigurationJson());
  try {
    zel::jup::CheckDocument(holder.GetSection(""));
  } catch (const std::exception&) {
  }
  const zel::Path cache("/nonexistent/stowagent-fuzz-cache");
  for (const auto& entry : holder.GetSection("Volumes")) {
    try {
      const zel::VolumeConfig volume(cache, entry.second);
      static_cast<void>(volume.GetUri());
      static_cast<void>(volume.IsEncryptionEnabled());
      static_cast<void>(volume.GetNetworkDrives());
    } catch (const std::exception&) {
    }
  }
  for (const auto& entry : holder.GetSection("BackupConfigurations")) {
    try {
      const zel::BackupConfig configuration(entry.second);
      static_cast<void>(configuration.GetId());
      static_cast<void>(configuration.GetVolumeUri());
      static_cast<void>(configuration.GetName());
    } catch (const std::exception&) {
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  // A holder of the input's own, whose notifications stay queued on a pool that never runs and go with it.
  zel::Taskmaster pool;
  zel::Dispatcher dispatcher(&pool);
  zel::Configuration::Seams seams;
  seams.dispatcher = [&dispatcher] { return &dispatcher; };
  zel::Configuration holder(seams);
  ReadLoaded(holder, text);

  std::string v2 = text;
  std::string translated;
  try {
    translated = zel::AccountServices::ConfigurationVellocTranslation(v2);
  } catch (const std::exception&) {
    return 0;
  }
  ReadLoaded(holder, translated);
  return 0;
}
