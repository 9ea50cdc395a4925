// Uploads and downloads of the object-store connection against the fake store: segmentation at its threshold,
// failures and retries in the middle of a segment, stale segments, ranged and conditional reads, and downloads
// that start over.

#include "objectstore/FakeStoreFixture.h"

#include "foundation/BinaryStream.h"
#include "fs/StreamFunctor.h"
#include "objectstore/FaultProxy.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>
#include <boost/format.hpp>

#include <atomic>
#include <string>
#include <vector>

namespace zel {
namespace {

using test::ByteSink;
using test::ByteSource;
using test::FakeStoreTest;
using test::Md5Hex;
using test::PatternBytes;
using test::StoreReply;
using test::StoreRequest;
using test::Thrown;

// With ten segments as the threshold, this puts the switch to segmented upload at 10000 bytes,
// small enough to compare every request body.
constexpr std::uint64_t kSegment = 1000;

// The index is padded with zeros to ten digits, so Segment("o", 2) is "o/0000000002" and sorting
// the names as text also sorts them by number.
std::string Segment(const std::string& object, std::uint64_t index) {
  return (boost::format("%1%/%|2$010d|") % object % index).str();
}

// A sink that can only append: it cannot go back for a restarted body (a decrypting stream cannot either).
class AppendOnlyStream : public BinaryStream {
 public:
  AppendOnlyStream() : BinaryStream(false, true, false) {}
  std::string bytes;

