/*
 * Plays the server side of the delta upload in process: it answers a signature request with the
 * librsync signature of a stored object, and a patch request by applying the posted delta to that
 * object and storing the result. The server hands a request to Handle, which checks the
 * credentials, picks Signature or Patch by method and target prefix, and sends the Answer they
 * fill in. Both reach objects through the ObjectStoreView alone and run librsync over strings in
 * memory through RunJob. The test sets the fault and the signature hook while handlers may be
 * running, so mMutex guards both; Handle reads the fault once, and the request keeps it to its
 * end.
 */
#include "archive/FakeDataService.h"

#include "crypto/Digest.h"

#include <librsync.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

namespace zel::test {
namespace {

namespace stdfs = std::filesystem;

constexpr const char* kMetadataSuffix = ".meta.json";

// A file that cannot be opened gives an empty string, not an error, so callers check for a regular
// file first.
std::string ReadBytes(const stdfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteBytes(const stdfs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // The stream buffers its output, so a write error may show only at the flush; a failed open or
  // write leaves the stream failed and ends here too.
  if (!out.flush()) {
    throw std::runtime_error("fake data service: cannot write " + path.string());
  }
}

// A name for a temporary file that no other writer of this process picks.
std::string UniqueName() {
  static std::atomic<unsigned> counter{0};
  return "tmp-" + std::to_string(counter++);
}

// The value of the first header of that name, compared as HTTP compares names.
std::optional<std::string> HeaderValue(const RecordedRequest& request, const std::string& name) {
  for (const auto& [key, value] : request.headers) {
    // The sizes are compared first because std::equal reads name as far as key is long. The casts
    // keep a negative char out of std::tolower, which is undefined for it.
    if (key.size() == name.size() && std::equal(key.begin(), key.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        })) {
      return value;
    }
  }
  return std::nullopt;
}

// A text shorter than the prefix is simply unequal, since compare cuts the range to what is there.
bool StartsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

// Runs the job to its end and frees it. The returned string holds whatever came out before a
// failure, so callers must look at result before using it.
std::string RunJob(rs_job_t* job, const std::string& input, rs_result& result) {
  rs_buffers_t buffers{};
  buffers.next_in = const_cast<char*>(input.data());
  buffers.avail_in = input.size();
  // The whole input is there from the start, so a blocked job can only be waiting for room in the
  // output, and the loop gives it an emptied chunk.
  buffers.eof_in = 1;
  std::string output;
  std::vector<char> chunk(65536);
  do {
    buffers.next_out = chunk.data();
    buffers.avail_out = chunk.size();
    result = rs_job_iter(job, &buffers);
    // avail_out is the room left over: with 65000 of 65536 bytes still free, 536 are kept.
    output.append(chunk.data(), chunk.size() - buffers.avail_out);
  } while (result == RS_BLOCKED);
  rs_job_free(job);
  return output;
}

// The callback through which a patch job fetches the parts it copies from the basis. The length is
// shortened at the end of the basis: of 10 bytes, position 8 and length 5 give 2. A position at or
// past the end is refused first, which also keeps the subtraction from wrapping.
rs_result CopyFromBasis(void* opaque, rs_long_t position, size_t* length, void** buffer) {
  const std::string& basis = *static_cast<const std::string*>(opaque);
  if (position < 0 || static_cast<std::uint64_t>(position) >= basis.size()) {
    return RS_INPUT_ENDED;
  }
  *length = std::min(*length, basis.size() - static_cast<std::size_t>(position));
  std::memcpy(*buffer, basis.data() + position, *length);
  return RS_DONE;
}

}  // namespace

// ---- librsync over memory ----

std::string RsyncSignature(const std::string& bytes) {
  // Zeros leave the choice to librsync, which fits the block length to the size of the input.
  rs_magic_number magic = static_cast<rs_magic_number>(0);
  size_t blockLength = 0;
  size_t strongLength = 0;
  if (rs_sig_args(static_cast<rs_long_t>(bytes.size()), &magic, &blockLength, &strongLength) != RS_DONE) {
    throw std::runtime_error("fake data service: no signature arguments");
  }
  rs_result result = RS_DONE;
  std::string signature = RunJob(rs_sig_begin(blockLength, strongLength, magic), bytes, result);
  if (result != RS_DONE) {
    throw std::runtime_error(std::string("fake data service: signature failed: ") + rs_strerror(result));
  }
  return signature;
}

std::optional<std::string> RsyncPatch(const std::string& basis, const std::string& delta) {
  rs_result result = RS_DONE;
  // The basis goes to CopyFromBasis as the opaque pointer and is only read there, hence the
  // const_cast.
  std::string built = RunJob(rs_patch_begin(CopyFromBasis, const_cast<std::string*>(&basis)), delta, result);
  if (result != RS_DONE) {
    return std::nullopt;
  }
  return built;
}

std::string Md5Hex(const std::string& bytes) {
  Digest md5(4);
  md5.Update(bytes.data(), bytes.size());
  return md5.ToHex();
}

// ---- LocalStorageView ----

std::optional<ObjectStoreView::Object> LocalStorageView::Get(const std::string& name) {
  const stdfs::path path = mRoot / name;
  if (!stdfs::is_regular_file(path)) {
    return std::nullopt;
  }
  Object object;
  object.bytes = ReadBytes(path);
  const stdfs::path side = path.string() + kMetadataSuffix;
  if (stdfs::is_regular_file(side)) {
    const nlohmann::json metadata = nlohmann::json::parse(ReadBytes(side));
    // A side file without the key, or with false, leaves the metadata empty; one that is not JSON
    // makes parse throw.
    if (metadata.value("Encrypted", false)) {
      object.metadata["Encrypted"] = "Y";
    }
  }
  return object;
}

void LocalStorageView::Put(const std::string& name, const Object& object) {
  const stdfs::path path = mRoot / name;
  // Under the same root as the objects, because a rename replaces a file in one step only within
  // one file system.
  const stdfs::path scratch = mRoot / ".dataservice-tmp";
  stdfs::create_directories(path.parent_path());
  stdfs::create_directories(scratch);

  // The mark is settled before the data is renamed into place, so a reader who finds a new
  // encrypted object also finds its mark.
  const stdfs::path side = path.string() + kMetadataSuffix;
  const auto encrypted = object.metadata.find("Encrypted");
  if (encrypted != object.metadata.end() && encrypted->second == "Y") {
    const stdfs::path sideTemp = scratch / UniqueName();
    WriteBytes(sideTemp, R"({"Encrypted":true})");
    stdfs::rename(sideTemp, side);
  } else {
    // Clears the mark an earlier encrypted object of that name may have left; a missing file is no
    // error.
    stdfs::remove(side);
  }
  const stdfs::path temp = scratch / UniqueName();
  WriteBytes(temp, object.bytes);
  stdfs::rename(temp, path);
}

// ---- FakeDataService ----

FakeDataService::FakeDataService(std::shared_ptr<ObjectStoreView> store) : mStore(std::move(store)) {
  mServer.SetDefault([this](Connection& connection, RecordedRequest& request) { Handle(connection, request); });
}

FakeDataService::~FakeDataService() = default;

std::string FakeDataService::ObjectPath(const std::string& name) {
  return std::string("/v1/") + kAccount + "/" + kContainer + "/" + name;
}

void FakeDataService::SetFault(DataServiceFault fault) {
  std::lock_guard<std::mutex> lock(mMutex);
  mFault = fault;
}

// The hook stays for later signature requests until it is replaced; an empty function turns it
// off.
void FakeDataService::OnSignatureRequest(std::function<void()> hook) {
  std::lock_guard<std::mutex> lock(mMutex);
  mSignatureHook = std::move(hook);
}

void FakeDataService::Handle(Connection& connection, RecordedRequest& request) {
  // Comes before any answer: Patch takes the delta from request.body, and the delay of a late
  // answer counts from here.
  connection.ReadBody(request);
  DataServiceFault fault;
  {
    std::lock_guard<std::mutex> lock(mMutex);
    fault = mFault;
  }
  Answer answer;
  // A missing header is an empty optional, which equals no string, so it is refused like a wrong
  // value.
  if (HeaderValue(request, "X-Auth-Token") != std::string(kToken) ||
      HeaderValue(request, "X-Project-Id") != std::string(kProjectId) ||
      fault == DataServiceFault::CredentialsRefused) {
    answer.status = 401;
    answer.body = "Unauthorized";
  } else if (request.method == "GET" && StartsWith(request.target, "/v1.0/signature/")) {
    answer = Signature(request, fault);
  } else if (request.method == "POST" && StartsWith(request.target, "/v1.0/patch/")) {
    answer = Patch(request, fault);
  } else {
    answer.status = 404;
  }
  if (answer.drop) {
    connection.Reset();
    return;
  }
  constexpr int kTicks = 25;
  const auto tick = std::chrono::milliseconds(100);
  // A true result means the server is stopping, so the handler leaves without an answer. Patch
  // sets slow only once the archive is built, so a refused patch is answered at once.
  if (answer.slow && fault == DataServiceFault::PatchAnswersLate && mStopped->WaitFor(std::chrono::seconds(4))) {
    return;
  }
  const std::string whole = Response(answer.status, answer.body, answer.headers);
  if (!answer.slow || fault != DataServiceFault::SignatureDrips) {
    connection.Write(whole);
    return;
  }
  // The headers go out at once and only the body drips.
  const std::size_t bodyStart = whole.size() - answer.body.size();
  connection.Write(std::string_view(whole).substr(0, bodyStart));
  // The added 1 keeps the step above zero and the count within kTicks: a body of 1000 bytes goes
  // in pieces of 41, 24 full ones and a last one of 16.
  const std::size_t piece = answer.body.size() / kTicks + 1;
  for (std::size_t at = bodyStart; at < whole.size(); at += piece) {
    if (mStopped->WaitFor(tick)) {
      return;
    }
    connection.Write(std::string_view(whole).substr(at, piece));
  }
}

std::optional<std::string> FakeDataService::ObjectName(const std::string& objectPath, int& status) {
  const std::string prefix = ObjectPath("");
  if (!StartsWith(objectPath, prefix)) {
    status = 403;
    return std::nullopt;
  }
  const std::string name = objectPath.substr(prefix.size());
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = name.find('/', start);
    const std::string segment = name.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // An empty segment covers an empty name, a doubled slash and a trailing one. With ".." a name
    // could lead out of the folder that LocalStorageView joins it to.
    if (segment.empty() || segment == "." || segment == "..") {
      status = 400;
      return std::nullopt;
    }
    if (end == std::string::npos) {
      return name;
    }
    start = end + 1;
  }
}

