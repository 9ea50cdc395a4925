/*
 * Checks the handling of Windows shadow copies without the Windows tools, by replacing the command
 * runner and the record store with in-memory fakes. Creating a copy leads from the root of a path
 * through the mount folder, the removal of an old link and the create command to the parsed
 * output, the stored record and the new link. The fake host copies the fake store at every
 * command, which lets a test see what was recorded at that moment. Clean-up works from the stored
 * records. The Linux tests use the platform's own host and a registry store under a temporary
 * root.
 */
#include "os/ShadowCopies.h"

#include "foundation/ExCode.h"
#include "foundation/Exception.h"
#include "os/Environment.h"
#include "os/Registry.h"
#include "support/LogCapture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/thread/exceptions.hpp>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace zel {
namespace {

using test::LogCapture;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Args = std::vector<std::string>;
using Records = std::map<std::string, std::string>;

const std::string kId = "{e3f5a9c1-7b2d-4c8e-9f10-2a3b4c5d6e7f}";
// Holds no colon, which matters because an output line with a second colon is skipped.
const std::string kDevice = "\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy7";
const std::string kMountFolder = "D:\\agent\\vss";
const std::string kMountPoint = "D:\\agent\\vss\\C";

// What the create command prints, in the form of the Windows tool: a header, CR LF line ends, indented tags.
std::string CreateOutput(const std::string& id = kId, const std::string& device = kDevice) {
  // The line with the drive also has a single colon, but the text before it is not a known tag, so
  // the parser must pass over it.
  return "vssadmin 1.1 - Volume Shadow Copy Service administrative command-line tool\r\n"
         "\r\n"
         "Successfully created shadow copy for 'C:\\'\r\n"
         "    Shadow Copy ID: " +
         id + "\r\n    Shadow Copy Volume Name: " + device + "\r\n";
}

class FakeRecords : public ShadowCopyRecords {
 public:
  bool Write(const std::string& shadowId, const std::string& shadowDevice) override {
    // A second write for an ID replaces its device. An empty device is kept like any other, as for
    // a copy whose volume name was not found.
    values[shadowId] = shadowDevice;
    return true;
  }
  bool Remove(const std::string& shadowId) override { return values.erase(shadowId) == 1; }
  Records ReadAll() override { return values; }

  Records values;
};

// Answers each command with the scripted answer (success, and the create output for "vssadmin create") and
// remembers every command with the records as they stood when it ran.
class FakeHost : public ShadowCopyHost {
 public:
  struct Call {
    Args arguments;
    Records recordsThen;
  };

  explicit FakeHost(const FakeRecords& records) : mRecords(records) {}

  CommandResult Run(const Args& arguments) override {
    // Noted before the answer is made, so a command whose answer throws is in the list too. The
    // records are copied, so later changes do not reach this entry.
    calls.push_back({arguments, mRecords.values});
    // Rows pass nullptr to get the default answer; calling an empty std::function would throw
    // std::bad_function_call.
    if (answer) {
      return answer(arguments);
    }
    return DefaultAnswer(arguments);
  }
  bool FolderExists(const Path& folder) override { return folders.count(folder.ToString()) != 0; }
  void CreateFolders(const Path& folder) override {
    // created lists the calls while folders holds what exists, so a test can seed a folder and
    // then see that it was not made again.
    created.push_back(folder.ToString());
    folders.insert(folder.ToString());
  }

  static CommandResult DefaultAnswer(const Args& arguments) {
    if (arguments.size() > 1 && arguments[0] == "vssadmin" && arguments[1] == "create") {
      return {0, CreateOutput()};
    }
    return {0, ""};
  }

  std::vector<Args> Commands() const {
    std::vector<Args> result;
    for (const Call& call : calls) {
      result.push_back(call.arguments);
    }
    return result;
  }

  std::function<CommandResult(const Args&)> answer;
  std::vector<Call> calls;
  std::set<std::string> folders;
  std::vector<std::string> created;

