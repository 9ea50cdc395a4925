// The peak memory of the agent handling one wide command, run by hand (never by ctest) for the figures of
// docs/formats/endpoint-events.md and docs/event-endpoint.md. One process holds what the agent runs for it: a
// loopback HTTP server answers one poll with a StartBackup whose "BackupId" is an array of N zeros (2N bytes of text)
// or of N empty objects (3N bytes), and a BrowseFolder after it, or ("elements") with N elements 0 of its own, none an
// event, before the BrowseFolder; the event-endpoint client polls it, the polling
// policy publishes the commands, the StartBackup is dropped, by the client when it is longer than the client reads or
// by the backup manager, which logs the request in its ERROR line, and the browse-folder command answers, its answer
// posted back. The server streams the answer from the one copy the driver holds, as a separate endpoint process would
// cost the agent nothing for it. Prints the resident set size before the poll, its peak until the answer is posted
// and the StartBackup dropped (VmHWM after /proc/self/clear_refs), and the time each took.
//
// usage: stow_wide_event [count (default 4000000)] [log level (default INFO)] [zeros|objects|elements (default zeros)]

#include "agent/DispatchToJupPolicy.h"
#include "commands/BrowseFolderCommand.h"
#include "commands/CommandServices.h"
#include "config/Configuration.h"
#include "crypto/SecureString.h"
#include "foundation/CleanString.h"
#include "foundation/LogSetup.h"
#include "foundation/Path.h"
#include "fs/WindowsFs.h"
#include "http/HttpClient.h"
#include "jobs/BackupManager.h"
#include "services/JupClient.h"
#include "tasks/Dispatcher.h"
#include "tasks/DispatcherEvent.h"
#include "tasks/Taskmaster.h"

#include <httplib.h>
#include <boost/make_shared.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

namespace {

namespace stdfs = std::filesystem;

// A line of /proc/self/status in kB ("VmRSS", "VmHWM").
long StatusKilobytes(const std::string& name) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(name + ":", 0) == 0) {
      return std::strtol(line.c_str() + name.size() + 1, nullptr, 10);
    }
  }
  return -1;
}