FakeDataService::Answer FakeDataService::Signature(const RecordedRequest& request, DataServiceFault fault) {
  Answer answer;
  // Cut without the closing slash that Handle matched, so the rest starts with "/v1/" as
  // ObjectName expects.
  const auto name = ObjectName(request.target.substr(std::strlen("/v1.0/signature")), answer.status);
  if (!name) {
    return answer;
  }
  const auto source = mStore->Get(*name);
  if (!source) {
    answer.status = 404;
    answer.body = "No such object";
    return answer;
  }
  std::function<void()> hook;
  {
    std::lock_guard<std::mutex> lock(mMutex);
    hook = mSignatureHook;
  }
  // Called on a copy with the mutex released, so the hook may itself call SetFault or
  // OnSignatureRequest without a deadlock. The source was read before, so the signature describes
  // the object as it was then.
  if (hook) {
    hook();
  }
  answer.body = RsyncSignature(source->bytes);
  answer.headers = "x-source-etag: " + Md5Hex(source->bytes) + "\r\n";
  answer.slow = fault == DataServiceFault::SignatureDrips;
  // The answer is already complete and correct here; a fault spoils only its own part of it.
  switch (fault) {
    case DataServiceFault::SignatureWithoutEtag:
      answer.headers.clear();
      break;
    case DataServiceFault::SignatureErrorPage:
      answer.status = 500;
      answer.body = "<html><body>Internal Server Error</body></html>";
      break;
    case DataServiceFault::NotASignature:
      answer.body = "this is not a signature of anything";
      break;
    default:
      break;
  }
  return answer;
}

