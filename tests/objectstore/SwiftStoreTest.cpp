// The connection and the file system against the Swift peer: the statuses Swift really answers, what it does
// differently from the documented service (206 for ranges, "X-Account-Bytes-Used", segmented objects whose tag is
// made of their segments' tags, listings that may lag behind writes), segmentation at its threshold with a
// connection dropped in the middle of a segment, and names that must reach exactly their object.

#include "objectstore/FakeStoreFixture.h"

#include "objectstore/FaultProxy.h"
#include "objectstore/NimbaraFs.h"

#include <gtest/gtest.h>
#include <boost/format.hpp>

#include <memory>
#include <string>
#include <vector>

namespace zel {
namespace {

using test::ByteSink;
using test::ByteSource;
using test::Md5Hex;
using test::PatternBytes;
using test::PollUntil;
using test::Thrown;

class SwiftStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mPeer = test::RequireSwift();
    if (mPeer == nullptr) {
      return;
    }
    mClient = std::make_unique<test::TestClient>(mPeer->caFile);
    mConnection = Connect(mPeer->host);
    ASSERT_TRUE(mConnection->CreateContainer(mContainer));
  }
  void TearDown() override {
    if (mConnection != nullptr) {
      // Listings may lag behind the last writes: purge until the container goes.
      EXPECT_TRUE(PollUntil([this] { return mConnection->PurgeContainer(mContainer); }));
    }
  }

  boost::shared_ptr<NimbaraConnection> Connect(const std::string& host,
                                               std::uint64_t segmentSize = NimbaraConnection::kMaxSegmentSize) {
    return boost::make_shared<NimbaraConnection>("zel://" + host + "/v1/" + mPeer->account + "/" + mContainer,
                                                 mPeer->TokenSource(), segmentSize, mClient->Get());
  }
  std::vector<std::string> Names(const std::string& prefix = "") {
    std::vector<ObjectStat> objects;
    while (mConnection->ListObjects(mContainer, objects, prefix, "", 0)) {
    }
    std::vector<std::string> names;
    for (const ObjectStat& object : objects) {
      names.push_back(object.mName);
    }
    return names;
  }
  void Upload(NimbaraConnection& connection, const std::string& name, const std::string& data,
              const std::string& md5 = "") {
    ByteSource source(data);
    http::BinaryUploader uploader(source.Stream());
    connection.Write(mContainer, name, uploader, data.size(), "", md5, {});
  }

  const test::SwiftPeer* mPeer = nullptr;
  std::string mContainer = test::UniqueContainer("store");
  std::unique_ptr<test::TestClient> mClient;
  boost::shared_ptr<NimbaraConnection> mConnection;
};

TEST_F(SwiftStoreTest, StatusesSwiftAnswers) {
  NimbaraConnection& c = *mConnection;
  EXPECT_FALSE(c.CreateContainer(mContainer));  // 202: it exists
  ContainerStat container;
  ASSERT_TRUE(c.StatContainer(mContainer, container));
  EXPECT_EQ(container.mObjectCount, 0u);
  EXPECT_FALSE(c.ContainerExists(mContainer + "-none"));
  EXPECT_FALSE(c.DeleteContainer(mContainer + "-none"));
  std::vector<ObjectStat> listing;
  test::ExpectError([&] { c.ListObjects(mContainer + "-none", listing, "", "", 0); }, ExCode::NoSuchDirectory);

  AccountStat account;
  c.StatAccount(account);  // Swift names the bytes "X-Account-Bytes-Used"
  EXPECT_GE(account.mContainerCount, 1u);
  std::vector<ContainerStat> containers;
  c.ListContainers(containers);
  EXPECT_TRUE(std::any_of(containers.begin(), containers.end(),
                          [this](const ContainerStat& stat) { return stat.mName == mContainer; }));

  ObjectStat stat;
  EXPECT_FALSE(c.Stat(mContainer, "missing", stat));
  EXPECT_FALSE(c.Delete(mContainer, "missing"));
  EXPECT_FALSE(c.Copy(mContainer, "missing", "copy"));
  ByteSink sink;
  test::ExpectError([&] { c.Read(mContainer, "missing", sink.Functor(), ""); }, ExCode::RemoteObjectMissing,
                    "Object not found");
  // 422: the body does not match the MD5 sent.
  EXPECT_EQ(Thrown([&] { Upload(c, "o", "abc", Md5Hex("abd")); }).GetOriginatingErrorCode(), ExCode::IntegrityCheck);

  Upload(c, "o", "abc", Md5Hex("abc"));
  ASSERT_TRUE(c.Stat(mContainer, "o", stat));
  EXPECT_EQ(stat.mHash, Md5Hex("abc"));
  EXPECT_EQ(stat.mBytes, 3u);
  EXPECT_EQ(stat.mContentType, "application/octet-stream");
  EXPECT_FALSE(c.DeleteContainer(mContainer));  // 409: not empty
  EXPECT_TRUE(c.Copy(mContainer, "o", "copy"));
  EXPECT_TRUE(c.Move(mContainer, "copy", "moved"));
  EXPECT_TRUE(c.Delete(mContainer, "moved"));
}

