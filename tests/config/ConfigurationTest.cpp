#include "config/Configuration.h"

#include "HolderTestSupport.h"
#include "config/BootstrapConfig.h"
#include "crypto/SecureString.h"
#include "foundation/Checks.h"
#include "foundation/CleanString.h"
#include "foundation/Exception.h"
#include "foundation/OutsideInputBounds.h"
#include "foundation/Path.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"

#include <boost/property_tree/ptree.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <latch>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/inotify.h>
#include <unistd.h>

namespace {

namespace ExCode = zel::ExCode;
using zel::CleanString;
using zel::test::LogCapture;
using zel::test::TestHolder;

constexpr char kVolumeSecret[] = "volume-secret-4f81";
constexpr char kHostName[] = "api.example.test";
constexpr char kAuthToken[] = "auth-token-19c2";

std::string Document(const std::string& marker) {
  return R"({"Marker": ")" + marker + R"(", "SystemPreferences": {"Jup": {"Url": "https://jup.example.test/a"}},
             "Volumes": [{"Uri": "vol://one/a/b/c", "Password": ")" +
         kVolumeSecret + R"(", "EncryptionEnabled": true}, {"Uri": "vol://two/a/b/d"}]})";
}

std::string Marker(zel::Configuration& holder) {
  return holder.GetSection("Marker").data();
}

void WriteConfigText(const std::filesystem::path& file, const std::string& text) {
  std::ofstream(file, std::ios::binary) << text;
}

std::string ReadConfigText(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Whether any record of the capture mentions the text.
bool LogMentions(const LogCapture& log, const std::string& text) {
  for (const auto& record : log.Records()) {
    if (record.message.find(text) != std::string::npos) {
      return true;
    }
  }
  return false;
}

TEST(ConfigurationTest, AFailedLoadKeepsTheDocumentAndPublishesNothing) {
  TestHolder holder;
  EXPECT_FALSE(holder.Get().LoadConfiguration(R"({"Marker": "open")"));
  EXPECT_FALSE(holder.Get().IsInitialized());
  EXPECT_EQ(holder.LoadedPublications(), 0u);

  struct Row {
    std::string name;
    std::string source;
    std::optional<std::string> marker;  // the marker after a successful load; nothing: the load fails
  };
  const std::vector<Row> rows = {
      {"text", Document("from-text"), "from-text"},
      {"object without its closing brace", Document("x").substr(0, Document("x").size() - 1), std::nullopt},
      {"not JSON at all", "Marker: nope", std::nullopt},
      {"empty text", "", std::nullopt},
      {"text again", Document("again"), "again"},
  };
  std::string current;
  std::size_t publications = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    LogCapture log;
    EXPECT_EQ(holder.Get().LoadConfiguration(row.source), row.marker.has_value());
    if (row.marker) {
      current = *row.marker;
      ++publications;
    } else {
      const std::vector<std::string> warnings = log.Messages("WARN");
      ASSERT_EQ(warnings.size(), 1u);
      EXPECT_EQ(warnings[0].rfind("Unable to read configuration from: [configuration text, " +
                                      std::to_string(row.source.size()) + " bytes]",
                                  0),
                0u)
          << warnings[0];
    }
    // A document given as text is never logged: it carries the volume passwords.
    EXPECT_FALSE(LogMentions(log, kVolumeSecret));
    EXPECT_TRUE(holder.Get().IsInitialized());
    EXPECT_EQ(Marker(holder.Get()), current);
    EXPECT_EQ(holder.LoadedPublications(), publications);
  }
}

