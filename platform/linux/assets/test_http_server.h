// A loopback HTTP/1.1 server for tests: listens on 127.0.0.1 (a free port),
// over plain TCP or TLS, answers GET requests from a table of canned
// responses, one thread per connection, and can misbehave on purpose: cut a
// body short, stall after the headers, trickle the body, redirect, ignore a
// range. It keeps every request's head and counts the body bytes it sent.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/fd.h"

namespace clipwright::testing {

struct CannedResponse {
  int status = 200;
  std::string body;
  // Sent instead of `body` when set: a large body shared by every request
  // rather than copied for each.
  std::shared_ptr<const std::string> sharedBody;
  std::vector<std::pair<std::string, std::string>> headers;  // besides the defaults
  bool sendContentLength = true;                             // Content-Length: body.size()
  // Send only this many bytes of the body, then close the connection.
  std::size_t cutAfter = std::string::npos;
  // After the headers, send nothing more until the server stops.
  bool stallAfterHeaders = false;
  // Send the body `trickleBytes` at a time with this pause between pieces.
  std::chrono::milliseconds tricklePause{0};
  std::size_t trickleBytes = 1024;
  // Sent as the ETag header when not empty.
  std::string etag;
  // Answer "Range: bytes=<n>-" with 206 and the rest of the body (unless an
  // If-Range names another ETag than `etag`); else the range is ignored.
  bool honourRange = false;
  // With honourRange: If-Range is ignored, so a changed file is sent from
  // the range's start all the same.
  bool ignoreIfRange = false;
};

// A certificate and its key (PEM files) for a TLS server.
struct TlsFiles {
  std::string certificate, key;
};

// A private certificate authority made in `dir` with the openssl command:
// its certificate as a file and in a hashed directory (openssl rehash), and
// a server's certificate for 127.0.0.1 and localhost signed by it.
struct PrivateCa {
  bool made = false;  // false when the openssl command failed
  std::string caFile, hashedDir;
  TlsFiles server;
};
PrivateCa makePrivateCa(const std::string& dir);

// Unsets the proxy variables of this process, so that its own transfers
// reach loopback servers directly.
void unsetProxyVariables();

class TestHttpServer {
public:
  TestHttpServer();
  // Over TLS with `tls`; url() names `host` (which must reach 127.0.0.1).
  explicit TestHttpServer(const TlsFiles& tls, std::string host = "127.0.0.1");
  // Plain HTTP with url() naming `host` ("localhost": another host than
  // 127.0.0.1 to a client, on the same loopback address).
  explicit TestHttpServer(std::string host);
  ~TestHttpServer();
  TestHttpServer(const TestHttpServer&) = delete;
  TestHttpServer& operator=(const TestHttpServer&) = delete;

  // Unknown paths get 404.
  void route(const std::string& path, CannedResponse response);
  static CannedResponse redirectTo(const std::string& location, int status = 302);
  // `body`, sent `bytes` at a time with `pause` between the pieces.
  static CannedResponse trickled(const std::string& body, std::size_t bytes,
                                 std::chrono::milliseconds pause);
  std::string url(const std::string& path) const;
  int port() const { return port_; }
  // GET requests seen for `path` so far.
  int requests(const std::string& path);
  // The heads (request line and headers) of every request so far, in order.
  std::vector<std::string> requestHeads();
  // Body bytes sent so far for `path`, each piece counted as it is handed
  // to the connection (whether or not the client then read it).
  std::uint64_t bytesSent(const std::string& path);
  // The same per request, in the order of requestHeads().
  std::vector<std::uint64_t> bytesSentByRequest();

private:
  void start();
  void acceptLoop();
  void serve(int fd);
  bool waitForStop(std::chrono::milliseconds pause);  // true when stopping

  base::Fd listenFd_;
  base::Fd wakeRead_, wakeWrite_;  // a byte in it: stop serving
  int port_ = 0;
  std::mutex mutex_;
  std::condition_variable stopped_;
  bool stopping_ = false;
  std::map<std::string, CannedResponse> routes_;
  std::map<std::string, int> counts_;
  std::map<std::string, std::uint64_t> sent_;
  std::vector<std::string> heads_;
  std::vector<std::uint64_t> sentByRequest_;
  std::string host_ = "127.0.0.1";
  void* tls_ = nullptr;  // SSL_CTX*, when serving TLS
  std::vector<std::thread> connections_;
  std::thread acceptor_;
};

}  // namespace clipwright::testing
