// The browse-folder command over the local file system: the listing it answers with (names, sizes, MIME texts,
// UTC times), what it leaves out or refuses (invalid UTF-8, protected paths), and the two events of a failure.

#include "CommandsTestSupport.h"
#include "commands/BrowseFolderCommand.h"
#include "tasks/RefusalTeller.h"

#include <gtest/gtest.h>
#include <boost/make_shared.hpp>

#include <algorithm>
#include <map>

#include <fcntl.h>
#include <sys/stat.h>

namespace zel::test {
namespace {

constexpr std::time_t kModified = 1425565353;  // 2015-03-05 14:22:33 UTC

// The local file system with faults: folders whose entries cannot be counted, by path, with the code given.
class CountFaultFs : public WindowsFs {
 public:
  using WindowsFs::WindowsFs;
  std::uint64_t GetNumItemsInDirectory(const Path& path) override {
    const auto fault = faults.find(path.GetText());
    if (fault != faults.end()) {
      throw Exception("CountFaultFs", "CountFaultFs::GetNumItemsInDirectory", 0, fault->second,
                      "Directory inaccessible: " + path.GetText());
    }
    return WindowsFs::GetNumItemsInDirectory(path);
  }
  std::map<std::string, ExCode::Type> faults;
};

void SetModified(const std::filesystem::path& path, std::time_t seconds) {
  const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

class BrowseFolderTest : public ::testing::Test {
 protected:
  BrowseFolderTest()
      : mTree(mWorld.Root() / "tree"),
        mFs(boost::make_shared<CountFaultFs>(Path(mWorld.Root().string()))),
        mCommand(boost::make_shared<BrowseFolderCommand>(mFs, mWorld.Services())) {
    WriteFile(mTree / "a.txt", std::string(1024, 'a'));
    SetModified(mTree / "a.txt", kModified);
    for (int i = 0; i < 5; ++i) {
      WriteFile(mTree / "five" / ("f" + std::to_string(i)), "x");
    }
    std::filesystem::create_directories(mTree / "closed");
    mFs->faults[(mTree / "closed").string()] = ExCode::ListDirFailed;
    std::filesystem::create_directory_symlink("five", mTree / "link-to-five");
    WriteFile(mTree / "bad-\xff\xfe.bin", "x");
  }

  std::vector<Published> Browse(const json& payload) {
    mCommand->OnBrowseFolder(Request("BrowseFolder", "req-1", payload));
    return mWorld.TakePublished();
  }
  static std::map<std::string, json> ItemsByName(const json& payload) {
    std::map<std::string, json> items;
    for (const json& item : payload.at("Items")) {
      items[item.at("Name").get<std::string>()] = item;
    }
    return items;
  }

  CommandWorld mWorld;
  std::filesystem::path mTree;
  boost::shared_ptr<CountFaultFs> mFs;
  boost::shared_ptr<BrowseFolderCommand> mCommand;
};

TEST_F(BrowseFolderTest, AFolderIsListedWithCountsSizesAndUtcTimes) {
  // Times do not depend on the machine's zone: here one hour east of UTC.
  ScopedEnv zone("TZ", "UTC-1");
  ::tzset();
  LogCapture capture;
  const std::vector<Published> published = Browse(json{{"Pattern", mTree.string()}});
  ::tzset();

  ASSERT_EQ(published.size(), 1u);
  const DispatcherEvent& response = published[0].event;
  EXPECT_EQ(response.GetName(), "FolderBrowsed");
  EXPECT_EQ(response.GetRequestId(), "req-1");
  EXPECT_TRUE(response.GetSucceeded());
  EXPECT_FALSE(published[0].serialize);
  EXPECT_EQ(response.GetPayload().at("Folder"), mTree.string() + "/");

  const std::map<std::string, json> items = ItemsByName(response.GetPayload());
  std::vector<std::string> names;
  for (const auto& [name, item] : items) {
    names.push_back(name);
    EXPECT_FALSE(item.contains("Invalid"));
    if (item.contains("TimeCreated")) {
      EXPECT_EQ(item.at("TimeCreated").get<std::string>().size(), 14u);
    }
  }
  // The entry whose name is not valid UTF-8 is left out, and said so.
  EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "closed", "five", "link-to-five"}));
  const std::vector<std::string> warnings = MessagesOf(capture, "BrowseDir", "WARN");
  EXPECT_TRUE(std::any_of(warnings.begin(), warnings.end(), [](const std::string& line) {
    return line.rfind("Invalid UTF8 directory/filename found in ", 0) == 0;
  }));

  const json& file = items.at("a.txt");
  EXPECT_EQ(file.at("Size"), 1024);
  EXPECT_EQ(file.at("MimeType"), "application/x-file");
  EXPECT_EQ(file.at("TimeModified"), "20150305142233");
  EXPECT_EQ(items.at("five").at("Size"), 5);  // a folder counts its entries
  EXPECT_EQ(items.at("five").at("MimeType"), "application/x-directory");
  EXPECT_EQ(items.at("closed").at("Size"), 0);  // a folder that cannot be opened counts 0
  // A link to a folder has the size its own entry reports (the link text), not a count.
  EXPECT_EQ(items.at("link-to-five").at("Size"), std::string("five").size());
  EXPECT_EQ(items.at("link-to-five").at("MimeType"), "application/x-symlink-directory");

  // A pattern that ends with the separator keeps it once.
  const std::vector<Published> again = Browse(json{{"Pattern", (mTree / "five").string() + "/"}});
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].event.GetPayload().at("Folder"), (mTree / "five").string() + "/");
  EXPECT_EQ(again[0].event.GetPayload().at("Items").size(), 5u);
}

