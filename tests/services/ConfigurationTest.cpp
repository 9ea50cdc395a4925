// The configuration download in both dialects, the rewrite of "/v2" documents, and the holder's download through
// the account service.

#include "ServicesTestSupport.h"
#include "config/Configuration.h"
#include "config/HolderTestSupport.h"
#include "foundation/OutsideInputBounds.h"
#include "foundation/WholeFile.h"

#include <boost/property_tree/exceptions.hpp>
#include <boost/property_tree/json_parser/error.hpp>
#include <boost/property_tree/ptree.hpp>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace zel::test {
namespace {

using nlohmann::ordered_json;
namespace pt = boost::property_tree;

// The macro has to be defined when this file is compiled. ReadData resolves its names against this
// folder, including the one that climbs out to the config tests' data with "../../".
std::filesystem::path DataFolder() {
  return STOW_SERVICES_TEST_DATA;
}

// Reads in binary so that no line ending is changed, since callers compare the result byte for
// byte. A file that cannot be opened gives an empty string instead of an error, so a missing data
// file shows up as a failed comparison or a JSON parse error in the caller.
std::string ReadData(const std::string& name) {
  std::ifstream in(DataFolder() / name, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The parameter is a copy, so the translation is handed a named string of its own and the caller's
// input stays as it was for a later failure message.
std::string Translate(std::string document) {
  return AccountServices::ConfigurationVellocTranslation(document);
}

// A small "/v2" document: the events block, the given vaults and configurations.
std::string Document(const std::string& vaults, const std::string& configurations) {
  // Both arguments are pasted in unquoted and have to be complete JSON arrays, "[]" at the least.
  // The events block is there because without an events object the translation stops after its
  // first renames and builds no volumes or backup configurations.
  return R"({"system_preferences":{"events":{"jup":{"host":"https://jup.test"}}},"vaults":)" + vaults +
         R"(,"configurations":)" + configurations + "}";
}

std::string Vault(const std::string& id, const std::string& extra = "") {
  return R"({"id":")" + id +
         R"(","use_internal":false,"encrypted":false,"links":[{"rel":"publicURL","href":"https://)" + id +
         R"(.test/v"}])" + extra + "}";
}

// A non-empty extra must start with a comma, while rules must neither start nor end with one. The
// defaults leave out vault_id and schedule, so a case that depends on them passes them in extra.
// The retention of 7 days comes back as DaysToKeepOldFileVersions "7".
std::string Configuration(const std::string& id, const std::string& extra = "",
                          const std::string& rules = R"("inclusions":[],"exclusions":[])") {
  return R"({"id":")" + id + R"(","name":"n","enabled":true,)" + rules + R"(,"times":[],"retention":{"days":7})" +
         extra + "}";
}

// Compares whole texts, so a change in member order or spacing fails here even if the JSON means
// the same. The log checks add that an ordinary document is translated without a warning or an
// error.
TEST(ConfigurationTranslationTest, RealisticDocument) {
  LogCapture capture;
  EXPECT_EQ(Translate(FakeAccountService::SampleConfigurationV2()), ReadData("configuration-v2-translated.json"));
  EXPECT_TRUE(capture.Messages("WARN").empty());
  EXPECT_TRUE(capture.Messages("ERROR").empty());
}

