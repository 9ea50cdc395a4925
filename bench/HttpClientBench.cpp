// The HTTP client's body path as bundle uploads and object reads use it: 8 MiB bodies over a kept loopback
// connection, the download into a sink stream through zel::http::BinaryDownloader, the upload from a memory
// stream through zel::http::BinaryUploader. The chunk callbacks wrap libcurl's buffers without copying.
// Run: stow_bench --benchmark_filter=Http

#include "foundation/MemoryBuffer.h"
#include "foundation/MemoryStream.h"
#include "foundation/NullStream.h"
#include "fs/BinaryUploader.h"
#include "http/BinaryDownloader.h"
#include "http/HttpClient.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr std::size_t kBodySize = 8u * 1024 * 1024;

// Answers GET with kBodySize bytes and anything else with 201 after reading its body; one thread per connection.
class BenchServer {
 public:
  BenchServer() : mBody(kBodySize, 'b') {
    mListen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays zero, so the kernel picks a free one at bind; getsockname then reads it back
    // for mHost.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(mListen, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(mListen, 16);
    socklen_t length = sizeof address;
    ::getsockname(mListen, reinterpret_cast<sockaddr*>(&address), &length);
    mHost = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
    // Started last, once mListen and mHost are set. The loop ends when accept fails, which the
    // destructor brings about by shutting the listening socket down.
    mAcceptor = std::thread([this] {
      for (;;) {
        const int fd = ::accept(mListen, nullptr, nullptr);
        if (fd < 0) {
          return;
        }
        // Only the acceptor thread changes mFds and mWorkers, and the destructor reads them after
        // joining it, so they need no lock.
        mFds.push_back(fd);
        mWorkers.emplace_back([this, fd] { Serve(fd); });
      }
    });
  }
  ~BenchServer() {
    ::shutdown(mListen, SHUT_RDWR);
    // The order matters: with the acceptor gone no connection can be added, the shutdowns below
    // then wake workers blocked in recv or send, and descriptors are closed only after the workers
    // have ended, so no worker can touch a reused number.
    mAcceptor.join();
    for (const int fd : mFds) {
      ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& worker : mWorkers) {
      worker.join();
    }
    for (const int fd : mFds) {
      ::close(fd);
    }
    ::close(mListen);
  }
  const std::string& Host() const { return mHost; }

 private:
  void Serve(int fd) {
    // Lives across requests on the connection: one recv may bring the end of a request together
    // with the start of the next, and the surplus must be kept.
    std::string pending;
    char buffer[65536];
    for (;;) {
      std::string::size_type end;
      while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        // Zero means the peer closed the connection, a negative value an error; either ends this
        // worker, while the descriptor stays open until the destructor closes it.
        if (n <= 0) {
          return;
        }
        pending.append(buffer, static_cast<std::size_t>(n));
      }
      const std::string head = pending.substr(0, end);
      // Drops the head and the four bytes of its closing blank line, leaving whatever part of the
      // body has already arrived.
      pending.erase(0, end + 4);
      std::size_t length = 0;
      if (const auto at = head.find("Content-Length: "); at != std::string::npos) {
        // 16 is the length of "Content-Length: ", and stoul stops at the carriage return after the
        // digits. Without the header length stays 0 and no body is awaited.
        length = std::stoul(head.substr(at + 16));
      }
      while (pending.size() < length) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
          return;
        }
        pending.append(buffer, static_cast<std::size_t>(n));
      }
      pending.erase(0, length);
      // Content-Length tells the client where the answer ends, so the connection can stay open for
      // the next request.
      const std::string answer =
          head.compare(0, 3, "GET") == 0
              ? "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(mBody.size()) + "\r\n\r\n" + mBody
              : std::string("HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n");
      // send may take only part of the answer, so the loop resumes at the first unsent byte.
      for (std::size_t sent = 0; sent < answer.size();) {
        // MSG_NOSIGNAL turns a vanished peer into an error return instead of a SIGPIPE that would
        // end the process.
        const ssize_t n = ::send(fd, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
          return;
        }
        sent += static_cast<std::size_t>(n);
      }
    }
  }

  const std::string mBody;
  int mListen = -1;
  std::string mHost;
  std::thread mAcceptor;
  std::vector<int> mFds;
  std::vector<std::thread> mWorkers;
};

void BM_HttpGetBinary(benchmark::State& state) {
  BenchServer server;
  // The client lives outside the loop so its connection can be reused; the downloader and request
  // are made anew for each transfer.
  zel::HttpClient client;
  client.SetGovernor([] {});
  zel::NullStream sink;
  for (auto _ : state) {
    zel::http::BinaryDownloader downloader(sink);
    zel::HttpRequest request(server.Host(), "/bundle", false, true, false);
    if (!client.GetBinary(request, downloader).IsSuccess()) {
      state.SkipWithError("download failed");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBodySize));
}
BENCHMARK(BM_HttpGetBinary)->Unit(benchmark::kMillisecond);

void BM_HttpPutBinary(benchmark::State& state) {
  BenchServer server;
  zel::HttpClient client;
  const std::string body(kBodySize, 'u');
  zel::MemoryBuffer buffer(body, true, false);
  for (auto _ : state) {
    // A new stream per iteration starts again at the beginning of the shared buffer, so the 8 MiB
    // body is built only once.
    zel::MemoryStream source(buffer);
    zel::http::BinaryUploader uploader(source);
    zel::HttpRequest request(server.Host(), "/bundle", false, true, false);
    if (!client.PutBinary(request, uploader, body.size()).IsSuccess()) {
      state.SkipWithError("upload failed");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBodySize));
}
BENCHMARK(BM_HttpPutBinary)->Unit(benchmark::kMillisecond);

}  // namespace