 protected:
  // The offset is a position in the caller's buffer, not in the stream, so a byte delivered twice
  // appears twice in bytes instead of overwriting the first.
  void PerformWrite(const void* buffer, std::uint64_t, std::uint64_t offset, std::uint64_t count) override {
    bytes.append(static_cast<const char*>(buffer) + offset, count);
  }
  // ToString takes the count before the offset, the reverse of this method's own parameters.
  void PerformWrite(const MemoryBuffer& buffer, std::uint64_t offset, std::uint64_t count) override {
    bytes += buffer.ToString(count, offset);
  }
};

class TransferTest : public FakeStoreTest {
 protected:
  // Builds a new source for each call, so every upload starts at the first byte. The source and
  // the uploader are locals: Write has to be finished with them when it returns.
  void Upload(NimbaraConnection& connection, const std::string& name, const std::string& data,
              const std::string& md5 = "", const StorageConnection::Metadata& metadata = {}) {
    ByteSource source(data);
    http::BinaryUploader uploader(source.Stream());
    connection.Write(kContainer, name, uploader, data.size(), "", md5, metadata);
  }
};

TEST_F(TransferTest, ObjectsOfTenSegmentSizesGoUpAsSegmentsUnderAManifest) {
  auto connection = Connect(kSegment);
  // The sizes lie around the threshold: 9999 bytes go up in one piece, 10000 as ten full segments,
  // and 10001 as eleven, the last holding a single byte.
  const struct {
    const char* name;
    std::uint64_t size;
    std::uint64_t segments;  // 0: one piece
  } rows[] = {{"one short", 10 * kSegment - 1, 0}, {"ten", 10 * kSegment, 10}, {"ten and one", 10 * kSegment + 1, 11}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The counts below are per row, so the requests of the row before must be gone.
    mStore.ClearRequests();
    const std::string data = PatternBytes(row.size, static_cast<std::uint32_t>(row.size));
    Upload(*connection, row.name, data, Md5Hex(data), {{"Encrypted", "Y"}});

    const auto puts = Sent("PUT");
    if (row.segments == 0) {
      ASSERT_EQ(puts.size(), 1u);
      EXPECT_EQ(puts[0].path, std::string("/v1/AUTH_test/vault/") + row.name);
      EXPECT_EQ(puts[0].Header("ETag"), Md5Hex(data));
      EXPECT_TRUE(puts[0].body == data);
      EXPECT_EQ(puts[0].Header("X-Object-Meta-Encrypted"), "Y");
      EXPECT_TRUE(Sent("DELETE").empty());
    } else {
      // One PUT for each segment and one for the manifest. The manifest is expected last, so it
      // appears under the object's name only after its segments have been stored.
      ASSERT_EQ(puts.size(), row.segments + 1);
      for (std::uint64_t i = 0; i < row.segments; ++i) {
        SCOPED_TRACE(i);
        // substr stops at the end of the data: for 10001 bytes, index 10 asks for 1000 bytes from
        // 10000 on and gets 1.
        const std::string expected = data.substr(i * kSegment, kSegment);
        EXPECT_EQ(puts[i].path, "/v1/AUTH_test/vault/" + Segment(row.name, i));
        EXPECT_TRUE(puts[i].body == expected);
        EXPECT_EQ(puts[i].Header("ETag"), Md5Hex(expected));
        EXPECT_EQ(puts[i].Header("X-Object-Meta-Encrypted"), "Y");
      }
      // A remainder of zero means a full last segment: 10000 % 1000 is 0, so 1000 bytes are
      // expected, while 10001 % 1000 leaves 1.
      EXPECT_EQ(puts[row.segments - 1].body.size(), row.size % kSegment == 0 ? kSegment : row.size % kSegment);
      const StoreRequest& manifest = puts.back();
      EXPECT_EQ(manifest.path, std::string("/v1/AUTH_test/vault/") + row.name);
      EXPECT_TRUE(manifest.body.empty());
      EXPECT_EQ(manifest.Header("X-Object-Manifest"), std::string("vault/") + row.name + "/");
      // The MD5 of the whole content travels as metadata because the manifest's own body is empty;
      // an ETag header would describe that empty body instead.
      EXPECT_EQ(manifest.Header("X-Object-Meta-Etag"), Md5Hex(data));
      EXPECT_EQ(manifest.Header("X-Object-Meta-Encrypted"), "Y");
      EXPECT_EQ(manifest.Header("Content-Type"), "application/octet-stream");
      EXPECT_FALSE(manifest.HasHeader("ETag"));
      // The look for segments of an earlier version stops at the first number that does not exist.
      const auto deletes = Sent("DELETE");
      ASSERT_EQ(deletes.size(), 1u);
      // Numbers start at 0, so the segment count is itself the first unused number: after ten
      // segments the one tried is "ten/0000000010".
      EXPECT_EQ(deletes[0].path, "/v1/AUTH_test/vault/" + Segment(row.name, row.segments));
    }
    ByteSink sink;
    EXPECT_EQ(connection->Read(kContainer, row.name, sink.Functor(), Md5Hex(data)), row.size);
    EXPECT_TRUE(sink.Bytes() == data);
    ObjectStat stat;
    ASSERT_TRUE(connection->Stat(kContainer, row.name, stat));
    // Stat must report the MD5 of the whole content for both forms, so a caller cannot tell from
    // it whether the object was segmented.
    EXPECT_EQ(stat.mHash, Md5Hex(data));
    EXPECT_EQ(stat.mBytes, row.size);
  }
}

TEST_F(TransferTest, AFailedSegmentEndsTheUploadAndRemovesTheObjectsName) {
  auto connection = Connect(kSegment);
  // The name exists beforehand, so its absence after the failure proves that it was removed and
  // not merely never written.
  mStore.PutObject(kContainer, "o", "an earlier version");
  // Refuses segment number 2 on every attempt; std::nullopt leaves a request to the store's normal
  // handling. The suffix has 11 characters, and the size check keeps the subtraction from wrapping
  // around on a shorter path.
  mStore.SetScript([](const StoreRequest& request) -> std::optional<StoreReply> {
    if (request.method == "PUT" && request.path.size() > 10 &&
        request.path.compare(request.path.size() - 11, 11, "/0000000002") == 0) {
      StoreReply reply;
      reply.status = 500;
      return reply;
    }
    return std::nullopt;
  });
  test::LogCapture log;
  // 10500 bytes make eleven segments, so the upload breaks off at the third with most of the data
  // still unsent.
  const Exception error = Thrown([&] { Upload(*connection, "o", PatternBytes(10 * kSegment + 500)); });
  EXPECT_EQ(error.GetOriginatingErrorCode(), ExCode::UnexpectedStorageStatus);
  EXPECT_EQ(error.GetOriginatingDescription(), "Error while uploading an object. Server returned HTTP 500");
  // The upload wraps the failure: the outer code says only that it was rethrown, and the cause has
  // to be read through the originating accessors.
  EXPECT_EQ(error.GetErrorCode(), ExCode::Rethrown);
  // The segments before stay; the name goes, so that no manifest names segments of two uploads.
  EXPECT_EQ(mStore.ObjectNames(kContainer), (std::vector<std::string>{Segment("o", 0), Segment("o", 1)}));
  EXPECT_EQ(Sent("DELETE").back().path, "/v1/AUTH_test/vault/o");
  const auto errors = log.Messages("ERROR");
  EXPECT_NE(std::find(errors.begin(), errors.end(),
                      "Failed in uploading a segment or manifest, and aborting uploading data onto remote cloud "
                      "server."),
            errors.end());

  // An MD5 the content does not have fails before the manifest is written.
  mStore.SetScript(nullptr);
  mStore.ClearRequests();
  const std::string data = PatternBytes(10 * kSegment);
  EXPECT_EQ(Thrown([&] { Upload(*connection, "p", data, Md5Hex("something else")); }).GetOriginatingErrorCode(),
            ExCode::IntegrityCheck);
  // Segments may already have gone up when the mismatch is found, so their PUTs are accepted here;
  // only a manifest would make the wrong content readable under the name.
  for (const StoreRequest& put : Sent("PUT")) {
    EXPECT_FALSE(put.HasHeader("X-Object-Manifest"));
  }

  // A source that cannot seek cannot be segmented; nothing is sent.
  mStore.ClearRequests();
  StreamFunctor nothing;
  // Ten full segments are the smallest size that takes the segmented path, where the seekable
  // source is needed.
  test::ExpectError([&] { connection->Write(kContainer, "q", nothing, 10 * kSegment, "", "", {}); },
                    ExCode::NotImplemented);
  EXPECT_TRUE(mStore.Requests().empty());
}

TEST_F(TransferTest, ARewriteWithFewerSegmentsLeavesNoneOfTheOldOnesUnderTheManifest) {
  auto connection = Connect(kSegment);
  // The first upload leaves segments 0 to 12 and the second writes 0 to 10, so 11 and 12 are the
  // stale ones that must be deleted.
  Upload(*connection, "o", PatternBytes(13 * kSegment, 1));
  const std::string second = PatternBytes(10 * kSegment + 1, 2);
  Upload(*connection, "o", second);
  std::vector<std::string> expected{"o"};
  for (std::uint64_t i = 0; i <= 10; ++i) {
    expected.push_back(Segment("o", i));
  }
  EXPECT_EQ(mStore.ObjectNames(kContainer), expected);
  ByteSink sink;
  // The manifest names a prefix, not a list of segments. Had 11 and 12 survived, the read would
  // return 12001 bytes instead of 10001.
  EXPECT_EQ(connection->Read(kContainer, "o", sink.Functor(), ""), second.size());
  EXPECT_TRUE(sink.Bytes() == second);
}

TEST_F(TransferTest, ASegmentRetriedAfterADroppedConnectionSendsItsOwnBytes) {
  test::FaultProxy proxy(mStore.Port());
  constexpr std::uint64_t kBigSegment = 64 * 1024;
  NimbaraConnection connection(
      "zel://" + proxy.Host() + "/v1/AUTH_test/vault", [] { return CleanString(test::FakeStore::kToken); }, kBigSegment,
      mClient.Get());
  // Eleven segments again: ten of 65536 bytes and a last one of 123.
  const std::string data = PatternBytes(10 * kBigSegment + 123);
  proxy.CutOnceAfter(3 * kBigSegment + kBigSegment / 2);  // in the fourth segment's body
  Upload(connection, "o", data, Md5Hex(data));
  EXPECT_EQ(proxy.Cuts(), 1);
  EXPECT_GE(mClient.Waits(), 1u);  // the client repeated the request
  const auto content = mStore.Content(kContainer, "o");
  ASSERT_TRUE(content.has_value());
  EXPECT_TRUE(*content == data);
  for (std::uint64_t i = 0; i <= 10; ++i) {
    const auto segment = mStore.GetObject(kContainer, Segment("o", i));
    ASSERT_TRUE(segment.has_value());
    // A retry that went on from where the source stood, instead of returning to the start of the
    // segment, would show here as wrong bytes in segment 3.
    EXPECT_TRUE(segment->data == data.substr(i * kBigSegment, kBigSegment)) << i;
  }
}

TEST_F(TransferTest, RangedReadsDeliverTheBytesReceived) {
  const std::string data = PatternBytes(10000);
  mStore.PutObject(kContainer, "o", data);
  auto connection = Connect();
  // The last position in a Range header is inclusive, so offset 100 with length 50 ends at 149. It
  // is not clamped to the object's size: 9990 with 50 asks up to 10039 although the last byte is
  // 9999.
  const struct {
    std::uint64_t offset;
    std::uint64_t length;
    std::string bytes;
    const char* range;  // sent, or empty for none
  } rows[] = {
      {100, 50, data.substr(100, 50), "bytes=100-149"},
      {9990, 50, data.substr(9990), "bytes=9990-10039"},  // 206 with fewer bytes than asked
      {10000, 10, "", "bytes=10000-10009"},               // 416: nothing past the end
      {0, 0, data, ""},
      {100, 0, data, ""},  // length 0 is the whole object whatever the offset
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.range);
    mStore.ClearRequests();
    ByteSink sink;
    // The result counts the bytes passed on, not those asked for: 10 for the row at 9990, and 0
    // without an exception for the one at 10000.
    EXPECT_EQ(connection->Read(kContainer, "o", sink.Functor(), row.offset, row.length, ""), row.bytes.size());
    EXPECT_TRUE(sink.Bytes() == row.bytes);
    const StoreRequest get = Sent("GET").at(0);
    EXPECT_EQ(get.Header("Range"), row.range);
    // Header gives an empty text for a missing header too, so this second check is what proves
    // that no Range header was sent at all.
    EXPECT_EQ(get.HasHeader("Range"), std::string(row.range) != "");
  }