bool FileHolds(const stdfs::path& file, const std::string& text) {
  std::ifstream in(file);
  std::stringstream all;
  all << in.rdbuf();
  return all.str().find(text) != std::string::npos;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t zeros = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 4'000'000;
  const std::string level = argc > 2 ? argv[2] : "INFO";
  const std::string shape = argc > 3 ? argv[3] : "zeros";
  if (zeros == 0 || (shape != "zeros" && shape != "objects" && shape != "elements")) {
    std::cerr << "usage: stow_wide_event [count] [log level] [zeros|objects|elements]\n";
    return 2;
  }
  const bool elements = shape == "elements";
  const std::string element = shape == "objects" ? "{}" : "0";
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = (stdfs::path(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") / "wide-event.XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const stdfs::path folder = pattern;
  const stdfs::path log = folder / "agent.log";
  zel::ConfigureLoggingFromXmlText(
      R"(<?xml version="1.0" encoding="UTF-8"?>
<log4j:configuration xmlns:log4j="http://jakarta.apache.org/log4j/">
  <appender name="file" class="org.apache.log4j.FileAppender">
    <param name="File" value=")" +
          log.string() + R"("/>
    <param name="Append" value="false"/>
    <layout class="org.apache.log4j.PatternLayout"><param name="ConversionPattern" value="%p %m%n"/></layout>
  </appender>
  <root><priority value=")" +
          level + R"("/><appender-ref ref="file"/></root>
</log4j:configuration>
)",
      zel::Path((folder / "log4cxx.xml").string()));

  // The endpoint: the answer once, then nothing new; answers posted back are noted.
  std::string head = elements ? std::string(R"({"events": [)")
                              : std::string(R"({"events": [{"id": 1, "data": {"Event": "StartBackup", "RequestId": )"
                                            R"("r-1", "Data": {"BackupConfigurationId": 1, "BackupId": [)");
  auto answer = std::make_shared<std::string>(std::move(head));
  answer->reserve(answer->size() + (element.size() + 1) * zeros + 256);
  for (std::size_t i = 0; i < zeros; ++i) {
    answer->append(element);
    if (i + 1 < zeros) {
      answer->push_back(',');
    }
  }
  answer->append(elements ? ", " : "]}}}, ");
  answer->append(R"({"id": 2, "data": {"Event": "BrowseFolder", "RequestId": "r-2", "Data": {"Pattern": ""}}}]})");
  std::atomic<bool> served{false};
  std::atomic<bool> answered{false};
  httplib::Server server;
  server.Get(".*", [&](const httplib::Request&, httplib::Response& response) {
    if (served.exchange(true)) {
      response.status = 204;
      return;
    }
    const std::shared_ptr<const std::string> body = answer;
    response.set_content_provider(body->size(), "application/json",
                                  [body](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                    sink.write(body->data() + offset, std::min(length, body->size() - offset));
                                    return true;
                                  });
  });
  server.Post(".*", [&](const httplib::Request& request, httplib::Response& response) {
    if (request.body.find(R"("Event":"FolderBrowsed")") != std::string::npos &&
        request.body.find(R"("RequestId":"r-2")") != std::string::npos) {
      answered = true;
    }
    response.status = 201;
    response.set_content(R"({"id": 1})", "application/json");
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread listener([&server] { server.listen_after_bind(); });
  const std::string host = "127.0.0.1:" + std::to_string(port);

  zel::Taskmaster pool;  // the dispatcher's notifications
  pool.SetNumThreads(3);
  pool.Run();
  zel::Dispatcher dispatcher(&pool);
  zel::Taskmaster idle;  // the policy's own polling task stays queued: the driver polls once, by hand
  zel::Configuration::Seams seams;
  seams.dispatcher = [&dispatcher] { return &dispatcher; };
  zel::Configuration holder(seams);
  {
    std::ofstream(folder / "bootstrap.json") << R"({"ApiHostName": "api.example.test", "Username": "operator", )"
                                             << R"("IsRegistered": false, "Password": "pw", "Https": false})";
  }
  holder.Bootstrap(zel::Path((folder / "bootstrap.json").string()));
  holder.SetAgentRegistration(zel::SecureString(zel::CleanString("agent-key")), 77, "", "account-1");
  holder.SetAuthToken(zel::CleanString("token"));
  const std::string pace = R"({"Interval": {"Idle": 30000, "Active": 2000, "RealTime": 0},
                               "Timeout": {"Idle": 0, "Active": 120000, "RealTime": 60000}})";
  if (!holder.LoadConfiguration(R"({"SystemPreferences": {"Jup": {"HostName": ")" + host +
                                R"(", "Channel": "agents/77", "Polling": )" + pace + R"(, "Heartbeat": )" + pace +
                                "}}}")) {
    std::cerr << "the configuration document was refused\n";
    return 1;
  }
  zel::HttpClient http{zel::Path(std::string())};
  http.SetSleeper([](std::uint16_t) {});
  zel::JupClient jup(http, holder);
  const zel::Path cache((folder / "cache").string());
  stdfs::create_directories(folder / "cache");
  jup.Configure(cache, host);
  zel::DispatchToJupPolicy policy(idle, dispatcher, jup, holder);
  if (!policy.SetUp()) {
    std::cerr << "the polling policy did not set up\n";
    return 1;
  }
  zel::CommandServices services;
  services.configuration = &holder;
  services.publish = [&dispatcher](const zel::DispatcherEvent& event, bool serialize) {
    dispatcher.Publish(event, serialize);
  };
  const auto browse = boost::make_shared<zel::BrowseFolderCommand>(
      boost::make_shared<zel::WindowsFs>(zel::Path(std::string("/"))), services);
  dispatcher.Subscribe("BrowseFolder",
                       [browse](boost::shared_ptr<zel::DispatcherEvent> event) { browse->OnBrowseFolder(event); });
  zel::BackupManagerSeams managerSeams;
  managerSeams.services.taskmaster = &idle;
  managerSeams.services.dispatcher = &dispatcher;
  managerSeams.services.configuration = &holder;
  auto manager = std::make_unique<zel::BackupManager>(cache, zel::Path((folder / "vss").string()), false, managerSeams);

  const long before = StatusKilobytes("VmRSS");
  std::ofstream("/proc/self/clear_refs") << "5";  // VmHWM starts again from VmRSS
  const auto start = std::chrono::steady_clock::now();
  const auto seconds = [&start] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  policy.AsyncPollJup();
  const double polled = seconds();
  double answeredAt = -1;
  double refusedAt = -1;
  while ((answeredAt < 0 || refusedAt < 0 || pool.HasTaskContaining("Notify subscribers")) && seconds() < 600) {
    if (answeredAt < 0 && answered) {
      answeredAt = seconds();
    }
    // The elements are refused before the BrowseFolder is read; the StartBackup is dropped by the client or refused
    // by the manager, in its ERROR line.
    if (refusedAt < 0 && (elements ? answeredAt >= 0
                                   : FileHolds(log, "ERROR {\"BackupConfigurationId\":1,\"BackupId\":[" + element) ||
                                         FileHolds(log, "JUP: Dropping an event larger than allowed") ||
                                         FileHolds(log, "JUP: Dropping an event that cannot be read"))) {
      refusedAt = seconds();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const long peak = StatusKilobytes("VmHWM");
  std::printf("answer: %.1f MiB (%s %zu %s, a BrowseFolder); log level %s\n", answer->size() / 1048576.0,
              elements ? "" : "a StartBackup of", zeros,
              elements           ? "elements 0"
              : shape == "zeros" ? "zeros"
                                 : "empty objects",
              level.c_str());
  std::printf("log: %.1f MiB\n", static_cast<double>(stdfs::file_size(log)) / 1048576.0);
  std::printf("RSS before the poll: %.1f MiB; peak RSS while it is handled: %.1f MiB (%.1f MiB above)\n",
              before / 1024.0, peak / 1024.0, (peak - before) / 1024.0);
  std::printf("poll returned after %.2f s; BrowseFolder answered after %.2f s; StartBackup dropped after %.2f s\n",
              polled, answeredAt, refusedAt);

  manager.reset();
  policy.TearDown();
  pool.Stop();
  server.stop();
  listener.join();
  stdfs::remove_all(folder);
  return answeredAt >= 0 && refusedAt >= 0 ? 0 : 1;
}