 private:
  // A reference, so the store must outlive the host. The fixture declares records before host,
  // which ensures this.
  const FakeRecords& mRecords;
};

// The answer for one program (by its first argument); the default answer for the others.
std::function<CommandResult(const Args&)> Answer(const std::string& program, CommandResult result) {
  return [program, result](const Args& arguments) {
    return arguments[0] == program ? result : FakeHost::DefaultAnswer(arguments);
  };
}

// These are built from the constants above. Initialisation follows the order in the file, so they
// must stay below them.
const Args kRd = {"rd", kMountPoint};
const Args kCreate = {"vssadmin", "create", "shadow", "/for=C:"};
const Args kLink = {"mklink", "/d", kMountPoint, kDevice + "\\"};

class ShadowCopiesTest : public ::testing::Test {
 protected:
  Path WindowsPath(const std::string& text) { return Path(text, PathStyle::Windows); }

  FakeRecords records;
  FakeHost host{records};
  ShadowCopies shadowCopies{host, records};
};

// Code 2 from rd is tolerated: it is logged as a warning and the run goes on. The path
// C:\Users\ann is reduced to its root, so the letter C ends up in /for=C: and in the mount point.
TEST_F(ShadowCopiesTest, CreateMakesTheFolderRemovesTheOldLinkCreatesRecordsThenLinks) {
  host.answer = Answer("rd", {2, ""});  // no link there yet
  LogCapture log;

  EXPECT_TRUE(shadowCopies.CreateVssSnapshot(WindowsPath("C:\\Users\\ann"), WindowsPath(kMountFolder)));

  EXPECT_THAT(host.created, ElementsAre(kMountFolder));
  EXPECT_THAT(host.Commands(), ElementsAre(kRd, kCreate, kLink));
  // Remembered before the link is made, so a failing link cannot leave it forgotten.
  EXPECT_EQ(host.calls[2].recordsThen, (Records{{kId, kDevice}}));
  EXPECT_EQ(records.values, (Records{{kId, kDevice}}));

  const auto info = log.Messages("INFO");
  for (const std::string& line :
       {std::string("Root: C:\\"), "creating: " + kMountFolder, std::string("vssadmin create shadow /for=C:"),
        "mklink /d " + kMountPoint + " " + kDevice + "\\", "ID: " + kId, "URI: " + kDevice,
        "VSS snapshot " + kId + " at " + kDevice + " for drive C:\\ mounted at " + kMountPoint}) {
    EXPECT_THAT(info, ::testing::Contains(line));
  }
  EXPECT_THAT(log.Messages("WARN"), ElementsAre("code (2) unmounting shadow copy for " + kMountPoint));
  EXPECT_THAT(log.Messages("ERROR"), ElementsAre());
}

TEST_F(ShadowCopiesTest, CreateAnExistingFolderIsKeptAndTheLetterCaseToo) {
  host.folders.insert(kMountFolder);

  EXPECT_TRUE(shadowCopies.CreateVssSnapshot(WindowsPath("c:\\data"), WindowsPath(kMountFolder)));

  EXPECT_THAT(host.created, ElementsAre());
  // Call 0 is rd, call 1 the create command and call 2 mklink, whose third argument is the mount
  // point.
  EXPECT_EQ(host.calls.at(1).arguments, (Args{"vssadmin", "create", "shadow", "/for=c:"}));
  EXPECT_EQ(host.calls.at(2).arguments.at(2), "D:\\agent\\vss\\c");
}

// A line counts when it has exactly one colon and, once trimmed, the exact tag before it; the last
// match wins. Success needs both values, but a valid ID is recorded even without a volume name, so
// that clean-up can still find the copy. An ID that is no braced GUID is handed back to the
// caller, yet neither recorded nor linked.
TEST_F(ShadowCopiesTest, MountTakesOnlyTheTwoTaggedLines) {
  const std::string pad(600, '.');
  const std::string otherId = "{00000000-0000-0000-0000-00000000000a}";
  struct Row {
    const char* name;
    std::string output;
    bool ok;
    std::string id;      // as parsed
    std::string device;  // as parsed
    Records recorded;
  };
  // The cut rows put the ID line at the edge of the 512 bytes. After 482 dots and a line break it
  // starts at offset 483, and its 54 characters end at 537, past the edge. After 452 dots it runs
  // from 453 to 507 and fits with its line break, while the volume line from 508 on is cut. The
  // row with two outputs stays below the edge: 216 + 260 = 476 bytes.
  const std::vector<Row> rows = {
      {"Windows output", CreateOutput(), true, kId, kDevice, {{kId, kDevice}}},
      {"LF only, tabs and blanks around the tag and value",
       "\t Shadow Copy ID \t:  " + kId + "\t\n Shadow Copy Volume Name :" + kDevice + "  \n",
       true,
       kId,
       kDevice,
       {{kId, kDevice}}},
      {"other tags, other case and lines with two colons are skipped",
       "Shadow Copy Set ID: " + otherId + "\nshadow copy id: " + otherId + "\nOriginal Volume: (C:)\\\\?\\Volume\n" +
           "Shadow Copy ID: " + kId + "\nShadow Copy Volume Name: " + kDevice + "\n" +
           "Shadow Copy ID: x: y\nShadow Copy ID:: " + otherId + "\n",
       true,
       kId,
       kDevice,
       {{kId, kDevice}}},
      {"a later line replaces an earlier one",
       CreateOutput(otherId, "old") + CreateOutput(),
       true,
       kId,
       kDevice,
       {{kId, kDevice}}},
      {"no ID: nothing to remember", "Shadow Copy Volume Name: " + kDevice + "\n", false, "", kDevice, {}},
      {"no volume name: the copy is remembered all the same",
       "Shadow Copy ID: " + kId + "\n",
       false,
       kId,
       "",
       {{kId, ""}}},
      {"a volume name with a colon is skipped", CreateOutput(kId, "C:\\x"), false, kId, "", {{kId, ""}}},
      {"an ID that is no braced GUID is refused",
       CreateOutput("{e3f5a9c1} & del /q *"),
       false,
       "{e3f5a9c1} & del /q *",
       kDevice,
       {}},
      {"tags after 512 bytes are not read", pad + "\n" + CreateOutput(), false, "", "", {}},
      {"a line cut at 512 bytes is dropped",
       std::string(512 - 30, '.') + "\nShadow Copy ID: " + kId + "\nShadow Copy Volume Name: " + kDevice + "\n",
       false,
       "",
       "",
       {}},
      {"the ID line whole within 512 bytes, the volume line cut",
       std::string(512 - 60, '.') + "\nShadow Copy ID: " + kId + "\nShadow Copy Volume Name: " + kDevice + "\n",
       false,
       kId,
       "",
       {{kId, ""}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    records.values.clear();
    host.calls.clear();
    host.answer = Answer("vssadmin", {0, row.output});
    // Preset so that a row without a tag proves that the call overwrites the outputs with empty
    // strings.
    std::string id = "stale";
    std::string device = "stale";
    Path mountPoint;

    EXPECT_EQ(shadowCopies.MountDriveVssSnapshot(WindowsPath(kMountFolder), "C", id, device, mountPoint), row.ok);

    EXPECT_EQ(id, row.id);
    EXPECT_EQ(device, row.device);
    // The mount point is set on failure too, as long as the drive letter is valid.
    EXPECT_EQ(mountPoint.ToString(), kMountPoint);
    EXPECT_EQ(records.values, row.recorded);
    EXPECT_EQ(host.Commands().back(), row.ok ? kLink : kCreate);
  }
}

// The letter goes into command lines and a folder name, so more than one character, a digit or a
// symbol is refused. The last value is one letter that takes two bytes in UTF-8. The refusal comes
// before a command runs or a folder is made, and it leaves the mount point empty.
TEST_F(ShadowCopiesTest, MountRefusesAnInvalidDriveLetterBeforeAnything) {
  for (const std::string letter : {"", "CD", "1", "C:", "C & del", "\\", "\xc3\x84"}) {
    SCOPED_TRACE(letter);
    std::string id;
    std::string device;
    Path mountPoint;
    EXPECT_FALSE(shadowCopies.MountDriveVssSnapshot(WindowsPath(kMountFolder), letter, id, device, mountPoint));
    EXPECT_TRUE(mountPoint.IsEmpty());
  }
  EXPECT_TRUE(host.calls.empty());
  EXPECT_TRUE(host.created.empty());
}

// A bad root is refused before a command runs. In the exit code 5 row the output is well formed,
// yet the code decides and nothing is recorded. A failing link keeps the record, because the copy
// exists by then and clean-up needs its ID. Where commands ran, the error log gives the specific
// cause first and the general line second.
TEST_F(ShadowCopiesTest, CreateFailuresThrow3047) {
  struct Row {
    const char* name;
    Path root;
    std::function<CommandResult(const Args&)> answer;
    std::string message;
    std::vector<Args> commands;
    Records recorded;
    std::vector<std::string> errors;
  };
  const std::vector<Row> rows = {
      {"a lone backslash as root",
       WindowsPath("\\Users"),
       nullptr,
       "Invalid root drive format",
       {},
       {},
       {"Invalid format for root: \\"}},
      {"a Unix root",
       Path("/srv", PathStyle::Unix),
       nullptr,
       "Invalid root drive format",
       {},
       {},
       {"Invalid format for root: /"}},
      {"the create command fails",
       WindowsPath("C:\\"),
       Answer("vssadmin", {5, CreateOutput()}),
       "Failure to mount VSS snapshot",
       {kRd, kCreate},
       {},
       {"code (5) creating shadow copy for C", "Failure mounting VSS snapshot"}},
      {"the output lacks the tags",
       WindowsPath("C:\\"),
       Answer("vssadmin", {0, "Error: access denied\r\n"}),
       "Failure to mount VSS snapshot",
       {kRd, kCreate},
       {},
       {"missing VSS snapshot info", "Failure mounting VSS snapshot"}},
      {"the link fails: the copy stays remembered",
       WindowsPath("C:\\"),
       Answer("mklink", {1, ""}),
       "Failure to mount VSS snapshot",
       {kRd, kCreate, kLink},
       {{kId, kDevice}},
       {"code (1) mounting shadow copy for C", "Failure mounting VSS snapshot"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    records.values.clear();
    host.calls.clear();
    host.answer = row.answer;
    LogCapture log;
    try {
      shadowCopies.CreateVssSnapshot(row.root, WindowsPath(kMountFolder));
      ADD_FAILURE() << "no exception";
    } catch (const Exception& e) {
      EXPECT_EQ(e.GetErrorCode(), ExCode::ShadowCopy);
      EXPECT_EQ(e.GetDescription(), row.message);
    }
    EXPECT_EQ(host.Commands(), row.commands);
    EXPECT_EQ(records.values, row.recorded);
    EXPECT_EQ(log.Messages("ERROR"), row.errors);
  }
}

// Removing a link is best effort: a non-zero code, an Exception and a std::exception all end in
// false and warnings, so the caller can go on.
TEST_F(ShadowCopiesTest, UnmountReportsAndSwallowsFailures) {
  struct Row {
    const char* name;
    std::function<CommandResult(const Args&)> answer;
    bool ok;
    std::vector<std::string> warnings;  // each a part of the line
  };
  const std::vector<Row> rows = {
      {"link removed", nullptr, true, {}},
      {"no link there", Answer("rd", {2, ""}), false, {"code (2) unmounting shadow copy for " + kMountPoint}},
      {"the command cannot be run",
       [](const Args&) -> CommandResult { throw Exception("here", "here", 1, ExCode::ProcessStream, "boom"); },
       false,
       {"mount point not removed: " + kMountPoint, "boom"}},
      {"a standard exception",
       [](const Args&) -> CommandResult { throw std::runtime_error("broken pipe"); },
       false,
       {"mount point not removed: " + kMountPoint, "std::exception in zel::ShadowCopies::UnmountDriveVssSnapshot"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    host.answer = row.answer;
    LogCapture log;
    EXPECT_EQ(shadowCopies.UnmountDriveVssSnapshot(WindowsPath(kMountPoint)), row.ok);
    const auto warnings = log.Messages("WARN");
    // The assertion ends the test on a count mismatch, which keeps row.warnings[i] within range.
    ASSERT_EQ(warnings.size(), row.warnings.size());
    for (std::size_t i = 0; i < warnings.size(); ++i) {
      EXPECT_THAT(warnings[i], HasSubstr(row.warnings[i]));
    }
  }

  // boost::thread_interrupted does not derive from std::exception and has to get through, or an
  // interrupted thread would carry on.
  host.answer = [](const Args&) -> CommandResult { throw boost::thread_interrupted(); };
  EXPECT_THROW(shadowCopies.UnmountDriveVssSnapshot(WindowsPath(kMountPoint)), boost::thread_interrupted);
}

// The store sorts by ID, and 'A' comes before 'b' in ASCII, so {0A...} is deleted first. The
// second delete fails with code 2, yet the call returns true and the record goes. The other three
// IDs are no braced GUIDs: one has text after the brace, one has no braces and one is empty. Each
// is logged and dropped without a command.
TEST_F(ShadowCopiesTest, ClearDeletesInIdOrderAndForgetsEvenFailedDeletes) {
  const std::string first = "{0A000000-0000-0000-0000-000000000000}";  // upper-case hexadecimal is a GUID too
  const std::string second = "{0b000000-0000-0000-0000-000000000000}";
  records.values = {{second, "dev2"},
                    {first, "dev1"},
                    {"{0c000000-0000-0000-0000-000000000000} & del *", "dev3"},
                    {"0d000000-0000-0000-0000-000000000000", "dev4"},
                    {"", "dev5"}};
  host.answer = [&](const Args& arguments) {
    return CommandResult{arguments.back() == "/shadow=" + second ? 2 : 0, ""};
  };
  LogCapture log;

  EXPECT_TRUE(shadowCopies.ClearAllVssSnapshots());

  // Only the two braced GUIDs reach a command line; nothing is left remembered.
  EXPECT_THAT(host.Commands(), ElementsAre(Args{"vssadmin", "delete", "shadows", "/quiet", "/shadow=" + first},
                                           Args{"vssadmin", "delete", "shadows", "/quiet", "/shadow=" + second}));
  EXPECT_TRUE(records.values.empty());
  const auto errors = log.Messages("ERROR");
  EXPECT_THAT(errors, ::testing::Contains("code (2) clearing old VSS shadow copy: vssadmin delete shadows /quiet "
                                          "/shadow=" +
                                          second));
  EXPECT_EQ(errors.size(), 4u);  // the failed delete and the three refused records
}

// An exception from the host differs from a non-zero code: it ends the run and reaches the caller.
// The record being handled is gone by then, so one that fails this way cannot block every later
// clean-up.
TEST_F(ShadowCopiesTest, ClearWithNothingRememberedRunsNothingAndAFailingRunStillForgets) {
  EXPECT_TRUE(shadowCopies.ClearAllVssSnapshots());
  EXPECT_TRUE(host.calls.empty());

  const std::string first = "{0a000000-0000-0000-0000-000000000000}";
  const std::string second = "{0b000000-0000-0000-0000-000000000000}";
  records.values = {{first, "dev1"}, {second, "dev2"}};
  host.answer = [](const Args&) -> CommandResult { throw Exception("here", "here", 1, ExCode::ProcessStream, "x"); };
  EXPECT_THROW(shadowCopies.ClearAllVssSnapshots(), Exception);
  // The record at hand is forgotten; the next clean-up takes the rest.
  EXPECT_EQ(records.values, (Records{{second, "dev2"}}));
}

TEST(ShadowCopiesLinuxTest, OffByDefaultAndTheHostRefusesEveryStep) {
  EXPECT_FALSE(ShadowCopiesEnabledByDefault());

  const std::unique_ptr<ShadowCopyHost> host = MakePlatformShadowCopyHost();
  FakeRecords records;
  ShadowCopies shadowCopies(*host, records);
  LogCapture log;
  // The clean-up of a store with nothing in it runs nothing, so it cannot fail.
  EXPECT_TRUE(shadowCopies.ClearAllVssSnapshots());
  EXPECT_THAT(log.Messages("ERROR"), ElementsAre());
  // Turned on all the same, the first step reports the host's refusal.
  try {
    // The path has a valid drive root, so the failure comes from the host and not from the root
    // check. Its NotSupported code must arrive as it is, not turned into ShadowCopy.
    shadowCopies.CreateVssSnapshot(Path("C:\\data", PathStyle::Windows), Path(kMountFolder, PathStyle::Windows));
    ADD_FAILURE() << "no exception";
  } catch (const Exception& e) {
    EXPECT_EQ(e.GetErrorCode(), ExCode::NotSupported);
  }
  EXPECT_THROW(host->Run({"vssadmin", "create", "shadow", "/for=C:"}), Exception);
  EXPECT_TRUE(records.values.empty());
}

// Points the registry store at a fresh temporary folder while it lives.
class ScopedRegistryRoot {
 public:
  // The environment belongs to the whole process, so other threads should not use it while this
  // object is made or destroyed.
  ScopedRegistryRoot() {
    std::string pattern = (std::filesystem::temp_directory_path() / "ShadowCopiesTest.XXXXXX").string();
    EXPECT_NE(::mkdtemp(pattern.data()), nullptr);
    mFolder = pattern;
    // Copied into a string before setenv, because the pointer from getenv may become invalid when
    // the environment changes. An empty mOld means that the variable did not exist, and the
    // destructor then removes it again.
    if (const char* old = std::getenv(regstore::kRootVariable)) {
      mOld = old;
    }
    ::setenv(regstore::kRootVariable, mFolder.c_str(), 1);
  }
  ~ScopedRegistryRoot() {
    if (mOld) {
      ::setenv(regstore::kRootVariable, mOld->c_str(), 1);
    } else {
      ::unsetenv(regstore::kRootVariable);
    }
    std::error_code ignored;
    std::filesystem::remove_all(mFolder, ignored);
  }

 private:
  std::string mFolder;
  std::optional<std::string> mOld;
};

TEST(ShadowCopiesLinuxTest, FacadeKeepsTheRecordsInTheRegistryAndForgetsThemAtCleanUp) {
  // Has to come first, so that the registry calls below work in the temporary folder.
  ScopedRegistryRoot root;
  {
    LogCapture log;
    EXPECT_TRUE(Environment::ClearAllVssSnapshots());
    EXPECT_THAT(log.Messages("ERROR"), ElementsAre());
  }

  // The facade is not given this object; it finds the record through the registry, which is the
  // state they share.
  RegistryShadowCopyRecords records;
  EXPECT_TRUE(records.Write(kId, kDevice));
  EXPECT_EQ(GetRegistryStrings(kShadowCopiesRegistryKey), (Records{{kId, kDevice}}));
  // The Linux host cannot delete it; it is forgotten all the same.
  EXPECT_THROW(Environment::ClearAllVssSnapshots(), Exception);
  // There was one record, so forgetting the one being handled empties the store although the call
  // threw.
  EXPECT_TRUE(records.ReadAll().empty());
}

TEST(ShadowCopiesFolderTest, MountFolderIsVssInTheCacheFolder) {
  // The Windows path style joins with a backslash on a Linux host too.
  EXPECT_EQ(GetShadowCopyFolder(Path("C:\\ProgramData\\stowagent", PathStyle::Windows)).ToString(),
            "C:\\ProgramData\\stowagent\\vss");
}

}  // namespace
}  // namespace zel
