/*
 * Runs one acceptor thread that hands each accepted socket to a thread of its own, which reads one
 * request head, copies the response routed for its path, shapes it by range, cut or pause
 * settings, and closes. Tests and server threads share the routes, counters and stop flag under
 * one mutex, held for bookkeeping but not while bytes are sent. Stopping uses two signals: a
 * condition variable for threads that are pausing and a pipe for threads blocked in poll. Routes
 * may be added or replaced while the server runs.
 */
#include "platform/linux/assets/test_http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <stdlib.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string_view>

namespace clipwright::testing {

namespace {
const char* reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 307:
      return "Temporary Redirect";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    default:
      // Also what a 416 gets: its status line reads "HTTP/1.1 416 Status".
      return "Status";
  }
}

// One connection, plain or TLS.
struct Connection {
  // Borrowed: the thread that runs serve() owns the descriptor, and serve() owns the SSL object.
  int fd;
  SSL* ssl = nullptr;
  ssize_t send(const char* data, std::size_t size) const {
    // MSG_NOSIGNAL turns a write to a connection the client has closed into an error; the default
    // SIGPIPE would end the whole test process.
    if (!ssl) return ::send(fd, data, size, MSG_NOSIGNAL);
    // SSL_write takes an int length, so a larger body is capped at 1 GiB per call and sendAll()
    // loops for the rest.
    const int n = SSL_write(ssl, data, int(std::min<std::size_t>(size, 1 << 30)));
    return n > 0 ? n : -1;
  }
  ssize_t recv(char* data, std::size_t size) const {
    if (!ssl) return ::recv(fd, data, size, 0);
    const int n = SSL_read(ssl, data, int(size));
    return n > 0 ? n : -1;
  }
};

// The value of header `name` in the request head, or "".
std::string requestHeader(const std::string& head, const std::string& name) {
  // Starts at the end of the request line, so that line is not searched. Each header line must end
  // in CRLF, the last one included; the loop stops when nothing follows that final CRLF.
  std::size_t at = head.find("\r\n");
  while (at != std::string::npos && at + 2 < head.size()) {
    const std::size_t end = head.find("\r\n", at + 2);
    const std::string line = head.substr(at + 2, end - at - 2);
    // The colon must stand right after the name, so "Range" matches neither "Range-Unit: x" nor
    // "If-Range: x". Letter case is ignored.
    if (line.size() > name.size() && line[name.size()] == ':' &&
        ::strncasecmp(line.c_str(), name.c_str(), name.size()) == 0) {
      std::size_t v = name.size() + 1;
      while (v < line.size() && line[v] == ' ') ++v;
      return line.substr(v);
    }
    at = end;
  }
  return "";
}

// A send may take only part of the data, so this repeats from where the last one ended. False
// means the connection failed, possibly after some bytes went out.
bool sendAll(const Connection& c, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = c.send(data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= std::size_t(n);
  }
  return true;
}
}  // namespace

TestHttpServer::TestHttpServer() { start(); }

TestHttpServer::TestHttpServer(std::string host) : host_(std::move(host)) { start(); }

TestHttpServer::TestHttpServer(const TlsFiles& tls, std::string host) : host_(std::move(host)) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (!ctx || SSL_CTX_use_certificate_chain_file(ctx, tls.certificate.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, tls.key.c_str(), SSL_FILETYPE_PEM) != 1) {
    // The destructor does not run when a constructor throws, so the context is freed here;
    // SSL_CTX_free accepts null.
    SSL_CTX_free(ctx);
    throw std::runtime_error("cannot load the test server's certificate");
  }
  // Set before start(), because the threads it launches read tls_ to choose between plain TCP and
  // TLS.
  tls_ = ctx;
  start();
}

