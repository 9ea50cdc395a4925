#pragma once

// Test support: a TCP relay on 127.0.0.1, port 0, in front of a server on 127.0.0.1 (the fake store or the Swift
// peer), that can drop a connection in the middle of what the client sends. It relays bytes and does not look
// into them, so TLS passes through end to end and the client still talks to "localhost".
//
// Threads: one accepting thread and one per relayed connection, all joined by the destructor; the members may be
// called from any thread.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zel::test {

class FaultProxy {
 public:
  explicit FaultProxy(std::uint16_t upstreamPort);
  ~FaultProxy();
  FaultProxy(const FaultProxy&) = delete;
  FaultProxy& operator=(const FaultProxy&) = delete;

  std::uint16_t Port() const { return mPort; }
  // "localhost:PORT"
  std::string Host() const;

  // Once: when the clients have sent clientBytes more (on any connection, counted from this call), the connection
  // that carries the byte after them is reset right there, in both directions (an upload dropped mid-body).
  void CutOnceAfter(std::uint64_t clientBytes);
  // Once: the same for the bytes the server sends (a download dropped mid-body).
  void CutDownloadOnceAfter(std::uint64_t serverBytes);
  int Cuts() const { return mCuts.load(); }
  int Connections() const { return mConnections.load(); }

 private:
  void AcceptLoop();
  void Relay(int client);
  // Relays what from has to offer to to; false when the connection ends, or is to be cut (cut set).
  bool Pass(int from, int to, std::atomic<std::uint64_t>& cutAfter, std::atomic<std::uint64_t>& relayed, bool& cut);

  const std::uint16_t mUpstreamPort;
  std::uint16_t mPort = 0;
  int mListenFd = -1;
  int mStopFd = -1;  // an eventfd that wakes every loop when the proxy stops
  // A cut armed (non-zero: the bytes to let through) and the bytes relayed since it was armed, per direction.
  std::atomic<std::uint64_t> mCutAfter{0};  // client to server
  std::atomic<std::uint64_t> mUploaded{0};
  std::atomic<std::uint64_t> mCutDownloadAfter{0};  // server to client
  std::atomic<std::uint64_t> mDownloaded{0};
  std::atomic<int> mCuts{0};
  std::atomic<int> mConnections{0};
  std::thread mAcceptor;
  std::mutex mMutex;
  // Guarded by mMutex.
  std::vector<std::thread> mRelays;
};

}  // namespace zel::test
