/*
 * Runs a scripted HTTP server inside the test process. The constructor binds a loopback port and
 * starts the accept thread, which gives each connection a worker thread; the worker loops over
 * reading a head, recording it and running the next handler. Handlers read and write through the
 * Connection, whose mPending buffer carries surplus bytes from one read to the next. One mutex
 * guards the script, the records and the lists of connections, workers and gates, and handlers run
 * without it. The destructor wakes whatever may be blocked before it joins the threads.
 */
#include "http/LoopbackServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>
#include <system_error>

namespace zel::test {

namespace {

// Ignores case, unlike the lookups of RecordedRequest, which compare names exactly. The casts are
// needed because tolower is undefined for negative char values.
bool SameHeaderName(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

// ---- RecordedRequest ----

std::string RecordedRequest::Header(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    if (key == name) {
      return value;
    }
  }
  return std::string();
}

bool RecordedRequest::HasHeader(const std::string& name) const {
  return CountHeader(name) != 0;
}

int RecordedRequest::CountHeader(const std::string& name) const {
  return static_cast<int>(
      std::count_if(headers.begin(), headers.end(), [&name](const auto& header) { return header.first == name; }));
}

// ---- Gate ----

void Gate::Open() {
  std::lock_guard<std::mutex> lock(mMutex);
  // Set under the lock, so a waiter either sees the open gate before it sleeps or gets the
  // notification.
  mOpen = true;
  mChanged.notify_all();
}

void Gate::Wait() {
  std::unique_lock<std::mutex> lock(mMutex);
  mChanged.wait(lock, [this] { return mOpen; });
}

bool Gate::WaitFor(std::chrono::milliseconds time) {
  std::unique_lock<std::mutex> lock(mMutex);
  return mChanged.wait_for(lock, time, [this] { return mOpen; });
}

// ---- Connection ----

Connection::Connection(int fd, SSL* ssl, std::size_t index) : mFd(fd), mSsl(ssl), mIndex(index) {}

// After Reset the descriptor is already -1, so it is not closed a second time here.
Connection::~Connection() {
  if (mSsl != nullptr) {
    SSL_free(mSsl);
  }
  if (mFd >= 0) {
    ::close(mFd);
  }
}

// Appends one read, at most 16384 bytes, to mPending. End of stream, an error and a reset
// connection all give 0, which is what ends the callers' loops.
std::size_t Connection::Fill() {
  if (mFd < 0) {
    return 0;
  }
  char buffer[16384];
  long n = 0;
  if (mSsl != nullptr) {
    n = SSL_read(mSsl, buffer, sizeof buffer);
  } else {
    n = ::recv(mFd, buffer, sizeof buffer, 0);
  }
  if (n <= 0) {
    return 0;
  }
  mPending.append(buffer, static_cast<std::size_t>(n));
  return static_cast<std::size_t>(n);
}

bool Connection::ReadHead(RecordedRequest& request) {
  std::string::size_type end;
  // The whole buffer is searched after each read, so a blank line split between two reads is still
  // found.
  while ((end = mPending.find("\r\n\r\n")) == std::string::npos) {
    if (Fill() == 0) {
      return false;
    }
  }
  // The head keeps the line end of its last header, so the loop finds one for every line. For "GET
  // / HTTP/1.1", "Host: a" and the blank line, end is 23: head takes 25 bytes and 27 leave the
  // buffer.
  const std::string head = mPending.substr(0, end + 2);
  mPending.erase(0, end + 4);
  std::string::size_type lineStart = 0;
  bool first = true;
  while (lineStart < head.size()) {
    const std::string::size_type lineEnd = head.find("\r\n", lineStart);
    const std::string line = head.substr(lineStart, lineEnd - lineStart);
    lineStart = lineEnd + 2;
    if (first) {
      // In "GET /a HTTP/1.1" the spaces are at 3 and 6, so the target is the 2 characters from 4
      // and the version starts at 7.
      const auto space1 = line.find(' ');
      const auto space2 = line.find(' ', space1 + 1);
      request.method = line.substr(0, space1);
      request.target = line.substr(space1 + 1, space2 - space1 - 1);
      request.version = line.substr(space2 + 1);
      first = false;
      continue;
    }
    // A line without a colon is kept whole as a name with an empty value. Only leading spaces are
    // cut from a value.
    const auto colon = line.find(':');
    std::string value = colon == std::string::npos ? std::string() : line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    request.headers.emplace_back(line.substr(0, colon), value);
  }
  request.connection = mIndex;
  return true;
}

void Connection::ReadBody(RecordedRequest& request) {
  std::size_t length = 0;
  bool expectContinue = false;
  for (const auto& [name, value] : request.headers) {
    if (SameHeaderName(name, "Content-Length")) {
      // Without this header the length stays 0 and the body is taken as empty.
      length = std::stoul(value);
    } else if (SameHeaderName(name, "Expect") && SameHeaderName(value, "100-continue")) {
      expectContinue = true;
    }
  }
  if (expectContinue) {
    // Must go out before the body is awaited, since the client may hold the body back until it
    // arrives.
    Write("HTTP/1.1 100 Continue\r\n\r\n");
  }
  while (mPending.size() < length) {
    if (Fill() == 0) {
      break;
    }
  }
  // A peer that closed early leaves a shorter body. Bytes beyond the length stay buffered for the
  // next ReadHead.
  const std::size_t take = std::min(length, mPending.size());
  request.body = mPending.substr(0, take);
  mPending.erase(0, take);
  // Runs before the handler goes on to answer, so the record is complete by the time a client has
  // its response.
  if (mRecordBody) {
    mRecordBody(request);
  }
}

// Does at most one read, and only when nothing is buffered. It neither fills request.body nor
// reports to the record, so a request read this way is recorded with an empty body.
std::string Connection::ReadSome(std::size_t n) {
  if (mPending.empty()) {
    Fill();
  }
  const std::size_t take = std::min(n, mPending.size());
  std::string bytes = mPending.substr(0, take);
  mPending.erase(0, take);
  return bytes;
}

void Connection::Write(std::string_view bytes) {
  // One call may take only part of the bytes, so the rest is sent in further rounds. A failure
  // ends the write silently, as the peer may have gone.
  while (!bytes.empty() && mFd >= 0) {
    long n = 0;
    if (mSsl != nullptr) {
      n = SSL_write(mSsl, bytes.data(), static_cast<int>(bytes.size()));
    } else {
      // SSL_write has no such flag, which is why the server's constructor ignores SIGPIPE for the
      // process.
      n = ::send(mFd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    }
    if (n <= 0) {
      return;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Leaves the descriptor in place, so IsOpen stays true; Serve ends when its next read finds the
// stream finished, and the destructor closes the descriptor.
void Connection::Close() {
  if (mFd >= 0) {
    if (mSsl != nullptr) {
      SSL_shutdown(mSsl);
    }
    ::shutdown(mFd, SHUT_RDWR);
  }
}

void Connection::Reset() {
  // Taking the descriptor out in one step keeps the destructor from closing the same number again.
  const int fd = mFd.exchange(-1);
  if (fd >= 0) {
    // Lingering with a time of 0 makes close drop unsent data and send RST instead of FIN.
    const linger abort{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    ::close(fd);
  }
}

// ---- Responses ----

std::string Response(int status, const std::string& body, const std::string& extraHeaders) {
  return "HTTP/1.1 " + std::to_string(status) + " Scripted\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
         extraHeaders + "\r\n" + body;
}

// ---- LoopbackServer ----

LoopbackServer::LoopbackServer(bool tls) : mTls(tls) {
  ::signal(SIGPIPE, SIG_IGN);
  mDefault = [](Connection& connection, RecordedRequest& request) {
    connection.ReadBody(request);
    connection.Write(Response(200, "ok"));
  };
  if (mTls) {
    const TestPki& pki = TestPki::Get();
    mSslContext = SSL_CTX_new(TLS_server_method());
    if (mSslContext == nullptr ||
        SSL_CTX_use_certificate_file(mSslContext, pki.serverCert.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_use_PrivateKey_file(mSslContext, pki.serverKey.c_str(), SSL_FILETYPE_PEM) != 1) {
      throw std::runtime_error("test server: cannot load the TLS identity");
    }
  }
  mListenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system pick a free port, which getsockname reads back below.
  address.sin_port = 0;
  if (mListenFd < 0 || ::bind(mListenFd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(mListenFd, 64) != 0) {
    throw std::system_error(errno, std::generic_category(), "test server: listen");
  }
  socklen_t length = sizeof address;
  ::getsockname(mListenFd, reinterpret_cast<sockaddr*>(&address), &length);
  mPort = ntohs(address.sin_port);
  // Started last, when the socket and the TLS context are ready. Clients that connect earlier wait
  // in the listen backlog.
  mAcceptor = std::thread([this] { AcceptLoop(); });
}

LoopbackServer::~LoopbackServer() {
  // Set before the shutdown that wakes accept, so the loop sees it and returns. The listening
  // descriptor is closed only after the join, while no thread uses it any more.
  mStopping = true;
  ::shutdown(mListenFd, SHUT_RDWR);
  mAcceptor.join();
  ::close(mListenFd);
  std::vector<std::thread> workers;
  {
    std::lock_guard<std::mutex> lock(mMutex);
    // Handlers blocked on a gate go on, and the shutdowns below end blocked reads; otherwise the
    // joins could wait forever.
    for (const auto& gate : mGates) {
      gate->Open();
    }
    for (const auto& connection : mConnections) {
      // A connection reset meanwhile has no descriptor left to shut down.
      if (const int fd = connection->mFd; fd >= 0) {
        ::shutdown(fd, SHUT_RDWR);
      }
    }
    workers.swap(mWorkers);
  }
  // Joined without the lock, because a worker may need mMutex to finish its request.
  for (auto& worker : workers) {
    worker.join();
  }
  if (mSslContext != nullptr) {
    // Drops only the server's reference; SSL objects of connections still in the list hold their
    // own.
    SSL_CTX_free(mSslContext);
  }
}

std::string LoopbackServer::Host() const {
  return (mTls ? "localhost:" : "127.0.0.1:") + std::to_string(mPort);
}

void LoopbackServer::Then(Handler handler) {
  std::lock_guard<std::mutex> lock(mMutex);
  mScript.push_back(std::move(handler));
}

void LoopbackServer::Then(int status, const std::string& body, const std::string& extraHeaders) {
  Then([status, body, extraHeaders](Connection& connection, RecordedRequest& request) {
    connection.ReadBody(request);
    if (request.method == "HEAD") {
      // The head only: the announced length stays, the body is not sent.
      const std::string full = Response(status, body, extraHeaders);
      connection.Write(full.substr(0, full.size() - body.size()));
    } else {
      connection.Write(Response(status, body, extraHeaders));
    }
  });
}

void LoopbackServer::SetDefault(Handler handler) {
  std::lock_guard<std::mutex> lock(mMutex);
  mDefault = std::move(handler);
}

std::vector<RecordedRequest> LoopbackServer::Requests() const {
  std::lock_guard<std::mutex> lock(mMutex);
  return mRequests;
}

std::size_t LoopbackServer::ConnectionCount() const {
  // Connections stay in the list after they end, so this counts all that were accepted, not the
  // open ones.
  std::lock_guard<std::mutex> lock(mMutex);
  return mConnections.size();
}

std::shared_ptr<Gate> LoopbackServer::MakeGate() {
  auto gate = std::make_shared<Gate>();
  std::lock_guard<std::mutex> lock(mMutex);
  mGates.push_back(gate);
  // The destructor may already have gone through mGates, so a gate made this late is opened at
  // once.
  if (mStopping) {
    gate->Open();
  }
  return gate;
}

// Hands the handler out by value so that it runs after the lock is released. ReadBody takes the
// same mutex through mRecordBody and would deadlock under it.
LoopbackServer::Handler LoopbackServer::NextHandler() {
  std::lock_guard<std::mutex> lock(mMutex);
  if (mScript.empty()) {
    return mDefault;
  }
  Handler handler = std::move(mScript.front());
  mScript.pop_front();
  return handler;
}

void LoopbackServer::AcceptLoop() {
  while (!mStopping) {
    const int fd = ::accept4(mListenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // The destructor's shutdown makes accept fail; other errors, such as a client that gave up
      // early, are passed over.
      if (mStopping || errno == EINVAL || errno == EBADF) {
        return;
      }
      continue;
    }
    std::lock_guard<std::mutex> lock(mMutex);
    // The stop may have begun between accept and the lock; such a connection is closed without
    // being served.
    if (mStopping) {
      ::close(fd);
      return;
    }
    SSL* ssl = nullptr;
    if (mTls) {
      ssl = SSL_new(mSslContext);
      SSL_set_fd(ssl, fd);
    }
    // The index equals the position in mConnections, because both are settled under one lock.
    auto connection = std::make_shared<Connection>(fd, ssl, mConnections.size());
    mConnections.push_back(connection);
    mWorkers.emplace_back([this, connection] { Serve(connection); });
  }
}

void LoopbackServer::Serve(std::shared_ptr<Connection> connection) {
  if (connection->mSsl != nullptr && SSL_accept(connection->mSsl) != 1) {
    // A client that rejects the certificate ends the handshake here.
    return;
  }
  while (connection->IsOpen() && !mStopping) {
    RecordedRequest request;
    if (!connection->ReadHead(request)) {
      return;
    }
    std::size_t index = 0;
    {
      std::lock_guard<std::mutex> lock(mMutex);
      mRequests.push_back(request);
      index = mRequests.size() - 1;
    }
    // Keeps an index and not a reference, since other workers may append to mRequests and move its
    // elements.
    connection->mRecordBody = [this, index](RecordedRequest& read) {
      std::lock_guard<std::mutex> lock(mMutex);
      mRequests[index].body = read.body;
    };
    NextHandler()(*connection, request);
  }
}

}  // namespace zel::test
