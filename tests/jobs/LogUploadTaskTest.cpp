// The log upload: which files go, in which order, between which banners, over which scheme, and what the account
// service hears; the handling of a log request with its single-upload rule.

#include "jobs/LogUploadTask.h"

#include "HolderWorld.h"
#include "archive/FileCompression.h"
#include "foundation/Log.h"
#include "foundation/LogSetup.h"
#include "os/Environment.h"
#include "support/LogCapture.h"
#include "tasks/DispatcherEvent.h"
#include "tasks/Taskmaster.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zel::test {
namespace {

namespace stdfs = std::filesystem;

// Seventy-four plus signs. A banner opens with two of these lines and closes with two more, so
// tests can measure its tail as 2 * (74 + 2) = 152 bytes with the line ends.
const std::string kRule(74, '+');

// The banner as the receiving side reads it, written out in full.
std::string ExpectedBanner(const std::string& line5) {
  // Name and offset are asked of the running machine, so the comparison holds on any host and in
  // any time zone. Banner lines end in CRLF, while the log text between banners keeps its bare
  // "\n".
  return kRule + "\r\n" + kRule + "\r\n" + "++++++ SERVER NAME " + Environment::GetComputerName() + "\r\n" +
         "++++++ LOCAL TIME OFFSET " + std::to_string(Environment::GetLocalTimeOffset()) + "\r\n" + line5 + "\r\n" +
         kRule + "\r\n" + kRule + "\r\n";
}

// The date is the same in all records, so the time argument alone decides which of two files is
// older.
std::string LogRecord(const std::string& time, const std::string& text) {
  return "[2024-03-01 " + time + "|T1|INFO |root|zel::Agent::Run(12)] " + text + "\n";
}

class LogUploadTest : public ::testing::Test {
 protected:
  // mLogs is built from mWorld.Folder(), which works because mWorld is declared, and so
  // constructed, before it.
  LogUploadTest() : mLogs(mWorld.Folder() / "log") {
    stdfs::create_directories(mLogs);
    mWorld.Bootstrap([](nlohmann::json& bootstrap) { bootstrap["Https"] = false; });
    ReceiveUploads(mWorld.mFake);
  }

  // Takes every PUT under "/logs/" with 201 and keeps its body.
  void ReceiveUploads(FakeAccountService& server) {
    // The body is stored before the 201 goes back, so once a task has seen its answer, Uploads()
    // already holds what it sent.
    server.AddRoute("PUT", "/logs/.*", [this](const FakeRequest& request, const FakeAccountService::Captures&) {
      std::lock_guard<std::mutex> lock(mMutex);
      mUploads.push_back(request.body);
      return FakeAnswer::Status(201);
    });
  }

  // Hands out a copy made under the lock, so a test can read it without holding up the route
  // handler.
  std::vector<std::string> Uploads() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mUploads;
  }

  // The uncompressed text of an uploaded body.
  std::string Inflate(const std::string& body) {
    // Both files go into the world's folder, one level above mLogs, where they cannot mix with the
    // logs or the staging files under test.
    const stdfs::path archive = mWorld.Folder() / "received.gz";
    const stdfs::path plain = mWorld.Folder() / "received";
    WriteTextFile(archive, body);
    DecompressFile(Path(archive.string()), Path(plain.string()));
    return ReadTextFile(plain);
  }

  // Request id and path are fixed here, which is why the expected notices name "request-5". The
  // caller runs the returned task by calling it on the test thread, and the checks that follow
  // rely on the run being over by then.
  LogUploadTask MakeTask(const std::string& host, const std::string& securityMethod) {
    LogUploadTask::Seams seams;
    seams.configuration = &mWorld.Holder();
    return LogUploadTask(Path(mLogs.string()), "request-5", host, "/logs/upload.gz", securityMethod, seams);
  }