TEST(ConfigurationTest, SanitizedJsonDropsVolumePasswordsOnly) {
  TestHolder holder;
  LogCapture log;
  ASSERT_TRUE(holder.Get().LoadConfiguration(Document("m")));

  const std::string sanitized = holder.Get().GetSanitizedConfigurationJson();
  EXPECT_EQ(sanitized.find(kVolumeSecret), std::string::npos);
  EXPECT_EQ(sanitized.find("\"Password\""), std::string::npos);
  EXPECT_NE(sanitized.find("\"vol://one/a/b/c\""), std::string::npos) << sanitized;
  EXPECT_NE(sanitized.find("\"https://jup.example.test/a\""), std::string::npos) << "no \\/ escapes";
  EXPECT_NE(sanitized.find("\"EncryptionEnabled\": \"true\""), std::string::npos) << sanitized;
  EXPECT_FALSE(LogMentions(log, kVolumeSecret));
  const std::vector<std::string> info = log.Messages("INFO");
  ASSERT_FALSE(info.empty());
  EXPECT_EQ(info.back(), "Configuration parsed and loaded:\n\n" + sanitized + "\n\n");

  // The document itself still holds them for the commands that need them.
  EXPECT_EQ(holder.Get().GetSection("Volumes").front().second.get<std::string>("Password"), kVolumeSecret);
  EXPECT_NE(holder.Get().GetConfigurationJson().find(kVolumeSecret), std::string::npos);

  // Without "Volumes" there is nothing to show.
  ASSERT_TRUE(holder.Get().LoadConfiguration(R"({"Marker": "no volumes"})"));
  EXPECT_EQ(holder.Get().GetSanitizedConfigurationJson(), "");
  EXPECT_EQ(log.Messages("INFO").back(), "Configuration parsed and loaded:\n\n\n\n");
}

TEST(ConfigurationTest, GetSectionOfAMissingPathIsEmptyAndLogged) {
  TestHolder holder;
  ASSERT_TRUE(holder.Get().LoadConfiguration(R"({"Volumes": []})"));
  LogCapture log;
  EXPECT_TRUE(holder.Get().GetSection("SystemPreferences.Logging").empty());
  EXPECT_EQ(log.Messages("WARN"),
            std::vector<std::string>{"Configuration Section not found: SystemPreferences.Logging"});
}

// A holder bootstrapped from an unregistered file in a folder of its own, with a downloader that answers what the
// test sets and records its calls.
class BootstrappedTest : public ::testing::Test {
 protected:
  BootstrappedTest()
      : mFolder("config-holder"), mHolder([this](const std::string& host, const CleanString& token) {
          ++mDownloads;
          mHost = host;
          mToken = std::string(token.data(), token.size());
          if (mDownloadError) {
            throw *mDownloadError;
          }
          return mAnswer;
        }) {}

  void SetUp() override {
    WriteConfigText(BootstrapFile(), R"({"ApiHostName": ")" + std::string(kHostName) +
                                         R"(", "Username": "operator", "IsRegistered": false, "Password": "pw"})");
    Holder().Bootstrap(zel::Path(BootstrapFile().string()));
    Holder().SetAuthToken(kAuthToken);
  }

  zel::Configuration& Holder() { return mHolder.Get(); }
  std::filesystem::path BootstrapFile() const { return mFolder.Get() / "bootstrap.json"; }
  std::filesystem::path DebugFile() const { return mFolder.Get() / "config.json"; }

  zel::test::TempFolder mFolder;
  TestHolder mHolder;
  std::string mAnswer = Document("downloaded");
  std::optional<zel::Exception> mDownloadError;
  int mDownloads = 0;
  std::string mHost;
  std::string mToken;
};