TEST_F(BrowseFolderTest, AnEmptyPatternListsTheVolumesByTheirWholePath) {
  const std::vector<Published> published = Browse(json{{"Pattern", ""}});
  ASSERT_EQ(published.size(), 1u);
  EXPECT_TRUE(published[0].event.GetSucceeded());
  const json& payload = published[0].event.GetPayload();
  EXPECT_EQ(payload.at("Folder"), "");
  ASSERT_FALSE(payload.at("Items").empty());
  for (const json& item : payload.at("Items")) {
    SCOPED_TRACE(item.dump());
    EXPECT_EQ(item.at("Name").get<std::string>().rfind("/", 0), 0u);
    EXPECT_EQ(item.at("MimeType"), "application/folder");
  }
}

TEST_F(BrowseFolderTest, ProtectedPathsAreLeftOutOfListings) {
  // The agent's all-users data folder lies in the world's common data root.
  const std::filesystem::path common = mWorld.Root() / "common";
  std::filesystem::create_directories(common / "stowagent");
  std::filesystem::create_directories(common / "visible");
  LogCapture capture;
  const std::vector<Published> published = Browse(json{{"Pattern", common.string()}});
  ASSERT_EQ(published.size(), 1u);
  EXPECT_TRUE(published[0].event.GetSucceeded());
  const std::map<std::string, json> items = ItemsByName(published[0].event.GetPayload());
  EXPECT_EQ(items.count("visible"), 1u);
  EXPECT_EQ(items.count("stowagent"), 0u);
  EXPECT_EQ(MessagesOf(capture, "BrowseDir", "INFO"),
            std::vector<std::string>{"Ignoring protected path {path=" + (common / "stowagent").string() + "}"});
}

TEST_F(BrowseFolderTest, AFailureIsAnsweredAsAnEmptyFolderWithSuccessFalseThenABareEvent) {
  mFs->faults[(mTree / "five").string()] = ExCode::OsCallFailed;
  struct Row {
    const char* name;
    json payload;
    std::string folder;  // "Folder" of the failure answer
    const char* logged;  // in a WARN line
  };
  const std::string agentData = (mWorld.Root() / "common" / "stowagent").string();
  const std::vector<Row> rows = {
      {"no pattern", json{{"Path", "/"}}, "",
       "std::exception in zel::BrowseFolderCommand::CreateFolderBrowsedResponse"},
      {"pattern not a text", json{{"Pattern", 7}}, "", "std::exception in "},
      {"missing folder", json{{"Pattern", (mTree / "none").string()}}, (mTree / "none").string() + "/",
       "Cannot find specified directory {path="},
      {"a file", json{{"Pattern", (mTree / "a.txt").string()}}, (mTree / "a.txt").string() + "/",
       "Cannot browse a non-folder {path="},
      {"protected folder", json{{"Pattern", agentData}}, agentData + "/", "Cannot browse a restricted folder {path="},
      {"a subfolder that cannot be counted", json{{"Pattern", mTree.string()}}, mTree.string() + "/", "Ex Code(9016)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    LogCapture capture;
    std::vector<Published> published;
    EXPECT_NO_THROW(published = Browse(row.payload));
    ASSERT_EQ(published.size(), 2u);
    EXPECT_EQ(published[0].event.GetName(), "FolderBrowsed");
    EXPECT_EQ(published[0].event.GetRequestId(), "req-1");
    EXPECT_FALSE(published[0].event.GetSucceeded());
    EXPECT_EQ(published[0].event.GetPayload(), (json{{"Folder", row.folder}, {"Items", json::array()}}));
    EXPECT_EQ(published[1].event.GetName(), "FolderBrowsed");
    EXPECT_EQ(published[1].event.GetRequestId(), "");
    EXPECT_EQ(published[1].event.GetPayload(), json::object());
    EXPECT_FALSE(published[1].event.GetSucceeded());
    const std::vector<std::string> warnings = MessagesOf(capture, "BrowseDir", "WARN");
    EXPECT_TRUE(std::any_of(warnings.begin(), warnings.end(),
                            [&](const std::string& line) { return line.find(row.logged) != std::string::npos; }));
  }
}

// Refused requests are told in a bounded number of lines: the first ones of a minute in full, the others counted in
// one line when the minute is over or the command goes; each is answered all the same. 300 BrowseFolders of a folder
// that does not exist wrote 300 WARN lines.
TEST_F(BrowseFolderTest, ManyRefusalsAreToldInABoundedNumberOfLines) {
  constexpr std::size_t kRefused = 300;
  {
    LogCapture capture(log4cxx::Level::getInfo());
    for (std::size_t i = 0; i < kRefused; ++i) {
      const std::vector<Published> published = Browse(json{{"Pattern", (mTree / "none").string()}});
      ASSERT_EQ(published.size(), 2u);
      EXPECT_FALSE(published[0].event.GetSucceeded());
    }
    const std::vector<std::string> warnings = MessagesOf(capture, "BrowseDir", "WARN");
    EXPECT_EQ(warnings.size(), RefusalTeller::kToldInFull);
    EXPECT_TRUE(std::all_of(warnings.begin(), warnings.end(), [](const std::string& line) {
      return line.find("Cannot find specified directory {path=") != std::string::npos;
    }));
    EXPECT_TRUE(MessagesOf(capture, "BrowseDir", "ERROR").empty());
  }
  LogCapture capture;
  mCommand.reset();
  const std::vector<std::string> warnings = MessagesOf(capture, "BrowseDir", "WARN");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].rfind(std::to_string(kRefused - RefusalTeller::kToldInFull) +
                                  " more requests refused, not told one by one {seconds=",
                              0),
            0u)
      << warnings[0];
}

}  // namespace
}  // namespace zel::test
