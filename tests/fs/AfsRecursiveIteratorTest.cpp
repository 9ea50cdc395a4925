// The recursive walk: its order, filters, links and junctions, protected paths, failures and callbacks, over an
// in-memory file system and over real trees.

#include "fs/AfsRecursiveIterator.h"
#include "fs/LocalFsTestSupport.h"
#include "fs/MemoryFs.h"
#include "os/Accounts.h"
#include "os/ProtectedPaths.h"
#include "os/Registry.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <future>
#include <map>
#include <optional>
#include <set>

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

namespace zel {
namespace {

namespace stdfs = std::filesystem;
using test::MemoryFs;
using test::ScopedEnv;

// The temporary folder is protected, so a walk skips every tree inside it, wherever the build or the system's
// temporary folder is. The whole binary gets a temporary folder of its own, base/tmp (set before any test asks
// for it, since the answer is cached); the trees that walks go through lie beside it under base.
class SeparateTempFolder : public ::testing::Environment {
 public:
  void SetUp() override {
    std::string pattern = (stdfs::temp_directory_path() / "fs_tests.XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    Base() = pattern;
    stdfs::create_directories(Base() / "tmp");
    mTmpDir.emplace("TMPDIR", (Base() / "tmp").string());
  }
  void TearDown() override {
    mTmpDir.reset();
    std::error_code ignored;
    stdfs::remove_all(Base(), ignored);
  }
  static stdfs::path& Base() {
    static stdfs::path base;
    return base;
  }

 private:
  std::optional<ScopedEnv> mTmpDir;
};

[[maybe_unused]] const ::testing::Environment* const gSeparateTempFolder =
    ::testing::AddGlobalTestEnvironment(new SeparateTempFolder);

// Every folder the protected-path lists name lies in a tree of the test's own, so that a rebuild touches nothing
// of the host; the walked trees lie beside them.
class AfsRecursiveIteratorTest : public ::testing::Test {
 protected:
  AfsRecursiveIteratorTest()
      : mBase(MakeBase()),
        mRegistry(regstore::kRootVariable, (mBase / "registry").string()),
        mCommon(windows::kCommonDataRootVariable, (mBase / "common").string()),
        mData("XDG_DATA_HOME", (mBase / "data").string()),
        mCache("XDG_CACHE_HOME", (mBase / "cache").string()) {
    for (const char* folder : {"registry", "common", "data", "cache", "tree"}) {
      stdfs::create_directories(mBase / folder);
    }
    EXPECT_FALSE(Environment::GetTempPath().IsAncestorOf(Path(mBase.string())));
    mMemory->entries["/"].directory = true;
  }
  ~AfsRecursiveIteratorTest() override {
    Environment::ProtectedPathChecker::ResetLists();
    std::error_code ignored;
    stdfs::remove_all(mBase, ignored);
  }

  static stdfs::path MakeBase() {
    std::string pattern = (SeparateTempFolder::Base() / "walk.XXXXXX").string();
    EXPECT_NE(::mkdtemp(pattern.data()), nullptr);
    return pattern;
  }

  stdfs::path Tree() const { return mBase / "tree"; }

  void Folder(const std::string& path) { mMemory->entries[path].directory = true; }
  void File(const std::string& path) { mMemory->entries[path].data = "x"; }

  static std::list<FsFilter> Filters(std::initializer_list<std::pair<const char*, FsFilter::Type>> rows) {
    std::list<FsFilter> filters;
    for (const auto& [pattern, type] : rows) {
      filters.emplace_back(pattern, type);
    }
    return filters;
  }

  // Every path the walk hands out, in order.
  static std::vector<std::string> Walk(AfsRecursiveIterator it) {
    std::vector<std::string> paths;
    for (const AfsRecursiveIterator end; it != end; ++it) {
      paths.push_back(it->mPath.GetText());
    }
    return paths;
  }

  // The walk of the in-memory tree with the search's flags unless told otherwise.
  std::vector<std::string> WalkMemory(const std::list<FsFilter>& inclusions, const std::list<FsFilter>& exclusions = {},
                                      bool includeDirectories = true, bool skipSymlinks = false,
                                      bool skipProtected = true, bool skipJunctions = false,
                                      bool followDirectoryLinks = false) {
    return Walk(AfsRecursiveIterator(mMemory, inclusions, exclusions, includeDirectories, skipSymlinks, skipProtected,
                                     skipJunctions, followDirectoryLinks));
  }

  bool Listed(const std::string& folder) const {
    return std::count(mMemory->calls.begin(), mMemory->calls.end(), "ListDirectory " + folder) > 0;
  }