  // The notices the account service received: "started", then "finished" with its outcome.
  std::vector<std::string> Notices() {
    std::vector<std::string> notices;
    for (const FakeRequest& request : mWorld.mFake.Requests("POST", "/v1\\.0/agent/logupload/.*")) {
      // Joins the last path segment and the body: a POST to ".../logupload/started" becomes
      // "started {...}". Comparing the whole list then checks number, order and content at once.
      notices.push_back(request.path.substr(request.path.rfind('/') + 1) + " " + request.body);
    }
    return notices;
  }

  // Must stay ahead of mLogs, whose initial value is a path inside this world.
  HolderWorld mWorld;
  stdfs::path mLogs;

 private:
  // Guards mUploads, which the route handler fills while the test may be reading it.
  std::mutex mMutex;
  std::vector<std::string> mUploads;
};

TEST_F(LogUploadTest, SendsTheAgentLogsOldestFirstBetweenBannersAndReportsTheOutcome) {
  // Only the log and its rotations 1 to 12 count, and only when a log record is in them; a file is placed by
  // its first record, whatever its name. Two files whose first records share a second both go, by path.
  const std::string log = "starting up\n" + LogRecord("10:00:00", "newest") + "continued\n";
  // The times run against the names: rotation 1 starts at 09:00, rotation 12 at 08:00, rotations 2
  // and 5 at 07:00. Sorting by rotation number, or by the order in which the files are written
  // below, would give a different upload.
  const std::string rotation1 = LogRecord("09:00:00", "middle");
  const std::string rotation12 = LogRecord("08:00:00", "oldest") + LogRecord("08:30:00", "later");
  const std::string rotation2 = LogRecord("07:00:00", "same second, first path");
  const std::string rotation5 = LogRecord("07:00:00", "same second, second path");
  WriteTextFile(mLogs / "stowagent.log", log);
  WriteTextFile(mLogs / "stowagent.log.1", rotation1);
  WriteTextFile(mLogs / "stowagent.log.12", rotation12);
  WriteTextFile(mLogs / "stowagent.log.2", rotation2);
  WriteTextFile(mLogs / "stowagent.log.5", rotation5);
  // At 06:00 this record is older than the rest, so the file would lead the upload if it were
  // taken by mistake.
  WriteTextFile(mLogs / "stowagent.log.13", LogRecord("06:00:00", "rotation beyond 12"));
  WriteTextFile(mLogs / "stowagent.log.4", "no record in here\n");
  WriteTextFile(mLogs / "other.log", LogRecord("06:00:00", "not ours"));
  // Leftovers of an earlier run. The new upload has to replace them rather than append, or the
  // exact comparison of the inflated text fails.
  WriteTextFile(mLogs / "stowagent.__upload__", "stale staging file");
  WriteTextFile(mLogs / "stowagent.__upload__.gz", "stale archive");
  // A folder with the name of a rotation must neither be sent nor stop the run.
  stdfs::create_directories(mLogs / "stowagent.log.3");

  MakeTask(mWorld.mFake.Host(), "http")();

  std::string expected;
  // Oldest first by first record: rotations 2 and 5 (both 07:00, settled by path), 12 (08:00), 1
  // (09:00), then the current log (10:00).
  for (const auto& [name, content] : std::vector<std::pair<std::string, std::string>>{{"stowagent.log.2", rotation2},
                                                                                      {"stowagent.log.5", rotation5},
                                                                                      {"stowagent.log.12", rotation12},
                                                                                      {"stowagent.log.1", rotation1},
                                                                                      {"stowagent.log", log}}) {
    const std::string path = (mLogs / name).string();
    expected += ExpectedBanner("++++++ BEGINNING OF LOG FILE " + path) + content +
                ExpectedBanner("++++++ END OF LOG FILE " + path);
  }
  // One request makes one PUT: the five files travel joined in a single archive.
  const std::vector<std::string> uploads = Uploads();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(Inflate(uploads[0]), expected);
  EXPECT_EQ(Notices(), (std::vector<std::string>{R"(started {"RequestId":"request-5"})",
                                                 R"(finished {"RequestId":"request-5","Succeeded":true})"}));
  EXPECT_FALSE(stdfs::exists(mLogs / "stowagent.__upload__"));
  EXPECT_FALSE(stdfs::exists(mLogs / "stowagent.__upload__.gz"));
}