TEST_F(SwiftStoreTest, RangedAndConditionalReads) {
  const std::string data = PatternBytes(100000);
  Upload(*mConnection, "o", data);
  const std::string md5 = Md5Hex(data);
  const struct {
    std::uint64_t offset;
    std::uint64_t length;
    std::string bytes;
  } rows[] = {
      {100, 50, data.substr(100, 50)},  // 206
      {99990, 50, data.substr(99990)},  // 206 with what there is
      {100000, 10, ""},                 // 416
      {0, 0, data},                     // 200
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.offset);
    ByteSink sink;
    EXPECT_EQ(mConnection->Read(mContainer, "o", sink.Functor(), row.offset, row.length, md5), row.bytes.size());
    EXPECT_TRUE(sink.Bytes() == row.bytes);
  }
  ByteSink refused;
  test::ExpectError([&] { mConnection->Read(mContainer, "o", refused.Functor(), 0, 10, Md5Hex("x")); },
                    ExCode::RemoteObjectMissing, "Object not found with specified MD5: " + Md5Hex("x"));
  EXPECT_EQ(refused.Bytes(), "");
}

TEST_F(SwiftStoreTest, SegmentationAtItsThresholdWithAConnectionDroppedInASegment) {
  constexpr std::uint64_t kSegment = 64 * 1024;
  test::FaultProxy proxy(static_cast<std::uint16_t>(std::stoi(mPeer->host.substr(mPeer->host.rfind(':') + 1))));
  auto connection = Connect(proxy.Host(), kSegment);
  const struct {
    const char* name;
    std::uint64_t size;
    std::uint64_t segments;  // 0: one piece
    bool drop;
  } rows[] = {
      {"one short", 10 * kSegment - 1, 0, false},
      {"ten", 10 * kSegment, 10, true},
      {"ten and one", 10 * kSegment + 1, 11, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string data = PatternBytes(row.size, static_cast<std::uint32_t>(row.size));
    const int cuts = proxy.Cuts();
    if (row.drop) {
      proxy.CutOnceAfter(3 * kSegment + kSegment / 3);  // in the body of the fourth segment
    }
    Upload(*connection, row.name, data, Md5Hex(data));
    EXPECT_EQ(proxy.Cuts(), cuts + (row.drop ? 1 : 0));

    ObjectStat stat;
    ASSERT_TRUE(mConnection->Stat(mContainer, row.name, stat));
    EXPECT_EQ(stat.mBytes, row.size);
    EXPECT_EQ(stat.mHash, Md5Hex(data));  // a segmented object's through "X-Object-Meta-Etag"
    std::vector<std::string> segments;
    for (std::uint64_t i = 0; i < row.segments; ++i) {
      segments.push_back((boost::format("%1%/%|2$010d|") % row.name % i).str());
    }
    EXPECT_TRUE(PollUntil([&] { return Names(std::string(row.name) + "/") == segments; }));

    // Swift's tag of a segmented object is made of the segments' tags, so "If-Match" with the content's MD5
    // fails there; the read goes through the manifest's MD5 and the content instead.
    ByteSink sink;
    EXPECT_EQ(mConnection->Read(mContainer, row.name, sink.Functor(), Md5Hex(data)), row.size);
    EXPECT_TRUE(sink.Bytes() == data);
    ByteSink range;
    EXPECT_EQ(mConnection->Read(mContainer, row.name, range.Functor(), kSegment - 10, 20, Md5Hex(data)), 20u);
    EXPECT_TRUE(range.Bytes() == data.substr(kSegment - 10, 20));
  }
  EXPECT_GE(mClient->Waits(), 2u);  // each drop was followed by a repeated request

  // A rewrite with fewer segments leaves none of the old ones under the manifest.
  const std::string shorter = PatternBytes(10 * kSegment, 5);
  Upload(*connection, "ten and one", shorter);
  EXPECT_TRUE(PollUntil([&] { return Names("ten and one/").size() == 10; }));
  ByteSink sink;
  EXPECT_EQ(mConnection->Read(mContainer, "ten and one", sink.Functor(), Md5Hex(shorter)), shorter.size());
  EXPECT_TRUE(sink.Bytes() == shorter);
}

TEST_F(SwiftStoreTest, NamesReachExactlyTheirObjects) {
  auto fs = boost::make_shared<NimbaraFs>(mConnection, mContainer);
  const std::vector<std::string> names = {
      "BACKUPS/v2.0/vault/BUNDLES/0000000042",
      "a b/c+d=e&f",
      "n\xC3\xA4me/\xE2\x82\xAC uro",
      "dots/../x/./y",
      "pct/%2F%20%25",
      "q?query=1#fragment",
  };
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    fs->WriteAll(Path("/" + name, PathStyle::Storage), "content of " + name);
    std::string text;
    fs->ReadAll(Path("/" + name, PathStyle::Storage), text);
    EXPECT_EQ(text, "content of " + name);
    fs->Copy(Path("/" + name, PathStyle::Storage), Path("/copies/" + name, PathStyle::Storage));
  }
  EXPECT_TRUE(PollUntil([&] {
    const std::vector<std::string> listed = Names("copies/");
    return listed.size() == names.size();
  }));
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    std::string text;
    fs->ReadAll(Path("/copies/" + name, PathStyle::Storage), text);
    EXPECT_EQ(text, "content of " + name);
  }

  // The manifest names its segments' prefix in a header: a segmented object of such a name reads back whole.
  auto segmented = Connect(mPeer->host, 1000);
  const std::string data = PatternBytes(10 * 1000 + 1);
  Upload(*segmented, "odd name/%2F ../x", data);
  ByteSink sink;
  EXPECT_EQ(mConnection->Read(mContainer, "odd name/%2F ../x", sink.Functor(), Md5Hex(data)), data.size());
  EXPECT_TRUE(sink.Bytes() == data);
}

}  // namespace
}  // namespace zel
