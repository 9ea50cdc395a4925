// The transfer layer below the client's operations: header collection, the body callbacks and their contexts, the
// redirect guard, the text and download functors.

#include "http/BinaryDownloader.h"
#include "http/CurlCallbacks.h"
#include "http/CurlHandles.h"
#include "http/GenericTextUploader.h"
#include "http/TransferContexts.h"

#include "foundation/MemoryBuffer.h"
#include "foundation/MemoryStream.h"
#include "foundation/RawMemoryStream.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <boost/thread/thread.hpp>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace zel {
namespace {

using http::detail::BinaryDownloadContext;
using http::detail::BinaryUploadContext;
using http::detail::OnBinaryDataNeededForCurl;
using http::detail::OnReceivedBinaryDataFromCurl;
using http::detail::OnReceivedHeaderFromCurl;
using http::detail::OnReceivedTextDataFromCurl;
using http::detail::TextRequestContext;

// Runs when a CurlPtr goes out of scope; unique_ptr skips it for a null handle. Each test declares
// the handle before the contexts that receive its raw pointer, so the contexts are destroyed
// first.
struct CurlDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using CurlPtr = std::unique_ptr<CURL, CurlDeleter>;

// Feeds one line to the header callback as libcurl does (size 1, nmemb the length) and returns its answer.
std::size_t FeedHeader(HttpContext& context, std::string line) {
  // libcurl hands user data to a callback as an untyped pointer, which must be cast back to the
  // type it was passed as. That is why the tests convert even a derived context to HttpContext*
  // first. The line is taken by value because data() must yield a mutable char*.
  return OnReceivedHeaderFromCurl(line.data(), 1, line.size(), static_cast<HttpContext*>(&context));
}

// Copies into an ordered map so that the comparison with a row does not depend on the iteration
// order of HeaderMap. Keys stay case-sensitive, so X-Same and x-same remain two entries.
std::map<std::string, std::string> Sorted(const HttpContext::HeaderMap& headers) {
  return std::map<std::string, std::string>(headers.begin(), headers.end());
}

// Replays whole header sequences line by line. A new status line has to discard what the previous
// response left, whether that was an interim 100, a proxy's answer to CONNECT or a redirect.
TEST(HeaderCallbackTest, OnlyTheFinalResponsesHeadersRemain) {
  struct Row {
    std::string name;
    std::vector<std::string> lines;
    std::map<std::string, std::string> headers;
    std::uint32_t status;
  };
  // In the row of line forms, a name ends at the first colon followed by a space: "X-Inner: a: b"
  // gives "a: b", while "X-None:1" yields no entry. Extra leading spaces go, a bare line feed ends
  // a line too, an empty value is not stored, and a repeated name keeps its last value. The last
  // row shows that a colon in a status line does not make it a header.
  const std::vector<Row> rows = {
      {"100 then 200",
       {"HTTP/1.1 100 Continue\r\n", "X-Interim: 1\r\n", "\r\n", "HTTP/1.1 200 OK\r\n", "ETag: \"e\"\r\n",
        "Content-Length: 2\r\n", "\r\n"},
       {{"ETag", "\"e\""}, {"Content-Length", "2"}},
       200},
      {"proxy tunnel",
       {"HTTP/1.1 200 Connection established\r\n", "Proxy-Agent: p\r\n", "\r\n", "HTTP/1.1 404 Not Found\r\n",
        "X-Trans-Id: t\r\n", "\r\n"},
       {{"X-Trans-Id", "t"}},
       404},
      {"proxy tunnel, other spelling",
       {"HTTP/1.0 200 connection ESTABLISHED\r\n", "Proxy-Agent: p\r\n", "\r\n", "HTTP/1.1 200 OK\r\n", "\r\n"},
       {},
       200},
      {"302 then 200",
       {"HTTP/1.1 302 Found\r\n", "Location: /elsewhere\r\n", "Set-Cookie: c\r\n", "\r\n", "HTTP/1.1 200 OK\r\n",
        "A: 1\r\n", "\r\n"},
       {{"A", "1"}},
       200},
      {"307 then 200",
       {"HTTP/1.1 307 Temporary Redirect\r\n", "Location: /again\r\n", "\r\n", "HTTP/1.1 200 OK\r\n", "B: 2\r\n",
        "\r\n"},
       {{"B", "2"}},
       200},
      {"header line forms",
       {"HTTP/1.1 200 OK\r\n", "X-None:1\r\n", "X-Two:  two\r\n", "X-Same: first\r\n", "X-Same: second\r\n",
        "x-same: lower\r\n", "X-Lf: bare\n", "X-Inner: a: b\r\n", "X-Empty: \r\n", "\r\n"},
       {{"X-Two", "two"}, {"X-Same", "second"}, {"x-same", "lower"}, {"X-Lf", "bare"}, {"X-Inner", "a: b"}},
       200},
      {"status line with a colon in its reason",
       {"HTTP/1.1 302 Moved: see\r\n", "Location: /x\r\n", "\r\n", "HTTP/1.1 200 OK: fine\r\n", "C: 3\r\n", "\r\n"},
       {{"C", "3"}},
       200},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    CurlPtr handle(curl_easy_init());
    TextRequestContext context(handle.get());
    for (const std::string& line : row.lines) {
      // Lines that are not stored must still be reported as consumed, since libcurl aborts the
      // transfer when the count differs from what it offered.
      EXPECT_EQ(FeedHeader(context, line), line.size()) << line;
    }
    EXPECT_EQ(Sorted(context.GetResponseHeaders()), row.headers);
    EXPECT_EQ(context.GetCurrentStatus(), row.status);
  }
}

TEST(HeaderCallbackTest, EmptyCallsTouchNothing) {
  CurlPtr handle(curl_easy_init());
  TextRequestContext text(handle.get());
  // Seeded so that an empty call that cleared or added headers would show up in the size check
  // below.
  text.GetResponseHeaders()["Kept"] = "yes";
  char byte = 'x';
  EXPECT_EQ(OnReceivedHeaderFromCurl(&byte, 1, 0, static_cast<HttpContext*>(&text)), 0u);
  // The length is size times nmemb, so a zero in either factor means no data; here it is the size,
  // in the call above the count.
  EXPECT_EQ(OnReceivedTextDataFromCurl(&byte, 0, 1, static_cast<HttpContext*>(&text)), 0u);
  EXPECT_EQ(text.GetResponseBody(), "");
  EXPECT_EQ(text.GetResponseHeaders().size(), 1u);

  MemoryBuffer buffer(0, MemoryBuffer::kDefaultMaxCapacity, false);
  MemoryStream stream(buffer);
  http::BinaryDownloader sink(stream);
  BinaryDownloadContext download(handle.get(), sink);
  EXPECT_EQ(OnReceivedBinaryDataFromCurl(&byte, 0, 0, static_cast<HttpContext*>(&download)), 0u);
  StreamFunctor source;
  BinaryUploadContext upload(handle.get(), source);
  // For a read callback 0 also means the end of the body; with no room offered there is nothing
  // else to answer.
  EXPECT_EQ(OnBinaryDataNeededForCurl(&byte, 1, 0, static_cast<HttpContext*>(&upload)), 0u);
}

TEST(RedirectGuardTest, HttpsOnlyAndNoOtherHostForSecrets) {
  struct Row {
    std::string origin;
    std::string location;
    // The two expectations differ only in the fifth argument of IsRedirectAllowed, which says
    // whether the request carries secrets.
    bool allowedWithSecrets;
    bool allowedWithout;
    std::string target;
  };
  const std::vector<Row> rows = {
      {"https://a:8443/x/y", "/z", true, true, "https://a:8443/z"},
      {"https://a:8443/x/y", "z?q=1", true, true, "https://a:8443/x/z?q=1"},
      {"https://a:8443/x", "https://A:8443/z", true, true, "https://A:8443/z"},
      {"https://a:8443/x", "https://b:8443/z", false, true, "https://b:8443/z"},
      {"https://a:8443/x", "https://a:9443/z", false, true, "https://a:9443/z"},
      {"https://a:8443/x", "https://a/z", false, true, "https://a/z"},
      {"https://a/x", "https://a:443/z", true, true, "https://a:443/z"},
      {"https://a:8443/x", "//b:8443/z", false, true, "https://b:8443/z"},
      {"https://a:8443/x", "http://a:8443/z", false, false, "http://a:8443/z"},
      {"http://a:8080/x", "/z", false, false, "http://a:8080/z"},
      {"http://a:8080/x", "https://a:8080/z", true, true, "https://a:8080/z"},
      {"https://a:8443/x", "ftp://a/z", false, false, "ftp://a/z"},
      {"https://a:8443/x", "https://a:8443/z \r", true, true, "https://a:8443/z"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.origin + " -> " + row.location);
    std::string target;
    // The origin serves both as the start of the chain and as its current position, which is the
    // case for a first redirect.
    EXPECT_EQ(http::detail::IsRedirectAllowed(row.origin, row.origin, row.location, true, target),
              row.allowedWithSecrets);
    // The target is resolved for refused redirects as well, so this check holds for every row.
    EXPECT_EQ(target, row.target);
    EXPECT_EQ(http::detail::IsRedirectAllowed(row.origin, row.origin, row.location, false, target), row.allowedWithout);
  }
  // Relative to where the chain is now, judged against where it started.
  std::string target;
  EXPECT_FALSE(http::detail::IsRedirectAllowed("https://a/x", "https://b/y", "/z", true, target));
  EXPECT_EQ(target, "https://b/z");
  // A location without a host is refused even when there are no secrets to protect.
  EXPECT_FALSE(http::detail::IsRedirectAllowed("https://a/x", "https://a/x", "https://", false, target));
}

TEST(TextContextTest, GrowsToItsMaximumAndRestartsOnRewind) {
  CurlPtr handle(curl_easy_init());
  test::LogCapture log;
  TextRequestContext text(handle.get(), 1024);
  std::string kilobyte(1024, 'k');
  // 1000 bytes and then 24 fill the maximum of 1024 exactly, so the limit itself is still
  // accepted. The one byte after that is answered with 0, which makes libcurl stop.
  EXPECT_EQ(OnReceivedTextDataFromCurl(kilobyte.data(), 1, 1000, static_cast<HttpContext*>(&text)), 1000u);
  EXPECT_EQ(OnReceivedTextDataFromCurl(kilobyte.data(), 24, 1, static_cast<HttpContext*>(&text)), 24u);
  EXPECT_EQ(text.GetResponseBody(), kilobyte);
  EXPECT_EQ(OnReceivedTextDataFromCurl(kilobyte.data(), 1, 1, static_cast<HttpContext*>(&text)), 0u);
  const auto errors = log.Messages("ERROR");
  ASSERT_FALSE(errors.empty());
  EXPECT_EQ(errors.back(), "Could not append data to buffer. Stopping download.");

  // The body is full at this point, so the 14 bytes of the new attempt fit only if Rewind discards
  // the old ones.
  text.Rewind();
  std::string again = "second attempt";
  EXPECT_EQ(OnReceivedTextDataFromCurl(again.data(), 1, again.size(), static_cast<HttpContext*>(&text)), again.size());
  EXPECT_EQ(text.GetResponseBody(), "second attempt");
}

TEST(TextContextTest, AnInterruptionStopsTheTransferAtTheNextChunk) {
  CurlPtr handle(curl_easy_init());
  TextRequestContext text(handle.get());
  // Starts at 1 so that the final 0 can only come from the callback's return. Had the interruption
  // escaped as an exception, the assignment would have been skipped.
  std::size_t taken = 1;
  boost::thread worker([&] {
    // The interruption is pending when the chunk arrives: the chunk is kept, the transfer stopped.
    boost::this_thread::disable_interruption off;
    std::string chunk = "abc";
    while (!boost::this_thread::interruption_requested()) {
      boost::this_thread::yield();
    }
    // Interruption is enabled again just for this scope, with the request already pending, so the
    // callback meets it without depending on timing.
    boost::this_thread::restore_interruption on(off);
    taken = OnReceivedTextDataFromCurl(chunk.data(), 1, chunk.size(), static_cast<HttpContext*>(&text));
  });
  worker.interrupt();
  // The join orders the worker's writes to taken and text before the checks that read them.
  worker.join();
  EXPECT_EQ(taken, 0u);
  EXPECT_TRUE(text.WasInterrupted());
}

// A stream that can write but not seek; a reset empties it.
class AppendOnlyStream : public BinaryStream {
 public:
  AppendOnlyStream() : BinaryStream(false, true, false) {}
  std::string bytes;
  int resets = 0;