TEST_F(BootstrappedTest, LoadPrefersConfigJsonBesideTheBootstrapFile) {
  struct Row {
    std::string name;
    std::optional<std::string> debugFile;
    int downloads;
    std::string marker;
  };
  const std::vector<Row> rows = {
      {"debug file", Document("debug"), 0, "debug"},
      {"malformed debug file", "{\"Marker\": ", 1, "downloaded"},
      {"no debug file", std::nullopt, 1, "downloaded"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::filesystem::remove(DebugFile());
    if (row.debugFile) {
      WriteConfigText(DebugFile(), *row.debugFile);
    }
    mDownloads = 0;
    const std::size_t publications = mHolder.LoadedPublications();
    LogCapture log;
    Holder().LoadConfiguration();
    EXPECT_EQ(mDownloads, row.downloads);
    EXPECT_EQ(Marker(Holder()), row.marker);
    EXPECT_EQ(mHolder.LoadedPublications(), publications + 1);
    EXPECT_FALSE(LogMentions(log, kVolumeSecret));
    const std::string announcement = row.debugFile ? "Using debug config file: " : "Debug config file not found: ";
    EXPECT_TRUE(LogMentions(log, announcement + DebugFile().string()));
    // A file that does not load is named in its warning.
    const std::vector<std::string> warnings = log.Messages("WARN");
    EXPECT_EQ(std::count_if(warnings.begin(), warnings.end(),
                            [&](const std::string& line) {
                              return line.rfind("Unable to read configuration from: " + DebugFile().string(), 0) == 0;
                            }),
              row.downloads == 1 && row.debugFile ? 1 : 0);
  }
  EXPECT_EQ(mHost, kHostName);
  EXPECT_EQ(mToken, kAuthToken);
}

TEST_F(BootstrappedTest, DownloadFailuresKeepTheDocument) {
  ASSERT_TRUE(Holder().LoadConfiguration(Document("before")));
  const std::size_t publications = mHolder.LoadedPublications();

  mAnswer = "{\"Marker\": \"half";
  zel::test::ExpectError([&] { Holder().DownloadConfiguration(); }, ExCode::MalformedData,
                         "Could not parse configuration");

  mAnswer = "";
  zel::test::ExpectError([&] { Holder().DownloadConfiguration(); }, ExCode::AssertFailed, "!json_doc.empty()");

  mDownloadError = zel::Exception("here", "here", 1, ExCode::UnexpectedApiStatus, "status 500");
  if (const auto error = zel::test::CatchError([&] { Holder().DownloadConfiguration(); })) {
    EXPECT_EQ(error->GetOriginatingErrorCode(), ExCode::UnexpectedApiStatus);
    EXPECT_EQ(error->GetErrorCode(), ExCode::Rethrown);
  }
  mDownloadError.reset();

  Holder().SetAuthToken("");
  zel::test::ExpectError([&] { Holder().DownloadConfiguration(); }, ExCode::AssertFailed, "!mAuthToken.empty()");

  EXPECT_EQ(Marker(Holder()), "before");
  EXPECT_EQ(mHolder.LoadedPublications(), publications);

  TestHolder unbootstrapped([](const std::string&, const CleanString&) { return Document("x"); });
  unbootstrapped.Get().SetAuthToken(kAuthToken);
  zel::test::ExpectError([&] { unbootstrapped.Get().DownloadConfiguration(); }, ExCode::AssertFailed,
                         "mIsBootstrapped");
}

// A downloaded text of the form that once named a local file to load ("FILE:" and a path) is refused as it stands:
// no file is opened, the refusal reads the same whether the file exists or not (it tells the service nothing of the
// machine's files), the document in force stays and nothing is published. Only config.json beside the bootstrap file
// is read from disk; a text given to the load directly is refused alike.
TEST_F(BootstrappedTest, ATextNamingALocalFileIsRefusedWithoutOpeningIt) {
  ASSERT_TRUE(Holder().LoadConfiguration(Document("before")));
  const std::size_t publications = mHolder.LoadedPublications();
  const std::filesystem::path planted = mFolder.Get() / "planted.json";
  WriteConfigText(planted, Document("planted"));
  const int watcher = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watcher, 0);
  ASSERT_GE(::inotify_add_watch(watcher, mFolder.Get().c_str(), IN_OPEN | IN_ACCESS), 0);
  const std::string reason =
      "A configuration given as text may not name a local file (\"FILE:\"); only config.json in the agent's folder "
      "is read from disk";
  for (const std::string& text : {"FILE:" + planted.string(), "FILE:" + (mFolder.Get() / "absent.json").string()}) {
    SCOPED_TRACE(text);
    LogCapture log;
    mAnswer = text;
    zel::test::ExpectError([&] { Holder().DownloadConfiguration(); }, ExCode::MalformedData,
                           "Configuration refused: " + reason);
    EXPECT_FALSE(Holder().LoadConfiguration(text));
    EXPECT_EQ(Marker(Holder()), "before");
    const std::string line = "Configuration refused; the one in force stays: " + reason +
                             " {source=[configuration text, " + std::to_string(text.size()) + " bytes]}";
    EXPECT_EQ(log.Messages("ERROR"), std::vector<std::string>(2, line));
  }
  EXPECT_EQ(mHolder.LoadedPublications(), publications);
  std::vector<std::string> touched;
  alignas(inotify_event) char events[4096];
  for (ssize_t n; (n = ::read(watcher, events, sizeof events)) > 0;) {
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(events + at);
      touched.emplace_back(event->len != 0 ? event->name : "");
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
  ::close(watcher);
  EXPECT_TRUE(touched.empty()) << ::testing::PrintToString(touched);
}

// The downloaded document reaches the log once per load, at one level, sanitised and cut for a log line: a large
// document can neither flood the log nor hold its line in memory whole.
TEST_F(BootstrappedTest, ADownloadedDocumentIsLoggedOnceWithoutPasswordsAndCut) {
  const std::size_t notes = 3 * zel::kMaxLoggedOutsideBytes;
  mAnswer = Document("downloaded");
  mAnswer.insert(mAnswer.size() - 1, R"(, "Notes": ")" + std::string(notes, 'n') + "\"");
  LogCapture log;
  Holder().DownloadConfiguration();
  EXPECT_EQ(Marker(Holder()), "downloaded");
  std::vector<std::string> shown;
  for (const auto& record : log.Records()) {
    EXPECT_LE(record.message.size(), zel::kMaxLoggedOutsideBytes + 100) << record.level;
    if (record.message.find("vol://one/a/b/c") != std::string::npos) {
      shown.push_back(record.level + " " + record.message.substr(0, record.message.find('\n')));
    }
  }
  EXPECT_EQ(shown, std::vector<std::string>{"INFO Configuration parsed and loaded:"});
  EXPECT_TRUE(LogMentions(log, " more bytes left out]\n\n"));
  EXPECT_FALSE(LogMentions(log, kVolumeSecret));
  EXPECT_EQ(Holder().GetSection("Notes").data().size(), notes);  // the document itself is whole
}

