// The fake event endpoint as a program of its own, for end-to-end runs of the agent (docs/event-endpoint.md).
//
//   fake_event_endpoint [--tls] [--port N]
//
// Prints "listening <host>" (and, with --tls, "ca <file>": the test CA to trust), then one JSON line per request
// received. Each line read from standard input, "<channel> <event JSON>", adds an event for the agent to poll.
// Runs until SIGINT or SIGTERM.

#include "services/endpoint/FakeEventEndpoint.h"

#include <nlohmann/json.hpp>

#include <signal.h>

#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

int main(int argc, char** argv) {
  bool tls = false;
  unsigned long port = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--tls") {
      tls = true;
    } else if (argument == "--port" && i + 1 < argc) {
      port = std::strtoul(argv[++i], nullptr, 10);
    } else {
      std::cerr << "usage: fake_event_endpoint [--tls] [--port N]\n";
      return 2;
    }
  }
  // Blocked before any thread starts, taken by sigwait below.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  zel::test::FakeEventEndpoint endpoint(tls, static_cast<std::uint16_t>(port));
  static std::mutex outputLock;
  endpoint.SetObserver([](const zel::test::EndpointRequest& request) {
    nlohmann::json line{{"method", request.method}, {"target", request.target}, {"body", request.body}};
    for (const auto& [name, value] : request.headers) {
      line["headers"][name] = value;
    }
    std::lock_guard<std::mutex> lock(outputLock);
    std::cout << line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << std::endl;
  });
  {
    std::lock_guard<std::mutex> lock(outputLock);
    std::cout << "listening " << endpoint.Host() << std::endl;
    if (tls) {
      std::cout << "ca " << endpoint.CaCertFile() << std::endl;
    }
  }
  std::thread([&endpoint] {
    std::string line;
    while (std::getline(std::cin, line)) {
      const auto blank = line.find(' ');
      try {
        endpoint.AddEvent(line.substr(0, blank), blank == std::string::npos ? "{}" : line.substr(blank + 1));
      } catch (const std::exception& e) {
        std::lock_guard<std::mutex> lock(outputLock);
        std::cerr << "not added: " << e.what() << std::endl;
      }
    }
  }).detach();
  int signal = 0;
  sigwait(&stopSignals, &signal);
  return 0;
}
