/*
 * Exercises the registry store through its free functions and the Registry object, checking
 * results, log lines and the files left on disk. The fixture points the store's root variable at a
 * folder not yet made under a fresh temporary one, so a test starts without keys and can read,
 * plant or compare key files directly. One JSON file holds the values of one key, with a lock file
 * beside it once the store has made that key. Since the root travels in the process environment,
 * forked children and threads work on the same store as the test.
 */
#include "os/Registry.h"

#include "foundation/Unicode.h"
#include "os/Environment.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace zel {
namespace {

namespace fs = std::filesystem;
using test::LogCapture;
namespace RegAccess = windows::RegAccess;
using windows::RegEntry;
namespace RegOption = windows::RegOption;
using windows::Registry;
using windows::RootKey;
using Strings = std::map<std::string, std::string>;

// A key's file name is its root and path components in lower case, joined by dots:
// Software\Ferrow\Orlent under HKLM gives this name. The lock file and the copy set aside after
// damage differ in the extension alone.
const std::string kAgentKeyFile = "hklm.software.ferrow.orlent.json";
// Log lines spell a key as the caller did, with backslashes and capitals, unlike its file name.
const std::string kAgentKeyText = "Software\\Ferrow\\Orlent";
const std::string kShadowKeyText = "Software\\Ferrow\\Orlent\\ShadowCopies";

// Runs action in a child process; its exit status is 0 when action returned true.
int RunInChild(const std::function<bool()>& action) {
  // The child leaves through _exit, which runs no destructors or exit handlers. The fixture's
  // destructor would otherwise delete the tree the parent is still testing.
  const pid_t child = ::fork();
  if (child == 0) {
    ::_exit(action() ? 0 : 1);
  }
  // If waitpid fails, status stays -1, which WIFEXITED does not take for a normal exit. The result
  // is then -1, as for a child killed by a signal, so neither can pass for success.
  int status = -1;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Gives a test its own store and puts the environment variable back afterwards. Tests may
// therefore wipe mRoot freely, but must not run in parallel threads of one process, because the
// variable is shared by all of it.
class RegistryTest : public ::testing::Test {
 protected:
  RegistryTest() {
    // mkdtemp replaces the X characters in place, so the pattern must be a writable string, and
    // mBase can be taken from it only after the call.
    std::string pattern = (fs::temp_directory_path() / "RegistryTest.XXXXXX").string();
    EXPECT_NE(::mkdtemp(pattern.data()), nullptr);
    mBase = pattern;
    // Not made yet: the store makes its folder with the first key.
    mRoot = mBase / "registry";
    // The text is copied because the setenv that follows may invalidate the pointer getenv
    // returned.
    if (const char* old = std::getenv(regstore::kRootVariable)) {
      mOldRoot = old;
    }
    ::setenv(regstore::kRootVariable, mRoot.c_str(), 1);
  }
  ~RegistryTest() override {
    // A variable that was unset is unset again instead of being left as an empty string, which
    // getenv reports differently.
    if (mOldRoot) {
      ::setenv(regstore::kRootVariable, mOldRoot->c_str(), 1);
    } else {
      ::unsetenv(regstore::kRootVariable);
    }
    std::error_code ignored;
    fs::remove_all(mBase, ignored);
  }

  // Names the files in the store's folder, sorted because directory order is unspecified. A folder
  // that does not exist gives an empty list through the error code instead of an exception, and a
  // subfolder fails the test.
  std::vector<std::string> RootFiles() const {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(mRoot, error)) {
      EXPECT_TRUE(entry.is_regular_file()) << entry.path();
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  // Plants a key file behind the store's back, making the folder first because the fixture does
  // not. The unnamed stream closes at the end of the statement, so the bytes are written before
  // the store is called.
  void WriteKeyFile(const std::string& name, const std::string& contents) {
    fs::create_directories(mRoot);
    std::ofstream(mRoot / name, std::ios::binary) << contents;
  }

  // Returns the raw bytes, so damaged contents can be compared exactly. A missing file reads as an
  // empty string.
  std::string ReadKeyFile(const std::string& name) const {
    std::ifstream in(mRoot / name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  // Parent of the store's folder, so that tests can also see whether anything was made beside
  // mRoot.
  fs::path mBase;
  fs::path mRoot;
  // Empty when the variable was not set before the test.
  std::optional<std::string> mOldRoot;
};

// Walks one key through listing, adding, replacing and deleting. Three names are written five
// times, so the listing must show three values with the later data under the first spelling.
TEST_F(RegistryTest, SetsListsAndDeletesStringValuesWithNamesInAnyCase) {
  {
    LogCapture capture;
    EXPECT_EQ(Environment::GetAgentRegistryStrings(), Strings{});
    EXPECT_EQ(capture.Messages("WARN"), std::vector<std::string>{});
  }
  // Listing made the key, and the store its folder, private to the owner.
  EXPECT_EQ(RootFiles(), (std::vector<std::string>{kAgentKeyFile, "hklm.software.ferrow.orlent.lock"}));
  EXPECT_EQ(fs::status(mRoot).permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::status(mRoot / kAgentKeyFile).permissions(), fs::perms::owner_read | fs::perms::owner_write);

  EXPECT_TRUE(CreateRegistryString(kAgentRegistryKey, "CacheFolder", "/srv/a"));
  EXPECT_TRUE(CreateRegistryString(kAgentRegistryKey, "DataFolder", "/srv/b"));
  EXPECT_TRUE(CreateRegistryString(kAgentRegistryKey, "ÄPFEL", "/srv/ä"));
  // Another letter case replaces the data and keeps the name as first written (non-ASCII letters too).
  EXPECT_TRUE(CreateRegistryString(kAgentRegistryKey, "cachefolder", "/srv/c"));
  EXPECT_TRUE(CreateRegistryString(kAgentRegistryKey, "äpfel", "/srv/ö"));
  EXPECT_EQ(Environment::GetAgentRegistryStrings(),
            (Strings{{"CacheFolder", "/srv/c"}, {"DataFolder", "/srv/b"}, {"ÄPFEL", "/srv/ö"}}));

  EXPECT_TRUE(DeleteRegistryString(kAgentRegistryKey, "CACHEFOLDER"));
  EXPECT_EQ(GetRegistryStrings(kAgentRegistryKey), (Strings{{"DataFolder", "/srv/b"}, {"ÄPFEL", "/srv/ö"}}));
  // Writes leave no temporary behind.
  EXPECT_EQ(RootFiles(), (std::vector<std::string>{kAgentKeyFile, "hklm.software.ferrow.orlent.lock"}));
  // The mode is checked again because rewriting the file must not open it to other accounts.
  EXPECT_EQ(fs::status(mRoot / kAgentKeyFile).permissions(), fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(RegistryTest, DeletingAMissingValueFailsWithCode2) {
  struct Row {
    const char* name;
    bool keyExists;
  };
  for (const Row& row : {Row{"missing key", false}, Row{"missing value", true}}) {
    SCOPED_TRACE(row.name);
    // The rows share one store, so it is wiped to make the first row's key truly missing. The
    // second row then creates the key with a different value, and both must fail alike.
    fs::remove_all(mRoot);
    if (row.keyExists) {
      ASSERT_TRUE(CreateRegistryString(kShadowCopiesRegistryKey, "{other}", "x"));
    }
    LogCapture capture;
    EXPECT_FALSE(DeleteRegistryString(kShadowCopiesRegistryKey, "{1234}"));
    EXPECT_EQ(capture.Messages("WARN"),
              std::vector<std::string>{"code (2) delete failed: {1234} in HKLM\\" + kShadowKeyText});
    // The delete made the key as its open does.
    EXPECT_TRUE(fs::exists(mRoot / "hklm.software.ferrow.orlent.shadowcopies.json"));
  }
}

// The second key's path extends the first one's, yet neither listing shows the other's values.
// Writing one id twice leaves a single value with the later data, Copy2.
TEST_F(RegistryTest, ShadowCopiesSubkeyIsSeparateFromTheAgentKey) {
  const std::string id = "{b5946137-7b9f-4925-af80-51abd60b20d5}";
  EXPECT_TRUE(CreateRegistryString(kShadowCopiesRegistryKey, id, "\\\\?\\GLOBALROOT\\Device\\Copy1"));
  EXPECT_TRUE(CreateRegistryString(kShadowCopiesRegistryKey, id, "\\\\?\\GLOBALROOT\\Device\\Copy2"));
  EXPECT_TRUE(CreateRegistryString(kAgentRegistryKey, "VssDisable", "yes"));

  EXPECT_EQ(GetRegistryStrings(kShadowCopiesRegistryKey), (Strings{{id, "\\\\?\\GLOBALROOT\\Device\\Copy2"}}));
  EXPECT_EQ(Environment::GetAgentRegistryStrings(), (Strings{{"VssDisable", "yes"}}));
  EXPECT_TRUE(DeleteRegistryString(kShadowCopiesRegistryKey, id));
  EXPECT_EQ(GetRegistryStrings(kShadowCopiesRegistryKey), Strings{});
  EXPECT_EQ(Environment::GetAgentRegistryStrings(), (Strings{{"VssDisable", "yes"}}));
}

TEST_F(RegistryTest, KeyPathsThatCouldLeaveTheFolderAreRefused) {
  struct Row {
    std::wstring key;
    long code;
  };
  // Empty components count as malformed, wherever the extra backslash stands. The explicit length
  // 9 (4 + 1 + 4) keeps the embedded null character, at which a plain literal would end. The last
  // row holds only ordinary letters and is refused for its length, with a code of its own.
  const std::vector<Row> rows = {
      {L"..", 161},
      {L"Software\\..\\..\\..\\etc", 161},
      {L"Software\\.\\Orlent", 161},
      {L"Software/../../x", 161},
      {L"/etc/passwd", 161},
      {std::wstring(L"Soft\0ware", 9), 161},
      {L"", 161},
      {L"Software\\\\Orlent", 161},
      {L"\\Software", 161},
      {L"Software\\", 161},
      {std::wstring(300, L'k'), 206},
  };
  for (const Row& row : rows) {
    const std::string key = unicode::ToUtf8(row.key);
    SCOPED_TRACE(key);
    const std::string code = std::to_string(row.code);
    LogCapture capture;
    EXPECT_FALSE(CreateRegistryString(row.key, "Name", "value"));
    EXPECT_FALSE(DeleteRegistryString(row.key, "Name"));
    EXPECT_EQ(GetRegistryStrings(row.key), Strings{});
    // Creating, deleting and listing warn once each, in that order. Listing words its message
    // differently and puts the code last.
    EXPECT_EQ(capture.Messages("WARN"), (std::vector<std::string>{"code (" + code + ") open failed: HKLM\\" + key,
                                                                  "code (" + code + ") open failed: HKLM\\" + key,
                                                                  "open failed: HKLM\\" + key + " error: " + code}));
  }
  // Nothing was made anywhere, not even the store's folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(mBase), fs::directory_iterator()), 0);
}

// Within a component, a space, dot, percent sign or non-ASCII byte becomes a percent sign and two
// hex digits. A plain dot in the file name therefore only separates components: "a.b" becomes
// "a%2eb", while "a" and "b" as two components give "a.b". The percent sign itself is encoded too,
// so a literal "%2e" becomes "%252e" and cannot pass for an encoded dot.
TEST_F(RegistryTest, KeyPathsFoldAsciiCaseAndOddNamesStayInTheFolder) {
  EXPECT_TRUE(CreateRegistryString(L"SOFTWARE\\ferrow\\ORLENT", "DataFolder", "/srv"));
  EXPECT_EQ(Environment::GetAgentRegistryStrings(), (Strings{{"DataFolder", "/srv"}}));

  const std::wstring odd = L"Soft ware\\a.b\\%2e\\ü\\...x";
  EXPECT_TRUE(CreateRegistryString(odd, "N", "v"));
  EXPECT_EQ(GetRegistryStrings(odd), (Strings{{"N", "v"}}));
  // Encoded names are distinct from look-alikes.
  EXPECT_EQ(GetRegistryStrings(L"Soft ware\\a\\b\\%2e\\ü\\...x"), Strings{});
  // The look-alike key has files as well, because listing a key makes it.
  EXPECT_EQ(RootFiles(), (std::vector<std::string>{
                             "hklm.soft%20ware.a%2eb.%252e.%c3%bc.%2e%2e%2ex.json",
                             "hklm.soft%20ware.a%2eb.%252e.%c3%bc.%2e%2e%2ex.lock",
                             "hklm.soft%20ware.a.b.%252e.%c3%bc.%2e%2e%2ex.json",
                             "hklm.soft%20ware.a.b.%252e.%c3%bc.%2e%2e%2ex.lock",
                             kAgentKeyFile,
                             "hklm.software.ferrow.orlent.lock",
                         }));
  // The single entry is the store's own folder; no odd name made anything beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(mBase), fs::directory_iterator()), 1);
}

// Reading or deleting leaves a damaged file as it is; the first successful write moves its bytes
// to a .bad file and starts the key afresh.
TEST_F(RegistryTest, DamagedKeyFileReadsAsEmptyAndIsSetAsideOnWrite) {
  struct Row {
    const char* name;
    std::string contents;
  };
  // The array and null rows are valid JSON but not objects. The 1 MiB row is valid too and exceeds
  // that size by the 19 bytes around its value. The deeply nested row is well-formed and only
  // about 200,000 bytes long, so its depth alone makes it unreadable.
  const std::vector<Row> rows = {
      {"empty", ""},
      {"truncated", "{\"CacheFolder\": \"/srv/a\", \"DataF"},
      {"array", "[\"CacheFolder\"]"},
      {"null", "null"},
      {"not UTF-8", "{\"CacheFolder\": \"\xff\xfe\"}"},
      {"over 1 MiB", "{\"CacheFolder\": \"" + std::string(1024 * 1024, 'a') + "\"}"},
      {"nested too deep",
       "{\"CacheFolder\": \"/srv/a\", \"x\": " + std::string(100000, '[') + std::string(100000, ']') + "}"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(mRoot);
    WriteKeyFile(kAgentKeyFile, row.contents);
    {
      LogCapture capture;
      EXPECT_EQ(Environment::GetAgentRegistryStrings(), Strings{});
      const auto warnings = capture.Messages("WARN");
      // Must stop the test on a mismatch, since the next check indexes the first warning.
      ASSERT_EQ(warnings.size(), 1u);
      // Searching backwards from position 0 can match only at the start, so this is a prefix test
      // that leaves the wording of the reason open.
      EXPECT_EQ(warnings[0].rfind("Registry key file is damaged and reads as empty {file=" +
                                      (mRoot / kAgentKeyFile).string() + ", reason=",
                                  0),
                0u);
    }
    // The value looks present in some of the files, yet the delete fails because the key reads as
    // empty, and the bytes must survive it.
    EXPECT_FALSE(DeleteRegistryString(kAgentRegistryKey, "CacheFolder"));
    EXPECT_EQ(ReadKeyFile(kAgentKeyFile), row.contents);

    EXPECT_TRUE(CreateRegistryString(kAgentRegistryKey, "DataFolder", "/srv/b"));
    EXPECT_EQ(Environment::GetAgentRegistryStrings(), (Strings{{"DataFolder", "/srv/b"}}));
    EXPECT_EQ(ReadKeyFile("hklm.software.ferrow.orlent.bad"), row.contents);
  }
}

TEST_F(RegistryTest, ValuesOfOtherTypesAreLeftOutOfListingsAndKeptByWrites) {
  // The JSON object keeps its names in byte order, so "DataFolder" comes before "datafolder" and
  // the latter is the repeat. The two strings of x mark the limit: 1023 characters are listed,
  // 1024 are not. The 260-character name is too long although its data is short.
  const nlohmann::json written = {
      {"CacheFolder", 5},
      {"DataFolder", "/srv/d"},
      {"datafolder", "/srv/ignored"},
      {"List", {"a", "b"}},
      {"Flag", true},
      {"Big", 4294967296ULL},
      {"Negative", -1},
      {"Fits", std::string(1023, 'x')},
      {"TooLong", std::string(1024, 'x')},
      {std::string(260, 'n'), "long name"},
  };
  WriteKeyFile(kAgentKeyFile, written.dump());
  {
    LogCapture capture;
    EXPECT_EQ(Environment::GetAgentRegistryStrings(),
              (Strings{{"DataFolder", "/srv/d"}, {"Fits", std::string(1023, 'x')}}));
    // Numbers, lists and booleans are skipped without a warning; only the repeated name and the
    // two oversized entries are reported.
    EXPECT_EQ(capture.Messages("WARN"),
              (std::vector<std::string>{
                  "Registry value name repeats another in a different letter case and is ignored {file=" +
                      (mRoot / kAgentKeyFile).string() + ", name=datafolder}",
                  "read failed for TooLong: 234",
                  "read failed for " + std::string(260, 'n') + ": 234",
              }));
  }
  EXPECT_TRUE(CreateRegistryString(kAgentRegistryKey, "New", "v"));
  // One write must carry over everything it does not understand, the ignored repeat included.
  // Parsed values are compared, so layout does not matter.
  nlohmann::json expected = written;
  expected["New"] = "v";
  EXPECT_EQ(nlohmann::json::parse(ReadKeyFile(kAgentKeyFile)), expected);
}

TEST_F(RegistryTest, ValuesPersistAcrossProcesses) {
  // The child's memory is gone once it exits, so the parent can find the value only in the file.
  EXPECT_EQ(RunInChild([] { return CreateRegistryString(kAgentRegistryKey, "CacheFolder", "/from/child"); }), 0);
  EXPECT_EQ(Environment::GetAgentRegistryStrings(), (Strings{{"CacheFolder", "/from/child"}}));

  EXPECT_TRUE(CreateRegistryString(kShadowCopiesRegistryKey, "{id}", "/from/parent"));
  EXPECT_EQ(RunInChild([] {
              return GetRegistryStrings(kShadowCopiesRegistryKey) == Strings{{"{id}", "/from/parent"}};
            }),
            0);
}

// Adding a value rewrites a file that all four writers share, so a writer working from stale
// contents would erase another's value. The final count and contents would show the loss.
TEST_F(RegistryTest, ConcurrentWritersInProcessesAndThreadsKeepEveryValue) {
  constexpr int kValuesPerWriter = 25;
  const auto writeValues = [](const std::string& writer) {
    bool ok = true;
    for (int i = 0; i < kValuesPerWriter; ++i) {
      // The call stands before the && so that a failed write does not keep the later ones from
      // being tried.
      ok = CreateRegistryString(kShadowCopiesRegistryKey, writer + "-" + std::to_string(i), writer) && ok;
    }
    return ok;
  };
  // Every writer starts when the gate's write end closes.
  int gate[2];
  // No byte is ever sent: read blocks until every copy of the write end is closed and then returns
  // 0. Each child must therefore close the copy it inherited, or it would wait on itself forever.
  ASSERT_EQ(::pipe(gate), 0);
  std::vector<pid_t> children;
  for (const std::string writer : {"process1", "process2"}) {
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(gate[1]);
      char byte;
      while (::read(gate[0], &byte, 1) > 0) {
      }
      ::_exit(writeValues(writer) ? 0 : 1);
    }
    children.push_back(child);
  }
  ::close(gate[0]);
  ::close(gate[1]);
  bool threadsOk[2] = {false, false};
  // The threads start after the last fork, because a child gets only the forking thread and any
  // lock held by another would stay locked in it. Each thread writes its own array element, which
  // is read only after the joins.
  std::thread thread1([&] { threadsOk[0] = writeValues("thread1"); });
  std::thread thread2([&] { threadsOk[1] = writeValues("thread2"); });
  thread1.join();
  thread2.join();
  // The children must have ended before the values are listed, or late writes would be missed.
  for (const pid_t child : children) {
    int status = -1;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_TRUE(threadsOk[0] && threadsOk[1]);

  const Strings values = GetRegistryStrings(kShadowCopiesRegistryKey);
  // Four writers with 25 values each give 100 distinct names.
  EXPECT_EQ(values.size(), 4u * kValuesPerWriter);
  for (const std::string writer : {"process1", "process2", "thread1", "thread2"}) {
    for (int i = 0; i < kValuesPerWriter; ++i) {
      const auto found = values.find(writer + "-" + std::to_string(i));
      EXPECT_TRUE(found != values.end() && found->second == writer) << writer << " " << i;
    }
  }
}

TEST_F(RegistryTest, KeyObjectLoadsStringAndDwordEntries) {
  const std::wstring profile = L"Software\\Stow\\Profile";
  const std::wstring other = L"Software\\Stow\\Other";
  WriteKeyFile("hklm.software.stow.profile.json",
               R"({"Local AppData": "/home/u/.local", "Count": 42, "List": [1], "Text": "x"})");
  WriteKeyFile("hklm.software.stow.other.json", R"({"Only": "o"})");
  // Taken so that the lookups below can be shown to make no files, unlike listing or deleting
  // through the free functions.
  const auto before = RootFiles();

  EXPECT_FALSE(Registry::KeyExists(L"Software\\Stow\\Missing", RootKey::LocalMachine));
  // The root is part of a key's identity: the same path under another root is a different key.
  EXPECT_FALSE(Registry::KeyExists(profile, RootKey::Users));
  EXPECT_TRUE(Registry::KeyExists(L"SOFTWARE\\stow\\PROFILE", RootKey::LocalMachine));
  Registry missing(0);
  EXPECT_FALSE(missing.Open(L"Software\\Stow\\Missing", RootKey::LocalMachine, RegAccess::Read, false));
  EXPECT_EQ(RootFiles(), before);

  Registry key(0);
  ASSERT_TRUE(key.Open(profile, RootKey::LocalMachine, RegAccess::Read, false));
  // Held by reference to show that an entry keeps its address through later lookups and a
  // reopening of the same key. Opening another key drops the entries, so neither this reference
  // nor absent may be used after that.
  RegEntry& local = key[L"Local AppData"];
  EXPECT_TRUE(local.IsStored());
  EXPECT_EQ(local.ToWideString(), L"/home/u/.local");
  EXPECT_EQ(&key[L"LOCAL APPDATA"], &local);
  EXPECT_TRUE(key[L"Count"].IsStored());
  EXPECT_EQ(key[L"Count"].ToWideString(), L"42");
  // Looking up an unknown name adds an entry that is not stored. It then appears last among the
  // value names and is why four are counted after reopening, while the list value was never
  // loaded.
  RegEntry& absent = key[L"Desktop"];
  EXPECT_FALSE(absent.IsStored());
  EXPECT_EQ(absent.ToWideString(), L"");
  EXPECT_EQ(key.GetValueNames(), (std::vector<std::wstring>{L"Count", L"Local AppData", L"Text", L"Desktop"}));

  // The same key again keeps the entries; another drops them.
  ASSERT_TRUE(key.Open(L"software\\stow\\profile", RootKey::LocalMachine, RegAccess::Read, false));
  EXPECT_EQ(&key[L"Local AppData"], &local);
  EXPECT_EQ(key.GetValueNames().size(), 4u);
  ASSERT_TRUE(key.Open(other, RootKey::LocalMachine, RegAccess::Read, false));
  EXPECT_EQ(key.GetValueNames(), std::vector<std::wstring>{L"Only"});
}

// Both objects are opened with read access; the option given at construction decides whether
// setters and Delete reach the file.
TEST_F(RegistryTest, KeyObjectWritesThroughOnlyWhenOpenForSetting) {
  Registry onDemand(RegOption::OpenOnDemand);
  // Opening on demand does not create a missing key here, and the same object can be opened once
  // the key exists.
  EXPECT_FALSE(onDemand.Open(kAgentRegistryKey, RootKey::LocalMachine, RegAccess::Read, false));
  ASSERT_TRUE(CreateRegistryString(kAgentRegistryKey, "DataFolder", "/srv/a"));
  ASSERT_TRUE(onDemand.Open(kAgentRegistryKey, RootKey::LocalMachine, RegAccess::Read, false));

  onDemand[L"datafolder"].SetString(L"/srv/b");
  // A number is written as a JSON number, so it shows in the file but not in the listing of
  // strings.
  onDemand[L"Count"].SetNumber(7);
  EXPECT_EQ(Environment::GetAgentRegistryStrings(), (Strings{{"DataFolder", "/srv/b"}}));
  EXPECT_EQ(nlohmann::json::parse(ReadKeyFile(kAgentKeyFile)),
            (nlohmann::json{{"DataFolder", "/srv/b"}, {"Count", 7}}));
  // Deleting clears the entry's stored state along with the value in the file, so a second Delete
  // has nothing to remove and returns false.
  EXPECT_TRUE(onDemand[L"Count"].Delete());
  EXPECT_FALSE(onDemand[L"Count"].IsStored());
  EXPECT_FALSE(onDemand[L"Count"].Delete());

  // Opened for reading only, a setter keeps the value in the entry but cannot reach the store.
  Registry readOnly(0);
  ASSERT_TRUE(readOnly.Open(kAgentRegistryKey, RootKey::LocalMachine, RegAccess::Read, false));
  readOnly[L"DataFolder"].SetString(L"/srv/c");
  // IsStored speaks for the entry, not the file: it is true after the setter although the store
  // still holds /srv/b.
  EXPECT_TRUE(readOnly[L"DataFolder"].IsStored());
  EXPECT_EQ(readOnly[L"DataFolder"].ToWideString(), L"/srv/c");
  EXPECT_FALSE(readOnly[L"DataFolder"].Delete());
  EXPECT_EQ(Environment::GetAgentRegistryStrings(), (Strings{{"DataFolder", "/srv/b"}}));
}

}  // namespace
}  // namespace zel
