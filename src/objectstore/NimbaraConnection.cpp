// zel::NimbaraConnection: construction, requests, the transaction log, and the account, metadata, listing, copy,
// delete and container operations. Uploads and downloads are in NimbaraConnection.Transfer.cpp.

#include "objectstore/NimbaraConnection.h"

#include "foundation/Checks.h"
#include "foundation/OutsideInputBounds.h"
#include "fs/StreamFunctor.h"
#include "http/HttpClient.h"
#include "http/HttpRequest.h"
#include "http/HttpResponse.h"
#include "objectstore/ConnectionHelpers.h"
#include "objectstore/StorageNames.h"

#include <boost/algorithm/string/predicate.hpp>
#include <boost/format.hpp>
#include <boost/make_shared.hpp>
#include <boost/regex.hpp>
#include <nlohmann/json.hpp>

#include <stdexcept>

namespace zel {

using objectstore::detail::EntityTag;
using objectstore::detail::FindHeader;
using objectstore::detail::HasHeader;
using objectstore::detail::ParseCounter;
using objectstore::detail::Unquote;

namespace {

constexpr const char* kMetadataPrefix = "X-Object-Meta-";

// Compiled once, on first use, safely against concurrent first use.
const boost::regex& UrlPattern() {
  static const boost::regex pattern("^zel://([^/]+)/[^/]+/([^/]+)");
  return pattern;
}

// A listing's count or size: a JSON number without sign or fraction.
std::uint64_t UnsignedField(const nlohmann::json& element, const char* key) {
  // A missing key makes at() throw a JSON exception, which ParseListing reports as MalformedData
  // just like the error below.
  const nlohmann::json& value = element.at(key);
  // The test comes before the conversion because get would turn -1 or 1.5 into some unsigned
  // number without complaint.
  if (!value.is_number_unsigned()) {
    throw std::invalid_argument(std::string("\"") + key + "\" is not an unsigned integer");
  }
  return value.get<std::uint64_t>();
}

// A page of a listing, parsed whole before anything is appended, so that a malformed page adds nothing.
template <typename Entry, typename Fill>
std::vector<Entry> ParseListing(const std::string& body, const std::string& what, Fill fill) {
  std::vector<Entry> entries;
  // Nesting is checked on the raw text before a document tree is built from it. The call stands
  // outside the try block, so its own error goes out as it is.
  CheckJsonDepth(body, "the object store's " + what + " listing");
  try {
    const nlohmann::json document = nlohmann::json::parse(body);
    if (!document.is_array()) {
      throw std::invalid_argument("not a JSON array");
    }
    entries.reserve(document.size());
    for (const nlohmann::json& element : document) {
      Entry entry;
      // The fill function reads its fields with at() and typed get, so a missing or mistyped field
      // throws. The entries gathered so far are local and are dropped with it.
      fill(element, entry);
      entries.push_back(std::move(entry));
    }
  } catch (const nlohmann::json::exception& e) {
    ZEL_THROW(ExCode::MalformedData, boost::format("Malformed %s listing {error=%s}") % what % e.what());
  } catch (const std::invalid_argument& e) {
    // A handler of its own is needed because the JSON library's exceptions derive from
    // std::exception and not from std::invalid_argument, which this file throws for wrong shapes
    // and numbers.
    ZEL_THROW(ExCode::MalformedData, boost::format("Malformed %s listing {error=%s}") % what % e.what());
  }
  return entries;
}

}  // namespace

NimbaraConnection::NimbaraConnection(const std::string& url, TokenSource tokenSource, std::uint64_t segmentSize)
    : NimbaraConnection(url, std::move(tokenSource), segmentSize, HttpClient::GetInstance()) {}

NimbaraConnection::NimbaraConnection(const std::string& url, TokenSource tokenSource, std::uint64_t segmentSize,
                                     HttpClient& client)
    : mTokenSource(std::move(tokenSource)), mSegmentSize(segmentSize), mClient(client) {
  ZEL_ASSERT_LE(segmentSize, kMaxSegmentSize);
  // A size of 0 would make every object a segmented one of infinitely many segments.
  ZEL_ASSERT_GT(segmentSize, 0u);
  ZEL_ASSERT(!mTokenSource.empty());
  boost::smatch match;
  // With match_continuous the match has to begin at the first character, so a URL embedded further
  // on in the text does not count.
  if (boost::regex_search(url, match, UrlPattern(), boost::match_continuous)) {
    mHost = match[1].str();
    mAccount = match[2].str();
  }
}

NimbaraConnection::~NimbaraConnection() = default;

std::string NimbaraConnection::GetAccountPath() {
  return "/v1/" + StorageNames::EncodeSegment(mAccount);
}

// Gives "/box" without an object and "/box/a" for both "a" and "/a", as a leading slash serves as
// the separator. The result is the tail of a request path and also the source named in a copy.
std::string NimbaraConnection::CreateRelativePath(const std::string& container, const std::string& object) {
  ZEL_ASSERT(!container.empty());
  // The container goes into the path as it is, while the object is encoded, so its name has to be
  // valid before it is used.
  StorageNames::RequireValidContainer(container);
  std::string path = "/" + container;
  if (!object.empty()) {
    if (object.front() != '/') {
      path += '/';
    }
    path += StorageNames::EncodePath(object);
  }
  return path;
}

// Builds the request for one of three targets: the account when the container is empty, the
// container when the object is empty, otherwise the object. A name lost on the way therefore moves
// the request up a level, which is why the callers assert their names first.
boost::shared_ptr<HttpRequest> NimbaraConnection::CreateRequest(const std::string& container, const std::string& object,
                                                                const std::string& contentType) {
  std::string path = GetAccountPath();
  if (!container.empty()) {
    path += CreateRelativePath(container, object);
  }
  auto request = boost::make_shared<HttpRequest>(mHost, path, true, true, false);
  // A clean string: the client treats the header as a secret and never logs or redirects it.
  request->SetHeader("X-Auth-Token", mTokenSource());
  request->SetHeader("Content-Type", contentType.empty() ? std::string("application/octet-stream") : contentType);
  return request;
}

// Writes one line for an exchange: a warning when the status is no success or when the tag sent
// and the tag returned disagree, a debug line otherwise. It only logs; the callers throw for a bad
// status or tag after this call, so the line is there even when they do.
void NimbaraConnection::LogTransactionInformation(const HttpRequest& request, const HttpResponse& response) {
  const auto requestHeader = [&request](const char* name) {
    // This look-up is exact in spelling, unlike FindHeader, so the request's tag is tried below as
    // "ETag" and as "Etag".
    const auto it = request.GetHeaders().find(name);
    return it == request.GetHeaders().end() ? std::string() : std::string(it->second.data(), it->second.size());
  };
  const std::string ifMatch = requestHeader("If-Match");
  std::string requestTag = requestHeader("ETag");
  if (requestTag.empty()) {
    requestTag = requestHeader("Etag");
  }
  const std::string responseTag = EntityTag(response.GetHeaders());
  const std::string transId = FindHeader(response.GetHeaders(), "X-Trans-Id");
  // An upload sends its MD5 as the entity tag, a conditional read sends it as If-Match; whichever
  // is present is what the store's answer should agree with.
  const std::string sentTag = requestTag.empty() ? ifMatch : requestTag;
  // The quotes are dropped on both sides, since the store may quote a tag that was sent bare. If
  // either side is empty there is nothing to compare, and that is no disagreement.
  const bool tagsDisagree = !sentTag.empty() && !responseTag.empty() && Unquote(sentTag) != Unquote(responseTag);
  const std::string line = (boost::format("Nimbara Transaction: {url=%1%, trans_id=%2%, ifmatch=%3%, req_etag=%4%, "
                                          "resp_etag=%5%, http_code=%6%}") %
                            request.GetLoggableUrl() % transId % ifMatch % requestTag % responseTag % response.GetStatusCode())
                               .str();
  if (!response.IsSuccess() || tagsDisagree) {
    ZEL_LOG_WARN(line);
  } else {
    ZEL_LOG_DEBUG(line);
  }
}

// Sends a PUT whose meaning lies wholly in its path and headers, as for a manifest, a copy or a
// new container.
HttpResponse NimbaraConnection::PutWithoutBody(HttpRequest& request) {
  StreamFunctor nothing;
  return mClient.UploadBinary(request, nothing, "PUT", 0);
}

// Returns true when the object was deleted and false when there was none. DeleteSegmentsFrom takes
// that false as the end of the segments, and Write can clean up without knowing whether an earlier
// version or a manifest exists.
bool NimbaraConnection::Delete(const std::string& container, const std::string& object) {
  // Empty names would address the account or the container itself.
  ZEL_ASSERT(!container.empty());
  ZEL_ASSERT(!object.empty());
  auto request = CreateRequest(container, object, std::string());
  const HttpResponse response = mClient.Delete(*request);
  LogTransactionInformation(*request, response);
  if (response.IsSuccess()) {
    return true;
  }
  if (response.GetStatusCode() == 404) {
    return false;
  }
  ZEL_THROW(ExCode::UnexpectedStorageStatus,
            boost::format("Error deleting object. Server returned HTTP %1%") % response.GetStatusCode());
}

// Asks for the headers only and takes the container count and the bytes used from them. Both must
// be present and well formed; out is assigned at the very end, so it keeps its old content when
// something throws.
void NimbaraConnection::StatAccount(AccountStat& out) {
  auto request = CreateRequest(std::string(), std::string(), std::string());
  const HttpResponse response = mClient.Head(*request);
  LogTransactionInformation(*request, response);
  const std::uint32_t status = response.GetStatusCode();
  if (status != 204 && status != 200) {
    ZEL_THROW(ExCode::UnexpectedStorageStatus,
              boost::format("Error getting account info. Server returned HTTP %1%") % status);
  }
  const auto& headers = response.GetHeaders();
  const std::string count = FindHeader(headers, "X-Account-Container-Count");
  // The service documents "X-Account-Total-Bytes-Used"; Swift answers "X-Account-Bytes-Used".
  std::string bytes = FindHeader(headers, "X-Account-Total-Bytes-Used");
  if (bytes.empty()) {
    bytes = FindHeader(headers, "X-Account-Bytes-Used");
  }
  if (count.empty() || bytes.empty()) {
    ZEL_THROW(ExCode::MissingHeader, "Error obtaining NB information");
  }
  AccountStat stat;
  stat.mContainerCount = ParseCounter("X-Account-Container-Count", count);
  stat.mBytesUsed = ParseCounter("X-Account-Bytes-Used", bytes);
  out = stat;
}

// Fills out from a HEAD request and returns false for a 404, leaving out untouched then and on a
// throw. The hash is meant to be the MD5 of the content in either form of storage, so it can be
// compared with what a caller computed.
bool NimbaraConnection::Stat(const std::string& container, const std::string& object, ObjectStat& out) {
  ZEL_ASSERT(!container.empty());
  auto request = CreateRequest(container, object, std::string());
  const HttpResponse response = mClient.Head(*request);
  LogTransactionInformation(*request, response);
  const std::uint32_t status = response.GetStatusCode();
  if (status == 404) {
    return false;
  }
  if (status == 204) {
    // The answer for an account or a container, never for an object: the name addressed something else.
    ZEL_THROW(ExCode::AssertFailed, object.empty() ? "\"Key was empty?! What should we do in this case?\""
                                                   : "We only expect this if trying to stat the root.");
  }
  if (status != 200) {
    ZEL_THROW(ExCode::UnexpectedStorageStatus,
              boost::format("Unexpected HTTP status getting object information. Server returned HTTP %1%") % status);
  }
  const auto& headers = response.GetHeaders();
  ObjectStat stat;
  stat.mName = object;
  try {
    // Reading the length can throw on a malformed header; the handler turns that into
    // MalformedData and names the object and the text received.
    stat.mBytes = response.GetContentLength();
  } catch (const std::exception&) {
    ZEL_THROW(ExCode::MalformedData, boost::format("Malformed Content-Length {object=%s, value=%s}") %
                                         StorageNames::Printable(object) %
                                         StorageNames::Printable(FindHeader(headers, "Content-Length")));
  }
  // For a segmented object this is the MD5 that UploadManifest stored. It has to be tried before
  // the entity tag, which for such an object does not describe the content.
  stat.mHash = FindHeader(headers, "X-Object-Meta-Etag");
  if (stat.mHash.empty()) {
    const std::string tag = EntityTag(headers);
    if (tag.empty()) {
      ZEL_THROW(ExCode::MissingHeader, "No ETag header returned with object");
    }
    stat.mHash = Unquote(tag);
  }
  if (!HasHeader(headers, "Content-Type")) {
    ZEL_THROW(ExCode::MissingHeader, "No Content-Type header");
  }
  stat.mContentType = FindHeader(headers, "Content-Type");
  const std::string prefix = kMetadataPrefix;
  for (const auto& [name, value] : headers) {
    // "X-Object-Meta-Color" is kept under the key "Color", in the letter case received. The size
    // must exceed the prefix, as a bare prefix would give an empty key. The stored MD5 of a
    // segmented object also appears here, under "Etag".
    if (name.size() > prefix.size() && boost::algorithm::istarts_with(name, prefix)) {
      stat.mMetadata[name.substr(prefix.size())] = value;
    }
  }
  out = std::move(stat);
  return true;
}

// Has the store copy an object within one container, so no content passes through this process.
// The request addresses the destination, and a header names the source. A 404 comes back as false;
// statuses other than 201 and 404 throw.
bool NimbaraConnection::Copy(const std::string& container, const std::string& source, const std::string& destination) {
  ZEL_ASSERT(!source.empty());
  ZEL_ASSERT(!destination.empty());
  auto request = CreateRequest(container, destination, std::string());
  // The source is encoded in the same way as the request's own path, so names with special
  // characters refer to the same object in both places.
  request->SetHeader("X-Copy-From", CreateRelativePath(container, source));
  request->SetHeader("Content-Length", "0");
  const HttpResponse response = PutWithoutBody(*request);
  LogTransactionInformation(*request, response);
  if (response.GetStatusCode() == 201) {
    return true;
  }
  if (response.GetStatusCode() == 404) {
    return false;
  }
  ZEL_THROW(ExCode::UnexpectedStorageStatus,
            boost::format("Error copying objects. Server returned HTTP %1%") % response.GetStatusCode());
}

// Appends one page to out and returns whether it held anything, so a caller repeats the call until
// it gets false. When marker is empty, the last name already in out is used, so calls with the
// same vector continue by themselves. For a fresh listing out must be empty. A marker that is
// given takes precedence and has to be moved on by the caller.
bool NimbaraConnection::ListObjects(const std::string& container, std::vector<ObjectStat>& out,
                                    const std::string& prefix, const std::string& marker, int limit) {
  ZEL_ASSERT(!container.empty());
  // A limit of 0 or below, or one above the page size, becomes the full page size, so such values
  // are no error.
  if (limit <= 0 || limit > kListingPageSize) {
    limit = kListingPageSize;
  }
  const std::string after = !marker.empty() ? marker : (out.empty() ? std::string() : out.back().mName);
  auto request = CreateRequest(container, std::string(), std::string());
  request->SetQueryParameter("format", "json");
  request->SetQueryParameter("limit", std::to_string(limit));
  if (!after.empty()) {
    request->SetQueryParameter("marker", after);
  }
  if (!prefix.empty()) {
    request->SetQueryParameter("prefix", prefix);
  }
  const HttpResponse response = mClient.GetText(*request);
  LogTransactionInformation(*request, response);
  const std::uint32_t status = response.GetStatusCode();
  if (status == 404) {
    ZEL_THROW(ExCode::NoSuchDirectory, std::string());
  }
  if (!response.IsSuccess()) {
    ZEL_THROW(ExCode::UnexpectedStorageStatus,
              boost::format("Error listing objects. Server returned HTTP %1%") % status);
  }
  // A 204 has no body, and an empty text would fail as JSON, so this case leaves before the
  // parser.
  if (status == 204) {
    return false;
  }
  std::vector<ObjectStat> page =
      ParseListing<ObjectStat>(response.GetBody(), "object", [](const nlohmann::json& element, ObjectStat& entry) {
        entry.mName = element.at("name").get<std::string>();
        entry.mHash = element.at("hash").get<std::string>();
        entry.mBytes = UnsignedField(element, "bytes");
        entry.mContentType = element.at("content_type").get<std::string>();
      });
  // Checking the first name is enough to see that the page moves on: after marker "b", a page
  // starting with "a" or "b" is refused and one starting with "c" is accepted. The comparison is
  // byte by byte and needs both names as the store spells them.
  if (!page.empty() && !after.empty() && page.front().mName <= after) {
    // A page must continue after the marker; one that does not would make paging go round for ever.
    ZEL_THROW(ExCode::MalformedData, boost::format("Object listing does not continue after its marker {marker=%s, "
                                                   "first=%s}") %
                                         StorageNames::Printable(after) % StorageNames::Printable(page.front().mName));
  }
  // Reached only with a page that was parsed whole and passed the marker check, so out does not
  // change on the errors above. The entries are moved, as page is not used for them again.
  out.insert(out.end(), std::make_move_iterator(page.begin()), std::make_move_iterator(page.end()));
  // A page shorter than asked for is not proof of the end: a service may cap its pages below the limit.
  return !page.empty();
}

// Takes a container's object count and size from a HEAD request. False covers a missing container
// as well as an answer without one of the two counters; a counter that is present but malformed
// throws. out is written only when true is returned.
bool NimbaraConnection::StatContainer(const std::string& container, ContainerStat& out) {
  // An empty name would address the account.
  ZEL_ASSERT(!container.empty());
  auto request = CreateRequest(container, std::string(), std::string());
  const HttpResponse response = mClient.Head(*request);
  LogTransactionInformation(*request, response);
  const std::uint32_t status = response.GetStatusCode();
  if (status == 404) {
    return false;
  }
  if (status != 204 && status != 200) {
    const std::string message =
        (boost::format("Error getting container info. Server returned HTTP %1%") % status).str();
    ZEL_LOG_ERROR(message);
    ZEL_THROW(ExCode::UnexpectedStorageStatus, message);
  }
  const auto& headers = response.GetHeaders();
  const std::string count = FindHeader(headers, "X-Container-Object-Count");
  const std::string bytes = FindHeader(headers, "X-Container-Bytes-Used");
  if (count.empty() || bytes.empty()) {
    return false;
  }
  ContainerStat stat;
  stat.mName = container;
  stat.mObjectCount = ParseCounter("X-Container-Object-Count", count);
  stat.mBytesUsed = ParseCounter("X-Container-Bytes-Used", bytes);
  out = stat;
  return true;
}

// Returns true when the container was made (201) and false when it was there before (202), so
// calling this for an existing container is no error.
bool NimbaraConnection::CreateContainer(const std::string& container) {
  // An empty name would address the account.
  ZEL_ASSERT(!container.empty());
  auto request = CreateRequest(container, std::string(), std::string());
  const HttpResponse response = PutWithoutBody(*request);
  LogTransactionInformation(*request, response);
  switch (response.GetStatusCode()) {
    case 201:
      return true;
    case 202:
      return false;
    default:
      ZEL_THROW(ExCode::UnexpectedStorageStatus,
                boost::format("Error while creating a container. Server returned HTTP %1%") % response.GetStatusCode());
  }
}

// Removes a container, which the store does only when it is empty. False stands for two cases, no
// such container (404) and one the store will not delete now (409), and the caller cannot tell
// them apart from the result.
bool NimbaraConnection::DeleteContainer(const std::string& container) {
  // An empty name would address the account.
  ZEL_ASSERT(!container.empty());
  auto request = CreateRequest(container, std::string(), std::string());
  const HttpResponse response = mClient.Delete(*request);
  LogTransactionInformation(*request, response);
  const std::uint32_t status = response.GetStatusCode();
  if (status == 204 || status == 200) {
    return true;
  }
  if (status == 404 || status == 409) {
    return false;
  }
  ZEL_THROW(ExCode::UnexpectedStorageStatus,
            boost::format("Error deleting a container. Server returned HTTP %1%") % status);
}

// Appends the account's containers to out without clearing it, so a vector used before keeps its
// old entries in front.
void NimbaraConnection::ListContainers(std::vector<ContainerStat>& out) {
  auto request = CreateRequest(std::string(), std::string(), std::string());
  request->SetQueryParameter("format", "json");
  const HttpResponse response = mClient.GetText(*request);
  LogTransactionInformation(*request, response);
  const std::uint32_t status = response.GetStatusCode();
  // No content means there is nothing to append, and no JSON to parse either.
  if (status == 204) {
    return;
  }
  if (status != 200) {
    ZEL_THROW(ExCode::UnexpectedStorageStatus,
              boost::format("Error listing containers. Server returned HTTP %1%") % status);
  }
  std::vector<ContainerStat> page = ParseListing<ContainerStat>(
      response.GetBody(), "container", [](const nlohmann::json& element, ContainerStat& entry) {
        // The three fields are required; an entry lacking one makes the entire answer malformed,
        // and out stays as it was.
        entry.mName = element.at("name").get<std::string>();
        entry.mObjectCount = UnsignedField(element, "count");
        entry.mBytesUsed = UnsignedField(element, "bytes");
      });
  out.insert(out.end(), std::make_move_iterator(page.begin()), std::make_move_iterator(page.end()));
}

}  // namespace zel
