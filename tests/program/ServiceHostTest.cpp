// The service host: the status reports and the event log of a run from start to stop, a failed start, a missing
// certificate bundle, the agent's own shutdown, stops that come during the start; sd_notify over a datagram
// socket; the event-log entries; the stop signals taken by the watcher thread.

#include "ProgramTestSupport.h"
#include "program/EventLog.h"
#include "program/ServiceHost.h"
#include "program/SignalWatcher.h"
#include "program/SystemdNotifier.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <future>
#include <thread>

namespace zel::test {
namespace {

namespace fs = std::filesystem;

// What happened, in order: status reports as "<state>/<hint>/<checkpoint>/<exit>", agent calls, event-log entries.
class Journal {
 public:
  // Callers run on both the host's thread and the test's, so the entry goes in under the mutex.
  // The notification comes after the lock is released, so a woken waiter can take the mutex at
  // once.
  void Add(const std::string& entry) {
    {
      std::lock_guard<std::mutex> lock(mMutex);
      mEntries.push_back(entry);
    }
    mChanged.notify_all();
  }
  // Needed between two runs in one test: WaitFor searches everything recorded so far, and the
  // expected lists start from an empty journal.
  void Clear() {
    std::lock_guard<std::mutex> lock(mMutex);
    mEntries.clear();
  }
  // Returns a copy made under the lock, so a test can compare it or keep iterators into it while
  // the host's thread goes on adding.
  std::vector<std::string> Entries() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mEntries;
  }
  // Blocks until the entry has been added.
  void WaitFor(const std::string& entry) {
    std::unique_lock<std::mutex> lock(mMutex);
    // The predicate looks through the whole history, so an entry added before the call ends the
    // wait at once. The text must match exactly, hint and checkpoint included.
    mChanged.wait(lock, [&] { return std::find(mEntries.begin(), mEntries.end(), entry) != mEntries.end(); });
  }

 private:
  mutable std::mutex mMutex;
  std::condition_variable mChanged;
  std::vector<std::string> mEntries;
};

// Stands in for the real agent: the host's calls go into the journal, and the test steers the host
// by setting the flags from its own thread while the run is going on.
class FakeAgent : public RunnableAgent {
 public:
  FakeAgent(Journal& journal, bool startResult) : mJournal(journal), mStartResult(startResult) {}

  bool Start() override {
    // Recorded before the gate is waited for, so WaitFor("agent start") returns while the host is
    // still held inside Start.
    mJournal.Add("agent start");
    if (mStartGate) {
      mStartGate->wait();
    }
    return mStartResult;
  }
  void Stop() override {
    mJournal.Add("agent stop");
    mShutDown = true;
  }
  bool IsShutDown() const override { return mShutDown; }
  bool WereCredentialsRefused() const override { return mCredentialsRefused; }

  // Points into the fixture's optional and is not owned. It has to be set before Start is called,
  // and the gate must stay in place until Start has returned.
  std::shared_future<void>* mStartGate = nullptr;  // when set, Start waits for it
  // Atomic because the test's thread writes it while the host's thread may be reading it.
  std::atomic<bool> mShutDown{false};
  std::atomic<bool> mCredentialsRefused{false};

 private:
  Journal& mJournal;
  const bool mStartResult;
};

class ServiceHostTest : public ::testing::Test {
 protected:
  // The callbacks capture the fixture, so a host built from these options must finish before the
  // fixture goes. startResult is what the agent's Start returns; certificate is the answer given
  // for whatever path the host asks about.
  ServiceHost::Options Options(bool startResult, bool certificate = true) {
    ServiceHost::Options options;
    options.makeAgent = [this, startResult](const AgentSettings&) {
      mAgent = std::make_shared<FakeAgent>(mJournal, startResult);
      mAgent->mStartGate = mStartGate ? &*mStartGate : nullptr;
      // Added after mAgent is assigned. A test that has waited for this entry or a later one can
      // therefore read mAgent from its own thread, as the journal's mutex orders the two.
      mJournal.Add("agent made");
      return mAgent;
    };
    options.certificateExists = [certificate](const Path&) { return certificate; };
    options.eventLog = [this](const std::string& text, bool information) {
      mJournal.Add(std::string(information ? "event " : "event error ") + text);
    };
    options.statusSink = [this](const ServiceStatus& status) {
      // Checked at every report of every test here: no controls are accepted while the start is
      // pending, and the value is 1 in the other states, stopped included.
      EXPECT_EQ(status.controlsAccepted, status.state == ServiceState::StartPending ? 0u : 1u);
      mJournal.Add(std::to_string(status.state) + "/" + std::to_string(status.waitHintMilliseconds) + "/" +
                   std::to_string(status.checkpoint) + "/" + std::to_string(status.exitCode));
    };
    options.waitSlice = std::chrono::milliseconds(2);
    return options;
  }