// Each row's input is translated, parsed again and handed to the row's own check, so the checks
// look at values and not at formatting. The input has to be valid for the translation; documents
// it refuses have their own test below.
TEST(ConfigurationTranslationTest, SmallCases) {
  struct Row {
    const char* name;
    std::string input;
    // Gets the output as ordered_json, which keeps members in the order they were written. The
    // document is const here, and operator[] on a const object requires the key to exist, so a
    // member that may be absent is tested with contains().
    std::function<void(const ordered_json&)> check;
  };
  const Row rows[] = {
      {"names and values that are exactly a replaced name change alike",
       Document("[]", "[" + Configuration("c", R"(,"comment":"backup","other":"id","backups":"backup_x")") + "]"),
       [](const ordered_json& out) {
         // The translated document keeps the source array "configurations", with its names
         // replaced, beside the "BackupConfigurations" built from it. The renames match a whole
         // quoted text whether it is a key or a value: "backup" becomes "Backup" and "id" becomes
         // "Id", but "backup_x" and the key "backups" only contain a replaced name and stay.
         const ordered_json& configuration = out["configurations"][0];
         EXPECT_EQ(configuration["comment"], "Backup");
         EXPECT_EQ(configuration["other"], "Id");
         EXPECT_EQ(configuration["backups"], "backup_x");
         EXPECT_EQ(configuration["Id"], "c");
       }},
      {"scheme prefixes vanish everywhere",
       Document("[]",
                "[" +
                    Configuration("c", "",
                                  R"("inclusions":[{"path":"C:/http://x/https://y","type":"file"}],"exclusions":[])") +
                    "]"),
       [](const ordered_json& out) {
         EXPECT_EQ(out["SystemPreferences"]["Jup"]["HostName"], "jup.test");
         EXPECT_EQ(out["BackupConfigurations"][0]["Inclusions"][0]["Pattern"], "C:/x/y");
       }},
      {"texts true and false become booleans, numbers become texts",
       Document("[]", "[" + Configuration("c", R"(,"flag":"true","off":"false","n":30,"nothing":null)") + "]"),
       [](const ordered_json& out) {
         // A Boost property tree holds values as text, so the number 30 comes back as "30" and
         // null as "null". The texts "true" and "false" are the exception and leave as JSON
         // booleans, even where the source had them in quotes.
         const ordered_json& configuration = out["configurations"][0];
         EXPECT_EQ(configuration["flag"], true);
         EXPECT_EQ(configuration["off"], false);
         EXPECT_EQ(configuration["n"], "30");
         EXPECT_EQ(configuration["nothing"], "null");
         EXPECT_EQ(out["BackupConfigurations"][0]["DaysToKeepOldFileVersions"], "7");
       }},
      {"no vaults, no configurations", Document("[]", "[]"),
       [](const ordered_json& out) {
         // An empty array comes out as an empty text, because a property tree node without
         // children has nothing but its data. A reader of the result has to accept "" where it
         // would otherwise find a list.
         EXPECT_EQ(out["Volumes"], "");
         EXPECT_EQ(out["BackupConfigurations"], "");
         // For an object, back() is the value of the last member, and ordered_json makes that the
         // member written last.
         EXPECT_EQ(out.back(), "");
       }},
      {"no vaults: configurations have no volume", Document("[]", "[" + Configuration("c") + "]"),
       [](const ordered_json& out) { EXPECT_EQ(out["BackupConfigurations"][0]["VolumeUri"], ""); }},
      {"internal address chosen but missing",
       Document(R"([{"id":"v","use_internal":true,"encrypted":true,"links":[{"rel":"publicURL","href":"p"}]}])", "[]"),
       [](const ordered_json& out) {
         // use_internal is true but the vault has just a publicURL link. The address stays empty;
         // the public one is not used in its place.
         const ordered_json& volume = out["Volumes"][0];
         EXPECT_EQ(volume["Uri"], "");
         EXPECT_EQ(volume["EncryptionEnabled"], true);
         EXPECT_FALSE(volume.contains("DataServicesDomain"));
         EXPECT_EQ(volume["BackupVaultId"], "v");
       }},
      {"a later link of a kind wins; use_internal picks the internal one",
       Document(R"([{"id":"v","use_internal":true,"encrypted":false,"links":[{"rel":"internalURL","href":"a"},)"
                R"({"rel":"internalURL","href":"b"},{"rel":"publicURL","href":"p"}]}])",
                "[]"),
       [](const ordered_json& out) { EXPECT_EQ(out["Volumes"][0]["Uri"], "zel://b"); }},
      {"rule types other than file and folder give a pattern only",
       Document(
           "[]",
           "[" + Configuration("c", "", R"("inclusions":[],"exclusions":[{"path":"*.tmp","type":"wildcard"}])") + "]"),
       [](const ordered_json& out) {
         // The whole array is compared, so a further member beside Pattern would fail the row.
         EXPECT_EQ(out["BackupConfigurations"][0]["Exclusions"], ordered_json::parse(R"([{"Pattern":"*.tmp"}])"));
       }},
      {"schedule null, missing, empty or plain: manual",
       Document("[]", "[" + Configuration("a", R"(,"schedule":null)") + "," + Configuration("b") + "," +
                          Configuration("c", R"(,"schedule":{})") + "," + Configuration("d", R"(,"schedule":"x")") +
                          "]"),
       [](const ordered_json& out) {
         // The four configurations a to d carry a null schedule, none, an empty object and a plain
         // text. None of these gives the schedule any members, and they all lead to the same
         // single Manual entry with empty calendar fields.
         for (int i = 0; i < 4; ++i) {
           EXPECT_EQ(out["BackupConfigurations"][i]["Schedules"],
                     ordered_json::parse(R"([{"Frequency":"Manual","iCalRule":"","iCalStart":"","iCalTimezone":""}])"));
         }
       }},
      {"the first non-empty recurrence",
       Document("[]", "[" +
                          Configuration("c", R"(,"schedule":{"recurrence":["","","R2","R3"],"start":"s",)"
                                             R"("time_zone":"UTC"})") +
                          "]"),
       [](const ordered_json& out) {
         // Of "", "", "R2", "R3" the two empty entries are skipped and R2 is taken; R3 is dropped.
         // Unlike the manual default, an entry with a rule has no Frequency member.
         EXPECT_EQ(out["BackupConfigurations"][0]["Schedules"],
                   ordered_json::parse(R"([{"iCalRule":"R2","iCalStart":"s","iCalTimezone":"UTC"}])"));
       }},
      {"the events key, not an earlier value of that text",
       R"({"comment":"events","system_preferences":{"logging":{"level":"x"},"events":{"jup":{"host":"https://j"}}},)"
       R"("vaults":[],"configurations":[]})",
       [](const ordered_json& out) {
         // The text "events" appears first as the value of comment. Taking that place for the
         // events object would cut the document in the wrong spot, so the value must survive and
         // the real object further on must still be found.
         EXPECT_EQ(out["comment"], "events");
         EXPECT_EQ(out["SystemPreferences"]["Logging"]["Level"], "x");
         EXPECT_EQ(out["SystemPreferences"]["Jup"]["HostName"], "j");
       }},
      {"braces inside texts of the events object, blanks around the colon of its key",
       R"({"system_preferences":{"events" : {"jup":{"host":"https://j}{\"}"},"polling":{"active":1}}},)"
       R"("vaults":[],"configurations":[]})",
       [](const ordered_json& out) {
         // The host value holds a closing brace, an opening brace, an escaped quote and another
         // closing brace. Counting those as structure would end the events object too early and
         // lose the polling member that follows, which the next check looks for.
         EXPECT_EQ(out["SystemPreferences"]["Jup"]["HostName"], "j}{\"}");
         EXPECT_EQ(out["SystemPreferences"]["Polling"]["Active"], "1");
       }},
      {"an events key whose value is no object: the first renames only",
       R"({"events":null,"system_preferences":{"logging":{"level":"x"}},"vaults":[]})",
       [](const ordered_json& out) {
         // With no events object to work on, the translation ends after renaming the preference
         // keys. The document does not pass through the property tree: null stays null, the empty
         // vaults array stays an array, and no Volumes member is added.
         EXPECT_EQ(out,
                   ordered_json::parse(R"({"events":null,"SystemPreferences":{"Logging":{"Level":"x"}},"vaults":[]})"));
       }},
      {"no events: the first renames only",
       R"({"system_preferences":{"logging":{"level":"x"}},"vaults":[{"id":"v","host":"https://h"}]})",
       [](const ordered_json& out) {
         EXPECT_EQ(out,
                   ordered_json::parse(
                       R"({"SystemPreferences":{"Logging":{"Level":"x"}},"vaults":[{"id":"v","host":"https://h"}]})"));
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::string output;
    // A row that throws ends the whole test here, since there is no output to go on with. A failed
    // expectation inside a check lets the later rows run.
    ASSERT_NO_THROW(output = Translate(row.input)) << row.input;
    ordered_json parsed;
    ASSERT_NO_THROW(parsed = ordered_json::parse(output)) << output;
    row.check(parsed);
  }
}

// Two vaults are listed and the configurations differ in their vault_id. Each block has its own
// log capture, so its error count covers that block alone.
TEST(ConfigurationTranslationTest, ConfigurationsAreBoundToTheirOwnVault) {
  const std::string vaults = "[" + Vault("one") + "," + Vault("two") + "]";
  {
    LogCapture capture;
    const ordered_json out =
        ordered_json::parse(Translate(Document(vaults, "[" + Configuration("a", R"(,"vault_id":"one")") + "," +
                                                           Configuration("b", R"(,"vault_id":"two")") + "]")));
    EXPECT_EQ(out["BackupConfigurations"][0]["VolumeUri"], "zel://one.test/v");
    EXPECT_EQ(out["BackupConfigurations"][1]["VolumeUri"], "zel://two.test/v");
    EXPECT_EQ(out["Volumes"][0]["Uri"], "zel://one.test/v");
    EXPECT_TRUE(capture.Messages("ERROR").empty());
  }
  {
    // Without a link among several vaults: the last vault, and an error that says so.
    LogCapture capture;
    const ordered_json out = ordered_json::parse(Translate(Document(vaults, "[" + Configuration("a") + "]")));
    EXPECT_EQ(out["BackupConfigurations"][0]["VolumeUri"], "zel://two.test/v");
    EXPECT_EQ(capture.Messages("ERROR").size(), 1u);
  }
  {
    // A link to a vault the document does not list: no volume rather than another vault's.
    LogCapture capture;
    const ordered_json out =
        ordered_json::parse(Translate(Document(vaults, "[" + Configuration("a", R"(,"vault_id":"three")") + "]")));
    EXPECT_EQ(out["BackupConfigurations"][0]["VolumeUri"], "");
    EXPECT_EQ(capture.Messages("ERROR").size(), 1u);
  }
  {
    // One vault and no link: that vault, silently.
    LogCapture capture;
    const ordered_json out =
        ordered_json::parse(Translate(Document("[" + Vault("one") + "]", "[" + Configuration("a") + "]")));
    EXPECT_EQ(out["BackupConfigurations"][0]["VolumeUri"], "zel://one.test/v");
    EXPECT_TRUE(capture.Messages("ERROR").empty());
  }
}

// These refusals reach the caller as Boost property tree exceptions, not as the program's own
// Exception type. A missing member is reported as "No such node" with its name, and a value that
// does not convert as a failed conversion.
TEST(ConfigurationTranslationTest, DocumentsTheRewriteRefuses) {
  struct Row {
    const char* name;
    std::string input;
    std::string what;  // a part of the exception's text
  };
  const Row rows[] = {
      {"an empty events object beside other members", R"({"a":1,"events":{},"vaults":[],"configurations":[]})", ""},
      {"an events object never closed", R"({"events":{"jup":{"host":"h"})", ""},
      {"no vaults member", R"({"events":{"jup":{}},"configurations":[]})", "No such node (vaults)"},
      {"a schedule without recurrence",
       Document("[]", "[" + Configuration("c", R"(,"schedule":{"start":"s","time_zone":"z"})") + "]"),
       "No such node (recurrence)"},
      {"a vault without use_internal", Document(R"([{"id":"v","encrypted":true,"links":[]}])", "[]"),
       "No such node (use_internal)"},
      {"encrypted not a boolean", Document(R"([{"id":"v","use_internal":false,"encrypted":"maybe","links":[]}])", "[]"),
       "conversion of data to type"},
      {"a matching link without href",
       Document(R"([{"id":"v","use_internal":false,"encrypted":false,"links":[{"rel":"publicURL"}]}])", "[]"),
       "No such node (href)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    try {
      // Returning normally is the failure, hence the ADD_FAILURE behind the call. An exception
      // outside the ptree_error family is not caught here and fails the test as a whole.
      Translate(row.input);
      ADD_FAILURE() << "no exception";
    } catch (const pt::ptree_error& e) {
      EXPECT_NE(std::string(e.what()).find(row.what), std::string::npos) << e.what();
    }
  }
}

// The rewrite's text edits can move where texts begin and end: a backslash before "https://" escapes the quote
// after it once the scheme is gone, and arrays that stood in a text as the document came stand outside one in the
// text the reader gets. That text is bounded too, and refused before the reader recurses over it.
TEST(ConfigurationTranslationTest, ATextThatTheEditsNestDeeperIsRefusedBeforeItIsRead) {
  for (const char* scheme : {"https://", "http://"}) {
    SCOPED_TRACE(scheme);
    const std::size_t arrays = 100000;
    std::string document = R"({"events":{"jup":{}},"vaults":[],"configurations":[],"x":"\)" + std::string(scheme) +
                           R"("","y":)" + std::string(arrays, '[') + std::string(arrays, ']') + "}";
    // Shows that a check of the incoming text alone would let this document through. The refusal
    // expected below must therefore come from measuring the text again after the edits.
    ASSERT_LE(MeasureJsonDepth(document), kMaxJsonDepth) << "as it came, the arrays stand in a text";
    // The enclosing object counts as one level, so 100000 arrays give a depth of 100001.
    const std::string refusal =
        "JSON nested too deep in the account service's configuration document {depth=" + std::to_string(arrays + 1) +
        ", allowed=64}";
    const Exception e = ThrownError([&] { Translate(document); });
    EXPECT_NE(e.GetFullDescription().find(refusal), std::string::npos) << e.GetFullDescription();
  }
}

// ---- The download ----

using ConfigurationDownloadTest = AccountServicesTest;

// Versions 0, 1 and 3 share the v1 path; of the versions tried in this file, 2 alone selects the
// other dialect. The body is no JSON at all, which shows that it is neither parsed nor translated
// on this route.
TEST_F(ConfigurationDownloadTest, V1ReturnsTheBodyAsItStands) {
  for (const std::int32_t version : {0, 1, 3}) {
    SCOPED_TRACE(version);
    UseDialect(version);
    // OnlyRequest expects a single recorded request, so those of the previous round have to go
    // first.
    mFake.ClearRequests();
    mFake.SetConfiguration(1, "not JSON at all");
    EXPECT_EQ(AccountServices::GetConfiguration(mFake.Host(), mToken), "not JSON at all");
    const FakeRequest sent = OnlyRequest();
    EXPECT_EQ(sent.method, "GET");
    EXPECT_EQ(sent.path, "/v1.0/agent/configuration");
    EXPECT_EQ(sent.query, "");
    EXPECT_FALSE(sent.HasHeader("X-Project-Id"));
    EXPECT_FALSE(sent.HasHeader("X-Agent-Id"));
  }
}

// The fake serves its sample document here, so the result must equal the file that the direct
// translation is compared with. Project and agent are sent twice, in the path and as headers.
TEST_F(ConfigurationDownloadTest, V2IsTranslated) {
  UseDialect(2);
  EXPECT_EQ(AccountServices::GetConfiguration(mFake.Host(), mToken), ReadData("configuration-v2-translated.json"));
  const FakeRequest sent = OnlyRequest();
  EXPECT_EQ(sent.path, "/v2/project-9/agents/agent-7/configuration");
  EXPECT_EQ(sent.Header("X-Project-Id"), "project-9");
  EXPECT_EQ(sent.Header("X-Agent-Id"), "agent-7");
  EXPECT_EQ(sent.Header("X-Auth-Token"), PlainText(mToken));

  // Before any authentication the agent segment is empty; the request goes out all the same.
  mFake.ClearRequests();
  // The empty agent id keeps its place in the path, which gives the double slash. The scripted
  // body has no events object and no name to replace, so it returns as it was, with 1 still a
  // number.
  ApiDialect::Set(2, "");
  mFake.Script("GET", ".*", FakeAnswer::Body(200, R"({"a":1})"));
  EXPECT_EQ(AccountServices::GetConfiguration(mFake.Host(), mToken), R"({"a":1})");
  EXPECT_EQ(OnlyRequest().path, "/v2/project-9/agents//configuration");
}

TEST_F(ConfigurationDownloadTest, Failures) {
  UseDialect(1);
  {
    LogCapture capture;
    mFake.Script("GET", ".*", FakeAnswer::Status(404));
    const Exception e = ThrownError([&] { AccountServices::GetConfiguration(mFake.Host(), mToken); });
    EXPECT_EQ(e.GetOriginatingErrorCode(), ExCode::UnexpectedApiStatus);
    EXPECT_EQ(e.GetOriginatingDescription(),
              "API: Could not download the agent's configuration. Server returned HTTP 404");
    // The error was passed on with a frame of context, so the outermost code is Rethrown. The
    // status failure stays readable through the originating code and description, and callers that
    // want the cause have to ask for those.
    EXPECT_EQ(e.GetErrorCode(), ExCode::Rethrown);
    EXPECT_EQ(MessagesStartingWith(capture, "DEBUG", "config request failure: "),
              std::vector<std::string>{"config request failure: 404"});
  }
  {
    // An empty success fails the check, without a context frame.
    mFake.Script("GET", ".*", FakeAnswer::Status(204));
    ExpectError([&] { AccountServices::GetConfiguration(mFake.Host(), mToken); }, ExCode::AssertFailed,
                "!configuration_document.empty()");
  }
  {
    // The rewrite's errors pass unchanged.
    UseDialect(2);
    // The missing vaults member makes the property tree throw ptree_bad_path. It arrives without
    // being wrapped in the program's Exception, so a caller has to be ready for both families.
    mFake.Script("GET", ".*", FakeAnswer::Body(200, R"({"events":{"jup":{}},"configurations":[]})"));
    EXPECT_THROW(AccountServices::GetConfiguration(mFake.Host(), mToken), pt::ptree_bad_path);
  }
  // A document nested deeper than the bound is refused before any reader recurses over it: the rewrite's, the
  // holder's.
  for (const std::int32_t version : {1, 2}) {
    SCOPED_TRACE(version);
    UseDialect(version);
    // The depth is checked in the v1 dialect too, although that body is otherwise returned unread.
    // With the enclosing object the reported depths are 3001 and 100001, both far above the 64
    // allowed.
    const std::size_t depth = version == 1 ? 3000 : 100000;
    mFake.Script("GET", ".*",
                 FakeAnswer::Body(200, R"({"events":{"jup":{}},"configurations":[],"x":)" + std::string(depth, '[') +
                                           std::string(depth, ']') + "}"));
    ExpectError([&] { AccountServices::GetConfiguration(mFake.Host(), mToken); }, ExCode::MalformedData,
                "JSON nested too deep in the account service's configuration document {depth=" +
                    std::to_string(depth + 1) + ", allowed=64}");
  }
}

TEST_F(ConfigurationDownloadTest, TheHolderDownloadsThroughTheAccountService) {
  // A registered bootstrap file that names the fake as its API host.
  TempFolder folder("services-holder");
  nlohmann::json bootstrap = nlohmann::json::parse(ReadData("../../config/data/bootstrap-registered.json"));
  // Replaces the host from the data file, so that the holder's download goes to the fake and not
  // to the name stored there.
  bootstrap["ApiHostName"] = mFake.Host();
  const std::filesystem::path file = folder.Get() / "bootstrap.json";
  // The stream is a temporary and closes at the end of this statement, so the file is complete on
  // disk before Bootstrap reads it.
  std::ofstream(file) << bootstrap.dump();

  UseDialect(2);
  TestHolder holder;
  // The order matters: the downloader, the bootstrap settings with the host, and the token have to
  // be in place before DownloadConfiguration uses them.
  AccountServices::InstallConfigurationDownloader(holder.Get());
  holder.Get().Bootstrap(Path(file.string()));
  holder.Get().SetAuthToken(mToken);
  holder.Get().DownloadConfiguration();
  EXPECT_TRUE(holder.Get().IsInitialized());
  const pt::ptree configurations = holder.Get().GetSection("BackupConfigurations");
  // Stops the test if the section is empty, because front() on an empty tree is undefined.
  ASSERT_EQ(configurations.size(), 2u);
  EXPECT_EQ(configurations.front().second.get<std::string>("VolumeUri"),
            "zel://storage.example.test/v1/AUTH_account-1/vault-1");
  EXPECT_EQ(holder.LoadedPublications(), 1u);
}

TEST_F(ConfigurationDownloadTest, WithoutSeamTheBootstrapSettingsComeFromTheProcessWideHolder) {
  AccountServices::SetSeams({});
  // The holder is shared by the whole process, so a test that ran earlier may have bootstrapped
  // it. The assertion can be expected only while it is not; otherwise no download is attempted
  // here.
  if (!Configuration::GetInstance().IsBootstrapped()) {
    ExpectError([&] { AccountServices::GetConfiguration(mFake.Host(), mToken); }, ExCode::AssertFailed,
                "IsBootstrapped()");
  }
  // The missing bootstrap settings are noticed before anything is sent, so the fake has seen no
  // request.
  EXPECT_TRUE(mFake.Requests().empty());
}

}  // namespace
}  // namespace zel::test