// A document nested deeper than the bound of outside JSON is refused before it is read, whichever way it comes: the
// document in force stays, nothing is published, and each load adds a few short lines to the log however deep the
// document (3,000 levels once wrote 36 MB of log per load; 100,000 levels crashed the reader).
TEST_F(BootstrappedTest, ADocumentNestedTooDeepIsRefusedWithABoundedLog) {
  ASSERT_TRUE(Holder().LoadConfiguration(Document("before")));
  const std::size_t publications = mHolder.LoadedPublications();
  const auto deep = [](std::size_t arrays) {
    std::string document = Document("deep");
    document.insert(document.size() - 1, R"(, "Deep": )" + std::string(arrays, '[') + std::string(arrays, ']'));
    return document;
  };
  enum class Way { Text, ConfigJson, Download };
  struct Row {
    const char* name;
    Way way;
    std::size_t arrays;
  };
  const std::vector<Row> rows = {
      {"text, 3,000 deep", Way::Text, 3000},
      {"download, 3,000 deep", Way::Download, 3000},
      {"download, 100,000 deep", Way::Download, 100000},
      {"config.json, 100,000 deep", Way::ConfigJson, 100000},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string reason =
        "JSON nested too deep in the configuration document {depth=" + std::to_string(row.arrays + 1) + ", allowed=64}";
    LogCapture log;
    switch (row.way) {
      case Way::Text:
        EXPECT_FALSE(Holder().LoadConfiguration(deep(row.arrays)));
        break;
      case Way::ConfigJson:
        WriteConfigText(DebugFile(), deep(row.arrays));
        EXPECT_FALSE(Holder().TryLoadDebugConfiguration());
        std::filesystem::remove(DebugFile());
        break;
      case Way::Download:
        mAnswer = deep(row.arrays);
        zel::test::ExpectError([&] { Holder().DownloadConfiguration(); }, ExCode::MalformedData,
                               "Configuration refused: " + reason);
        break;
    }
    EXPECT_EQ(Marker(Holder()), "before");
    EXPECT_EQ(mHolder.LoadedPublications(), publications);
    const std::vector<std::string> errors = log.Messages("ERROR");
    EXPECT_EQ(std::count_if(errors.begin(), errors.end(),
                            [&](const std::string& line) {
                              return line.rfind("Configuration refused; the one in force stays: " + reason, 0) == 0;
                            }),
              1)
        << ::testing::PrintToString(errors);
    std::size_t bytes = 0;
    for (const auto& record : log.Records()) {
      bytes += record.message.size();
    }
    EXPECT_LT(bytes, 4096u);
  }
}

