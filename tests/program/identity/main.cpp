// fake-identity-service: the fake identity service as a program, for end-to-end runs of the agent.
//
//   fake-identity-service [--bind ADDRESS] [--port N] [--pki FOLDER] [--log FILE]
//                         [--user NAME:PASSWORD[:APIKEY[:PASSCODE[:DOMAIN]]]]...
//                         [--endpoint REGION,TENANT,PUBLIC_URL[,VERSION]]... [--temporary-token NAME]...
//
// Prints "listening on <host:port>" and "ca <file>" (the test CA to trust) once it accepts connections, then
// "token <NAME> <token>" for each --temporary-token, and serves until SIGINT or SIGTERM. --pki takes the test CA
// and the server certificate from FOLDER when they are there (the fake account service's --pki folder, so that
// one authority covers both: two authorities of the same name in one trust file would not do), else makes them
// there (default: in a temporary folder removed at exit). --log appends one JSON object per request.

#include "identity/FakeIdentityService.h"

#include <nlohmann/json.hpp>

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::istringstream in(text);
  for (std::string part; std::getline(in, part, separator);) {
    parts.push_back(part);
  }
  return parts;
}

// The test authority and server certificate in the folder: those already there (the fake account service's, so
// that one authority covers both), else new ones.
zel::test::FakeCertificates Certificates(const std::string& folder) {
  zel::test::FakeCertificates existing{folder, folder + "/ca.pem", folder + "/server.pem", folder + "/server.key"};
  if (std::filesystem::exists(existing.caCertificate) && std::filesystem::exists(existing.serverCertificate) &&
      std::filesystem::exists(existing.serverKey)) {
    return existing;
  }
  return zel::test::FakeCertificates::Make(folder);
}

int Usage() {
  std::cerr << "usage: fake-identity-service [--bind ADDRESS] [--port N] [--pki FOLDER] [--log FILE]\n"
               "       [--user NAME:PASSWORD[:APIKEY[:PASSCODE[:DOMAIN]]]]... [--endpoint "
               "REGION,TENANT,PUBLIC_URL[,VERSION]]...\n"
               "       [--temporary-token NAME]...\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using zel::test::FakeIdentityService;
  try {
    FakeIdentityService::Options options;
    std::string logFile;
    std::vector<FakeIdentityService::User> users;
    std::vector<FakeIdentityService::Endpoint> endpoints;
    std::vector<std::string> temporaryTokens;
    for (int i = 1; i < argc; ++i) {
      const std::string arg = argv[i];
      const auto value = [&]() -> std::string {
        if (i + 1 >= argc) {
          throw std::runtime_error(arg + " needs a value");
        }
        return argv[++i];
      };
      if (arg == "--bind") {
        options.bindAddress = value();
      } else if (arg == "--port") {
        options.port = static_cast<std::uint16_t>(std::stoul(value()));
      } else if (arg == "--pki") {
        options.certificates = Certificates(value());
      } else if (arg == "--log") {
        logFile = value();
      } else if (arg == "--user") {
        const std::vector<std::string> parts = Split(value(), ':');
        if (parts.size() < 2 || parts.size() > 5) {
          return Usage();
        }
        FakeIdentityService::User user;
        user.name = parts[0];
        user.password = parts[1];
        user.apiKey = parts.size() > 2 ? parts[2] : "";
        user.passcode = parts.size() > 3 ? parts[3] : "";
        user.domainId = parts.size() > 4 ? parts[4] : "domain-" + parts[0];
        users.push_back(user);
      } else if (arg == "--endpoint") {
        const std::vector<std::string> parts = Split(value(), ',');
        if (parts.size() < 3 || parts.size() > 4) {
          return Usage();
        }
        FakeIdentityService::Endpoint endpoint{parts[0], parts[1], parts[2], std::nullopt};
        if (parts.size() == 4) {
          endpoint.versionId = parts[3];
        }
        endpoints.push_back(endpoint);
      } else if (arg == "--temporary-token") {
        temporaryTokens.push_back(value());
      } else {
        return Usage();
      }
    }

    // Blocked before the server starts its threads, then taken here.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    FakeIdentityService service(options);
    for (const FakeIdentityService::User& user : users) {
      service.AddUser(user);
    }
    service.SetCatalog(endpoints);
    std::mutex logLock;
    std::ofstream log;
    if (!logFile.empty()) {
      log.open(logFile, std::ios::app);
      service.SetRequestObserver([&log, &logLock](const zel::test::FakeRequest& request) {
        // Bodies carry the operator's credentials: the log keeps their length only.
        const nlohmann::json line = {{"method", request.method},
                                     {"path", request.path},
                                     {"query", request.query},
                                     {"body_bytes", request.body.size()}};
        std::lock_guard<std::mutex> lock(logLock);
        log << line.dump() << std::endl;
      });
    }
    std::cout << "listening on " << service.Host() << std::endl;
    std::cout << "ca " << service.CaCertificate() << std::endl;
    for (const std::string& name : temporaryTokens) {
      std::cout << "token " << name << " " << service.IssueTemporaryToken(name) << std::endl;
    }
    int signal = 0;
    sigwait(&stopSignals, &signal);
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "fake-identity-service: " << e.what() << std::endl;
    return 1;
  }
}