TEST_F(LogUploadTest, ARefusedUploadIsLoggedAndReportedAsFailed) {
  WriteTextFile(mLogs / "stowagent.log", LogRecord("10:00:00", "kept"));
  // Takes the place of the fixture's 201 for this upload.
  mWorld.mFake.Script("PUT", "/logs/.*", FakeAnswer::Status(404));
  const LogCapture capture;

  MakeTask(mWorld.mFake.Host(), "http")();

  bool logged = false;
  for (const std::string& message : capture.Messages("WARN")) {
    // rfind with position 0 tests for a prefix. The status is searched for anywhere after it, so
    // the text in between is left open.
    logged = logged || (message.rfind("Error uploading log files:\n\n", 0) == 0 &&
                        message.find("Log file not uploaded: 404") != std::string::npos);
  }
  EXPECT_TRUE(logged);
  // A failed upload still ends with a "finished" notice; just its outcome differs.
  EXPECT_EQ(Notices(), (std::vector<std::string>{R"(started {"RequestId":"request-5"})",
                                                 R"(finished {"RequestId":"request-5","Succeeded":false})"}));
  // The staging files are as large as the logs: a failed upload leaves neither behind.
  EXPECT_FALSE(stdfs::exists(mLogs / "stowagent.__upload__"));
  EXPECT_FALSE(stdfs::exists(mLogs / "stowagent.__upload__.gz"));
}

TEST_F(LogUploadTest, TheSignedQueryOfTheUploadAddressNeverReachesTheLogWhateverTheAnswer) {
  const std::string signature = "X-Signature=9f86d081884c7d659a2feaa0c55ad015";
  // Success and refusal write different messages, so both answers are tried.
  for (const int status : {201, 404}) {
    SCOPED_TRACE(status);
    mWorld.mFake.Script("PUT", "/logs/.*", FakeAnswer::Status(status));
    // Made anew for each status, so the records of one run cannot satisfy the checks of the other.
    const LogCapture capture;
    LogUploadTask::Seams seams;
    seams.configuration = &mWorld.Holder();
    LogUploadTask(Path(mLogs.string()), "request-7", mWorld.mFake.Host(), "/logs/upload.gz?expires=1&" + signature,
                  "http", seams)();
    bool pathLogged = false;
    for (const auto& record : capture.Records()) {
      EXPECT_EQ(record.message.find(signature), std::string::npos) << record.message;
      // Without this check the test would also pass if the address were not logged at all. The
      // path must appear, the signature must not.
      pathLogged = pathLogged || record.message.find("/logs/upload.gz") != std::string::npos;
    }
    EXPECT_TRUE(pathLogged);
  }
}

// The agent's own rolling file appender and layout at level ALL over the log folder, rotating at a size that ends a
// copy which chases the log it makes grow; silent again afterwards.
class AgentFileLogging {
 public:
  // The folder is put into the XML unescaped, so its path must hold no quote, "&" or "<".
  // maxFileSize is in log4cxx's own notation, such as "4MB".
  AgentFileLogging(const stdfs::path& folder, const std::string& maxFileSize) {
    const std::string xml = R"(<?xml version="1.0" encoding="UTF-8"?>
<log4j:configuration xmlns:log4j="http://jakarta.apache.org/log4j/">
  <appender name="FILE" class="org.apache.log4j.RollingFileAppender">
    <param name="File" value=")" +
                            (folder / "stowagent.log").string() +
                            R"("/>
    <param name="MaxFileSize" value=")" +
                            maxFileSize +
                            R"("/>
    <param name="MaxBackupIndex" value="10"/>
    <layout class="org.apache.log4j.PatternLayout">
      <param name="ConversionPattern" value="[%d{yyyy-MM-dd HH:mm:ss}{GMT+0}|T%t|%-5p|%c|%C::%M(%L)] %m%n"/>
    </layout>
  </appender>
  <root><level value="ALL"/><appender-ref ref="FILE"/></root>
</log4j:configuration>
)";
    // This path lies beside the log folder, not in it, so nothing there counts as log bytes.
    ConfigureLoggingFromXmlText(xml, Path((folder.parent_path() / "log4cxx.xml").string()));
  }
  // Detaches the appender before the fixture's folder goes, so later tests do not log into it.
  ~AgentFileLogging() { ResetLogging(); }
  AgentFileLogging(const AgentFileLogging&) = delete;
  AgentFileLogging& operator=(const AgentFileLogging&) = delete;
};

