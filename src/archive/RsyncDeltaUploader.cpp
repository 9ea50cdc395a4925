/*
 * Sends a new archive as the difference from an object already in the store. Upload drives three
 * steps whose order is fixed, because each needs what the one before produced: Signature gives the
 * loaded block signature and the source's ETag, Delta turns signature and archive into a delta
 * file and an MD5, and Patch posts that file with both tags. Two small adapters pump librsync jobs
 * through fixed buffers, one reading from a descriptor and one writing to it. Failures leave as
 * exceptions, and descriptors, jobs and the signature are released by their owning objects on the
 * way out.
 */
#include "archive/RsyncDeltaUploader.h"

#include "archive/DbUploadInfo.h"
#include "config/Configuration.h"
#include "crypto/Digest.h"
#include "crypto/Random.h"
#include "foundation/Checks.h"
#include "foundation/MemoryBuffer.h"
#include "foundation/StopWatch.h"
#include "fs/AbstractFileRef.h"
#include "fs/BinaryUploader.h"
#include "fs/LocalFileStream.h"
#include "fs/WindowsFs.h"
#include "http/BinaryDownloader.h"
#include "http/HttpClient.h"
#include "http/HttpRequest.h"
#include "http/HttpResponse.h"

#include <boost/filesystem/operations.hpp>
#include <boost/format.hpp>
#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/thread.hpp>

