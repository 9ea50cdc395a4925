// The history of object names known to exist: answers from memory, asks the store once per name found, forgets
// the oldest names beyond its bound, and holds no lock while it asks.

#include "objectstore/NimbaraFsHistory.h"

#include "foundation/Checks.h"
#include "objectstore/StorageConnection.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace zel {
namespace {

// A connection whose Stat answers from a set of names and counts the questions; nothing else is used.
class NamesConnection : public StorageConnection {
 public:
  std::set<std::string> names;
  int stats = 0;
  bool fail = false;

  bool Stat(const std::string&, const std::string& object, ObjectStat& out) override {
    ++stats;
    if (fail) {
      ZEL_THROW(ExCode::UnexpectedStorageStatus, "Unexpected HTTP status getting object information.");
    }
    if (names.count(object) == 0) {
      return false;
    }
    out.mName = object;
    return true;
  }
  void Write(const std::string&, const std::string&, StreamFunctor&, std::uint64_t, const std::string&,
             const std::string&, const Metadata&) override {}
  std::uint64_t Read(const std::string&, const std::string&, StreamFunctor&, std::uint64_t, std::uint64_t,
                     const std::string&) override {
    return 0;
  }
  bool Delete(const std::string&, const std::string&) override { return false; }
  void StatAccount(AccountStat&) override {}
  bool Copy(const std::string&, const std::string&, const std::string&) override { return false; }
  bool ListObjects(const std::string&, std::vector<ObjectStat>&, const std::string&, const std::string&, int) override {
    return false;
  }
  bool StatContainer(const std::string&, ContainerStat&) override { return false; }
  bool CreateContainer(const std::string&) override { return false; }
  bool DeleteContainer(const std::string&) override { return false; }
  void ListContainers(std::vector<ContainerStat>&) override {}
  std::string GetAccountPath() override { return "/v1/test"; }
};

TEST(HistoryTest, AnswersFromMemoryOnceTheStoreHasShownAName) {
  NamesConnection store;
  store.names = {"present"};
  NimbaraFsHistory history;

  EXPECT_TRUE(history.Exists(store, "c", "present"));
  EXPECT_EQ(store.stats, 1);
  EXPECT_TRUE(history.Contains("present"));
  EXPECT_TRUE(history.Exists(store, "c", "present"));
  EXPECT_EQ(store.stats, 1);

  // A missing name is not remembered: it costs a question every time.
  EXPECT_FALSE(history.Exists(store, "c", "absent"));
  EXPECT_FALSE(history.Exists(store, "c", "absent"));
  EXPECT_EQ(store.stats, 3);

  // A failing store changes nothing.
  store.fail = true;
  test::ExpectError([&] { history.Exists(store, "c", "other"); }, ExCode::UnexpectedStorageStatus);
  EXPECT_EQ(history.Size(), 1u);

  history.Remove("never added");
  EXPECT_EQ(history.Size(), 1u);
  history.Add("present");  // already there: neither doubled nor moved
  history.Add("second");
  EXPECT_EQ(history.Size(), 2u);
  history.Remove("present");
  EXPECT_FALSE(history.Contains("present"));
  EXPECT_TRUE(history.Contains("second"));
}

TEST(HistoryTest, TheOldestNamesGoBeyondTheBound) {
  NamesConnection store;
  NimbaraFsHistory history;
  const std::size_t bound = NimbaraFsHistory::kCapacity + 1;  // 10241
  for (std::size_t i = 0; i < bound; ++i) {
    history.Add("n" + std::to_string(i));
  }
  EXPECT_EQ(history.Size(), bound);
  history.Add("n0");  // found again: stays the oldest
  history.Add("one more");
  EXPECT_EQ(history.Size(), bound);
  EXPECT_FALSE(history.Contains("n0"));
  EXPECT_TRUE(history.Contains("n1"));
  EXPECT_TRUE(history.Contains("one more"));

  store.names = {"n0"};
  EXPECT_TRUE(history.Exists(store, "c", "n0"));  // forgotten: asked again
  EXPECT_EQ(store.stats, 1);
  EXPECT_FALSE(history.Contains("n1"));
}

}  // namespace
}  // namespace zel