// The bytes of every agent log file in the folder.
std::uintmax_t AgentLogBytes(const stdfs::path& folder) {
  std::uintmax_t total = 0;
  for (const auto& entry : stdfs::directory_iterator(folder)) {
    // Rotations count too, so growth that rolled the log over would still be seen.
    if (IsAgentLogFile(Path(entry.path().string()))) {
      total += entry.file_size();
    }
  }
  return total;
}

TEST_F(LogUploadTest, ALogRequestAtLevelAllSendsTheLogAsItStoodAndBarelyGrowsIt) {
  // Far below the log's size: the log's growth during the request, and what is sent beyond the log as it stood.
  constexpr std::uintmax_t kBound = 64 * 1024;
  const stdfs::path log = mLogs / "stowagent.log";
  std::string before;
  std::uintmax_t grown = 0;
  {
    // The inner block ends the file logging before the upload is examined; the checks below add
    // nothing to the log.
    AgentFileLogging logging(mLogs, "4MB");
    // The size check below needs more than 131 bytes a record on average (1,048,576 / 8000). A
    // rollover at 4 MB would take about 524, and must not happen here: `before` would then miss
    // the older part.
    for (int i = 0; i < 8000; ++i) {
      ZEL_LOG_INFO("record " << i << " of the log before the request " << std::string(40, 'x'));
    }
    before = ReadTextFile(log);
    ASSERT_GT(before.size(), 16 * kBound);
    MakeTask(mWorld.mFake.Host(), "http")();
    // `before` is the whole log at the time of the request, so the difference is what the task
    // itself caused to be logged.
    grown = AgentLogBytes(mLogs) - before.size();
  }
  EXPECT_LT(grown, kBound);

  const std::vector<std::string> uploads = Uploads();
  ASSERT_EQ(uploads.size(), 1u);
  const std::string sent = Inflate(uploads[0]);
  const std::string beginning = ExpectedBanner("++++++ BEGINNING OF LOG FILE " + log.string());
  const std::string end = ExpectedBanner("++++++ END OF LOG FILE " + log.string());
  ASSERT_EQ(sent.rfind(beginning, 0), 0u);
  // Has to be an ASSERT: the sizes are unsigned, and the subtractions below would wrap on a
  // shorter text.
  ASSERT_GE(sent.size(), beginning.size() + before.size() + end.size());
  EXPECT_EQ(sent.compare(sent.size() - end.size(), end.size(), end), 0);
  const std::string body = sent.substr(beginning.size(), sent.size() - beginning.size() - end.size());
  // Records the task logs before the copy is made may be in it, so the surplus is bounded rather
  // than required to be zero.
  EXPECT_LT(body.size() - before.size(), kBound);
  EXPECT_EQ(body.compare(0, before.size(), before), 0);
  EXPECT_FALSE(stdfs::exists(mLogs / "stowagent.__upload__"));
  EXPECT_FALSE(stdfs::exists(mLogs / "stowagent.__upload__.gz"));
}