#include <librsync.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zel {
namespace {

constexpr int kMd5Nid = 4;
constexpr const char* kSourceEtagHeader = "x-source-etag";
// RandomName replaces the sixteen percent signs and keeps the dashes. Their number must not exceed
// the random bytes drawn there, one byte per sign.
constexpr const char* kSignatureNameModel = "%%%%-%%%%-%%%%-%%%%";
// Signature names already taken in the work folder are skipped; this many in a row means something is wrong.
constexpr int kSignatureNameAttempts = 16;

// librsync's own diagnostics go to the program log instead of standard error.
void LogRsyncMessage(rs_loglevel level, const char* message) {
  // Lower levels are more severe, as in syslog, so this test takes errors and worse; librsync's
  // warnings go to the debug log.
  if (level <= RS_LOG_ERR) {
    ZEL_LOG_WARN("librsync: " << message);
  } else {
    ZEL_LOG_DEBUG("librsync: " << message);
  }
}

// librsync keeps its trace level and callback for the whole process, so however many uploaders are
// constructed, on whatever threads, they are set once.
void RouteRsyncDiagnostics() {
  static std::once_flag once;
  std::call_once(once, [] {
    rs_trace_set_level(RS_LOG_WARNING);
    rs_trace_to(LogRsyncMessage);
  });
}

std::string SystemText(int error) {
  return std::strerror(error);
}

// read() and write() that resume after a signal; -1 only for a real failure.
ssize_t ReadSome(int descriptor, void* buffer, std::size_t count) {
  for (;;) {
    const ssize_t got = ::read(descriptor, buffer, count);
    // Zero, the end of the file, is returned like any other count. A read may come back short, so
    // callers loop until they see zero.
    if (got >= 0 || errno != EINTR) {
      return got;
    }
  }
}

// A count of zero returns true without a system call, which Flush relies on when the job produced
// nothing. After false, part of the data may already be in the file.
bool WriteAll(int descriptor, const char* data, std::size_t count) {
  while (count > 0) {
    const ssize_t put = ::write(descriptor, data, count);
    if (put < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    // A write may take less than asked: of 16384 bytes with 10000 taken, the next pass offers the
    // remaining 6384 from where this one stopped.
    data += put;
    count -= static_cast<std::size_t>(put);
  }
  return true;
}

// A descriptor closed when it goes out of scope.
class Descriptor {
 public:
  explicit Descriptor(int descriptor) : mDescriptor(descriptor) {}
  ~Descriptor() {
    if (mDescriptor >= 0) {
      ::close(mDescriptor);
    }
  }
  // A copy would close the same descriptor number a second time, perhaps after the system had
  // given it to another file.
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;

  int Get() const { return mDescriptor; }

 private:
  int mDescriptor;
};

// A fresh file for one signature, made in the work folder under a random name: created exclusively and never
// through a link, readable and writable by the agent alone. Closed and removed when the object goes.
class SignatureFile {
 public:
  // Either leaves an open descriptor or throws. After a throw the destructor does not run, so it
  // never has to deal with a file that was not created.
  explicit SignatureFile(const Path& folder) {
    for (int attempt = 0; attempt < kSignatureNameAttempts; ++attempt) {
      mPath = folder / Path(RandomName());
      mDescriptor = ::open(mPath.ToString().c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (mDescriptor >= 0) {
        return;
      }
      // Only a name already taken is worth another try; an error such as a missing folder would
      // come back for any name.
      if (errno != EEXIST) {
        break;
      }
    }
    // Saved before logging, which may itself change errno. When all attempts ran out, this is
    // EEXIST and mPath is the last name tried.
    const int error = errno;
    ZEL_LOG_ERROR("Cannot create the signature file " << mPath << ": " << SystemText(error));
    ZEL_THROW(ExCode::OpenFailed,
              boost::format("Cannot create the signature file {path=%1%, error=%2%}") % mPath % SystemText(error));
  }

  ~SignatureFile() {
    ::close(mDescriptor);
    // A file that is already gone counts as removed. Other failures are just logged, as a
    // destructor must not throw while another exception is unwinding.
    if (::unlink(mPath.ToString().c_str()) != 0 && errno != ENOENT) {
      ZEL_LOG_WARN("Could not remove the signature file " << mPath << ": " << SystemText(errno));
    }
  }
  SignatureFile(const SignatureFile&) = delete;
  SignatureFile& operator=(const SignatureFile&) = delete;

  const Path& GetPath() const { return mPath; }
  int GetDescriptor() const { return mDescriptor; }

  // A stream that writes into the file (on a descriptor of its own, sharing the file position).
  std::unique_ptr<LocalFileStream> OpenStream() const {
    // The duplicate can be closed without closing mDescriptor. Because both share one file
    // position, writing through the stream leaves mDescriptor at the end of the data too, and
    // Signature has to rewind before it loads.
    const int copy = ::fcntl(mDescriptor, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) {
      ZEL_THROW(ExCode::OpenFailed,
                boost::format("Cannot open the signature file {path=%1%, error=%2%}") % mPath % SystemText(errno));
    }
    const auto ref = boost::make_shared<AbstractFileRef>(mPath, copy, AccessMode::ReadWrite);
    return std::make_unique<LocalFileStream>(ref, boost::make_shared<WindowsFs>(mPath.GetParent()));
  }

 private:
  // Builds a name with 64 random bits: the low four bits of a byte choose each digit, so 0x3c
  // gives index 12, the digit "c".
  static std::string RandomName() {
    static constexpr char kDigits[] = "0123456789abcdef";
    MemoryBuffer random(16, 16, false);
    crypto::GetRandomBytes(random, 16);
    std::string name = kSignatureNameModel;
    std::size_t next = 0;
    for (char& c : name) {
      if (c == '%') {
        c = kDigits[random.ReadByte(next++) & 0x0f];
      }
    }
    return name;
  }

  Path mPath;
  int mDescriptor = -1;
};

// Owns a librsync job.
struct JobDeleter {
  void operator()(rs_job_t* job) const { rs_job_free(job); }
};
using JobPtr = std::unique_ptr<rs_job_t, JobDeleter>;

// Runs a job that reads a file (the signature loader) through a 32 KiB buffer in reads of 16 KiB.
class RsyncFileInputJob {
 public:
  static constexpr std::size_t kBufferSize = 32768;
  static constexpr std::size_t kReadSize = 16384;

  // Takes ownership of the job but merely borrows the descriptor, which must stay open until Run
  // returns. Reading starts at the descriptor's current position.
  RsyncFileInputJob(int descriptor, rs_job_t* job) : mDescriptor(descriptor), mJob(job) {}

  // RS_DONE when the job completed; its error otherwise (RS_IO_ERROR for a failed read).
  rs_result Run() {
    // librsync advances next_in and lowers avail_in as it consumes, so the bytes not yet taken
    // start at next_in and new ones are added right behind them.
    mBuffers = rs_buffers_t{};
    mBuffers.next_in = mBuffer.data();
    do {
      boost::this_thread::interruption_point();
      const std::size_t before = mBuffers.avail_in;
      bool read = false;
      // The free space counted here may be split between the front and the back of the buffer.
      // With 5000 unread bytes at offset 20000, 27768 bytes are free but just 7768 lie behind the
      // data, so the unread bytes move to the front and the read lands at offset 5000.
      if (!mBuffers.eof_in && kBufferSize - mBuffers.avail_in >= kReadSize) {
        char* const end = mBuffers.next_in + mBuffers.avail_in;
        if (static_cast<std::size_t>(mBuffer.data() + kBufferSize - end) < kReadSize) {
          std::memmove(mBuffer.data(), mBuffers.next_in, mBuffers.avail_in);
          mBuffers.next_in = mBuffer.data();
        }
        const ssize_t got = ReadSome(mDescriptor, mBuffers.next_in + mBuffers.avail_in, kReadSize);
        if (got < 0) {
          mResult = RS_IO_ERROR;
          break;
        }
        // Set at the end of the file as well: learning that the input has ended is progress, so
        // the job gets a call with eof_in set before the stall check below can stop it.
        read = true;
        if (got == 0) {
          mBuffers.eof_in = 1;
        } else {
          mBuffers.avail_in += static_cast<std::size_t>(got);
        }
      }
      mResult = rs_job_iter(mJob.get(), &mBuffers);
      // A job that neither took input nor could be given more would spin here for ever.
      if (mResult == RS_BLOCKED && !read && mBuffers.avail_in == before) {
        mResult = RS_INTERNAL_ERROR;
      }
    } while (mResult == RS_BLOCKED);
    return mResult;
  }

 private:
  int mDescriptor;
  JobPtr mJob;
  rs_buffers_t mBuffers{};
  rs_result mResult = RS_DONE;
  std::array<char, kBufferSize> mBuffer{};
};

// Runs a job that writes a file (the delta) from input in the caller's memory, through a 16 KiB output buffer.
class RsyncFileOutputJob {
 public:
  static constexpr std::size_t kBufferSize = 16384;

  RsyncFileOutputJob(int descriptor, rs_job_t* job) : mDescriptor(descriptor), mJob(job) {
    mBuffers.next_out = mBuffer.data();
    mBuffers.avail_out = kBufferSize;
  }

  // Gives the job count bytes; true when it took them all.
  bool Feed(const char* data, std::size_t count) {
    // librsync reads the input, never writes it.
    mBuffers.next_in = const_cast<char*>(data);
    // While the job is still running, true means avail_in has reached zero, so the caller may
    // refill the same buffer for the next call, as Delta does.
    mBuffers.avail_in = count;
    return Iterate();
  }

  // Ends the input; true when the job completed and everything it produced is in the file.
  bool Finish() {
    // To be called once, after the last Feed. It is needed even when nothing was fed, because
    // output may still wait in the buffer and the job writes its ending only now.
    mBuffers.eof_in = 1;
    return Iterate() && mResult == RS_DONE;
  }

  rs_result GetResult() const { return mResult; }

 private:
  // Writes what the job produced and makes the whole buffer free again.
  bool Flush() {
    // avail_out counts the free bytes, so the rest of the buffer is output: with 6384 free, 10000
    // bytes are written.
    const std::size_t produced = kBufferSize - mBuffers.avail_out;
    if (!WriteAll(mDescriptor, mBuffer.data(), produced)) {
      mResult = RS_IO_ERROR;
      return false;
    }
    mBuffers.next_out = mBuffer.data();
    mBuffers.avail_out = kBufferSize;
    return true;
  }

  // Runs the job until it has taken all its input (or, after the end of the input, has completed), making room
  // in the output whenever it fills.
  bool Iterate() {
    for (;;) {
      const std::size_t inBefore = mBuffers.avail_in;
      const std::size_t outBefore = mBuffers.avail_out;
      mResult = rs_job_iter(mJob.get(), &mBuffers);
      if (mResult == RS_DONE) {
        // The job is complete, but its last output is still in the buffer; a failed write here
        // turns the result into RS_IO_ERROR.
        return Flush();
      }
      if (mResult != RS_BLOCKED) {
        return false;
      }
      // Checked before the input test, since a job that has taken all its input may still hold
      // output it had no room for. Before the end of the input a partly filled buffer is kept, so
      // small pieces are gathered into full writes; after it, whatever is there is written at
      // once.
      if (mBuffers.avail_out == 0 || (mBuffers.eof_in && mBuffers.avail_out < kBufferSize)) {
        if (!Flush()) {
          return false;
        }
        continue;
      }
      if (mBuffers.avail_in == 0 && !mBuffers.eof_in) {
        return true;
      }
      // Neither buffer moved and nothing was flushed, so another call would find the same state;
      // reported as an error rather than looping.
      if (mBuffers.avail_in == inBefore && mBuffers.avail_out == outBefore) {
        mResult = RS_INTERNAL_ERROR;
        return false;
      }
    }
  }

  int mDescriptor;
  JobPtr mJob;
  rs_buffers_t mBuffers{};
  rs_result mResult = RS_DONE;
  std::array<char, kBufferSize> mBuffer{};
};

// Returns a valid descriptor or throws, so callers need no check. The mode matters only with
// O_CREAT and applies only when the file is created.
int OpenFile(const Path& path, int flags, mode_t mode) {
  const int descriptor = ::open(path.ToString().c_str(), flags | O_CLOEXEC, mode);
  if (descriptor < 0) {
    const int error = errno;
    ZEL_LOG_ERROR("Cannot open " << path << ": " << SystemText(error));
    ZEL_THROW(ExCode::OpenFailed, boost::format("Cannot open file {path=%1%, error=%2%}") % path % SystemText(error));
  }
  return descriptor;
}

}  // namespace

void RsyncDeltaUploader::RsyncDeleter::operator()(rs_signature* signature) const {
  rs_free_sumset(signature);
}

RsyncDeltaUploader::RsyncDeltaUploader(const std::string& dataServicesDomain, const Path& workFolder,
                                       ObjectPathResolver objectPath)
    : RsyncDeltaUploader(dataServicesDomain, workFolder, std::move(objectPath), HttpClient::GetInstance(), [] {
        // Read afresh on each call, not kept from construction: Signature and Patch each ask, so a
        // token renewed during a long delta is used for the patch.
        const Configuration& configuration = Configuration::GetInstance();
        return Credentials{configuration.GetNimbaraToken(), configuration.GetAccountId()};
      }) {}

RsyncDeltaUploader::RsyncDeltaUploader(const std::string& dataServicesDomain, const Path& workFolder,
                                       ObjectPathResolver objectPath, HttpClient& client, CredentialSource credentials)
    : mDataServicesDomain(dataServicesDomain),
      mWorkFolder(workFolder),
      mObjectPath(std::move(objectPath)),
      mClient(client),
      mCredentials(std::move(credentials)) {
  // Calling an empty std::function would throw in the middle of an upload, so both are checked at
  // construction.
  ZEL_ASSERT(mObjectPath);
  ZEL_ASSERT(mCredentials);
  RouteRsyncDiagnostics();
}

RsyncDeltaUploader::~RsyncDeltaUploader() = default;

// The archive must not change while this runs: its length is measured here, but its MD5 comes from
// Delta's later read, and Patch sends both as the description of one file. If any step throws,
// info.seconds is left as it was.
void RsyncDeltaUploader::Upload(const Path& archive, const Path& source, const Path& destination, DbUploadInfo& info) {
  ZEL_TRACE();
  const std::string sourceObjectPath = mObjectPath(source);
  const std::string destinationObjectPath = mObjectPath(destination);
  const std::uint64_t archiveLength = boost::filesystem::file_size(archive.ToBoostPath());

  CleanString sourceEtag;
  CleanString targetEtag;
  Path delta;
  {
    // The signature can be large (a few percent of the archive): it goes before the transfer.
    const SignaturePtr signature = Signature(sourceObjectPath, sourceEtag, archiveLength);
    delta = Delta(signature, archive, targetEtag);
  }

  StopWatch watch;
  watch.Start();
  Patch(sourceObjectPath, sourceEtag, delta, destinationObjectPath, targetEtag, archiveLength);
  watch.Stop();
  info.seconds = watch.GetElapsedSeconds();
}

RsyncDeltaUploader::SignaturePtr RsyncDeltaUploader::Signature(const std::string& sourceObjectPath,
                                                               CleanString& sourceEtag, std::uint64_t archiveLength) {
  ZEL_TRACE();
  // The object path brings its own leading slash: "/v1/a/c/o" gives "v1.0/signature/v1/a/c/o".
  HttpRequest request(mDataServicesDomain, "v1.0/signature" + sourceObjectPath, true, true, true);
  request.SetTransferSize(archiveLength);
  const Credentials credentials = mCredentials();
  request.SetHeader("X-Auth-Token", credentials.token);
  request.SetHeader("X-Project-Id", credentials.projectId);

  const SignatureFile file(mWorkFolder);
  HttpResponse response;
  {
    // The stream and the sink end with this block, before the file is read back through the
    // original descriptor.
    const std::unique_ptr<LocalFileStream> stream = file.OpenStream();
    http::BinaryDownloader sink(*stream);
    response = mClient.GetBinary(request, sink);
  }
  // An error page is no signature, whatever headers it carries.
  const auto etag = response.GetHeaders().find(kSourceEtagHeader);
  if (!response.IsSuccess() || etag == response.GetHeaders().end()) {
    ZEL_LOG_WARN("Signature request failed {status=" << response.GetStatusCode()
                                                     << ", curl_error=" << response.GetCurlError()
                                                     << ", source=" << sourceObjectPath << "}");
    ZEL_THROW(ExCode::RemoteObjectMissing, "Failed to fetch the signature file");
  }
  // Set before the signature is loaded, so the caller's string may hold a value even when this
  // method then throws.
  sourceEtag = CleanString(etag->second);
  ZEL_LOG_INFO("Signature downloaded");

  // The download left the shared position at the end of the file; without the rewind the loader's
  // first read would return zero and it would see an empty signature.
  if (::lseek(file.GetDescriptor(), 0, SEEK_SET) != 0) {
    ZEL_THROW(ExCode::ReadFailed, boost::format("Cannot read the signature file {path=%1%, error=%2%}") %
                                      file.GetPath() % SystemText(errno));
  }
  rs_signature_t* loaded = nullptr;
  rs_job_t* const job = rs_loadsig_begin(&loaded);
  // Owned from here on, so an interruption or error during the load still frees it. The pointer is
  // compared again after the run in case the job stored a different one.
  SignaturePtr signature(loaded);
  // Declared after the signature, so the job is destroyed first, while the signature it fills
  // still exists.
  RsyncFileInputJob loader(file.GetDescriptor(), job);
  const rs_result loadResult = loader.Run();
  if (signature.get() != loaded) {
    signature.reset(loaded);
  }
  if (loadResult != RS_DONE) {
    ZEL_THROW(ExCode::ReadFailed, rs_strerror(loadResult));
  }
  // librsync needs this table before a delta job starts: the job finds matching blocks by looking
  // up their checksums in it.
  const rs_result hashResult = rs_build_hash_table(signature.get());
  if (hashResult != RS_DONE) {
    ZEL_THROW(ExCode::ReadFailed, rs_strerror(hashResult));
  }
  return signature;
}

// Each block read from the archive goes to the delta job and then to the digest, so one pass
// yields both. An empty archive skips the loop, and Finish still completes the delta. targetEtag
// is set only once the whole delta is written.
Path RsyncDeltaUploader::Delta(const SignaturePtr& signature, const Path& archive, CleanString& targetEtag) {
  ZEL_TRACE();
  ZEL_ASSERT(signature);
  const Path deltaPath = archive + std::string(".delta");
  Digest md5(kMd5Nid);

  const Descriptor input(OpenFile(archive, O_RDONLY, 0));
  // Truncated because an earlier, longer delta would otherwise leave its tail behind the new one.
  const Descriptor output(OpenFile(deltaPath, O_WRONLY | O_CREAT | O_TRUNC, S_IRUSR | S_IWUSR));
  // The job keeps the plain signature pointer, so the signature must outlive it; it does, as the
  // caller holds it until this method returns.
  RsyncFileOutputJob job(output.Get(), rs_delta_begin(signature.get()));

  std::array<char, 16384> buffer{};
  for (;;) {
    boost::this_thread::interruption_point();
    const ssize_t got = ReadSome(input.Get(), buffer.data(), buffer.size());
    if (got == 0) {
      break;
    }
    if (got < 0) {
      ZEL_THROW(ExCode::ReadFailed,
                boost::format("Cannot read the archive {path=%1%, error=%2%}") % archive % SystemText(errno));
    }
    if (!job.Feed(buffer.data(), static_cast<std::size_t>(got))) {
      ZEL_THROW(ExCode::WriteFailed, rs_strerror(job.GetResult()));
    }
    // Taken over the archive's bytes, not the delta's: the tag describes the file the service is
    // to build.
    md5.Update(buffer.data(), static_cast<std::uint64_t>(got));
  }
  if (!job.Finish()) {
    ZEL_THROW(ExCode::WriteFailed, rs_strerror(job.GetResult()));
  }

  targetEtag = CleanString(md5.ToHex());
  ZEL_LOG_INFO("Delta generated: " << deltaPath);
  return deltaPath;
}

void RsyncDeltaUploader::Patch(const std::string& sourceObjectPath, const CleanString& sourceEtag, const Path& delta,
                               const std::string& destinationObjectPath, const CleanString& targetEtag,
                               std::uint64_t targetLength) {
  ZEL_TRACE();
  HttpRequest request(mDataServicesDomain, "v1.0/patch" + sourceObjectPath, true, true, true);
  const Credentials credentials = mCredentials();
  request.SetHeader("X-Source-Etag", std::string(sourceEtag.begin(), sourceEtag.end()));
  request.SetHeader("X-Target-Etag", std::string(targetEtag.begin(), targetEtag.end()));
  // The full size of the new archive, not of the body. For a 900 MB archive with a 5 MB delta,
  // this header and the transfer size carry the 900 MB, while PostBinary gets the 5 MB.
  request.SetHeader("X-Target-Length", std::to_string(targetLength));
  request.SetHeader("Destination", destinationObjectPath);
  request.SetHeader("X-Auth-Token", credentials.token);
  request.SetHeader("X-Project-Id", credentials.projectId);
  request.SetHeader("Content-Type", "application/octet-stream");
  request.SetTransferSize(targetLength);

  // Delta has closed its output by now, so the length taken from this stream is that of the
  // finished file.
  LocalFileStream stream(delta, AccessMode::Read);
  http::BinaryUploader source(stream);
  const HttpResponse response = mClient.PostBinary(request, source, stream.GetLength());
  if (!response.IsSuccess()) {
    ZEL_LOG_WARN("Patch request failed {status=" << response.GetStatusCode()
                                                 << ", curl_error=" << response.GetCurlError()
                                                 << ", destination=" << destinationObjectPath << "}");
    ZEL_THROW(ExCode::RemoteObjectMissing, "Failed to upload the delta file");
  }
}

}  // namespace zel
