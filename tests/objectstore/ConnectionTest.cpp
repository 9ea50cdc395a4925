// The object-store connection against the fake store: what goes on the wire, how each status is judged, listings
// and their pages, entity tags and metadata, names that must not leave their place, and the transaction log.

#include "objectstore/FakeStoreFixture.h"

#include "fs/StreamFunctor.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace zel {
namespace {

using test::FakeStoreTest;
using test::StoreReply;
using test::StoreRequest;
using test::Thrown;

using ConnectionTest = FakeStoreTest;

// Pins the wire form of a request. The fake store records what it received, so the target and
// headers are checked as sent and not as the connection reports them.
TEST_F(ConnectionTest, RequestsNameHostAndAccountAndCarryTheTokenAndAContentType) {
  auto connection = Connect();
  EXPECT_EQ(connection->GetHost(), mStore.Host());
  EXPECT_EQ(connection->GetAccount(), "AUTH_test");
  EXPECT_EQ(connection->GetAccountPath(), "/v1/AUTH_test");

  // The name holds a space, a slash and a two-byte UTF-8 letter. On the wire the space becomes %20
  // and the two bytes %C3%A4, while the slash stays a separator.
  mStore.PutObject(kContainer, "a b/c\xC3\xA4", "x");
  ObjectStat stat;
  EXPECT_TRUE(connection->Stat(kContainer, "a b/c\xC3\xA4", stat));
  EXPECT_TRUE(connection->Stat(kContainer, "/a b/c\xC3\xA4", stat));  // one slash between container and object
  const auto heads = Sent("HEAD");
  ASSERT_EQ(heads.size(), 2u);
  for (const StoreRequest& head : heads) {
    EXPECT_EQ(head.target, "/v1/AUTH_test/vault/a%20b/c%C3%A4");
    EXPECT_EQ(head.Header("X-Auth-Token"), test::FakeStore::kToken);
    EXPECT_EQ(head.Header("Content-Type"), "application/octet-stream");
  }

  // A URL of another form still constructs; its first request fails on the empty host.
  NimbaraConnection elsewhere(
      "https://host/v1/AUTH_test/vault", [] { return CleanString("t"); }, NimbaraConnection::kMaxSegmentSize,
      mClient.Get());
  // The constructor does not throw for this URL, so the error has to come from Stat. The
  // originating code is compared because outer frames may carry a code of their own.
  EXPECT_EQ(Thrown([&] { elsewhere.Stat(kContainer, "o", stat); }).GetOriginatingErrorCode(),
            ExCode::HttpRequestFailed);

  // The segment size: at most a tenth of the largest object, and never 0.
  for (const std::uint64_t size : {NimbaraConnection::kMaxSegmentSize + 1, std::uint64_t{0}}) {
    // One byte over the limit and zero are both refused while connecting, before any object could
    // be cut into segments of that size.
    test::ExpectError([&] { Connect(size); }, ExCode::AssertFailed);
  }
  // The limit itself is still accepted: 536870912 bytes, which is 512 MiB. Together with the
  // refused value one above, this fixes the bound as inclusive.
  EXPECT_EQ(Connect(NimbaraConnection::kMaxSegmentSize)->GetSegmentSize(), 536870912u);
}

// Container names are restricted and refused locally, whereas object names may hold any bytes and
// are escaped. The first half proves the refusal, the second sends one hostile name through write,
// copy and read.
TEST_F(ConnectionTest, NamesCannotLeaveTheirPlace) {
  auto connection = Connect();
  // Cleared here so that the check for an empty request list below covers just the refused calls.
  mStore.ClearRequests();
  ObjectStat stat;
  // The refused names would climb the path, add a level to it, start a query or a fragment, or
  // need escaping.
  for (const std::string container : {"..", "../vault", "a/b", "vault?x", "vault#", "n\xC3\xA4me", "a b"}) {
    SCOPED_TRACE(container);
    test::ExpectError([&] { connection->Stat(container, "o", stat); }, ExCode::InvalidArgument);
    test::ExpectError([&] { connection->CreateContainer(container); }, ExCode::InvalidArgument);
  }
  test::ExpectError([&] { connection->Delete("", "o"); }, ExCode::AssertFailed);
  // An empty object name would address the container itself.
  test::ExpectError([&] { connection->Delete(kContainer, ""); }, ExCode::AssertFailed);
  // An exception alone would not show that nothing was sent. The empty list proves that the names
  // were judged before any request went out.
  EXPECT_TRUE(mStore.Requests().empty());

  // Object names of any bytes reach exactly their object, through the path, "X-Copy-From" and reads alike.
  const std::string tricky = "../escape?x=1#f/./%2F/\xE2\x82\xAC .. ";
  test::ByteSource source("payload");
  http::BinaryUploader uploader(source.Stream());
  // The 7 is the length of "payload" and has to agree with what the source delivers. The read
  // further down returns the same count.
  connection->Write(kContainer, tricky, uploader, 7, StorageConnection::Metadata());
  ASSERT_TRUE(connection->Copy(kContainer, tricky, "copy/" + tricky));
  // The store keeps names in byte order, and '.' sorts before 'c', so the original comes ahead of
  // its copy. Exact equality also shows that no stray object appeared under a shortened or
  // normalized name.
  EXPECT_EQ(mStore.ObjectNames(kContainer), (std::vector<std::string>{tricky, "copy/" + tricky}));
  test::ByteSink sink;
  EXPECT_EQ(connection->Read(kContainer, "copy/" + tricky, sink.Functor(), ""), 7u);
  EXPECT_EQ(sink.Bytes(), "payload");
  const auto puts = Sent("PUT");
  ASSERT_EQ(puts.size(), 2u);
  // Segments that consist wholly of dots are escaped, or a URL library could fold them away: ".."
  // becomes %2E%2E and "." becomes %2E. The dots in the last segment stay, since spaces surround
  // them. A literal "%2F" becomes %252F, so that decoding once gives back the original text and
  // not a slash.
  EXPECT_EQ(puts[0].target, "/v1/AUTH_test/vault/%2E%2E/escape%3Fx%3D1%23f/%2E/%252F/%E2%82%AC%20..%20");
}

// One case of the status table: the reply the store gives, the call made against it, and either a
// result or an error. A row that fills result expects no exception; a row that leaves it unset
// expects one, and only then are error and message read.
struct StatusRow {
  const char* name;
  int status;
  std::vector<std::pair<std::string, std::string>> headers;
  // Calls without a bool result of their own are wrapped to return true, so for them a true row
  // means no more than that nothing was thrown.
  std::function<bool(NimbaraConnection&)> action;
  std::optional<bool> result;  // when it succeeds
  ExCode::Type error;          // when it fails (the originating code)
  std::string message;         // of the originating frame, when it matters
};

// Runs each operation against a scripted status and compares the outcome. The store's contents
// play no part, because the script answers before the store's own logic is reached.
TEST_F(ConnectionTest, StatusesMapToResultsAndErrors) {
  const auto stat = [](NimbaraConnection& c) {
    ObjectStat s;
    return c.Stat(kContainer, "o", s);
  };
  const auto statContainer = [](NimbaraConnection& c) {
    ContainerStat s;
    return c.StatContainer(kContainer, s);
  };
  const auto statAccount = [](NimbaraConnection& c) {
    AccountStat s;
    c.StatAccount(s);
    return true;
  };
  const auto list = [](NimbaraConnection& c) {
    std::vector<ObjectStat> out;
    return c.ListObjects(kContainer, out, "", "", 0);
  };
  // Returns whether the listing came back empty, so the true in the 204 row means that no
  // containers were found.
  const auto listContainers = [](NimbaraConnection& c) {
    std::vector<ContainerStat> out;
    c.ListContainers(out);
    return out.empty();
  };
  // The announced length 3 matches "abc", so the scripted status decides the outcome and not a
  // short body.
  const auto writeOne = [](NimbaraConnection& c) {
    test::ByteSource source("abc");
    http::BinaryUploader uploader(source.Stream());
    c.WriteOne(kContainer, "o", uploader, 3, "", "", {});
    return true;
  };
  const auto manifest = [](NimbaraConnection& c) {
    c.UploadManifest(kContainer, "o", std::string(32, 'a'), {});
    return true;
  };
  // The tag is 32 characters long like an MD5 in hex. The 412 row expects to find it again in its
  // error message.
  const auto read = [](NimbaraConnection& c) {
    test::ByteSink sink;
    c.Read(kContainer, "o", sink.Functor(), std::string(32, 'a'));
    return true;
  };
  const auto copy = [](NimbaraConnection& c) { return c.Copy(kContainer, "o", "p"); };
  const auto remove = [](NimbaraConnection& c) { return c.Delete(kContainer, "o"); };
  const auto create = [](NimbaraConnection& c) { return c.CreateContainer(kContainer); };
  const auto drop = [](NimbaraConnection& c) { return c.DeleteContainer(kContainer); };
  // Stat needs an entity tag to succeed; a 200 without one is a MissingHeader error, as a later
  // test shows.
  const std::vector<std::pair<std::string, std::string>> objectHeaders = {{"Etag", "\"T\""},
                                                                          {"Content-Type", "text/plain"}};
  const std::vector<std::pair<std::string, std::string>> counters = {{"X-Container-Object-Count", "2"},
                                                                     {"X-Container-Bytes-Used", "9"}};
  const ExCode::Type none = ExCode::None;
  const ExCode::Type unexpected = ExCode::UnexpectedStorageStatus;
  // The same status means different things per operation, so a shared mapping would break rows. A
  // 404 is a plain false for Stat, Delete and Copy but an exception for ListObjects and Read. A
  // 409 is false for DeleteContainer but an error for Delete and CreateContainer. A 202 is success
  // for UploadManifest, false for CreateContainer and an error for Copy. A missing byte counter
  // gives false for a container but throws for an account.
  const std::vector<StatusRow> rows = {
      {"Stat 200", 200, objectHeaders, stat, true, none, ""},
      {"Stat 404", 404, {}, stat, false, none, ""},
      {"Stat 204", 204, {}, stat, {}, ExCode::AssertFailed, "We only expect this if trying to stat the root."},
      {"Stat 500",
       500,
       {},
       stat,
       {},
       unexpected,
       "Unexpected HTTP status getting object information. Server returned HTTP 500"},
      {"Delete 204", 204, {}, remove, true, none, ""},
      {"Delete 404", 404, {}, remove, false, none, ""},
      {"Delete 409", 409, {}, remove, {}, unexpected, "Error deleting object. Server returned HTTP 409"},
      {"Copy 201", 201, {}, copy, true, none, ""},
      {"Copy 404", 404, {}, copy, false, none, ""},
      {"Copy 202", 202, {}, copy, {}, unexpected, "Error copying objects. Server returned HTTP 202"},
      {"StatContainer 204", 204, counters, statContainer, true, none, ""},
      {"StatContainer 204 without bytes", 204, {{"X-Container-Object-Count", "2"}}, statContainer, false, none, ""},
      {"StatContainer 404", 404, {}, statContainer, false, none, ""},
      {"StatContainer 500",
       500,
       {},
       statContainer,
       {},
       unexpected,
       "Error getting container info. Server returned HTTP 500"},
      {"CreateContainer 201", 201, {}, create, true, none, ""},
      {"CreateContainer 202", 202, {}, create, false, none, ""},
      {"CreateContainer 409",
       409,
       {},
       create,
       {},
       unexpected,
       "Error while creating a container. Server returned HTTP 409"},
      {"DeleteContainer 204", 204, {}, drop, true, none, ""},
      {"DeleteContainer 404", 404, {}, drop, false, none, ""},
      {"DeleteContainer 409", 409, {}, drop, false, none, ""},
      {"DeleteContainer 500", 500, {}, drop, {}, unexpected, "Error deleting a container. Server returned HTTP 500"},
      {"StatAccount 204",
       204,
       {{"X-Account-Container-Count", "1"}, {"X-Account-Bytes-Used", "5"}},
       statAccount,
       true,
       none,
       ""},
      {"StatAccount 204 without bytes",
       204,
       {{"X-Account-Container-Count", "1"}},
       statAccount,
       {},
       ExCode::MissingHeader,
       "Error obtaining NB information"},
      {"StatAccount 401", 401, {}, statAccount, {}, unexpected, "Error getting account info. Server returned HTTP 401"},
      {"ListObjects 204", 204, {}, list, false, none, ""},
      {"ListObjects 404", 404, {}, list, {}, ExCode::NoSuchDirectory, ""},
      {"ListObjects 500", 500, {}, list, {}, unexpected, "Error listing objects. Server returned HTTP 500"},
      {"ListContainers 204", 204, {}, listContainers, true, none, ""},
      {"ListContainers 500",
       500,
       {},
       listContainers,
       {},
       unexpected,
       "Error listing containers. Server returned HTTP 500"},
      {"WriteOne 201", 201, {}, writeOne, true, none, ""},
      {"WriteOne 200", 200, {}, writeOne, {}, unexpected, "Error while uploading an object. Server returned HTTP 200"},
      {"WriteOne 422", 422, {}, writeOne, {}, ExCode::IntegrityCheck, "Server-side validation failure for request."},
      {"UploadManifest 201", 201, {}, manifest, true, none, ""},
      {"UploadManifest 202", 202, {}, manifest, true, none, ""},
      {"UploadManifest 204",
       204,
       {},
       manifest,
       {},
       unexpected,
       "Error while uploading large object manifest. Server returned HTTP 204"},
      {"Read 404", 404, {}, read, {}, ExCode::RemoteObjectMissing, "Object not found"},
      {"Read 412",
       412,
       {},
       read,
       {},
       ExCode::RemoteObjectMissing,
       "Object not found with specified MD5: " + std::string(32, 'a')},
      {"Read 500", 500, {}, read, {}, unexpected, "Error while downloading an object. Server returned HTTP 500"},
  };
  auto connection = Connect();
  for (const StatusRow& row : rows) {
    SCOPED_TRACE(row.name);
    // Replaces the script of the previous row, so one connection can serve the whole table.
    AnswerAll(row.status, row.headers);
    // Tests whether a result is present, not whether it is true: a row that expects false also
    // enters this branch.
    if (row.result) {
      EXPECT_EQ(row.action(*connection), *row.result);
      continue;
    }
    const Exception error = Thrown([&] { row.action(*connection); });
    // Compares the innermost error, so context added by outer frames does not disturb the table.
    EXPECT_EQ(error.GetOriginatingErrorCode(), row.error);
    if (!row.message.empty()) {
      EXPECT_EQ(error.GetOriginatingDescription(), row.message);
    }
  }
}

// Covers the choice of hash, the removal of quotes and the metadata, using scripted headers that
// the fake store would not produce by itself.
TEST_F(ConnectionTest, StatTakesTheHashFromTheManifestOrTheUnquotedTagAndKeepsMetadata) {
  // Quotes are stripped only as a pair. A tag that is a single quote character stays whole, since
  // that character cannot be both the opening and the closing one. If the object carries its own
  // "X-Object-Meta-Etag", that value beats the tag of the answer.
  const struct {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string hash;
  } rows[] = {
      {"quoted", {{"Etag", "\"T\""}}, "T"},
      {"one quote", {{"Etag", "\""}}, "\""},
      {"plain", {{"ETag", "abc"}}, "abc"},
      {"manifest wins", {{"Etag", "\"T\""}, {"X-Object-Meta-Etag", "whole"}}, "whole"},
  };
  auto connection = Connect();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto headers = row.headers;
    headers.emplace_back("Content-Type", "application/directory");
    headers.emplace_back("X-Object-Meta-Encrypted", "Y");
    // The five-byte body is there for its length. A HEAD answer carries no body, so the size has
    // to come from the length header, and mBytes is expected to be 5.
    AnswerAll(200, headers, "12345");
    ObjectStat stat;
    ASSERT_TRUE(connection->Stat(kContainer, "dir/o", stat));
    EXPECT_EQ(stat.mName, "dir/o");
    EXPECT_EQ(stat.mHash, row.hash);
    EXPECT_EQ(stat.mBytes, 5u);
    EXPECT_EQ(stat.mContentType, "application/directory");
    // The "X-Object-Meta-" prefix is removed from the key, so "X-Object-Meta-Encrypted" is found
    // as "Encrypted".
    EXPECT_EQ(stat.mMetadata.at("Encrypted"), "Y");
  }
  // Without any tag header there is no hash to report, and Stat throws instead of returning an
  // object with a blank hash.
  AnswerAll(200, {{"Content-Type", "text/plain"}});
  ObjectStat stat;
  test::ExpectError([&] { connection->Stat(kContainer, "o", stat); }, ExCode::MissingHeader,
                    "No ETag header returned with object");
  AnswerAll(204);
  test::ExpectError([&] { connection->Stat(kContainer, "", stat); }, ExCode::AssertFailed,
                    "\"Key was empty?! What should we do in this case?\"");
}

