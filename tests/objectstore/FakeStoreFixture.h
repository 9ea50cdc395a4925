#pragma once

// The fixture of the tests against the fake store: a store with the container "vault", a client that trusts the
// test authority, connections to it, and byte sources and sinks over memory.

#include "foundation/Exception.h"
#include "foundation/MemoryBuffer.h"
#include "foundation/MemoryStream.h"
#include "fs/BinaryUploader.h"
#include "http/BinaryDownloader.h"
#include "objectstore/FakeStore.h"
#include "objectstore/NimbaraConnection.h"
#include "support/SwiftPeer.h"
#include "support/TestPki.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>
#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace zel::test {

// Bytes that no chunk or segment size divides evenly.
inline std::string PatternBytes(std::size_t size, std::uint32_t seed = 7) {
  std::string bytes(size, '\0');
  std::uint32_t state = seed;
  for (char& c : bytes) {
    state = state * 1103515245u + 12345u;
    c = static_cast<char>(state >> 16);
  }
  return bytes;
}

// A readable, seekable stream over a copy of the bytes.
class ByteSource {
 public:
  explicit ByteSource(const std::string& bytes)
      : mBuffer(bytes.data(), bytes.size(), true, MemoryBuffer::kDefaultMaxCapacity, false), mStream(mBuffer) {}
  MemoryStream& Stream() { return mStream; }

 private:
  MemoryBuffer mBuffer;
  MemoryStream mStream;
};

// What a download delivers, through the file systems' downloader.
class ByteSink {
 public:
  ByteSink() : mBuffer(0, MemoryBuffer::kDefaultMaxCapacity, false), mStream(mBuffer), mDownloader(mStream) {}
  http::BinaryDownloader& Functor() { return mDownloader; }
  MemoryStream& Stream() { return mStream; }
  std::string Bytes() { return mStream.GetLength() == 0 ? std::string() : mBuffer.ToString(mStream.GetLength(), 0); }

 private:
  MemoryBuffer mBuffer;
  MemoryStream mStream;
  http::BinaryDownloader mDownloader;
};

// What is written into a stream, as bytes (a growing memory stream).
class TextSinkLike {
 public:
  TextSinkLike() : mBuffer(0, MemoryBuffer::kDefaultMaxCapacity, false), mStream(mBuffer) {}
  MemoryStream& Stream() { return mStream; }
  std::string Bytes() { return mStream.GetLength() == 0 ? std::string() : mBuffer.ToString(mStream.GetLength(), 0); }

 private:
  MemoryBuffer mBuffer;
  MemoryStream mStream;
};

// The zel::Exception the action throws (a failure is recorded when there is none).
inline Exception Thrown(const std::function<void()>& action) {
  return ThrownError(action);
}

class FakeStoreTest : public ::testing::Test {
 protected:
  static constexpr const char* kContainer = "vault";

  FakeStoreTest() { mStore.PutContainer(kContainer); }

  boost::shared_ptr<NimbaraConnection> Connect(std::uint64_t segmentSize = NimbaraConnection::kMaxSegmentSize) {
    return boost::make_shared<NimbaraConnection>(
        mStore.VolumeUrl(kContainer), [] { return CleanString(FakeStore::kToken); }, segmentSize, mClient.Get());
  }

  // Every request is answered so, whatever it asks.
  void AnswerAll(int status, std::vector<std::pair<std::string, std::string>> headers = {}, std::string body = "") {
    mStore.SetScript([status, headers, body](const StoreRequest&) -> std::optional<StoreReply> {
      StoreReply reply;
      reply.status = status;
      reply.headers = headers;
      reply.body = body;
      return reply;
    });
  }

  // The requests of that method, in order.
  std::vector<StoreRequest> Sent(const std::string& method) {
    std::vector<StoreRequest> matching;
    for (const StoreRequest& request : mStore.Requests()) {
      if (request.method == method) {
        matching.push_back(request);
      }
    }
    return matching;
  }

  FakeStore mStore;
  TestClient mClient{TestPki::Get().caCert.string()};
};

}  // namespace zel::test