  stdfs::path mBase;
  ScopedEnv mRegistry;
  ScopedEnv mCommon;
  ScopedEnv mData;
  ScopedEnv mCache;
  boost::shared_ptr<MemoryFs> mMemory = boost::make_shared<MemoryFs>(Path("/"));
};

// Two seeds: seeds first, then level by level, each folder's entries as listed; the seeds' ancestors last.
class OrderTest : public AfsRecursiveIteratorTest {
 protected:
  OrderTest() {
    for (const char* folder : {"/r", "/r/s1", "/r/s1/sub1", "/r/s1/sub2", "/r/s2", "/r/s2/sub3"}) {
      Folder(folder);
    }
    for (const char* file : {"/r/s1/a.txt", "/r/s1/sub1/x", "/r/s2/b.txt", "/r/s2/sub3/y"}) {
      File(file);
    }
  }
};

TEST_F(OrderTest, SeedsThenBreadthFirstThenAncestors) {
  const std::vector<std::string> walked =
      WalkMemory(Filters({{"/r/s1", FsFilter::Folder}, {"/r/s2", FsFilter::Folder}}));
  const std::vector<std::string> listed = {"/r/s1",       "/r/s2",      "/r/s1/a.txt",  "/r/s1/sub1",  "/r/s1/sub2",
                                           "/r/s2/b.txt", "/r/s2/sub3", "/r/s1/sub1/x", "/r/s2/sub3/y"};
  ASSERT_EQ(walked.size(), listed.size() + 2);
  EXPECT_EQ(std::vector<std::string>(walked.begin(), walked.begin() + listed.size()), listed);
  EXPECT_EQ(std::set<std::string>(walked.begin() + listed.size(), walked.end()), (std::set<std::string>{"/r", "/"}));

  // An ancestor that cannot be examined is left out, not handed out as an empty record.
  mMemory->entries.erase("/");
  const std::vector<std::string> withoutRoot = WalkMemory(Filters({{"/r/s1/sub1", FsFilter::Folder}}));
  ASSERT_EQ(withoutRoot.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(withoutRoot.begin(), withoutRoot.begin() + 2),
            (std::vector<std::string>{"/r/s1/sub1", "/r/s1/sub1/x"}));
  EXPECT_EQ(std::set<std::string>(withoutRoot.begin() + 2, withoutRoot.end()), (std::set<std::string>{"/r/s1", "/r"}));
}

TEST_F(OrderTest, SingleFilesNestedSeedsAndFoldersOmitted) {
  // A single file: itself, then its ancestors; nothing is listed.
  std::vector<std::string> walked = WalkMemory(Filters({{"/r/s1/sub1/x", FsFilter::File}}));
  ASSERT_EQ(walked.size(), 5u);
  EXPECT_EQ(walked[0], "/r/s1/sub1/x");
  EXPECT_EQ(std::set<std::string>(walked.begin() + 1, walked.end()),
            (std::set<std::string>{"/r/s1/sub1", "/r/s1", "/r", "/"}));
  EXPECT_FALSE(std::any_of(mMemory->calls.begin(), mMemory->calls.end(),
                           [](const std::string& call) { return call.starts_with("ListDirectory"); }));

  // A folder and a file inside it: each once; the folder's listing does not hand the file out again.
  walked = WalkMemory(Filters({{"/r/s2", FsFilter::Folder}, {"/r/s2/b.txt", FsFilter::File}}));
  EXPECT_EQ(std::count(walked.begin(), walked.end(), "/r/s2/b.txt"), 1);
  EXPECT_EQ(std::count(walked.begin(), walked.end(), "/r/s2"), 1);
  EXPECT_EQ(std::set<std::string>(walked.end() - 2, walked.end()), (std::set<std::string>{"/r", "/"}));

  // Folders left out as items are still entered; the ancestors still come.
  walked = WalkMemory(Filters({{"/r/s1", FsFilter::Folder}}), {}, false);
  EXPECT_EQ(std::vector<std::string>(walked.begin(), walked.begin() + 2),
            (std::vector<std::string>{"/r/s1/a.txt", "/r/s1/sub1/x"}));
  EXPECT_EQ(std::set<std::string>(walked.begin() + 2, walked.end()), (std::set<std::string>{"/r", "/"}));

  // No inclusions: at the end at once.
  EXPECT_TRUE(WalkMemory({}).empty());
  EXPECT_TRUE(AfsRecursiveIterator(mMemory, {}, {}, true, false, true, false, false) == AfsRecursiveIterator());
}

// Inclusions that overlap (one inside another, in either order, the same one twice, one below a folder link that
// is itself included): every path is handed out once and every folder listed once, and the walk covers what the
// inclusions cover. A path handed out twice would be taken as two findings of one name.
TEST_F(OrderTest, OverlappingInclusionsHandOutEachPathOnceAndListEachFolderOnce) {
  Folder("/r/link");
  mMemory->entries["/r/link"].symlink = true;
  File("/r/link/z");
  const std::set<std::string> s1 = {"/r/s1", "/r/s1/a.txt", "/r/s1/sub1", "/r/s1/sub2", "/r/s1/sub1/x", "/r", "/"};
  const std::set<std::string> s2 = {"/r/s2", "/r/s2/b.txt", "/r/s2/sub3", "/r/s2/sub3/y", "/r", "/"};
  std::set<std::string> everything = s1;
  everything.insert(s2.begin(), s2.end());
  everything.insert({"/r/link"});
  const struct {
    const char* name;
    std::list<FsFilter> inclusions;
    std::set<std::string> expected;
  } rows[] = {
      {"folder, then a folder inside it", Filters({{"/r/s1", FsFilter::Folder}, {"/r/s1/sub1", FsFilter::Folder}}), s1},
      {"folder inside, then its ancestor", Filters({{"/r/s1/sub1", FsFilter::Folder}, {"/r/s1", FsFilter::Folder}}),
       s1},
      {"folder, then a file inside it", Filters({{"/r/s2", FsFilter::Folder}, {"/r/s2/b.txt", FsFilter::File}}), s2},
      {"deep file, then the top", Filters({{"/r/s1/sub1/x", FsFilter::File}, {"/r", FsFilter::Folder}}), everything},
      {"the same folder twice", Filters({{"/r/s2", FsFilter::Folder}, {"/r/s2/", FsFilter::Folder}}), s2},
      {"a folder link and a file below it",
       Filters({{"/r/link", FsFilter::Folder}, {"/r/link/z", FsFilter::File}}),
       {"/r/link", "/r/link/z", "/r", "/"}},
      {"a file below a folder link, then the top", Filters({{"/r/link/z", FsFilter::File}, {"/r", FsFilter::Folder}}),
       [&] {
         std::set<std::string> all = everything;
         all.insert("/r/link/z");
         return all;
       }()},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    mMemory->calls.clear();
    const std::vector<std::string> walked = WalkMemory(row.inclusions);
    EXPECT_EQ(std::set<std::string>(walked.begin(), walked.end()), row.expected);
    EXPECT_EQ(walked.size(), row.expected.size()) << testing::PrintToString(walked);
    std::map<std::string, int> listings;
    for (const std::string& call : mMemory->calls) {
      if (call.starts_with("ListDirectory ")) {
        ++listings[call.substr(14)];
      }
    }
    for (const auto& [folder, count] : listings) {
      EXPECT_EQ(count, 1) << folder;
    }
  }
}

// On a case-sensitive volume a name is its bytes: two folders whose names are canonically equal but written
// differently (composed and decomposed) are two folders, each included on its own. An exclusion, though, names
// what the user means, whichever spelling a copy from another system left on disk: it covers both.
TEST_F(AfsRecursiveIteratorTest, CanonicallyEqualNamesThatDifferInBytesAreTwoEntries) {
  const std::string composed = "/n/Caf\xC3\xA9";
  const std::string decomposed = "/n/Cafe\xCC\x81";
  Folder("/n");
  for (const std::string& folder : {composed, decomposed}) {
    Folder(folder);
    File(folder + "/f");
  }
  const std::vector<std::string> both =
      WalkMemory(Filters({{composed.c_str(), FsFilter::Folder}, {decomposed.c_str(), FsFilter::Folder}}));
  ASSERT_EQ(both.size(), 6u);
  EXPECT_EQ(std::vector<std::string>(both.begin(), both.begin() + 4),
            (std::vector<std::string>{composed, decomposed, composed + "/f", decomposed + "/f"}));
  EXPECT_EQ(std::set<std::string>(both.begin() + 4, both.end()), (std::set<std::string>{"/n", "/"}));
  const struct {
    const char* name;
    std::string exclusion;
    std::vector<std::string> expected;
  } rows[] = {
      {"composed exclusion", composed, {"/n"}},
      {"decomposed exclusion", decomposed, {"/n"}},
      {"composed exclusion of a file", composed + "/f", {"/n", decomposed, composed}},
      {"case is kept", "/n/caf\xC3\xA9", {"/n", decomposed, composed, decomposed + "/f", composed + "/f"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::vector<std::string> excluded =
        WalkMemory(Filters({{"/n", FsFilter::Folder}}), Filters({{row.exclusion.c_str(), FsFilter::Folder}}));
    EXPECT_EQ(std::vector<std::string>(excluded.begin(), excluded.end() - 1), row.expected);
  }
}

TEST_F(OrderTest, ExclusionsPruneListedEntriesOnly) {
  const std::vector<std::string> walked = WalkMemory(
      Filters({{"/r/s1", FsFilter::Folder}}),
      Filters({{"/r/s1/sub1/", FsFilter::Folder}, {"/r/s1/a.txt", FsFilter::Folder}, {"/r/s1", FsFilter::Folder}}));
  // The seed stays (seeds are never tested); a trailing separator names the folder; the type plays no part.
  EXPECT_EQ(std::vector<std::string>(walked.begin(), walked.end() - 2),
            (std::vector<std::string>{"/r/s1", "/r/s1/sub2"}));
  EXPECT_FALSE(Listed("/r/s1/sub1"));
}

TEST_F(AfsRecursiveIteratorTest, WildcardFiltersAreRefused) {
  Folder("/r");
  for (const bool inInclusions : {true, false}) {
    SCOPED_TRACE(inInclusions);
    mMemory->calls.clear();
    const std::list<FsFilter> wildcard = Filters({{"/r/*.tmp", FsFilter::Wildcard}});
    const std::list<FsFilter> plain = Filters({{"/r", FsFilter::Folder}});
    test::ExpectError(
        [&] {
          AfsRecursiveIterator(mMemory, inInclusions ? wildcard : plain, inInclusions ? plain : wildcard, true, false,
                               true, false, false);
        },
        ExCode::NotSupported, "Wildcard filters are not supported {pattern=/r/*.tmp}");
    EXPECT_TRUE(mMemory->calls.empty());  // refused before anything was looked at
  }
  EXPECT_EQ(FsFilter::ToType("Wildcard"), FsFilter::Wildcard);
}

TEST_F(AfsRecursiveIteratorTest, LinksAndJunctions) {
  Folder("/s");
  Folder("/s/junction");
  mMemory->entries["/s/junction"].junction = true;
  Folder("/s/dir-link");
  mMemory->entries["/s/dir-link"].symlink = true;
  File("/s/file-link");
  mMemory->entries["/s/file-link"].symlink = true;
  File("/s/junction/inside");
  File("/s/dir-link/inside");
  const auto seed = Filters({{"/s", FsFilter::Folder}});
  const auto below = [](std::vector<std::string> walked) {
    walked.erase(std::remove(walked.begin(), walked.end(), "/"), walked.end());
    return std::set<std::string>(walked.begin(), walked.end());
  };

  // Handed out, not entered.
  EXPECT_EQ(below(WalkMemory(seed)), (std::set<std::string>{"/s", "/s/junction", "/s/dir-link", "/s/file-link"}));
  EXPECT_EQ(below(WalkMemory(seed, {}, true, false, true, true)),
            (std::set<std::string>{"/s", "/s/dir-link", "/s/file-link"}));
  EXPECT_EQ(below(WalkMemory(seed, {}, true, true, true, false)), (std::set<std::string>{"/s", "/s/junction"}));
  EXPECT_EQ(below(WalkMemory(seed, {}, true, false, true, false, true)),
            (std::set<std::string>{"/s", "/s/junction", "/s/dir-link", "/s/file-link", "/s/junction/inside",
                                   "/s/dir-link/inside"}));
}

TEST_F(AfsRecursiveIteratorTest, ProtectedPathsAreNeverListed) {
  Folder("/proc");
  File("/proc/kcore");
  Folder("/home");
  File("/home/a");
  // Protected listed entries are dropped, and a protected inclusion without a word.
  test::LogCapture capture;
  int notFound = 0;
  AfsRecursiveIterator it(
      mMemory, Filters({{"/", FsFilter::Folder}, {"/proc", FsFilter::Folder}}),
      [&notFound](const std::string&) { ++notFound; }, {}, true, false, true, false, false);
  EXPECT_EQ(Walk(it), (std::vector<std::string>{"/", "/home", "/home/a"}));
  EXPECT_EQ(notFound, 0);
  EXPECT_TRUE(capture.Messages("WARN").empty());

  // Without skipping, a protected seed is handed out (once: the listing above it names the same path), yet never
  // listed.
  mMemory->calls.clear();
  const std::vector<std::string> walked =
      WalkMemory(Filters({{"/proc", FsFilter::Folder}, {"/", FsFilter::Folder}}), {}, true, false, false);
  EXPECT_EQ(std::count(walked.begin(), walked.end(), "/proc"), 1);
  EXPECT_EQ(std::count(walked.begin(), walked.end(), "/proc/kcore"), 0);
  EXPECT_FALSE(Listed("/proc"));
  EXPECT_TRUE(Listed("/home"));
}

TEST_F(AfsRecursiveIteratorTest, FailuresAreReportedAndSkipped) {
  Folder("/s");
  Folder("/s/locked");
  mMemory->entries["/s/locked"].unlistable = true;
  File("/s/locked/never");
  Folder("/s/damaged");
  File("/s/damaged/never");
  Folder("/s/fine");
  File("/s/fine/seen");
  File("/s/caf\xE9");
  std::vector<std::string> notFound, inaccessible, invalid;
  test::LogCapture capture;
  AfsRecursiveIterator it(
      mMemory, Filters({{"/s", FsFilter::Folder}, {"/gone.txt", FsFilter::File}, {"/gone", FsFilter::Folder}}),
      [&](const std::string& p) { notFound.push_back(p); }, {}, true, false, true, false, false);
  it.SetInaccessibleFolderCallback([&](const std::string& p) { inaccessible.push_back(p); });
  it.SetInvalidNameCallback([&](const std::string& p) { invalid.push_back(p); });
  mMemory->entries["/s/damaged"].unreadable = true;  // examining the folder before its listing fails

  const std::vector<std::string> walked = Walk(it);
  // A folder that cannot be listed is still handed out, with nothing below it; so is one that cannot be examined.
  EXPECT_EQ(walked, (std::vector<std::string>{"/s", "/s/damaged", "/s/fine", "/s/locked", "/s/fine/seen", "/"}));
  EXPECT_EQ(notFound, (std::vector<std::string>{"/gone.txt", "/gone"}));
  EXPECT_EQ(inaccessible, (std::vector<std::string>{"/s/damaged", "/s/locked"}));
  EXPECT_EQ(invalid, std::vector<std::string>{"/s/caf\xE9"});
  // The logger writes the byte that is not UTF-8 as it can: only the text around it is compared.
  const auto warnings = capture.Messages("WARN");
  for (const std::string expected : {"Seed file not found while iterating over the file system. Skipping: /gone.txt",
                                     "Seed folder not found while iterating over the file system. Skipping: /gone",
                                     "File contains an invalid UTF8 encoding, and is skipped. {/s/caf"}) {
    EXPECT_TRUE(std::any_of(warnings.begin(), warnings.end(),
                            [&expected](const std::string& warning) { return warning.starts_with(expected); }))
        << expected << "\nlogged: " << testing::PrintToString(warnings);
  }
  const auto infos = capture.Messages("INFO");
  EXPECT_NE(std::find(infos.begin(), infos.end(),
                      "Skipping the following inaccessible folder while iterating over the file system: /s/locked"),
            infos.end());
}

// A file system whose listings name entries of another folder: every load fails.
class MisplacingFs : public MemoryFs {
 public:
  using MemoryFs::MemoryFs;
  void ListDirectory(const Path& path, std::vector<FileStat>& out) override {
    MemoryFs::ListDirectory(path, out);
    for (FileStat& entry : out) {
      entry.mPath = Path("/elsewhere") / entry.mPath.GetLeaf().c_str();
    }
  }
};

TEST_F(AfsRecursiveIteratorTest, AFailedLoadEndsTheWalk) {
  auto fs = boost::make_shared<MisplacingFs>(Path("/"));
  fs->entries["/"].directory = true;
  fs->entries["/s"].directory = true;
  fs->entries["/s/a"].data = "a";
  // No seed is handed out without folders: the first load runs in the constructor, fails, and ends the walk.
  const AfsRecursiveIterator first(fs, Filters({{"/s", FsFilter::Folder}}), {}, false, false, true, false, false);
  EXPECT_TRUE(first == AfsRecursiveIterator());
  test::ExpectError([&] { *first; }, ExCode::AssertFailed, "!mIsEnd");

  // A later load: the caller of increment learns of it, and the walk is over.
  AfsRecursiveIterator later(fs, Filters({{"/s", FsFilter::Folder}}), {}, true, false, true, false, false);
  ASSERT_FALSE(later == AfsRecursiveIterator());
  EXPECT_EQ(later->mPath.GetText(), "/s");
  const Exception e = test::ThrownError([&] { ++later; });
  EXPECT_EQ(e.GetErrorCode(), ExCode::Rethrown);
  EXPECT_EQ(e.GetOriginatingErrorCode(), ExCode::AssertFailed);
  EXPECT_TRUE(later == AfsRecursiveIterator());
  test::ExpectError([&] { ++later; }, ExCode::AssertFailed, "!mIsEnd");
}

TEST_F(AfsRecursiveIteratorTest, AnInterruptionPassesOn) {
  Folder("/s");
  File("/s/a");
  AfsRecursiveIterator it(mMemory, Filters({{"/s", FsFilter::Folder}}), {}, true, false, true, false, false);
  std::promise<void> requested;
  std::shared_future<void> go = requested.get_future().share();
  bool passedOn = false;
  boost::thread worker([&] {
    go.wait();  // not an interruption point
    try {
      ++it;  // the next load
    } catch (const boost::thread_interrupted&) {
      passedOn = true;
    }
  });
  worker.interrupt();
  requested.set_value();
  worker.join();
  EXPECT_TRUE(passedOn);
}

// A file system whose listings of chosen folders fail in a way the walk does not skip (they name entries of
// another folder), and whose listing of one folder waits until it is interrupted or released.
class TroubledFs : public MemoryFs {
 public:
  using MemoryFs::MemoryFs;
  void ListDirectory(const Path& path, std::vector<FileStat>& out) override {
    MemoryFs::ListDirectory(path, out);
    if (misplacing.count(path.GetText()) != 0) {
      for (FileStat& entry : out) {
        entry.mPath = Path("/elsewhere") / entry.mPath.GetLeaf().c_str();
      }
    }
    if (path.GetText() == held) {
      boost::unique_lock<boost::mutex> lock(mutex);
      arrived = true;
      changed.notify_all();
      try {
        changed.wait_for(lock, boost::chrono::seconds(30), [this] { return released; });
      } catch (const boost::thread_interrupted&) {
        interrupted = true;
        throw;
      }
    }
  }
  bool WaitForArrival() {
    boost::unique_lock<boost::mutex> lock(mutex);
    return changed.wait_for(lock, boost::chrono::seconds(30), [this] { return arrived; });
  }

  std::set<std::string> misplacing;
  std::string held;
  boost::mutex mutex;
  boost::condition_variable changed;
  bool arrived = false;
  bool released = false;
  bool interrupted = false;
};

// What a walk hands out and reports, in the order the caller learns of it; a failure ends the record.
std::vector<std::string> Record(AfsRecursiveIterator it, std::size_t ahead) {
  std::vector<std::string> record;
  it.SetInaccessibleFolderCallback([&record](const std::string& p) { record.push_back("inaccessible " + p); });
  it.SetInvalidNameCallback([&record](const std::string& p) { record.push_back("invalid " + p); });
  if (ahead != 0) {
    it.ListAhead(ahead);
  }
  try {
    for (const AfsRecursiveIterator end; it != end; ++it) {
      record.push_back(it->mPath.GetText());
    }
  } catch (const Exception& e) {
    record.push_back("failed " + std::to_string(static_cast<int>(e.GetOriginatingErrorCode())));
  }
  return record;
}

// Listing ahead on a thread of its own changes nothing of what the walk hands out and reports, nor of its order:
// a tree wider than the loads listed ahead, with folders that cannot be listed or examined, a name that is not
// UTF-8, exclusions and links, and a listing that fails midway through the walk.
TEST_F(AfsRecursiveIteratorTest, ListingAheadHandsOutTheSameInTheSameOrder) {
  const auto fs = boost::make_shared<TroubledFs>(Path("/"));
  fs->entries["/"].directory = true;
  for (int i = 0; i < 12; ++i) {
    const std::string folder = "/w/d" + std::to_string(i);
    fs->entries[folder].directory = true;
    fs->entries[folder + "/sub"].directory = true;
    fs->entries[folder + "/f"].data = "f";
    fs->entries[folder + "/sub/g"].data = "g";
  }
  fs->entries["/w"].directory = true;
  fs->entries["/w/d2"].unlistable = true;
  fs->entries["/w/d4/sub"].unreadable = true;
  fs->entries["/w/d5/caf\xE9"].data = "latin-1 name";
  fs->entries["/w/d6/link"].directory = true;
  fs->entries["/w/d6/link"].symlink = true;
  fs->entries["/w/d6/link/inside"].data = "i";
  fs->entries["/v"].directory = true;
  fs->entries["/v/a"].data = "a";
  const struct {
    const char* name;
    std::list<FsFilter> inclusions;
    std::list<FsFilter> exclusions;
    bool includeDirectories;
    bool followDirectoryLinks;
    std::set<std::string> misplacing;
  } rows[] = {
      {"one tree", Filters({{"/w", FsFilter::Folder}}), {}, true, false, {}},
      {"two seeds, one gone, one inside the other", Filters({{"/w/d1", FsFilter::Folder}, {"/gone", FsFilter::Folder},
                                                             {"/w", FsFilter::Folder}, {"/v", FsFilter::Folder}}),
       {}, true, false, {}},
      {"exclusions, links followed", Filters({{"/w", FsFilter::Folder}}),
       Filters({{"/w/d3", FsFilter::Folder}, {"/w/d7/sub", FsFilter::Folder}}), true, true, {}},
      {"files only", Filters({{"/w", FsFilter::Folder}}), {}, false, false, {}},
      {"a listing that fails late", Filters({{"/w", FsFilter::Folder}}), {}, true, false, {"/w/d9/sub"}},
      {"the first listing fails", Filters({{"/w", FsFilter::Folder}}), {}, false, false, {"/w"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fs->misplacing = row.misplacing;
    const auto walk = [&](std::size_t ahead) {
      return Record(AfsRecursiveIterator(fs, row.inclusions, row.exclusions, row.includeDirectories, false, true,
                                         false, row.followDirectoryLinks),
                    ahead);
    };
    const std::vector<std::string> alone = walk(0);
    // A failed first load ends the walk before it starts; the others hand out every folder at least.
    EXPECT_EQ(alone.empty(), row.misplacing.count("/w") != 0) << testing::PrintToString(alone);
    for (const std::size_t ahead : {1u, 3u, 100u}) {
      SCOPED_TRACE(ahead);
      EXPECT_EQ(walk(ahead), alone);
    }
  }
}

// A stop while the caller waits for a folder still being listed ahead: the interruption passes on to the caller,
// and ending the walk ends the listing thread (it would otherwise wait out its listing).
TEST_F(AfsRecursiveIteratorTest, AStopWhileAListingIsAheadEndsTheListingThread) {
  const auto fs = boost::make_shared<TroubledFs>(Path("/"));
  fs->entries["/"].directory = true;
  fs->entries["/s"].directory = true;
  fs->entries["/s/a"].data = "a";
  fs->entries["/s/slow"].directory = true;
  fs->entries["/s/slow/b"].data = "b";
  fs->held = "/s/slow";
  std::vector<std::string> seen;
  bool passedOn = false;
  boost::thread worker([&] {
    AfsRecursiveIterator it(fs, Filters({{"/s", FsFilter::Folder}}), {}, true, false, true, false, false);
    it.ListAhead(2);
    try {
      for (const AfsRecursiveIterator end; it != end; ++it) {
        seen.push_back(it->mPath.GetText());
      }
    } catch (const boost::thread_interrupted&) {
      passedOn = true;
    }
  });
  ASSERT_TRUE(fs->WaitForArrival());
  worker.interrupt();
  worker.join();
  EXPECT_TRUE(passedOn);
  EXPECT_TRUE(fs->interrupted);
  // What came before the held listing was handed out; nothing of it.
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "/s/slow/b"), 0);

  // A walk that lists ahead is not copied: the copy would share its thread.
  fs->held.clear();
  AfsRecursiveIterator ahead(fs, Filters({{"/s", FsFilter::Folder}}), {}, true, false, true, false, false);
  ahead.ListAhead(1);
  test::ExpectError([&] { AfsRecursiveIterator copy(ahead); }, ExCode::AssertFailed, "other.lister == nullptr");
  test::ExpectError([&] { ahead.ListAhead(1); }, ExCode::AssertFailed, "mLister.lister == nullptr");
}

// The local file system, with a record of the folders it lists.
class RecordingFs : public WindowsFs {
 public:
  using WindowsFs::WindowsFs;
  void ListDirectory(const Path& path, std::vector<FileStat>& out) override {
    listed.push_back(path.GetText());
    WindowsFs::ListDirectory(path, out);
  }
  std::vector<std::string> listed;
};

// Real trees: what a walk of a local volume meets.
TEST_F(AfsRecursiveIteratorTest, RealTreeWithFifoOddNamesAndALinkIntoProc) {
  const stdfs::path tree = Tree();
  stdfs::create_directories(tree / "dir");
  test::WriteRaw(tree / "dir" / "file", "f");
  ASSERT_EQ(::mkfifo((tree / "fifo").c_str(), 0600), 0);  // opened, the walk would wait for ever
  test::WriteRaw(tree / "caf\xE9", "latin-1 name");
  stdfs::create_directory_symlink("/proc", tree / "proc-link");
  const auto fs = boost::make_shared<RecordingFs>(Path(tree.string()));
  const std::string root = tree.string();
  std::vector<std::string> invalid;

  for (const bool follow : {false, true}) {
    SCOPED_TRACE(follow);
    invalid.clear();
    AfsRecursiveIterator it(fs, Filters({{root.c_str(), FsFilter::Folder}}), {}, true, false, true, false, follow);
    it.SetInvalidNameCallback([&](const std::string& p) { invalid.push_back(p); });
    std::set<std::string> below;
    for (const AfsRecursiveIterator end; it != end; ++it) {
      if (it->mPath.GetText().starts_with(root)) {
        below.insert(it->mPath.GetText());
      }
    }
    // Followed or not, nothing of /proc comes out through the link: what lies on the kernel's file systems is
    // protected wherever it is reached.
    EXPECT_EQ(below,
              (std::set<std::string>{root, root + "/dir", root + "/dir/file", root + "/fifo", root + "/proc-link"}));
    EXPECT_EQ(invalid, std::vector<std::string>{root + "/caf\xE9"});
    EXPECT_EQ(std::count(fs->listed.begin(), fs->listed.end(), root + "/proc-link"), 0);
  }
}

// A folder's entries on its own device, files and folders alike, are judged by the lists alone, the folder's file
// system having been asked once; an entry on a device of its own is asked about: here a file of the kernel's /proc
// and /proc itself bound over a file and a folder of the tree once the walk has built its lists (which name the
// mounts of that moment), and /proc bound over a folder once it was listed, before the walk enters it, in a mount
// namespace of the test's own (skipped where the test may not make one).
TEST_F(AfsRecursiveIteratorTest, AKernelFileBoundIntoAFolderDuringTheWalkIsLeftOut) {
  const stdfs::path tree = Tree();
  test::WriteRaw(tree / "plain", "p");
  test::WriteRaw(tree / "bound", "b");
  stdfs::create_directory(tree / "folder");
  stdfs::create_directory(tree / "mounted");
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    GTEST_SKIP() << "no mount namespace of the test's own: " << std::strerror(errno);
  }
  const std::string root = tree.string();
  const auto fs = boost::make_shared<RecordingFs>(Path(root));
  AfsRecursiveIterator it(fs, Filters({{root.c_str(), FsFilter::Folder}}), {}, true, false, true, false, false);
  ASSERT_EQ(::mount("/proc/version", (tree / "bound").c_str(), nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
  struct Unmount {
    stdfs::path path;
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmount{tree / "bound"}, unmountFolder{tree / "folder"}, unmountMounted{tree / "mounted"};
  ASSERT_EQ(::mount("/proc", unmountMounted.path.c_str(), nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
  std::vector<std::string> below;
  for (const AfsRecursiveIterator end; it != end; ++it) {
    const std::string path = it->mPath.GetText();
    if (path.starts_with(root)) {
      below.push_back(path);
    }
    if (path == root + "/folder") {
      ASSERT_EQ(::mount("/proc", unmountFolder.path.c_str(), nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
    }
  }
  EXPECT_EQ(below, (std::vector<std::string>{root, root + "/folder", root + "/plain"}));
  EXPECT_EQ(std::count(fs->listed.begin(), fs->listed.end(), root + "/folder"), 0);
  EXPECT_EQ(std::count(fs->listed.begin(), fs->listed.end(), root + "/mounted"), 0);
}

TEST_F(AfsRecursiveIteratorTest, AListingThatFailsMidwayHandsOutNothingOfIt) {
  const stdfs::path tree = Tree();
  for (const char* name : {"a", "b", "c"}) {
    test::WriteRaw(tree / name, name);
  }
  const auto fs = boost::make_shared<test::FaultInjectingFs>(Path(tree.string()));
  fs->failListingAfter = 1;  // the read of the folder fails after one entry
  std::vector<std::string> inaccessible;
  AfsRecursiveIterator it(fs, Filters({{tree.c_str(), FsFilter::Folder}}), {}, true, false, true, false, false);
  it.SetInaccessibleFolderCallback([&](const std::string& p) { inaccessible.push_back(p); });
  std::vector<std::string> below;
  for (const AfsRecursiveIterator end; it != end; ++it) {
    if (it->mPath.GetText().starts_with(tree.string())) {
      below.push_back(it->mPath.GetText());
    }
  }
  // Part of a listing would read as files deleted: the folder is reported instead.
  EXPECT_EQ(below, std::vector<std::string>{tree.string()});
  EXPECT_EQ(inaccessible, std::vector<std::string>{tree.string()});
}

TEST_F(AfsRecursiveIteratorTest, RealProcIsNeverListed) {
  const auto fs = boost::make_shared<WindowsFs>(Path(Tree().string()));
  // Dropped as an inclusion.
  EXPECT_TRUE(
      Walk(AfsRecursiveIterator(fs, Filters({{"/proc", FsFilter::Folder}}), {}, true, false, true, false, false))
          .empty());
  // Seeded when protected paths are not skipped, yet not listed: the seed, then its ancestor.
  EXPECT_EQ(
      Walk(AfsRecursiveIterator(fs, Filters({{"/proc", FsFilter::Folder}}), {}, true, false, false, false, false)),
      (std::vector<std::string>{"/proc", "/"}));
  // A tree in the temporary folder is protected too: test trees must lie outside it.
  const stdfs::path inTemp = stdfs::path(Environment::GetTempPath().GetText()) / "walk-in-temp";
  stdfs::create_directories(inTemp);
  EXPECT_TRUE(
      Walk(AfsRecursiveIterator(fs, Filters({{inTemp.c_str(), FsFilter::Folder}}), {}, true, false, true, false, false))
          .empty());
  stdfs::remove_all(inTemp);
}

}  // namespace
}  // namespace zel