// A refusal that quotes a value of the document (as the agent's check quotes a host name that is no host name) is
// logged in lines of a bounded size however long the value, by the load and by every site the refusal passes on
// its way up.
TEST_F(BootstrappedTest, ARefusalQuotingALongValueIsLoggedInBoundedLines) {
  ASSERT_TRUE(Holder().LoadConfiguration(Document("before")));
  Holder().SetDocumentCheck([](const boost::property_tree::ptree& document) {
    const std::string host = document.get<std::string>("Host", "");
    if (!host.empty()) {
      ZEL_THROW(ExCode::MalformedData, "Host is not a host name {host_name=" + host + "}");
    }
  });
  mAnswer = Document("refused");
  mAnswer.insert(mAnswer.size() - 1, R"(, "Host": ")" + std::string(1024 * 1024, 'h') + "\"");
  LogCapture log;
  EXPECT_THROW(Holder().LoadConfiguration(), zel::Exception);
  EXPECT_EQ(Marker(Holder()), "before");
  const std::vector<zel::test::LogRecord> records = log.Records();
  EXPECT_FALSE(records.empty());
  for (const auto& record : records) {
    EXPECT_LE(record.message.size(), zel::kMaxLogLineBytes + 64) << record.level;
  }
}

TEST_F(BootstrappedTest, RegistrationUserAgentAndSaves) {
  // The known value: SHA-1 of the reversed key "8-yek-tnega", Base64, "/" as "!", padded to 36.
  Holder().SetAgentRegistration(zel::SecureString(CleanString("agent-key-8")), 42, "", "account-7");
  EXPECT_EQ(Holder().GetUserAgentUuid(), "ZgfoYY1pMKc!DEuOmrLAbHmjzJ0=========");
  EXPECT_EQ(Holder().GetBootstrapConfig().mHostName, kHostName);  // an empty host name keeps the stored one
  EXPECT_EQ(Holder().GetBootstrapConfig().mAgentId, 42u);
  EXPECT_EQ(ReadConfigText(BootstrapFile()).find("\"Password\""), std::string::npos) << "saved in registered form";

  zel::test::ExpectError(
      [&] { Holder().SetAgentRegistration(zel::SecureString(CleanString("other")), 7, "other.test", ""); },
      ExCode::AssertFailed, "!mBootstrapConfig.mIsRegistered");
  EXPECT_EQ(Holder().GetBootstrapConfig().mAgentId, 42u);
  EXPECT_EQ(Holder().GetBootstrapConfig().mHostName, kHostName);

  // An account identifier is saved only when it changes.
  std::filesystem::remove(BootstrapFile());
  Holder().SetAccountId("account-8");
  EXPECT_TRUE(std::filesystem::exists(BootstrapFile()));
  std::filesystem::remove(BootstrapFile());
  Holder().SetAccountId("account-8");
  Holder().SetAccountId("");
  EXPECT_FALSE(std::filesystem::exists(BootstrapFile()));
  EXPECT_EQ(Holder().GetAccountId(), "account-8");

  EXPECT_FALSE(Holder().VolumeHasPassword("vol://one/a/b/c"));
  Holder().SetVolumeEncryptionPassword("vol://one/a/b/c", kVolumeSecret);
  EXPECT_TRUE(Holder().VolumeHasPassword("vol://one/a/b/c"));
  EXPECT_TRUE(Holder().GetVolumePassword("vol://one/a/b/c") == std::string(kVolumeSecret));
  const std::string saved = ReadConfigText(BootstrapFile());
  EXPECT_NE(saved.find("vol://one/a/b/c"), std::string::npos);
  EXPECT_EQ(saved.find(kVolumeSecret), std::string::npos);
}