// Checks the paging contract: ListObjects appends to the vector, continues after its last name and
// returns false once a page adds nothing. A short page must not be taken for the end.
TEST_F(ConnectionTest, ListingsContinueAfterTheLastNameUntilAnEmptyPage) {
  // Seven names share the prefix "a". The eighth, "b0", lies outside it and must not show up.
  for (const char* name : {"a0", "a1", "a2", "a3", "a4", "a5", "a6", "b0"}) {
    mStore.PutObject(kContainer, name, name);
  }
  mStore.SetPageCap(3);  // the store cuts pages shorter than asked for
  auto connection = Connect();
  std::vector<ObjectStat> out;
  int pages = 0;
  // The same vector has to be passed each time, because its last entry supplies the next marker.
  // With a cap of 3 the pages are a0 to a2, a3 to a5, a6 alone, then an empty one that ends the
  // loop.
  while (connection->ListObjects(kContainer, out, "a", "", 0)) {
    ++pages;
  }
  ASSERT_EQ(out.size(), 7u);
  for (std::size_t i = 0; i < out.size(); ++i) {
    EXPECT_EQ(out[i].mName, "a" + std::to_string(i));
    EXPECT_EQ(out[i].mBytes, 2u);
    EXPECT_EQ(out[i].mHash, test::Md5Hex(out[i].mName));
    EXPECT_EQ(out[i].mContentType, "application/octet-stream");
  }
  // Three calls returned true, yet four requests were sent: the last one, after "a6", is what
  // finds the end.
  EXPECT_EQ(pages, 3);
  const auto gets = Sent("GET");
  ASSERT_EQ(gets.size(), 4u);
  // The first request has nothing to continue from, so it carries no marker. Each later one names
  // the last object received so far.
  EXPECT_FALSE(gets[0].HasQuery("marker"));
  EXPECT_EQ(gets[1].Query("marker"), "a2");
  EXPECT_EQ(gets[2].Query("marker"), "a5");
  EXPECT_EQ(gets[3].Query("marker"), "a6");
  for (const StoreRequest& get : gets) {
    EXPECT_EQ(get.Query("format"), "json");
    EXPECT_EQ(get.Query("limit"), "5000");
    EXPECT_EQ(get.Query("prefix"), "a");
  }

  // The limit asked for, and a marker given by the caller.
  const struct {
    int limit;
    const char* sent;
  } limits[] = {{0, "5000"}, {10000, "5000"}, {-1, "5000"}, {7, "7"}};
  for (const auto& row : limits) {
    // Cleared in each round so that index 0 is the request of this row.
    mStore.ClearRequests();
    std::vector<ObjectStat> some;
    // The vector is new and holds no last name, so the marker given by the caller is the one sent.
    connection->ListObjects(kContainer, some, "", "a4", row.limit);
    EXPECT_EQ(Sent("GET").at(0).Query("limit"), row.sent);
    EXPECT_EQ(Sent("GET").at(0).Query("marker"), "a4");
    EXPECT_FALSE(Sent("GET").at(0).HasQuery("prefix"));
  }
}