 protected:
  // The offset is a position in the caller's buffer, not in the stream; bytes go to the end in any
  // case.
  void PerformWrite(const void* buffer, std::uint64_t, std::uint64_t offset, std::uint64_t count) override {
    bytes.append(static_cast<const char*>(buffer) + offset, count);
  }
  void PerformReset() override {
    bytes.clear();
    ++resets;
  }
};

// ASSERT_TRUE needs a void function and leaves only this helper, so a failed delivery does not end
// the calling test.
void Deliver(StreamFunctor& sink, const std::string& bytes, bool restart) {
  RawMemoryStream chunk(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  ASSERT_TRUE(sink(chunk, {}, restart));
}

TEST(BinaryDownloaderTest, RestartsKeepOnlyTheLastAttempt) {
  MemoryBuffer buffer(0, MemoryBuffer::kDefaultMaxCapacity, false);
  MemoryStream seekable(buffer);
  http::BinaryDownloader downloader(seekable);
  Deliver(downloader, "first ", false);
  Deliver(downloader, "attempt", false);
  Deliver(downloader, "seco", true);
  Deliver(downloader, "nd", false);
  Deliver(downloader, "third attempt!", true);
  // Only the current attempt counts: the three attempts bring 13, 6 and 14 bytes, and the result
  // is 14, not 33.
  EXPECT_EQ(downloader.GetBytesWritten(), 14u);
  EXPECT_EQ(seekable.GetBufferAsString(), "third attempt!");
  // A restart before any byte of the new attempt arrived seeks back by nothing.
  Deliver(downloader, "", true);
  Deliver(downloader, "", true);
  Deliver(downloader, "4th", false);
  // Three bytes replace fourteen, so this holds only if the tail of the longer attempt is gone as
  // well.
  EXPECT_EQ(seekable.GetBufferAsString(), "4th");

  AppendOnlyStream appendOnly;
  http::BinaryDownloader resetting(appendOnly);
  Deliver(resetting, "partial", false);
  Deliver(resetting, "whole body", true);
  // Without seeking, the restart has to go through a reset. Exactly one shows that the first
  // delivery did not cause another.
  EXPECT_EQ(appendOnly.resets, 1);
  EXPECT_EQ(appendOnly.bytes, "whole body");

  EXPECT_EQ(test::ThrownError([&] { resetting.GetSourceStream(); }).GetErrorCode(), ExCode::NotImplemented);
}

// Pulls chunks from the uploader until one comes back empty and returns everything received. The
// restart flag goes out with the first call only; repeating it would begin the text again each
// time and the loop would not end.
template <typename Text>
std::string Drain(http::GenericTextUploader<Text>& uploader, std::size_t chunkSize, bool restartFirst) {
  std::string sent;
  bool restart = restartFirst;
  for (;;) {
    std::string room(chunkSize, '\0');
    // The third argument starts the stream at length 0 over the full room, so GetLength afterwards
    // tells how much the uploader wrote.
    RawMemoryStream chunk(room.data(), room.size(), 0);
    EXPECT_TRUE(uploader(chunk, {}, restart));
    restart = false;
    if (chunk.GetLength() == 0) {
      return sent;
    }
    sent.append(room.data(), chunk.GetLength());
  }
}

TEST(GenericTextUploaderTest, SuppliesTheTextAgainAfterARestart) {
  // These 42 bytes need at least six chunks of 7, and the end shows only as a further, empty
  // chunk. The second drain begins with the text used up, so it depends on the restart.
  const std::string body = "{\"state\":\"BackupCompleted\",\"bytes\":123456}";
  http::GenericTextUploader<std::string> plain(body);
  EXPECT_EQ(Drain(plain, 7, false), body);
  EXPECT_EQ(Drain(plain, 64, true), body);

  http::GenericTextUploader<CleanString> clean(CleanString("password=secret"));
  std::string room(4, '\0');
  RawMemoryStream first(room.data(), room.size(), 0);
  // Takes the first piece, at most 4 bytes, so that the following restart happens in the middle of
  // the text.
  ASSERT_TRUE(clean(first, {}, false));
  EXPECT_EQ(Drain(clean, 5, true), "password=secret");
  // The source stream reports the whole text, 15 bytes, however much has been supplied.
  EXPECT_EQ(clean.GetSourceStream()->GetLength(), 15u);

  // The extra parentheses keep this from being parsed as the declaration of a function.
  http::GenericTextUploader<std::string> empty((std::string()));
  EXPECT_EQ(Drain(empty, 8, false), "");
}

// A source that fails in the ways the upload context must absorb.
class ScriptedSource : public StreamFunctor {
 public:
  enum Mode { kWrites, kEndsBody, kRefuses, kThrowsZel, kThrowsStd, kInterrupted };
  explicit ScriptedSource(Mode mode) : mMode(mode) {}
  bool sawRestart = false;

  // Keeps the flag of the latest call, which lets the test see whether Rewind reached the source.
  bool operator()(BinaryStream& chunk, const Headers&, bool restart) override {
    sawRestart = restart;
    switch (mMode) {
      case kWrites:
        chunk.Write("abc", 3, 0, 3);
        return true;
      case kEndsBody:
        // Success without a single byte written is how a source ends the body.
        return true;
      case kRefuses:
        return false;
      case kThrowsZel:
        throw Exception("test", "test", 1, ExCode::ReadFailed, std::string("disk gone"));
      case kThrowsStd:
        throw std::runtime_error("bad source");
      case kInterrupted:
        throw boost::thread_interrupted();
    }
    return false;
  }

 private:
  Mode mMode;
};

// A failing source must give CURL_READFUNC_ABORT and not 0, because libcurl would take 0 for the
// regular end and treat a cut-off body as complete. Exceptions are turned into the same answer, as
// they must not pass through libcurl's C code.
TEST(UploadCallbackTest, ProducesWhatTheSourceWroteOrAborts) {
  CurlPtr handle(curl_easy_init());
  struct Row {
    ScriptedSource::Mode mode;
    std::size_t result;
    bool interrupted;
  };
  const std::vector<Row> rows = {
      {ScriptedSource::kWrites, 3, false},
      {ScriptedSource::kEndsBody, 0, false},
      {ScriptedSource::kRefuses, CURL_READFUNC_ABORT, false},
      {ScriptedSource::kThrowsZel, CURL_READFUNC_ABORT, false},
      {ScriptedSource::kThrowsStd, CURL_READFUNC_ABORT, false},
      {ScriptedSource::kInterrupted, CURL_READFUNC_ABORT, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(static_cast<int>(row.mode));
    test::LogCapture log;
    ScriptedSource source(row.mode);
    BinaryUploadContext upload(handle.get(), source);
    // Rewinding before the first read is what makes the next call to the source carry restart as
    // true.
    upload.Rewind();
    char buffer[16];
    EXPECT_EQ(OnBinaryDataNeededForCurl(buffer, 1, sizeof buffer, static_cast<HttpContext*>(&upload)), row.result);
    EXPECT_TRUE(source.sawRestart);
    EXPECT_EQ(upload.WasInterrupted(), row.interrupted);
    if (row.mode == ScriptedSource::kThrowsZel) {
      const auto warnings = log.Messages("WARN");
      ASSERT_EQ(warnings.size(), 1u);
      EXPECT_NE(warnings[0].find("disk gone"), std::string::npos);
    }
  }
}

TEST(DownloadCallbackTest, StopsOnRefusalFailureOrInterruption) {
  CurlPtr handle(curl_easy_init());
  // The mode selects the outcome: 0 accepts and counts the bytes, 1 refuses, 2 throws an error, 3
  // throws an interruption.
  class Sink : public StreamFunctor {
   public:
    explicit Sink(int mode) : mMode(mode) {}
    bool operator()(BinaryStream& chunk, const Headers&, bool) override {
      if (mMode == 1) {
        return false;
      }
      if (mMode == 2) {
        throw Exception("test", "test", 1, ExCode::DiskFull, std::string("full"));
      }
      if (mMode == 3) {
        throw boost::thread_interrupted();
      }
      received += chunk.GetLength();
      return true;
    }
    std::uint64_t received = 0;

   private:
    int mMode;
  };
  for (int mode = 0; mode < 4; ++mode) {
    SCOPED_TRACE(mode);
    test::LogCapture log;
    Sink sink(mode);
    BinaryDownloadContext download(handle.get(), sink);
    char data[5] = {1, 2, 3, 4, 5};
    const std::size_t taken = OnReceivedBinaryDataFromCurl(data, 1, 5, static_cast<HttpContext*>(&download));
    // Anything less than the 5 bytes offered stops the transfer, so all three failures answer 0
    // and the context's flags tell them apart.
    EXPECT_EQ(taken, mode == 0 ? 5u : 0u);
    EXPECT_EQ(download.WasInterrupted(), mode == 3);
    // A refusal is not repeated; an interruption is no refusal.
    EXPECT_EQ(download.WasRefusedByFunctor(), mode == 1 || mode == 2);
    // Only a thrown error is kept for the caller; a plain refusal leaves no error behind.
    EXPECT_EQ(download.GetFunctorError().has_value(), mode == 2);
    if (mode == 2) {
      EXPECT_FALSE(log.Messages("ERROR").empty());
    }
  }
}

TEST(CurlOwnersTest, CheckWhatTheyHold) {
  using http::detail::ScopedCurlHandle;
  using http::detail::ScopedCurlStringList;
  test::ExpectError([] { ScopedCurlHandle taken(nullptr); }, ExCode::AssertFailed, "NULL != handle");
  ScopedCurlHandle owner;
  void* handle = owner.c_handle();
  // Relinquish passes ownership to the caller, after which the owner refuses further use. The
  // handle is therefore freed once, by the second owner below.
  EXPECT_EQ(owner.Relinquish(), handle);
  test::ExpectError([&] { owner.c_handle(); }, ExCode::AssertFailed, "NULL != mOwnedCurlHandle");
  test::ExpectError([&] { owner.Relinquish(); }, ExCode::AssertFailed, "NULL != mOwnedCurlHandle");
  ScopedCurlHandle again(handle);  // frees it

  ScopedCurlStringList list;
  // A list without entries has no head to hand out, so asking for it before the first Append is an
  // error.
  test::ExpectError([&] { list.c_handle(); }, ExCode::AssertFailed, "NULL != mOwnedList");
  list.Append(std::string("A: 1"));
  list.Append(CleanString("X-Auth-Token: t"));
  ASSERT_NE(list.c_handle(), nullptr);
  // Entries keep the order in which they were appended, whichever string type they came from.
  EXPECT_STREQ(list.c_handle()->data, "A: 1");
  EXPECT_STREQ(list.c_handle()->next->data, "X-Auth-Token: t");
}

}  // namespace
}  // namespace zel