void TestHttpServer::start() {
  listenFd_ = base::Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listenFd_) throw std::runtime_error("socket failed");
  const int one = 1;
  ::setsockopt(listenFd_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port, which getsockname() reads back below for url().
  addr.sin_port = 0;
  if (::bind(listenFd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listenFd_.get(), 64) != 0)
    throw std::runtime_error("bind/listen on 127.0.0.1 failed");
  socklen_t len = sizeof addr;
  ::getsockname(listenFd_.get(), reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  wakeRead_ = base::Fd(wake[0]);
  wakeWrite_ = base::Fd(wake[1]);
  // Last, since the loop uses the listening socket and the pipe as soon as it runs.
  acceptor_ = std::thread([this] { acceptLoop(); });
}

TestHttpServer::~TestHttpServer() {
  {
    // Changing the flag under the mutex keeps a thread in waitForStop() from missing the
    // notification between testing the flag and going to sleep.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  stopped_.notify_all();
  // Nobody reads this byte, so the pipe stays readable and wakes every thread that polls it, now
  // or later.
  char byte = 0;
  (void)!::write(wakeWrite_.get(), &byte, 1);
  // The acceptor goes first: once it has ended, connections_ can no longer grow while it is
  // walked. The TLS context is freed after the last connection thread that could use it.
  acceptor_.join();
  for (std::thread& t : connections_) t.join();
  SSL_CTX_free(static_cast<SSL_CTX*>(tls_));
}

void TestHttpServer::route(const std::string& path, CannedResponse response) {
  // A request already being answered keeps the copy it took of the former response.
  std::lock_guard lock(mutex_);
  routes_[path] = std::move(response);
}

CannedResponse TestHttpServer::redirectTo(const std::string& location, int status) {
  CannedResponse r;
  r.status = status;
  r.headers.emplace_back("Location", location);
  return r;
}

CannedResponse TestHttpServer::trickled(const std::string& body, std::size_t bytes,
                                        std::chrono::milliseconds pause) {
  CannedResponse r;
  r.body = body;
  r.trickleBytes = bytes;
  r.tricklePause = pause;
  return r;
}

std::string TestHttpServer::url(const std::string& path) const {
  return std::string(tls_ ? "https://" : "http://") + host_ + ":" + std::to_string(port_) + path;
}

int TestHttpServer::requests(const std::string& path) {
  std::lock_guard lock(mutex_);
  return counts_[path];
}

std::vector<std::string> TestHttpServer::requestHeads() {
  std::lock_guard lock(mutex_);
  return heads_;
}

std::vector<std::uint64_t> TestHttpServer::bytesSentByRequest() {
  std::lock_guard lock(mutex_);
  return sentByRequest_;
}

std::uint64_t TestHttpServer::bytesSent(const std::string& path) {
  std::lock_guard lock(mutex_);
  return sent_[path];
}

// A negative pause waits until the server stops. Otherwise the result is false when the pause ran
// out with the server still running.
bool TestHttpServer::waitForStop(std::chrono::milliseconds pause) {
  std::unique_lock lock(mutex_);
  if (pause.count() < 0) {
    stopped_.wait(lock, [&] { return stopping_; });
    return true;
  }
  return stopped_.wait_for(lock, pause, [&] { return stopping_; });
}

void TestHttpServer::acceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listenFd_.get(), POLLIN, 0}, {wakeRead_.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;
    if (!(fds[0].revents & POLLIN)) continue;
    const int fd = ::accept4(listenFd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mutex_);
    // The thread's closure owns the descriptor, so the socket closes when the thread ends,
    // whichever way serve() returns.
    connections_.emplace_back([this, connection = base::Fd(fd)] { serve(connection.get()); });
  }
}