// Bad answers must raise MalformedData and leave the caller's data as it was. The first part does
// this for listings, the second for numeric headers.
TEST_F(ConnectionTest, MalformedAnswersAreRefusedWhole) {
  auto connection = Connect();
  const struct {
    const char* name;
    std::string body;
  } listings[] = {
      {"not JSON", "<html>oops</html>"},
      {"not an array", "{\"name\": \"x\"}"},
      {"name missing", "[{\"hash\": \"h\", \"bytes\": 1, \"content_type\": \"t\"}]"},
      {"negative size", "[{\"name\": \"x\", \"hash\": \"h\", \"bytes\": -1, \"content_type\": \"t\"}]"},
      {"size as text", "[{\"name\": \"x\", \"hash\": \"h\", \"bytes\": \"1\", \"content_type\": \"t\"}]"},
      {"second entry bad", "[{\"name\": \"x\", \"hash\": \"h\", \"bytes\": 1, \"content_type\": \"t\"}, 7]"},
      {"nested too deep", "[{\"name\": \"x\", \"hash\": \"h\", \"bytes\": 1, \"content_type\": \"t\", \"x\": " +
                              std::string(100, '[') + std::string(100, ']') + "}]"},
  };
  for (const auto& row : listings) {
    SCOPED_TRACE(row.name);
    AnswerAll(200, {{"Content-Type", "application/json"}}, row.body);
    std::vector<ObjectStat> out;
    test::ExpectError([&] { connection->ListObjects(kContainer, out, "", "", 0); }, ExCode::MalformedData);
    // Matters most for the row whose first entry is good and second is bad: that first entry must
    // not reach the vector before the whole page has been checked.
    EXPECT_TRUE(out.empty());
  }
  // A page that does not move past its marker would page for ever.
  AnswerAll(200, {}, "[{\"name\": \"a\", \"hash\": \"h\", \"bytes\": 1, \"content_type\": \"t\"}]");
  std::vector<ObjectStat> out;
  // The first call has an empty vector and takes "a". The second one continues after "a" and
  // receives "a" again, which has to be an error, as a loop that waits for false would never end.
  EXPECT_TRUE(connection->ListObjects(kContainer, out, "", "", 0));
  test::ExpectError([&] { connection->ListObjects(kContainer, out, "", "", 0); }, ExCode::MalformedData);

  // The malformed values are a sign, trailing text, and 18446744073709551616, which is 2^64 and so
  // one more than an unsigned 64-bit counter can hold.
  const char* counters[] = {"", "-1", "12x", "18446744073709551616"};
  for (const char* value : counters) {
    SCOPED_TRACE(value);
    AnswerAll(204, {{"X-Container-Object-Count", "1"}, {"X-Container-Bytes-Used", value}});
    ContainerStat stat;
    if (std::string(value).empty()) {
      EXPECT_FALSE(connection->StatContainer(kContainer, stat));
    } else {
      test::ExpectError([&] { connection->StatContainer(kContainer, stat); }, ExCode::MalformedData);
    }
  }
  // The largest value that fits, 2^64 - 1, must still be read exactly. This keeps the overflow
  // check from being one too strict.
  AnswerAll(204, {{"X-Container-Object-Count", "18446744073709551615"}, {"X-Container-Bytes-Used", "0"}});
  ContainerStat stat;
  ASSERT_TRUE(connection->StatContainer(kContainer, stat));
  EXPECT_EQ(stat.mObjectCount, 18446744073709551615u);
}