// Every locking operation at once, from several threads: the password setter, the lookups, the account
// identifier with its save, the tokens and a download. The holder's lock order (bootstrap, token, tree) keeps
// them from deadlocking, and every change lands in memory and in the saved file.
TEST_F(BootstrappedTest, ConcurrentUseKeepsTheLockOrderAndEveryChange) {
  Holder().SetAgentRegistration(zel::SecureString(CleanString("agent-key-8")), 42, "", "account-0");
  // Few rounds for the operations that save: every save encrypts each stored secret anew and checks the key
  // pair, which is slow under the sanitizers. The others run meanwhile, many times over.
  constexpr int kSaves = 4;
  constexpr int kRounds = 40;
  const auto volume = [](int i) { return "vol://v" + std::to_string(i); };
  std::latch start(4);
  std::vector<std::string> failures(4);
  const auto run = [&](int index, int rounds, const std::function<void(int)>& step) {
    return std::thread([&, index, rounds, step] {
      start.arrive_and_wait();
      try {
        for (int i = 0; i < rounds; ++i) {
          step(i);
        }
      } catch (const std::exception& error) {
        failures[index] = error.what();
      }
    });
  };
  std::vector<std::thread> threads;
  threads.push_back(run(0, kSaves, [&](int i) { Holder().SetVolumeEncryptionPassword(volume(i), kVolumeSecret); }));
  threads.push_back(run(1, kRounds, [&](int i) {
    if (Holder().VolumeHasPassword(volume(i % kSaves))) {
      EXPECT_TRUE(Holder().GetVolumePassword(volume(i % kSaves)) == std::string(kVolumeSecret));
    }
    Holder().ReadBootstrapConfig([](const zel::BootstrapConfig& settings) { EXPECT_TRUE(settings.mIsRegistered); });
    Holder().GetSection("SystemPreferences");
  }));
  threads.push_back(run(2, kSaves, [&](int i) {
    Holder().SetAccountId(CleanString("account-" + std::to_string(i + 1)));
    Holder().SetAuthToken(kAuthToken);
    EXPECT_FALSE(Holder().GetAccountId().empty());
  }));
  threads.push_back(run(3, kRounds, [&](int) { Holder().DownloadConfiguration(); }));
  for (std::thread& thread : threads) {
    thread.join();
  }
  for (const std::string& failure : failures) {
    EXPECT_EQ(failure, "");
  }

  EXPECT_EQ(mDownloads, kRounds);
  EXPECT_EQ(Holder().GetAccountId(), "account-" + std::to_string(kSaves));
  const zel::BootstrapConfig saved =
      zel::BootstrapConfig::FromFile(zel::Path(BootstrapFile().string()), zel::test::FixedKeySource());
  EXPECT_EQ(saved.mAccountId.Get(), "account-" + std::to_string(kSaves));
  for (int i = 0; i < kSaves; ++i) {
    EXPECT_TRUE(Holder().VolumeHasPassword(volume(i))) << i;
    EXPECT_TRUE(saved.VolumeHasPassword(volume(i))) << i;
  }
}

TEST(ConfigurationTest, BootstrapStateIsAsserted) {
  TestHolder holder;
  EXPECT_FALSE(holder.Get().IsBootstrapped());
  zel::test::ExpectError([&] { holder.Get().GetBootstrapConfig(); }, ExCode::AssertFailed, "IsBootstrapped()");
  zel::test::ExpectError([&] { holder.Get().GetUserAgentUuid(); }, ExCode::AssertFailed, "IsBootstrapped()");
  zel::test::ExpectError([&] { holder.Get().Bootstrap(zel::Path("/nonexistent/bootstrap.json")); }, ExCode::Rethrown);
  EXPECT_FALSE(holder.Get().IsBootstrapped());
  // Without a bootstrap file there is no folder to find "config.json" in.
  EXPECT_FALSE(holder.Get().TryLoadDebugConfiguration());
}

TEST(ConfigurationTest, StreamInputSetsAJsonAuthToken) {
  TestHolder holder;
  std::istringstream in("{\"a\": 1,\n  \"b\": 2}");
  in >> holder.Get();
  EXPECT_EQ(holder.Get().GetAuthToken(), "JSON:{\"a\":1,\"b\":2}");
}

}  // namespace