  // Declared before mAgent, so it is destroyed after it: the agent holds a reference to the
  // journal.
  Journal mJournal;
  std::shared_ptr<FakeAgent> mAgent;
  // Empty in tests whose agent should start without waiting.
  std::optional<std::shared_future<void>> mStartGate;
};

// State numbers: 1 stopped, 2 start pending, 3 stop pending, 4 running.
TEST_F(ServiceHostTest, StopFromTheServiceManager) {
  LogCapture capture;
  ServiceHost host(AgentSettings(), Options(true));
  // RunService returns only when the run is over, so it gets a thread of its own. The future is
  // declared after the host: its destructor waits for the task, so the host outlives the thread
  // even if the test leaves early.
  std::future<int> run = std::async(std::launch::async, [&host] { return host.RunService(); });
  // Stopping only once the running state is reported keeps the list below fixed; an earlier stop
  // takes the path of StopsThatComeDuringTheStart.
  mJournal.WaitFor("4/0/0/0");
  host.OnControlStop();
  EXPECT_EQ(run.get(), 0);
  // Checkpoints count on through the pending reports and do not restart after running: 1 and 2 for
  // the start, then 3, 4 and 5 for the stop. The running and stopped reports carry 0.
  EXPECT_EQ(mJournal.Entries(),
            (std::vector<std::string>{"2/1000/1/0", "agent made", "2/2000/2/0", "event Stow Agentservice starting",
                                      "agent start", "4/0/0/0", "3/0/3/0", "3/0/4/0", "event Stow Agent Stopped by SCM",
                                      "3/5000/5/0", "agent stop", "1/0/0/0"}));
  const std::vector<std::string> info = capture.Messages("INFO");
  EXPECT_EQ(info, (std::vector<std::string>{"Process started", "Stopped by SCM. Shutting down.", "Process exiting"}));
}

TEST_F(ServiceHostTest, FailedStartAndMissingCertificates) {
  {
    ServiceHost host(AgentSettings(), Options(false));
    EXPECT_EQ(host.RunService(), kFailedStartExitCode);
    // No "agent stop" appears: an agent whose Start returned false is not stopped. The exit code
    // stands only in the final report, "1/0/0/5".
    EXPECT_EQ(mJournal.Entries(),
              (std::vector<std::string>{"2/1000/1/0", "agent made", "2/2000/2/0", "event Stow Agentservice starting",
                                        "agent start", "event error Stow Agent Engine OnStartup ERROR - exiting",
                                        "3/2000/3/0", "1/0/0/5"}));
  }
  mJournal.Clear();
  // Drops the agent of the first run, so that the null check below proves that makeAgent was not
  // called in the second.
  mAgent.reset();
  {
    // Without "cacert.pem" no agent is made, so nothing connects anywhere with trust it cannot check; the file is
    // named as the cause.
    AgentSettings settings;
    settings.mConfigurationDirectory = Path("/config");
    ServiceHost host(settings, Options(true, false));
    EXPECT_EQ(host.RunService(), kFailedStartExitCode);
    // The failure comes before the second start report, so the stop report has checkpoint 2 here,
    // against 3 after the failed Start above.
    EXPECT_EQ(mJournal.Entries(),
              (std::vector<std::string>{"2/1000/1/0", "event error Stow Agent Engine OnStartup ERROR - exiting",
                                        "3/2000/2/0", "1/0/0/5"}));
    EXPECT_EQ(mAgent, nullptr);
    EXPECT_EQ(host.GetStartFailure(), "cert file does not exist: /config/cacert.pem");
  }
  {
    ServiceHost::Options options = Options(true);
    // An exception from the factory has to end as the failed-start exit code and not leave Run.
    options.makeAgent = [](const AgentSettings&) -> std::shared_ptr<RunnableAgent> {
      throw std::runtime_error("no agent");
    };
    ServiceHost host(AgentSettings(), options);
    EXPECT_EQ(host.Run(), kFailedStartExitCode);
  }
}

TEST_F(ServiceHostTest, AgentThatShutsItselfDown) {
  LogCapture capture;
  ServiceHost host(AgentSettings(), Options(true));
  std::future<int> run = std::async(std::launch::async, [&host] { return host.RunService(); });
  mJournal.WaitFor("4/0/0/0");
  mAgent->mShutDown = true;  // as the backend-services policy does after refused credentials
  EXPECT_EQ(run.get(), 0);
  const std::vector<std::string> entries = mJournal.Entries();
  // Without a stop from the service manager, its two reports with hint 0 are missing, so the 5000
  // ms report has checkpoint 3 and not 5. Stop is still called on the agent that has already shut
  // down.
  EXPECT_EQ(std::vector<std::string>(entries.end() - 3, entries.end()),
            (std::vector<std::string>{"3/5000/3/0", "agent stop", "1/0/0/0"}));
  EXPECT_EQ(capture.Messages("INFO"), (std::vector<std::string>{"Process started", "Process exiting"}));
}

// Refused credentials end the run as they end a start: exit code 6, which the unit does not restart, and the
// cause for the console; monitoring must not see a clean stop of an agent that stopped backing up.
TEST_F(ServiceHostTest, CredentialsRefusedWhileRunning) {
  LogCapture capture;
  ServiceHost host(AgentSettings(), Options(true));
  std::future<int> run = std::async(std::launch::async, [&host] { return host.RunService(); });
  mJournal.WaitFor("4/0/0/0");
  // Set before mShutDown, since the host may act as soon as it sees the shutdown. In the other
  // order it could find no refusal yet and end with 0, as in the test above.
  mAgent->mCredentialsRefused = true;  // as the backend-services policy leaves it after a refused sign-in
  mAgent->mShutDown = true;
  EXPECT_EQ(run.get(), kRefusedCredentialsExitCode);
  const std::vector<std::string> entries = mJournal.Entries();
  EXPECT_EQ(std::vector<std::string>(entries.end() - 4, entries.end()),
            (std::vector<std::string>{"event error Stow Agent credentials refused - exiting", "3/5000/3/0",
                                      "agent stop", "1/0/0/6"}));
  EXPECT_EQ(host.GetStopCause(),
            "The account service refused the agent's credentials: register the machine again (stowagent "
            "--configure)");
  EXPECT_EQ(capture.Messages("INFO"), (std::vector<std::string>{"Process started", "Process exiting"}));
}

TEST_F(ServiceHostTest, StopsThatComeDuringTheStart) {
  struct Row {
    const char* name;
    std::function<void(ServiceHost&)> stop;
    std::vector<std::string> info;
  };
  // The order of the messages differs by source. A console event is logged while Start is still
  // held, so it comes before "Process started"; the service manager's stop is logged after it.
  const std::vector<Row> rows = {
      {"Ctrl+C",
       [](ServiceHost& host) { host.OnConsoleEvent(ConsoleEvent::CtrlC); },
       {"Got CTRL+C event. Shutting down.", "Process started", "Process exiting"}},
      {"console closed",
       [](ServiceHost& host) { host.OnConsoleEvent(ConsoleEvent::Close); },
       {"Got CLOSE event. Shutting down.", "Process started", "Process exiting"}},
      {"the service manager",
       [](ServiceHost& host) { host.OnControlStop(); },
       {"Process started", "Stopped by SCM. Shutting down.", "Process exiting"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Otherwise the "agent start" of the previous row would satisfy the wait below before this
    // row's agent had started.
    mJournal.Clear();
    std::promise<void> release;
    // Each row needs a fresh gate, as a released one stays open. Replacing it is possible because
    // the previous row's run has ended and no agent waits on it any more.
    mStartGate = release.get_future().share();
    LogCapture capture;
    ServiceHost host(AgentSettings(), Options(true));
    std::future<int> run = std::async(std::launch::async, [&host] { return host.RunService(); });
    mJournal.WaitFor("agent start");
    // The stop is only recorded while the agent starts: the start is not raced by a stop.
    row.stop(host);
    // Start returns true only after the stop has been recorded, so the host meets a successful
    // start with a stop already waiting.
    release.set_value();
    EXPECT_EQ(run.get(), 0);
    const std::vector<std::string> entries = mJournal.Entries();
    EXPECT_EQ(std::count(entries.begin(), entries.end(), "agent stop"), 1);
    // "3/0/3/0" is the first report of a stop that arrives while running; a stop during the start
    // must not produce it.
    EXPECT_EQ(std::count(entries.begin(), entries.end(), "3/0/3/0"), 0);
    EXPECT_EQ(entries.back(), "1/0/0/0");
    EXPECT_EQ(capture.Messages("INFO"), row.info);
  }
}

// One status object is changed step by step, so each expectation also depends on the fields left
// from the steps before.
TEST(ServiceStatusTest, NotifyLines) {
  ServiceStatus status;
  status.state = ServiceState::StartPending;
  status.waitHintMilliseconds = 2000;
  // The hint is in milliseconds and the notify line in microseconds: 2000 becomes 2000000. With a
  // hint of 0 the line is left out, as the next cases show.
  EXPECT_EQ(NotifyText(status), "STATUS=Starting\nEXTEND_TIMEOUT_USEC=2000000\n");
  status.state = ServiceState::Running;
  status.waitHintMilliseconds = 0;
  EXPECT_EQ(NotifyText(status), "READY=1\nSTATUS=Running\n");
  status.state = ServiceState::StopPending;
  EXPECT_EQ(NotifyText(status), "STOPPING=1\nSTATUS=Stopping\n");
  status.waitHintMilliseconds = 5000;
  EXPECT_EQ(NotifyText(status), "STOPPING=1\nSTATUS=Stopping\nEXTEND_TIMEOUT_USEC=5000000\n");
  status.state = ServiceState::Stopped;
  status.waitHintMilliseconds = 0;
  EXPECT_EQ(NotifyText(status), "STATUS=Stopped\n");
  status.exitCode = 5;
  EXPECT_EQ(NotifyText(status), "STATUS=Stopped after a failed start (exit code 5)\n");
  // Refused credentials stop a running agent as well as a starting one.
  status.exitCode = 6;
  EXPECT_EQ(NotifyText(status), "STATUS=Stopped: the account service refused the agent's credentials (exit code 6)\n");
}

// A datagram socket bound to address (a path, or "@name" for an abstract one).
class NotifyReceiver {
 public:
  // The address must not be empty and must fit sun_path, with room for the closing zero byte if it
  // is a path.
  explicit NotifyReceiver(const std::string& address) {
    mSocket = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un bound{};
    bound.sun_family = AF_UNIX;
    std::memcpy(bound.sun_path, address.data(), address.size());
    if (address[0] == '@') {
      // Linux marks an abstract name by a zero byte in first place, which here replaces the "@".
      bound.sun_path[0] = '\0';
    }
    // A path counts its closing zero byte, while an abstract name is exactly the bytes given, and
    // one more would make it another name. With sun_path at offset 2, "/tmp/n" gives 2 + 6 + 1 = 9
    // and "@ab" gives 2 + 3 = 5.
    const socklen_t length =
        static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size() + (address[0] == '@' ? 0 : 1));
    EXPECT_EQ(::bind(mSocket, reinterpret_cast<const sockaddr*>(&bound), length), 0) << std::strerror(errno);
  }
  ~NotifyReceiver() { ::close(mSocket); }
  // Takes one datagram per call and waits if none is queued. Datagrams keep their bounds, so a
  // test compares exactly what one Notify sent. A failed receive gives an empty string.
  std::string Receive() {
    char buffer[1024];
    const ssize_t got = ::recv(mSocket, buffer, sizeof(buffer), 0);
    return got < 0 ? std::string() : std::string(buffer, static_cast<std::size_t>(got));
  }

 private:
  int mSocket = -1;
};

TEST(SystemdNotifierTest, SendsToPathAndAbstractSockets) {
  TempFolder folder("program-notify");
  const std::string path = (folder.Get() / "notify").string();
  // Bound before the send, since a datagram needs an existing receiver. The message is then queued
  // in the socket, so sending and receiving can follow each other on one thread.
  NotifyReceiver byPath(path);
  EXPECT_TRUE(SystemdNotifier(path).Notify("READY=1\nSTATUS=Running\n"));
  EXPECT_EQ(byPath.Receive(), "READY=1\nSTATUS=Running\n");

  // Abstract names are not files in the temporary folder but are shared between processes, so the
  // process id keeps parallel test runs apart.
  const std::string abstract = "@stowagent-notify-test-" + std::to_string(::getpid());
  NotifyReceiver byName(abstract);
  EXPECT_TRUE(SystemdNotifier(abstract).Notify("STOPPING=1\n"));
  EXPECT_EQ(byName.Receive(), "STOPPING=1\n");

  {
    ScopedEnv unset(kNotifySocketVariable, std::nullopt);
    EXPECT_FALSE(SystemdNotifier::FromEnvironment().IsActive());
    EXPECT_FALSE(SystemdNotifier::FromEnvironment().Notify("READY=1\n"));
  }
  ScopedEnv set(kNotifySocketVariable, path);
  EXPECT_TRUE(SystemdNotifier::FromEnvironment().Notify("READY=1\n"));
  EXPECT_EQ(byPath.Receive(), "READY=1\n");
  // Neither an absolute path nor an "@" name. This and the path without a socket below must give
  // false, not an exception.
  EXPECT_FALSE(SystemdNotifier("relative/socket").Notify("READY=1\n"));
  EXPECT_FALSE(SystemdNotifier((folder.Get() / "nobody-listens").string()).Notify("READY=1\n"));
}

TEST(EventLogTest, EntriesAndTheirLength) {
  EXPECT_EQ(FormatEventLogEntry("Stow Agentservice starting", true, 0), "Information:Stow Agentservice starting");
  EXPECT_EQ(FormatEventLogEntry("StartServiceCtrlDispatcher", false, ENOTCONN),
            // 80 characters: the last one is cut.
            "StartServiceCtrlDispatcher failed with Transport endpoint is not connected (107");
  const std::string longText(100, 'x');
  // The prefix has 12 characters, so 67 of the 100 remain: 12 + 67 = 79, the same length as the
  // cut entry above.
  EXPECT_EQ(FormatEventLogEntry(longText, true, 0), "Information:" + std::string(67, 'x'));
  EXPECT_EQ(FormatEventLogEntry(longText, false, EIO).size(), kMaxEventLogEntry);

  std::vector<std::pair<std::string, bool>> written;
  SetEventLogSink([&written](const std::string& entry, bool information) { written.emplace_back(entry, information); });
  // Set directly before the call, because the failure entry takes its error number from errno;
  // another library call in between could change it. The information entry that follows shows no
  // error text.
  errno = EACCES;
  WriteEventLogEntry("SvcInstall CreateService ERROR", false);
  WriteEventLogEntry("Stow Agent Stopped by SCM", true);
  // The sink refers to the local vector, so it is removed before that goes out of scope.
  SetEventLogSink({});
  EXPECT_EQ(written, (std::vector<std::pair<std::string, bool>>{
                         {"SvcInstall CreateService ERROR failed with Permission denied (13)", false},
                         {"Information:Stow Agent Stopped by SCM", true}}));
}

TEST(SignalWatcherTest, TakesTheStopSignals) {
  // A signal sent to the process reaches a thread that does not block it: only this thread may exist yet, and it
  // blocks them from here on (ctest runs each test in a process of its own).
  ASSERT_EQ(std::distance(fs::directory_iterator("/proc/self/task"), fs::directory_iterator()), 1)
      << "run this test alone";
  // Must come before the watcher is made: a new thread inherits the signal mask, and an unblocked
  // stop signal would by default end the test process.
  BlockStopSignals();
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<int> received;
  {
    // The callback runs on the watcher's thread, hence the mutex around received. The inner block
    // ends the watcher's life before the final check reads the vector without the lock.
    SignalWatcher watcher([&](int signal) {
      std::lock_guard<std::mutex> lock(mutex);
      received.push_back(signal);
      changed.notify_all();
    });
    // One signal at a time, each awaited before the next: several pending signals need not be
    // delivered in the order sent. The four differ, so looking at the last entry is enough to
    // recognise the new one.
    for (const int signal : {SIGHUP, SIGINT, SIGQUIT, SIGTERM}) {
      ::kill(::getpid(), signal);
      std::unique_lock<std::mutex> lock(mutex);
      changed.wait(lock, [&] { return !received.empty() && received.back() == signal; });
    }
  }
  EXPECT_EQ(received, (std::vector<int>{SIGHUP, SIGINT, SIGQUIT, SIGTERM}));
}

}  // namespace
}  // namespace zel::test