TEST_F(LogUploadTest, AnAddressWithoutSchemeGoesOverHttpsUnlessTheAgentHasHttpsOff) {
  FakeAccountService::Options options;
  options.tls = true;
  FakeAccountService tlsServer(options);
  // Both servers now accept uploads, so the request counts tell which one was reached.
  ReceiveUploads(tlsServer);
  struct Row {
    const char* name;
    std::string securityMethod;
    bool bootstrapHttps;
    bool expectTls;
  };
  // The last two rows set the asked scheme against the agent's setting, which shows that an
  // explicit scheme wins.
  const std::vector<Row> rows = {
      {"no scheme, agent on HTTPS", "", true, true},
      {"no scheme, agent on plain HTTP", "", false, false},
      {"http asked for", "http", true, false},
      {"https asked for", "https", false, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Bootstrapped anew per row for its own HTTPS setting. It also receives the notices, which
    // keeps them apart from the two upload servers.
    HolderWorld world;
    world.Bootstrap([&](nlohmann::json& bootstrap) { bootstrap["Https"] = row.bootstrapHttps; });
    // The servers live through all rows and their counts keep rising, so each row looks at the
    // difference.
    const std::size_t tlsBefore = tlsServer.Requests("PUT", ".*").size();
    const std::size_t plainBefore = mWorld.mFake.Requests("PUT", ".*").size();
    LogUploadTask::Seams seams;
    seams.configuration = &world.Holder();
    // An empty log directory still sends an (empty) archive.
    const std::string host = row.expectTls ? tlsServer.Host() : mWorld.mFake.Host();
    LogUploadTask(Path(mLogs.string()), "request-6", host, "/logs/x.gz", row.securityMethod, seams)();
    EXPECT_EQ(tlsServer.Requests("PUT", ".*").size() - tlsBefore, row.expectTls ? 1u : 0u);
    EXPECT_EQ(mWorld.mFake.Requests("PUT", ".*").size() - plainBefore, row.expectTls ? 0u : 1u);
    EXPECT_EQ(world.mFake.Requests("POST", ".*/finished").at(0).body, R"({"RequestId":"request-6","Succeeded":true})");
  }
}

TEST(LogUploadBannerTest, ALongPathIsCutAndTheBannerKeepsItsLines) {
  const std::string banner = LogUploadTask::Banner(false, "/var/log/" + std::string(3000, 'x'));
  EXPECT_EQ(banner.size(), LogUploadTask::kMaxBannerBytes);
  // The last 152 bytes are the two closing rules, so the cut falls on the path and not on the
  // banner's end.
  EXPECT_EQ(banner.substr(banner.size() - 2 * (kRule.size() + 2)), kRule + "\r\n" + kRule + "\r\n");
  EXPECT_NE(banner.find("++++++ END OF LOG FILE /var/log/xxx"), std::string::npos);
}

TEST(LogUploadAddressTest, SplitsSchemeHostAndPath) {
  struct Row {
    std::string address;
    bool matches;
    std::string method, host, path;
  };
  // A port stays with the host and a query with the path. A missing scheme gives an empty method,
  // but an address without any slash after the host is refused.
  const std::vector<Row> rows = {
      {"https://logs.example.com/upload/agent-7/logs.gz", true, "https", "logs.example.com", "/upload/agent-7/logs.gz"},
      {"http://logs.example.com:8080/u", true, "http", "logs.example.com:8080", "/u"},
      {"logs.example.com/upload/x.gz?sig=abc", true, "", "logs.example.com", "/upload/x.gz?sig=abc"},
      {"logs.example.com/", true, "", "logs.example.com", "/"},
      {"logs.example.com", false, "", "", ""},
      {"", false, "", "", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.address);
    LogUploadTask::UploadAddress address;
    ASSERT_EQ(LogUploadTask::ParseUploadPath(row.address, address), row.matches);
    if (row.matches) {
      EXPECT_EQ(address.securityMethod, row.method);
      EXPECT_EQ(address.hostName, row.host);
      EXPECT_EQ(address.urlPath, row.path);
    }
  }
}

DispatcherEvent LogRequest(const std::string& uploadPath) {
  return DispatcherEvent("RequestLogs", "req-1", {{"RequestId", "request-9"}, {"UploadPath", uploadPath}},
                         DispatcherEvent::kSourceEndpoint, true);
}

TEST(LogUploadRequestTest, QueuesOneUploadWhileOneIsQueuedOrRunning) {
  Taskmaster pool;  // never runs: a queued upload stays queued
  const LogCapture capture;
  // The first request takes the single place; the second is refused although its address differs.
  EXPECT_TRUE(LogUploadTask::QueueForRequest(LogRequest("https://logs.example.com/u/1.gz"), Path("/tmp"), pool));
  EXPECT_FALSE(LogUploadTask::QueueForRequest(LogRequest("https://logs.example.com/u/2.gz"), Path("/tmp"), pool));
  EXPECT_EQ(pool.ListTasks(), "LogUploadTask (idle)\n");
  const std::vector<std::string> errors = capture.Messages("ERROR");
  EXPECT_NE(std::find(errors.begin(), errors.end(), "Log upload task already running, not scheduling another one."),
            errors.end());
}

TEST(LogUploadRequestTest, TheSignedQueryOfTheAddressIsNeverLogged) {
  Taskmaster pool;  // never runs
  const LogCapture capture;
  const std::string signature = "X-Signature=9f86d081884c7d659a2feaa0c55ad015";
  EXPECT_TRUE(LogUploadTask::QueueForRequest(LogRequest("https://logs.example.com/u/1.gz?expires=1&" + signature),
                                             Path("/tmp"), pool));
  bool pathLogged = false;
  for (const auto& record : capture.Records()) {
    EXPECT_EQ(record.message.find(signature), std::string::npos) << record.message;
    // An exact match: the logged address ends before the "?", so the harmless "expires=1" is
    // dropped along with the signature.
    pathLogged = pathLogged || record.message == "upload path: https://logs.example.com/u/1.gz";
  }
  EXPECT_TRUE(pathLogged);
}

TEST(LogUploadRequestTest, RequestsAtTheSameTimeQueueOneUpload) {
  // A race need not show in one attempt, hence the rounds. Each has its own pool and must accept
  // one upload again, so an upload left queued in an earlier round's pool must not block it.
  for (int round = 0; round < 20; ++round) {
    Taskmaster pool;
    std::atomic<bool> go{false};
    std::atomic<int> queued{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
      threads.emplace_back([&] {
        // The threads spin until all four have been started, so their calls fall as close together
        // as possible.
        while (!go) {
          std::this_thread::yield();
        }
        if (LogUploadTask::QueueForRequest(LogRequest("logs.example.com/u.gz"), Path("/tmp"), pool)) {
          ++queued;
        }
      });
    }
    go = true;
    // Joined before the count is read and before the pool and flags they refer to go out of scope.
    for (std::thread& thread : threads) {
      thread.join();
    }
    // Both failures are caught: two when the check and the queueing can interleave, zero when the
    // requests shut each other out.
    ASSERT_EQ(queued, 1) << "round " << round;
  }
}

TEST(LogUploadRequestTest, AMalformedRequestIsLoggedAndDropped) {
  Taskmaster pool;
  const LogCapture capture;
  EXPECT_FALSE(LogUploadTask::QueueForRequest(LogRequest("no-path-here"), Path("/tmp"), pool));
  const std::vector<std::string> errors = capture.Messages("ERROR");
  EXPECT_NE(std::find(errors.begin(), errors.end(), "could not parse: no-path-here"), errors.end());
  // Carries no "UploadPath" at all, unlike the request above, whose address is there but has no
  // slash to split at.
  const DispatcherEvent missing("RequestLogs", nlohmann::json{{"RequestId", "r"}}, DispatcherEvent::kSourceEndpoint,
                                true);
  EXPECT_FALSE(LogUploadTask::QueueForRequest(missing, Path("/tmp"), pool));
  // Neither bad request left a task behind in the pool.
  EXPECT_EQ(pool.ListTasks(), "");
}

}  // namespace
}  // namespace zel::test