// Uses the fake store's own answers instead of scripted ones, so the counters have to agree with
// real contents: two containers, and one object of five bytes.
TEST_F(ConnectionTest, AccountAndContainersAsTheStoreReportsThem) {
  mStore.PutContainer("second");
  mStore.PutObject(kContainer, "o", "12345");
  auto connection = Connect();
  AccountStat account;
  connection->StatAccount(account);  // the store names the bytes "X-Account-Bytes-Used"
  EXPECT_EQ(account.mContainerCount, 2u);
  EXPECT_EQ(account.mBytesUsed, 5u);
  std::vector<ContainerStat> containers;
  connection->ListContainers(containers);
  ASSERT_EQ(containers.size(), 2u);
  // Containers are listed in name order, and "second" sorts before "vault", which puts the filled
  // one at index 1.
  EXPECT_EQ(containers[1].mName, "vault");
  EXPECT_EQ(containers[1].mObjectCount, 1u);
  EXPECT_EQ(containers[1].mBytesUsed, 5u);
  ContainerStat container;
  ASSERT_TRUE(connection->StatContainer(kContainer, container));
  EXPECT_EQ(container.mBytesUsed, 5u);
  EXPECT_TRUE(connection->ContainerExists("second"));
  EXPECT_FALSE(connection->ContainerExists("third"));

  // Move: a failed copy deletes nothing.
  mStore.ClearRequests();
  // Move is a copy followed by a delete. The copy of a missing object reports false, and the
  // delete must then not be sent.
  EXPECT_FALSE(connection->Move(kContainer, "missing", "p"));
  EXPECT_TRUE(Sent("DELETE").empty());
  EXPECT_TRUE(connection->Move(kContainer, "o", "p"));
  // The list holding just "p" shows both halves of the move: the new name exists and the old one
  // is gone.
  EXPECT_EQ(mStore.ObjectNames(kContainer), std::vector<std::string>{"p"});

  // Purge: every object, then the container.
  EXPECT_TRUE(connection->PurgeContainer(kContainer));
  // The container without objects takes the same path, with nothing to delete before the container
  // itself.
  EXPECT_TRUE(connection->PurgeContainer("second"));
  EXPECT_FALSE(connection->ContainerExists(kContainer));
}

