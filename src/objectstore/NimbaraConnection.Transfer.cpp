// zel::NimbaraConnection: the data path: uploads in one piece or as segments under a manifest, and downloads of a
// whole object or a range of it, optionally conditional on the object's MD5.

#include "objectstore/NimbaraConnection.h"

#include "crypto/DigestStream.h"
#include "foundation/Checks.h"
#include "foundation/NullStream.h"
#include "foundation/SafeInt.h"
#include "fs/StreamFunctor.h"
#include "http/HttpClient.h"
#include "http/HttpRequest.h"
#include "http/HttpResponse.h"
#include "objectstore/ConnectionHelpers.h"
#include "objectstore/ObjectSink.h"
#include "objectstore/SegmentSource.h"
#include "objectstore/StorageNames.h"

#include <boost/make_shared.hpp>
#include <boost/format.hpp>
#include <boost/thread/exceptions.hpp>

namespace zel {

using objectstore::detail::EntityTag;
using objectstore::detail::FindHeader;
using objectstore::detail::HasHeader;
using objectstore::detail::SegmentName;
using objectstore::detail::Unquote;

namespace {

constexpr int kMd5Nid = 4;  // OpenSSL's NID_md5
constexpr std::uint64_t kDigestBufferSize = 5120;
constexpr const char* kUploadFailed =
    "Failed in uploading a segment or manifest, and aborting uploading data onto remote cloud server.";

// The name the store keeps: the request path absorbs one leading "/" of an object name.
std::string StoredName(const std::string& object) {
  // "/a/b" becomes "a/b", the same object that CreateRelativePath addresses for either spelling.
  // The manifest's prefix has to be built from this form, or it would not match the names of the
  // uploaded segments.
  return !object.empty() && object.front() == '/' ? object.substr(1) : object;
}

// Copies count bytes of source into destination; 3017 when the source ends first.
void CopyExactly(BinaryStream& source, BinaryStream& destination, std::uint64_t count) {
  std::uint64_t copied = 0;
  while (copied < count) {
    // A read may deliver less than was asked for, so the loop goes on with the remainder. It asks
    // for no more than that remainder, which keeps a segment from running into the next one.
    const std::uint64_t n = source.Read(destination, count - copied);
    if (n == 0) {
      ZEL_THROW(ExCode::ReadFailed,
                boost::format("The source ended before the object {expected=%1%, read=%2%}") % count % copied);
    }
    copied += n;
  }
}

}  // namespace

// Sends a small object in one request and a large one as segments. The segments go up first,
// left-over segments of an earlier version are deleted next, and the manifest comes last, so that
// it is written only when the content it names is complete. A large object needs a source stream
// that can seek, because each segment is read twice. If the segmented path fails, the object's
// name is deleted and the error goes on to the caller.
void NimbaraConnection::Write(const std::string& container, const std::string& object, StreamFunctor& source,
                              std::uint64_t size, const std::string& contentType, const std::string& md5,
                              const Metadata& metadata) {
  // Empty names would address the account or the container itself.
  ZEL_ASSERT(!container.empty());
  ZEL_ASSERT(!object.empty());
  // SafeInt reports an overflow of this product as an error; a wrapped, small threshold would send
  // small objects down the segmented path.
  const std::uint64_t threshold = SafeInt<std::uint64_t>(mSegmentSize) * kMinLargeObjectSegments;
  // In one piece, a given md5 goes along for the store to check. In segments it is compared here
  // instead, with the digest of everything read, since the store sees only the parts.
  if (size < threshold) {
    WriteOne(container, object, source, size, contentType, md5, metadata);
    return;
  }
  BinaryStream* stream = source.GetSourceStream();
  ZEL_ASSERT_NOT_NULL(stream);
  ZEL_ASSERT(stream->CanSeek());
  ZEL_ASSERT(stream->CanRead());

  const std::string name = StoredName(object);
  // With a segment size of 100, 250 bytes give 2 full segments, a rest of 50 and 3 segments in
  // all; 300 bytes give a rest of 0 and exactly 3 segments, with no empty one at the end.
  const std::uint64_t fullSegments = size / mSegmentSize;
  const std::uint64_t rest = size % mSegmentSize;
  const std::uint64_t segments = fullSegments + (rest != 0 ? 1 : 0);
  try {
    // The object begins where the stream stands now, not necessarily at 0, so the segment starts
    // are counted from this position.
    const std::uint64_t base = stream->GetPosition();
    NullStream discard;
    // Each segment's digest writes through into this one, which therefore sees the entire content
    // in order and yields its MD5 without another pass. The data itself ends in the NullStream.
    DigestStream whole(kMd5Nid, discard, DigestStreamMode::Write, kDigestBufferSize);
    for (std::uint64_t i = 0; i < segments; ++i) {
      const std::uint64_t segmentSize = i < fullSegments ? mSegmentSize : rest;
      const std::uint64_t start = SafeInt<std::uint64_t>(base) + SafeInt<std::uint64_t>(i) * mSegmentSize;
      // Each segment is read twice, never held: once into the digests, once for its request, which the store
      // checks against the segment's own MD5.
      std::string segmentMd5;
      {
        DigestStream segmentDigest(kMd5Nid, whole, DigestStreamMode::Write, kDigestBufferSize);
        // The stream is shared with the segment requests, so its position after the previous
        // upload cannot be relied on and is set anew for each segment.
        stream->Seek(SafeInt<std::int64_t>(start), SeekOrigin::Begin);
        CopyExactly(*stream, segmentDigest, segmentSize);
        segmentMd5 = segmentDigest.ToHex();
      }
      SegmentSource segmentSource(*stream, start, segmentSize);
      WriteOne(container, SegmentName(name, i), segmentSource, segmentSize, contentType, segmentMd5, metadata);
    }
    // The digest of the whole is known only after the last segment has been sent, so a wrong md5
    // shows up late, but still before the manifest is written. The comparison is of text, so the
    // letter case of the hex digits counts.
    const std::string digest = whole.ToHex();
    if (!md5.empty() && md5 != digest) {
      ZEL_THROW(ExCode::IntegrityCheck,
                boost::format("Provided MD5 does not match streamed data {provided=%s, streamed=%s}") % md5 % digest);
    }
    // An earlier version with more segments left them under the manifest's prefix, where a download would append
    // them to this content: they go before the manifest names the prefix again.
    DeleteSegmentsFrom(container, name, segments);
    UploadManifest(container, name, digest, metadata);
  } catch (Exception& e) {
    ZEL_LOG_ERROR(kUploadFailed);
    // The manifest (or an earlier version under this name) would now name segments of two uploads.
    Delete(container, object);
    e.AddStackFrame(boost::make_shared<StackFrameInfo>(ZEL_FILE_NAME, ZEL_FUNCTION_NAME, __LINE__, ExCode::Rethrown,
                                                       std::string()));
    // A bare throw passes on the caught object itself, with the frame just added and its dynamic
    // type intact.
    throw;
  } catch (const boost::thread_interrupted&) {
    // boost::thread_interrupted does not derive from std::exception, so the handler below would
    // not see it. It is rethrown unchanged so that the interruption still reaches the code that
    // runs the thread.
    ZEL_LOG_DEBUG("Thread interrupted");
    ZEL_LOG_ERROR(kUploadFailed);
    Delete(container, object);
    throw;
  } catch (const std::exception& e) {
    ZEL_LOG_ERROR(kUploadFailed);
    Delete(container, object);
    // Other standard exceptions leave as an Exception with the code OutputFailed, so callers of
    // the segmented path have one type to handle.
    throw Exception(ZEL_FUNCTION_NAME, ZEL_FUNCTION_NAME, __LINE__, ExCode::OutputFailed, e);
  }
}

// Deletes upwards from number first until Delete returns false, which is its answer to a 404. If
// the earlier version had 5 segments and the new one has 3, numbers 3 and 4 go and the 404 for 5
// ends the loop. Another error status makes Delete throw, and Write then treats the upload as
// failed.
void NimbaraConnection::DeleteSegmentsFrom(const std::string& container, const std::string& object,
                                           std::uint64_t first) {
  // Segments are numbered without gaps from 0, so the first missing number ends the stale ones.
  for (std::uint64_t i = first; Delete(container, SegmentName(object, i)); ++i) {
    ZEL_LOG_INFO("Deleted a segment of an earlier version {object=" << StorageNames::Printable(object)
                                                                    << ", segment=" << i << "}");
  }
}

// Sends one object, or one segment for Write, in a single PUT. Only 201 counts as stored; other
// statuses throw, with 422 set apart as an integrity error because it concerns the content and not
// the service.
void NimbaraConnection::WriteOne(const std::string& container, const std::string& object, StreamFunctor& source,
                                 std::uint64_t size, const std::string& contentType, const std::string& md5,
                                 const Metadata& metadata) {
  auto request = CreateRequest(container, object, contentType);
  if (!md5.empty()) {
    // The store compares this value with the MD5 of the body it received and answers 422 when they
    // differ. With an empty md5 no such comparison is requested.
    request->SetHeader("ETag", md5);
  }
  for (const auto& [key, value] : metadata) {
    request->SetHeader("X-Object-Meta-" + key, value);
  }
  const HttpResponse response = mClient.PutBinary(*request, source, size);
  LogTransactionInformation(*request, response);
  switch (response.GetStatusCode()) {
    case 201:
      return;
    case 422:
      ZEL_THROW(ExCode::IntegrityCheck, "Server-side validation failure for request.");
    default:
      ZEL_THROW(ExCode::UnexpectedStorageStatus,
                boost::format("Error while uploading an object. Server returned HTTP %1%") % response.GetStatusCode());
  }
}

// Creates the object only if its name is free, leaving the decision to the store: one conditional
// request has no gap between check and write in which another writer could slip in. True means
// this call wrote the object, false that the name was taken and the existing object stays as it
// was.
bool NimbaraConnection::WriteIfAbsent(const std::string& container, const std::string& object, StreamFunctor& source,
                                      std::uint64_t size, const Metadata& metadata) {
  ZEL_ASSERT(!container.empty());
  ZEL_ASSERT(!object.empty());
  // A segmented object is several requests: the store could not check the name and write it in one step.
  ZEL_ASSERT_LT(size, SafeInt<std::uint64_t>(mSegmentSize) * kMinLargeObjectSegments);
  auto request = CreateRequest(container, object, std::string());
  // The asterisk matches whatever version exists, so the PUT is refused with 412 as soon as there
  // is an object of that name.
  request->SetHeader("If-None-Match", "*");
  for (const auto& [key, value] : metadata) {
    request->SetHeader("X-Object-Meta-" + key, value);
  }
  const HttpResponse response = mClient.PutBinary(*request, source, size);
  LogTransactionInformation(*request, response);
  switch (response.GetStatusCode()) {
    case 201:
      return true;
    case 412:
      return false;
    case 422:
      ZEL_THROW(ExCode::IntegrityCheck, "Server-side validation failure for request.");
    default:
      ZEL_THROW(ExCode::UnexpectedStorageStatus,
                boost::format("Error while uploading an object. Server returned HTTP %1%") % response.GetStatusCode());
  }
}

// Writes an object without a body whose header points at the segments. A later GET of its name is
// answered with the objects under that prefix, joined in name order, which is why SegmentName pads
// its numbers.
void NimbaraConnection::UploadManifest(const std::string& container, const std::string& object, const std::string& md5,
                                       const Metadata& metadata) {
  auto request = CreateRequest(container, object, std::string());
  // For container "box" and object "a/b" the value is "box/a/b/". The closing slash keeps out
  // neighbours: the prefix "box/a/b" would also take in the segments of "a/bc".
  request->SetHeader("X-Object-Manifest", container + "/" + StorageNames::EncodePath(StoredName(object)) + "/");
  // The store's own tag for a segmented object is not the MD5 of its content, so that MD5 is kept
  // as metadata. Stat and ReadSegmented read it back from here.
  request->SetHeader("X-Object-Meta-Etag", md5);
  for (const auto& [key, value] : metadata) {
    request->SetHeader("X-Object-Meta-" + key, value);
  }
  const HttpResponse response = PutWithoutBody(*request);
  LogTransactionInformation(*request, response);
  const std::uint32_t status = response.GetStatusCode();
  if (status != 201 && status != 202) {
    ZEL_THROW(ExCode::UnexpectedStorageStatus,
              boost::format("Error while uploading large object manifest. Server returned HTTP %1%") % status);
  }
}

// Runs one GET into the sink and returns the answer with its status unjudged; the callers decide
// what 404, 412 or 416 mean to them. It throws only when the request itself fails or a successful
// answer is cut short. A length of 0 asks for the whole object, and a non-empty ifMatch makes the
// request conditional on that tag.
HttpResponse NimbaraConnection::Get(const std::string& container, const std::string& object, ObjectSink& sink,
                                    std::uint64_t offset, std::uint64_t length, const std::string& ifMatch,
                                    std::uint64_t knownSize) {
  ZEL_ASSERT(!container.empty());
  ZEL_ASSERT(!object.empty());
  auto request = CreateRequest(container, object, std::string());
  if (length != 0) {
    // The range's last byte must be representable (9004 otherwise).
    [[maybe_unused]] const std::uint64_t last = SafeInt<std::uint64_t>(offset) + (length - 1);
    request->SetDownloadRange(offset, length);
  } else {
    // Used only for whole reads, where no range states how much is to come; 0 when the caller gave
    // no size.
    request->SetTransferSize(knownSize);
  }
  if (!ifMatch.empty()) {
    request->SetHeader("If-Match", ifMatch);
  }
  HttpResponse response;
  try {
    response = mClient.GetBinary(*request, sink);
  } catch (Exception& e) {
    // The client reports a failed sink as a failed transfer; the sink's own error says what went wrong.
    Exception failure = sink.GetFailure() ? *sink.GetFailure() : e;
    ZEL_LOG_WARN("\n" << failure.GetFullDescription() << "\n");
    failure.AddStackFrame(boost::make_shared<StackFrameInfo>(ZEL_FILE_NAME, ZEL_FUNCTION_NAME, __LINE__,
                                                             ExCode::Rethrown, std::string()));
    // Throws the local copy and not the caught object, because failure may hold the sink's error
    // instead of the client's.
    throw failure;
  }
  LogTransactionInformation(*request, response);
  // Integer division: 200 to 299 give 2. With other statuses a broken body is not raised here,
  // because the callers act on the status alone.
  if (response.GetStatusCode() / 100 == 2 && response.GetCurlError() != 0) {
    // The answer began but its body broke off after the client's last attempt: what the sink holds is short.
    ZEL_THROW(ExCode::HttpRequestFailed, boost::format("Download of an object ended early {status=%1%, "
                                                       "curl_error=%2%}") %
                                             response.GetStatusCode() % response.GetCurlError());
  }
  return response;
}

std::uint64_t NimbaraConnection::Read(const std::string& container, const std::string& object, StreamFunctor& sink,
                                      std::uint64_t offset, std::uint64_t length, const std::string& md5) {
  return ReadObject(container, object, sink, offset, length, md5, 0);
}

std::uint64_t NimbaraConnection::Read(const std::string& container, const std::string& object, StreamFunctor& sink,
                                      const std::string& md5, std::uint64_t knownSize) {
  // Offset and length of 0 select the whole object, so no range header is sent and knownSize takes
  // effect.
  return ReadObject(container, object, sink, 0, 0, md5, knownSize);
}

// Returns the number of bytes delivered. With an md5 the GET carries it as If-Match, which a plain
// object satisfies by its tag. A segmented object's tag is something else, so the store refuses
// with 412; the manifest header on that refusal leads to ReadSegmented, which uses the MD5 kept in
// the metadata. With an empty md5 the read is unconditional and no tag is compared.
std::uint64_t NimbaraConnection::ReadObject(const std::string& container, const std::string& object,
                                            StreamFunctor& sink, std::uint64_t offset, std::uint64_t length,
                                            const std::string& md5, std::uint64_t knownSize) {
  if (!md5.empty()) {
    // An MD5 is 16 bytes, hence 32 hex digits; a quoted tag would have 34 and is refused here.
    ZEL_ASSERT_EQ(md5.size(), 32u);
  }
  ObjectSink guard(sink, offset, length, false);
  const HttpResponse response = Get(container, object, guard, offset, length, md5, knownSize);
  const std::uint32_t status = response.GetStatusCode();
  switch (status) {
    case 200:
    case 206:
      if (!md5.empty()) {
        // The condition was sent, yet the tag is compared again, since a success status alone does
        // not show that the store honoured it. By now the body has been through the sink, so after
        // this error the caller must not use what it received.
        const std::string tag = EntityTag(response.GetHeaders());
        if (tag.empty()) {
          ZEL_LOG_WARN("No Etag header found on returned object, assuming it's correct");
        } else if (Unquote(tag) != md5) {
          ZEL_THROW(ExCode::ConditionalIgnored,
                    boost::format("Nimbara ignored an if-match header on GET: {sent=%s, rcvd=%s}") % md5 %
                        StorageNames::Printable(tag));
        }
      }
      return guard.GetBytesDelivered();
    case 404:
      ZEL_THROW(ExCode::RemoteObjectMissing, "Object not found");
    case 412:
      // Without the manifest header a 412 simply means that the object has another content. With
      // it, the tag was bound to differ and says nothing about the content yet.
      if (!md5.empty() && HasHeader(response.GetHeaders(), "X-Object-Manifest")) {
        return ReadSegmented(container, object, sink, offset, length, md5, response, knownSize);
      }
      ZEL_THROW(ExCode::RemoteObjectMissing, boost::format("Object not found with specified MD5: %s") % md5);
    case 416:
      // For an object of 100 bytes, offset 100 with length 10 gives 416 and a return of 0, so a
      // caller reading range by range sees the end and not an error. Without a range a 416 makes
      // no sense and falls through to the throw below.
      if (length != 0) {
        return 0;  // the range starts at or past the end of the object
      }
      break;
    default:
      break;
  }
  ZEL_THROW(ExCode::UnexpectedStorageStatus,
            boost::format("Error while downloading an object. Server returned HTTP %1%") % status);
}

// Repeats a refused read without a condition, because If-Match cannot succeed with the content's
// MD5 here. The MD5 in the refusal's metadata is compared first, which spares downloading a wrong
// version. The outcome for 404 and for a range past the end is the same as in ReadObject.
std::uint64_t NimbaraConnection::ReadSegmented(const std::string& container, const std::string& object,
                                               StreamFunctor& sink, std::uint64_t offset, std::uint64_t length,
                                               const std::string& md5, const HttpResponse& refusal,
                                               std::uint64_t knownSize) {
  if (FindHeader(refusal.GetHeaders(), "X-Object-Meta-Etag") != md5) {
    ZEL_THROW(ExCode::RemoteObjectMissing, boost::format("Object not found with specified MD5: %s") % md5);
  }
  // A whole read is checked byte for byte: a listing that lags behind the segments could assemble stale content.
  const bool whole = length == 0;
  // The last argument has the sink compute an MD5 of the bytes passing through, needed only when
  // the whole object is read.
  ObjectSink guard(sink, offset, length, whole);
  const HttpResponse response = Get(container, object, guard, offset, length, std::string(), knownSize);
  const std::uint32_t status = response.GetStatusCode();
  if (status == 200 || status == 206) {
    // The refusal and this answer come from two requests, and the object may have been replaced in
    // between, so the metadata is compared a second time.
    if (FindHeader(response.GetHeaders(), "X-Object-Meta-Etag") != md5) {
      ZEL_THROW(ExCode::RemoteObjectMissing, boost::format("Object not found with specified MD5: %s") % md5);
    }
    // The stored MD5 covers the entire content, so a range has nothing to be compared with; for it
    // the metadata check above has to do.
    if (whole && guard.GetMd5() != md5) {
      ZEL_THROW(
          ExCode::IntegrityCheck,
          boost::format("Segmented object does not match its MD5 {expected=%s, streamed=%s}") % md5 % guard.GetMd5());
    }
    return guard.GetBytesDelivered();
  }
  if (status == 404) {
    ZEL_THROW(ExCode::RemoteObjectMissing, "Object not found");
  }
  if (status == 416 && length != 0) {
    return 0;
  }
  ZEL_THROW(ExCode::UnexpectedStorageStatus,
            boost::format("Error while downloading an object. Server returned HTTP %1%") % status);
}

}  // namespace zel