FakeDataService::Answer FakeDataService::Patch(const RecordedRequest& request, DataServiceFault fault) {
  Answer answer;
  if (fault == DataServiceFault::PatchConnectionDropped) {
    answer.drop = true;
    return answer;
  }
  if (fault == DataServiceFault::PatchUnavailable) {
    answer.status = 503;
    return answer;
  }
  const auto sourceName = ObjectName(request.target.substr(std::strlen("/v1.0/patch")), answer.status);
  if (!sourceName) {
    return answer;
  }
  const auto destination = HeaderValue(request, "Destination");
  const auto sourceEtag = HeaderValue(request, "X-Source-Etag");
  const auto targetEtag = HeaderValue(request, "X-Target-Etag");
  const auto targetLength = HeaderValue(request, "X-Target-Length");
  if (!destination || !sourceEtag || !targetEtag || !targetLength || targetLength->empty() ||
      !std::all_of(targetLength->begin(), targetLength->end(), [](char c) { return c >= '0' && c <= '9'; })) {
    answer.status = 400;
    return answer;
  }
  const auto destinationName = ObjectName(*destination, answer.status);
  if (!destinationName) {
    return answer;
  }

  // The changed object is stored before the source is read below, so its MD5 no longer matches the
  // client's ETag.
  if (fault == DataServiceFault::SourceChangedBeforePatch) {
    auto changed = mStore->Get(*sourceName);
    if (changed) {
      changed->bytes.push_back('!');
      mStore->Put(*sourceName, *changed);
    }
  }
  auto source = mStore->Get(*sourceName);
  if (!source) {
    answer.status = 404;
    return answer;
  }
  // The ETag is checked on the same copy the delta is applied to, so a later writer cannot come
  // between check and use.
  if (*sourceEtag != Md5Hex(source->bytes)) {
    answer.status = 412;
    return answer;
  }
  std::string basis = source->bytes;
  if (fault == DataServiceFault::PatchAgainstWrongBasis && !basis.empty()) {
    // XOR with a nonzero value always changes the byte and keeps the size, so a delta that copies
    // it still applies and gives the right length but the wrong MD5.
    basis[basis.size() / 2] = static_cast<char>(basis[basis.size() / 2] ^ 0x5a);
  }
  const auto built = RsyncPatch(basis, request.body);
  if (!built) {
    answer.status = 400;
    return answer;
  }
  // The length is compared as text, so "0123" passes the digit check above but not this one for
  // 123 bytes.
  if (std::to_string(built->size()) != *targetLength || Md5Hex(*built) != *targetEtag) {
    answer.status = 422;
    return answer;
  }
  answer.status = 201;
  answer.slow = fault == DataServiceFault::PatchAnswersLate;
  if (fault == DataServiceFault::PatchClaimsSuccessOnly) {
    return answer;
  }
  ObjectStoreView::Object object;
  object.bytes = *built;
  object.metadata = source->metadata;
  // Shortened after the checks have passed, so the answer is still 201 and only the stored object
  // shows the loss.
  if (fault == DataServiceFault::PatchBuildsShortObject) {
    object.bytes.pop_back();
  }
  mStore->Put(*destinationName, object);
  return answer;
}

}  // namespace zel::test