// Makes three requests, a success, a 404 and an answer with the wrong tag, and reads back the log
// line of each.
TEST_F(ConnectionTest, EveryRequestLogsOneTransactionLineWithoutTheToken) {
  mStore.PutObject(kContainer, "o", "abc");
  auto connection = Connect();
  // Capturing starts after Connect, so the records belong to the three calls below.
  test::LogCapture log;
  ObjectStat stat;
  connection->Stat(kContainer, "o", stat);
  connection->Stat(kContainer, "missing", stat);
  // The tag of the answer differs from the "If-Match" sent: a store that ignored the condition.
  AnswerAll(200, {{"Etag", "0cc175b9c0f1b6a831c399e269772661"}}, "a");
  test::ByteSink sink;
  test::ExpectError([&] { connection->Read(kContainer, "o", sink.Functor(), test::Md5Hex("abc")); },
                    ExCode::ConditionalIgnored);

  // The logged address is the https one on the wire, not the volume URL the connection was made
  // from.
  const std::string base = "Nimbara Transaction: {url=https://" + mStore.Host() + "/v1/AUTH_test/vault/";
  std::vector<std::pair<std::string, std::string>> lines;
  for (const auto& record : log.Records()) {
    // Checked for every captured record, not just the transaction lines, since the token could
    // leak through any other message.
    EXPECT_EQ(record.message.find(test::FakeStore::kToken), std::string::npos) << record.message;
    if (record.message.rfind("Nimbara Transaction:", 0) == 0) {
      lines.emplace_back(record.level, record.message);
    }
  }
  // One line per request, also for the one that ended in an exception.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].first, "DEBUG");
  // rfind with start 0 can match only at the beginning, so this is a prefix test. The "tx" is how
  // the fake store starts the transaction ids it makes up.
  EXPECT_EQ(lines[0].second.rfind(base + "o, trans_id=tx", 0), 0u) << lines[0].second;
  EXPECT_NE(lines[0].second.find(", ifmatch=, req_etag=, resp_etag=900150983cd24fb0d6963f7d28e17f72, http_code=200}"),
            std::string::npos)
      << lines[0].second;
  // A 404 is logged as WARN even though Stat reports it as a plain false.
  EXPECT_EQ(lines[1].first, "WARN");
  EXPECT_NE(lines[1].second.find("http_code=404}"), std::string::npos);
  // The status here is 200, so the level comes from the tags that differ and not from the status.
  EXPECT_EQ(lines[2].first, "WARN");
  EXPECT_NE(lines[2].second.find("ifmatch=900150983cd24fb0d6963f7d28e17f72, req_etag=, "
                                 "resp_etag=0cc175b9c0f1b6a831c399e269772661, http_code=200}"),
            std::string::npos)
      << lines[2].second;
}

}  // namespace
}  // namespace zel
