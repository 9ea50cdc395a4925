#pragma once

// Test support of the HTTP tests: a scripted HTTP/1.1 server on 127.0.0.1, port 0, plain or TLS, with raw control
// of each connection (partial bodies, dropped or reset connections, stalls, hand-written header blocks). Its TLS
// form presents a certificate of the test authority (support/TestPki.h).
//
// Each accepted connection runs on a thread of its own and reads requests one after the other; every request goes
// to the next scripted handler (or, when the script is empty, to the default one: 200 with the body "ok"). The
// server records every request head when it arrives and its body once a handler reads it, so a test that looks at
// Requests() after the client returned sees the whole request.

#include "support/TestPki.h"

#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace zel::test {

struct RecordedRequest {
  std::size_t connection = 0;  // index of the connection it arrived on, from 0
  std::string method;
  std::string target;
  std::string version;
  std::vector<std::pair<std::string, std::string>> headers;  // as received, in order
  std::string body;

  // The value of the first header with exactly this name; empty when there is none.
  std::string Header(const std::string& name) const;
  bool HasHeader(const std::string& name) const;
  int CountHeader(const std::string& name) const;
};

// Opens once: every waiter goes on. The server opens all its gates when it stops.
class Gate {
 public:
  void Open();
  void Wait();
  // Waits until the gate opens or the time is up; true when it is open.
  bool WaitFor(std::chrono::milliseconds time);

 private:
  std::mutex mMutex;
  std::condition_variable mChanged;
  bool mOpen = false;
};

class Connection {
 public:
  Connection(int fd, SSL* ssl, std::size_t index);
  ~Connection();

  // The next request head; false when the peer closed the connection.
  bool ReadHead(RecordedRequest& request);
  // Reads the body announced by Content-Length (sending "100 Continue" first when the request expects it).
  void ReadBody(RecordedRequest& request);
  // Reads up to n bytes of the body (whatever is available, at least one byte unless the peer closed).
  std::string ReadSome(std::size_t n);

  void Write(std::string_view bytes);
  // Closes the connection in order (FIN), or resets it (RST).
  void Close();
  void Reset();
  bool IsOpen() const { return mFd >= 0; }
  std::size_t GetIndex() const { return mIndex; }

 private:
  std::size_t Fill();

  std::atomic<int> mFd;
  SSL* mSsl;
  std::size_t mIndex;
  std::string mPending;  // bytes read beyond the last request head
  std::function<void(RecordedRequest&)> mRecordBody;
  friend class LoopbackServer;
};

// Reads the whole body and answers with the status, the extra header lines ("Name: value\r\n" each) and the body.
std::string Response(int status, const std::string& body, const std::string& extraHeaders = "");

class LoopbackServer {
 public:
  using Handler = std::function<void(Connection&, RecordedRequest&)>;

  explicit LoopbackServer(bool tls = false);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  std::uint16_t Port() const { return mPort; }
  // "127.0.0.1:port", or "localhost:port" for TLS (the name its certificate carries).
  std::string Host() const;

  // Appends handlers to the script; each request takes the next.
  void Then(Handler handler);
  void Then(int status, const std::string& body = "", const std::string& extraHeaders = "");
  // The handler of requests that find the script empty (by default 200 "ok").
  void SetDefault(Handler handler);

  std::vector<RecordedRequest> Requests() const;
  std::size_t ConnectionCount() const;
  // A gate the server opens when it stops, so that no handler outlives it.
  std::shared_ptr<Gate> MakeGate();

 private:
  void AcceptLoop();
  void Serve(std::shared_ptr<Connection> connection);
  Handler NextHandler();

  const bool mTls;
  SSL_CTX* mSslContext = nullptr;
  int mListenFd = -1;
  std::uint16_t mPort = 0;
  std::atomic<bool> mStopping{false};
  std::thread mAcceptor;

  mutable std::mutex mMutex;
  // Guarded by mMutex.
  std::deque<Handler> mScript;
  Handler mDefault;
  std::vector<RecordedRequest> mRequests;
  std::vector<std::shared_ptr<Connection>> mConnections;
  std::vector<std::thread> mWorkers;
  std::vector<std::shared_ptr<Gate>> mGates;
};

}  // namespace zel::test
