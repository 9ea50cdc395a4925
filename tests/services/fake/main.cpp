// fake-account-service: the fake account service as a program, for end-to-end runs of the agent.
//
//   fake-account-service [--tls] [--bind ADDRESS] [--port N] [--pki FOLDER] [--config-v1 FILE] [--config-v2 FILE]
//                        [--agent USER:KEY[:AGENT_ID_V2:PROJECT]] [--account ID] [--api-host NAME] [--log FILE]
//                        [--storage-token-file FILE]
//
// Prints "listening on <host:port>" (and "ca <file>" over TLS) on standard output once it accepts connections,
// then serves until SIGINT or SIGTERM. --log appends one JSON object per request (method, path, query, headers,
// body). --pki writes the test CA and server certificate into FOLDER (default: a temporary folder removed at exit).
// --storage-token-file names a file whose first line is the object store's token the agent is handed (in a file,
// not on the command line, where every local user would see it).

#include "fake/FakeAccountService.h"

#include <nlohmann/json.hpp>

#include <signal.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    throw std::runtime_error("cannot read " + path);
  }
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::istringstream in(text);
  for (std::string part; std::getline(in, part, separator);) {
    parts.push_back(part);
  }
  return parts;
}

int Usage() {
  std::cerr << "usage: fake-account-service [--tls] [--bind ADDRESS] [--port N] [--pki FOLDER] [--config-v1 FILE]\n"
               "       [--config-v2 FILE] [--agent USER:KEY[:AGENT_ID_V2:PROJECT]] [--account ID] [--api-host NAME]\n"
               "       [--log FILE] [--storage-token-file FILE]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using zel::test::FakeAccountService;
  try {
    FakeAccountService::Options options;
    std::string pki, configV1, configV2, account = "account-1", apiHost, logFile, storageToken;
    std::vector<std::string> agents;
    for (int i = 1; i < argc; ++i) {
      const std::string arg = argv[i];
      const auto value = [&]() -> std::string {
        if (i + 1 >= argc) {
          throw std::runtime_error(arg + " needs a value");
        }
        return argv[++i];
      };
      if (arg == "--tls") {
        options.tls = true;
      } else if (arg == "--bind") {
        options.bindAddress = value();
      } else if (arg == "--port") {
        options.port = static_cast<std::uint16_t>(std::stoul(value()));
      } else if (arg == "--pki") {
        pki = value();
      } else if (arg == "--config-v1") {
        configV1 = ReadFile(value());
      } else if (arg == "--config-v2") {
        configV2 = ReadFile(value());
      } else if (arg == "--agent") {
        agents.push_back(value());
      } else if (arg == "--account") {
        account = value();
      } else if (arg == "--api-host") {
        apiHost = value();
      } else if (arg == "--log") {
        logFile = value();
      } else if (arg == "--storage-token-file") {
        storageToken = ReadFile(value());
        storageToken = storageToken.substr(0, storageToken.find_first_of("\r\n"));
      } else {
        return Usage();
      }
    }
    if (options.tls && !pki.empty()) {
      options.certificates = zel::test::FakeCertificates::Make(pki);
    }

    // Block the stop signals before the server starts its threads, then wait for one here.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    FakeAccountService service(options);
    service.SetRegistrationAnswer(account, apiHost);
    service.SetStorageToken(storageToken);
    if (!configV1.empty()) {
      service.SetConfiguration(1, configV1);
    }
    if (!configV2.empty()) {
      service.SetConfiguration(2, configV2);
    }
    for (const std::string& text : agents) {
      const std::vector<std::string> parts = Split(text, ':');
      if (parts.size() != 2 && parts.size() != 4) {
        return Usage();
      }
      FakeAccountService::Agent agent;
      agent.username = parts[0];
      agent.agentKey = parts[1];
      if (parts.size() == 4) {
        agent.agentIdV2 = parts[2];
        agent.projectId = parts[3];
      }
      service.AddAgent(agent);
    }
    std::mutex logLock;
    std::ofstream log;
    if (!logFile.empty()) {
      log.open(logFile, std::ios::app);
      service.SetRequestObserver([&log, &logLock](const zel::test::FakeRequest& request) {
        nlohmann::json line = {{"method", request.method},
                               {"path", request.path},
                               {"query", request.query},
                               {"headers", request.headers},
                               {"body", request.body}};
        std::lock_guard<std::mutex> lock(logLock);
        log << line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << std::endl;
      });
    }

    std::cout << "listening on " << service.Host() << std::endl;
    if (service.IsTls()) {
      std::cout << "ca " << service.CaCertificate() << std::endl;
    }
    int signal = 0;
    sigwait(&stopSignals, &signal);
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "fake-account-service: " << e.what() << std::endl;
    return 1;
  }
}