void TestHttpServer::serve(int fd) {
  Connection c{fd};
  std::unique_ptr<SSL, void (*)(SSL*)> ssl(nullptr, SSL_free);
  if (tls_) {
    // Blocking reads, bounded, so a client that never speaks cannot keep
    // the server from stopping for long.
    timeval bound{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    ssl.reset(SSL_new(static_cast<SSL_CTX*>(tls_)));
    if (!ssl || SSL_set_fd(ssl.get(), fd) != 1 || SSL_accept(ssl.get()) != 1) return;
    c.ssl = ssl.get();
  }
  std::string text;
  char buffer[4096];
  while (text.find("\r\n\r\n") == std::string::npos) {
    // Only plain connections are polled: TLS may already hold decrypted bytes that poll() on the
    // socket would not report.
    if (!c.ssl) {
      pollfd fds[2] = {{fd, POLLIN, 0}, {wakeRead_.get(), POLLIN, 0}};
      if (::poll(fds, 2, 10000) <= 0 || fds[1].revents) return;
    }
    const ssize_t n = c.recv(buffer, sizeof buffer);
    if (n <= 0) return;
    text.append(buffer, std::size_t(n));
  }
  // The extra 2 keeps the last header's CRLF, which requestHeader() relies on.
  const std::string head = text.substr(0, text.find("\r\n\r\n") + 2);
  // For "GET /a HTTP/1.1" the spaces are at 3 and 6, giving "/a". A query string stays part of the
  // path and so of the route's key.
  const std::size_t space = text.find(' ');
  const std::size_t end = text.find(' ', space + 1);
  const std::string path = text.substr(space + 1, end - space - 1);

  CannedResponse r;
  std::size_t request = 0;  // its index in heads_
  {
    // One lock for all of this keeps heads_ and sentByRequest_ in step, so one index serves both.
    std::lock_guard lock(mutex_);
    ++counts_[path];
    request = heads_.size();
    heads_.push_back(head);
    sentByRequest_.push_back(0);
    auto it = routes_.find(path);
    if (it != routes_.end()) {
      r = it->second;
    } else {
      r.status = 404;
      r.body = "not found\n";
    }
  }
  std::size_t from = 0;
  std::string contentRange;
  const std::string range = requestHeader(head, "Range");
  const std::string ifRange = requestHeader(head, "If-Range");
  std::string_view all = r.sharedBody ? std::string_view(*r.sharedBody) : std::string_view(r.body);
  if (r.honourRange && r.status == 200 && range.rfind("bytes=", 0) == 0 && range.back() == '-' &&
      (r.ignoreIfRange || ifRange.empty() || ifRange == r.etag)) {
    from = std::stoull(range.substr(6));
    if (from >= all.size()) {
      r.status = 416;
      contentRange = "bytes */" + std::to_string(all.size());
      all = {};
    } else {
      r.status = 206;
      contentRange = "bytes " + std::to_string(from) + "-" + std::to_string(all.size() - 1) + "/" +
                     std::to_string(all.size());
    }
  }
  // After a 416 `all` is empty but `from` is not 0, and substr() throws for a start past the end;
  // hence the min.
  const std::string_view body = all.substr(std::min(from, all.size()));
  std::string out = "HTTP/1.1 " + std::to_string(r.status) + " " + reason(r.status) + "\r\n";
  out += "Connection: close\r\n";
  // The length announced ignores cutAfter, so a client can tell that a cut body is short.
  if (r.sendContentLength) out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  if (!r.etag.empty()) out += "ETag: " + r.etag + "\r\n";
  if (!contentRange.empty()) out += "Content-Range: " + contentRange + "\r\n";
  if (r.honourRange) out += "Accept-Ranges: bytes\r\n";
  for (const auto& [name, value] : r.headers) out += name + ": " + value + "\r\n";
  out += "\r\n";
  if (!sendAll(c, out.data(), out.size())) return;
  if (r.stallAfterHeaders) {
    waitForStop(std::chrono::milliseconds(-1));
    return;
  }
  const std::size_t total = std::min(r.cutAfter, body.size());
  std::size_t sent = 0;
  while (sent < total) {
    // Without a pause the rest goes as one piece. With one, 2500 bytes at 1024 a time go as 1024,
    // 1024 and 452, with two pauses.
    const std::size_t piece =
        r.tricklePause.count() > 0 ? std::min(r.trickleBytes, total - sent) : total - sent;
    {
      // Counted before the piece goes out, so that a client that has read
      // it never sees a count without it.
      std::lock_guard lock(mutex_);
      sent_[path] += piece;
      sentByRequest_[request] += piece;
    }
    if (!sendAll(c, body.data() + sent, piece)) return;
    sent += piece;
    if (r.tricklePause.count() > 0 && sent < total && waitForStop(r.tricklePause)) return;
  }
  // A body cut short ends without TLS's closing alert, so the client does not see an orderly end.
  if (c.ssl && total == body.size()) SSL_shutdown(c.ssl);
  ::shutdown(fd, SHUT_WR);
  // Let the client read everything before the connection is closed.
  pollfd p{fd, POLLIN, 0};
  ::poll(&p, 1, 1000);
}

PrivateCa makePrivateCa(const std::string& dir) {
  // Each step needs the files of the one before, and && stops at the first failure. `dir` must
  // exist and hold no single quote. -nodes leaves the keys unencrypted, so loading them asks for
  // no passphrase.
  const std::string cmd =
      "cd '" + dir +
      "' && mkdir -p hashed && "
      "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=test-ca "
      "-keyout ca.key -out ca.pem && "
      "openssl req -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -keyout server.key "
      "-out server.csr && "
      "printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\\n' > ext && "
      "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 "
      "-extfile ext -out server.pem && "
      "cp ca.pem hashed/ && openssl rehash hashed";
  PrivateCa ca;
  ca.made = std::system((cmd + " >/dev/null 2>&1").c_str()) == 0;
  // The paths are filled in even when the command failed, so callers must look at `made` first.
  ca.caFile = dir + "/ca.pem";
  ca.hashedDir = dir + "/hashed";
  ca.server = {dir + "/server.pem", dir + "/server.key"};
  return ca;
}

void unsetProxyVariables() {
  for (const char* v :
       {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
    ::unsetenv(v);
}

}  // namespace clipwright::testing
