// The event-endpoint client's state-file reader on arbitrary bytes: loading never throws, and every id it keeps
// came from the file (the table starts empty), so writing the table and loading it into a new client gives the
// same table.
#include "config/Configuration.h"
#include "foundation/Path.h"
#include "foundation/WholeFile.h"
#include "http/HttpClient.h"
#include "services/JupClient.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace {

// A new folder, removed with its contents when the process ends.
struct TempFolder {
  TempFolder() {
    std::string pattern = "/tmp/endpoint-state-fuzz.XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
      std::abort();
    }
    path = pattern;
  }
  ~TempFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
  std::string path;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static zel::HttpClient client;
  static zel::Configuration configuration;
  static const TempFolder folderHolder;
  static const TempFolder writtenHolder;
  const zel::Path folder(folderHolder.path);
  const zel::Path written(writtenHolder.path);
  const zel::Path file = folder / zel::JupClient::kStateFileName;
  if (!zel::WriteWholeFile(std::string(reinterpret_cast<const char*>(data), size), file, true)) {
    std::abort();
  }
  zel::JupClient first(client, configuration);
  first.Configure(folder, "events.example.test");  // never throws
  const zel::JupClient::IdTable loaded = first.GetLastKnownIds();

  // The table as the client writes it (to a folder without a state file, so the save is due), read back by a new
  // client.
  ::unlink((written / zel::JupClient::kStateFileName).ToString().c_str());
  first.Configure(written, "events.example.test");
  first.SaveState();
  zel::JupClient second(client, configuration);
  second.Configure(written, "events.example.test");
  if (second.GetLastKnownIds() != loaded) {
    std::abort();
  }
  return 0;
}
