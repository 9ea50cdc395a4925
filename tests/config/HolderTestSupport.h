#pragma once

// Test support for the configuration library: a zel::Configuration of the test's own whose "ConfigurationLoaded"
// notifications go to a Dispatcher over a Taskmaster that never runs, so every publication stays queued and can
// be counted without waiting. Its bootstrap settings take the fixed key pair 2 instead of generating one.

#include "config/Configuration.h"
#include "config/FixedKeyPairs.h"
#include "tasks/Dispatcher.h"
#include "tasks/Taskmaster.h"

#include <cstddef>
#include <string>
#include <utility>

namespace zel::test {

class TestHolder {
 public:
  explicit TestHolder(Configuration::Downloader downloader = {})
      : mDispatcher(&mTaskmaster), mHolder(MakeSeams(std::move(downloader))) {}

  Configuration& Get() { return mHolder; }

  // Publications of "ConfigurationLoaded" so far (each one is a queued notification task).
  std::size_t LoadedPublications() {
    const std::string tasks = mTaskmaster.ListTasks();
    const std::string needle = "Notify subscribers: ConfigurationLoaded";
    std::size_t count = 0;
    for (std::size_t at = tasks.find(needle); at != std::string::npos; at = tasks.find(needle, at + 1)) {
      ++count;
    }
    return count;
  }

 private:
  Configuration::Seams MakeSeams(Configuration::Downloader downloader) {
    Configuration::Seams seams;
    seams.downloader = std::move(downloader);
    seams.dispatcher = [this] { return &mDispatcher; };
    seams.keySource = FixedKeySource();
    return seams;
  }

  Taskmaster mTaskmaster;  // never runs: queued notifications stay
  Dispatcher mDispatcher;
  Configuration mHolder;
};

}  // namespace zel::test