  // A store that answers a range with the whole object: only the range is passed on.
  AnswerAll(200, {{"Etag", Md5Hex(data)}, {"Content-Type", "application/octet-stream"}}, data);
  ByteSink whole;
  // Of the 10000 bytes received, the first 100 are skipped and the next 50 delivered; the count
  // returned is 50 as well.
  EXPECT_EQ(connection->Read(kContainer, "o", whole.Functor(), 100, 50, ""), 50u);
  EXPECT_TRUE(whole.Bytes() == data.substr(100, 50));
  // One that answers another range than asked for is refused, at once: asking again would get the same answer.
  AnswerAll(206, {{"Content-Range", "bytes 200-249/10000"}}, data.substr(200, 50));
  mStore.ClearRequests();
  // The client's waits are counted across the whole test, so the figure is taken before the read
  // and must be the same afterwards: no pause means no retry.
  const std::size_t waits = mClient.Waits();
  ByteSink other;
  // The wrong range has the right length, 50 bytes, so only comparing Content-Range with the
  // request can reveal it.
  EXPECT_EQ(Thrown([&] { connection->Read(kContainer, "o", other.Functor(), 100, 50, ""); }).GetOriginatingErrorCode(),
            ExCode::MalformedData);
  EXPECT_EQ(Sent("GET").size(), 1u);
  EXPECT_EQ(mClient.Waits(), waits);
}

TEST_F(TransferTest, ConditionalReadsCheckTheStoredMd5) {
  mStore.PutObject(kContainer, "o", "abc");
  const std::string md5 = Md5Hex("abc");
  auto connection = Connect();

  test::ExpectError(
      [&] {
        ByteSink sink;
        // 31 digits cannot be an MD5. The argument is refused before anything is sent, hence the
        // empty request list below.
        connection->Read(kContainer, "o", sink.Functor(), md5.substr(1));
      },
      ExCode::AssertFailed);
  EXPECT_TRUE(mStore.Requests().empty());

  ByteSink good;
  EXPECT_EQ(connection->Read(kContainer, "o", good.Functor(), md5), 3u);
  EXPECT_EQ(good.Bytes(), "abc");
  EXPECT_EQ(Sent("GET").at(0).Header("If-Match"), md5);

  ByteSink bad;
  test::ExpectError([&] { connection->Read(kContainer, "o", bad.Functor(), Md5Hex("abd")); },
                    ExCode::RemoteObjectMissing, "Object not found with specified MD5: " + Md5Hex("abd"));
  EXPECT_EQ(bad.Bytes(), "");  // the error page never reaches the sink

  // A store that ignores "If-Match": letter case counts.
  std::string upper = md5;
  for (char& c : upper) {
    // std::toupper is defined only for EOF and values of unsigned char, so a plain char has to be
    // converted first.
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  AnswerAll(200, {{"Etag", upper}}, "abc");
  test::ExpectError(
      [&] {
        ByteSink sink;
        connection->Read(kContainer, "o", sink.Functor(), md5);
      },
      ExCode::ConditionalIgnored, "Nimbara ignored an if-match header on GET: {sent=" + md5 + ", rcvd=" + upper + "}");
  // Without any tag the answer is taken as it is.
  AnswerAll(200, {}, "abc");
  test::LogCapture log;
  ByteSink untagged;
  EXPECT_EQ(connection->Read(kContainer, "o", untagged.Functor(), md5), 3u);
  const auto warnings = log.Messages("WARN");
  EXPECT_NE(
      std::find(warnings.begin(), warnings.end(), "No Etag header found on returned object, assuming it's correct"),
      warnings.end());
}

TEST_F(TransferTest, ASegmentedObjectIsCheckedAgainstItsManifestsMd5) {
  auto connection = Connect();
  mStore.PutObject(kContainer, "big/0000000000", "aaaa");
  mStore.PutObject(kContainer, "big/0000000001", "bbbb");
  const std::string md5 = Md5Hex("aaaabbbb");
  // The segments were stored by hand, so the manifest is the only link between them and the MD5 of
  // the joined content.
  connection->UploadManifest(kContainer, "big", md5, {});

  // The store's tag is made of the segments' tags, so "If-Match" fails; the manifest's MD5 and the content decide.
  mStore.ClearRequests();
  ByteSink whole;
  EXPECT_EQ(connection->Read(kContainer, "big", whole.Functor(), md5), 8u);
  EXPECT_EQ(whole.Bytes(), "aaaabbbb");
  const auto gets = Sent("GET");
  // The first GET carries the condition and is turned down; the second drops it, and the check
  // moves to the client.
  ASSERT_EQ(gets.size(), 2u);
  EXPECT_EQ(gets[0].Header("If-Match"), md5);
  EXPECT_FALSE(gets[1].HasHeader("If-Match"));
  ByteSink range;
  // Offsets 3 and 4 are the last byte of the first segment and the first of the second. The MD5 is
  // still that of the whole object, so two bytes cannot be hashed against it.
  EXPECT_EQ(connection->Read(kContainer, "big", range.Functor(), 3, 2, md5), 2u);
  EXPECT_EQ(range.Bytes(), "ab");

  ByteSink other;
  // This is the true MD5 of the first segment, but not of the object, so it counts as a missing
  // version.
  test::ExpectError([&] { connection->Read(kContainer, "big", other.Functor(), Md5Hex("aaaa")); },
                    ExCode::RemoteObjectMissing);
  // A segment the manifest's MD5 does not cover (a stale one) is caught.
  mStore.PutObject(kContainer, "big/0000000002", "cccc");
  ByteSink stale;
  // The manifest still carries the expected MD5, so only hashing the twelve bytes received can
  // expose the extra segment.
  EXPECT_EQ(Thrown([&] { connection->Read(kContainer, "big", stale.Functor(), md5); }).GetOriginatingErrorCode(),
            ExCode::IntegrityCheck);
}

TEST_F(TransferTest, ARestartedDownloadPassesEveryByteOnceToASinkThatCannotGoBack) {
  test::FaultProxy proxy(mStore.Port());
  NimbaraConnection connection(
      "zel://" + proxy.Host() + "/v1/AUTH_test/vault", [] { return CleanString(test::FakeStore::kToken); },
      NimbaraConnection::kMaxSegmentSize, mClient.Get());
  const std::string data = PatternBytes(1024 * 1024);
  mStore.PutObject(kContainer, "o", data);
  const struct {
    const char* name;
    std::uint64_t offset;
    std::uint64_t length;
  } rows[] = {{"whole", 0, 0}, {"range", 1000, 600000}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The proxy keeps counting over both rows, so each row compares against the count at its
    // start.
    const int cuts = proxy.Cuts();
    // 307200 bytes is less than either row delivers, 1048576 and 600000, so both downloads are cut
    // partway.
    proxy.CutDownloadOnceAfter(300 * 1024);
    AppendOnlyStream sink;
    http::BinaryDownloader downloader(sink);
    const std::string expected = row.length == 0 ? data : data.substr(row.offset, row.length);
    EXPECT_EQ(connection.Read(kContainer, "o", downloader, row.offset, row.length, Md5Hex(data)), expected.size());
    EXPECT_EQ(proxy.Cuts(), cuts + 1);
    EXPECT_TRUE(sink.bytes == expected);
  }

  // The object changed before the repeated attempt: what was passed on belongs to another version.
  std::atomic<int> gets{0};
  mStore.SetScript([&](const StoreRequest& request) -> std::optional<StoreReply> {
    // The method is tested first so that only GETs are counted. The object is replaced before the
    // store answers the second one, and the new content has the same size, so its length gives
    // nothing away.
    if (request.method == "GET" && ++gets == 2) {
      mStore.PutObject(kContainer, "o", PatternBytes(data.size(), 99));
    }
    return std::nullopt;
  });
  proxy.CutDownloadOnceAfter(300 * 1024);
  AppendOnlyStream sink;
  http::BinaryDownloader downloader(sink);
  // No MD5 is passed, so the change has to be noticed by comparing the two attempts, not through a
  // caller's expectation.
  EXPECT_EQ(Thrown([&] { connection.Read(kContainer, "o", downloader, ""); }).GetOriginatingErrorCode(),
            ExCode::IntegrityCheck);
  // The cut was repeated, the changed object was not.
  EXPECT_EQ(gets, 2);
}

}  // namespace
}  // namespace zel
