/*
 * Serves canned HTTP responses to tests from background threads. The constructor binds the socket
 * and starts acceptLoop, which gives each connection a thread running serve; routes and request
 * counts are shared with the test's thread under mutex_. Stopping uses two signals: a byte in the
 * wake pipe ends waits in poll for connections and requests, and the condition variable ends the
 * pauses in waitForStop. The destructor raises both before it joins the threads.
 */
#include "platform/linux/assets/test_http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace clipwright::testing {

namespace {
const char* reason(int status) {
  switch (status) {
    case 200:
      return "OK";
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
      return "Status";
  }
}

// send may take only part of the data, so the loop goes on from where it stopped. MSG_NOSIGNAL
// makes a client that has hung up an error here instead of a SIGPIPE that would end the test
// process.
bool sendAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= std::size_t(n);
  }
  return true;
}
}  // namespace

TestHttpServer::TestHttpServer() {
  listenFd_ = base::Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listenFd_) throw std::runtime_error("socket failed");
  const int one = 1;
  ::setsockopt(listenFd_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port; getsockname below reads back which one.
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
  // Started last, when the sockets and the pipe it polls exist; an earlier throw leaves no thread
  // to join.
  acceptor_ = std::thread([this] { acceptLoop(); });
}

TestHttpServer::~TestHttpServer() {
  {
    // Setting the flag under the lock keeps a waiter from missing the notification between testing
    // stopping_ and going to sleep.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  stopped_.notify_all();
  // Nobody reads this byte, so the pipe stays readable and one write wakes all the threads polling
  // it.
  char byte = 0;
  (void)!::write(wakeWrite_.get(), &byte, 1);
  // The acceptor goes first: it alone adds to connections_, so after this join the vector no
  // longer changes.
  acceptor_.join();
  for (std::thread& t : connections_) t.join();
}

// Replaces an earlier response for the path; a request already being answered keeps the copy it
// took.
void TestHttpServer::route(const std::string& path, CannedResponse response) {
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
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

// Looking up an unseen path inserts a count of 0, which is why this method is not const.
int TestHttpServer::requests(const std::string& path) {
  std::lock_guard lock(mutex_);
  return counts_[path];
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
    // Tested before accepting, so connections still queued do not hold up a stop.
    if (fds[1].revents) return;
    if (!(fds[0].revents & POLLIN)) continue;
    const int fd = ::accept4(listenFd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mutex_);
    // The closure owns the descriptor, which is closed once serve has returned and the closure is
    // destroyed. Finished threads stay in the vector until the destructor joins them.
    connections_.emplace_back([this, connection = base::Fd(fd)] { serve(connection.get()); });
  }
}

void TestHttpServer::serve(int fd) {
  std::string request;
  char buffer[4096];
  while (request.find("\r\n\r\n") == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    pollfd fds[2] = {p, {wakeRead_.get(), POLLIN, 0}};
    // The limit of 10 seconds applies to each wait, not to the whole request.
    if (::poll(fds, 2, 10000) <= 0 || fds[1].revents) return;
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return;
    request.append(buffer, std::size_t(n));
  }
  // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so the path is the 2 characters from 4. The
  // method is not looked at, and a query string counts as part of the path.
  const std::size_t space = request.find(' ');
  const std::size_t end = request.find(' ', space + 1);
  const std::string path = request.substr(space + 1, end - space - 1);

  // Copied under the lock and sent without it, so a slow or stalled response does not block other
  // connections.
  CannedResponse r;
  {
    std::lock_guard lock(mutex_);
    ++counts_[path];
    auto it = routes_.find(path);
    if (it != routes_.end()) {
      r = it->second;
    } else {
      r.status = 404;
      r.body = "not found\n";
    }
  }
  std::string head = "HTTP/1.1 " + std::to_string(r.status) + " " + reason(r.status) + "\r\n";
  head += "Connection: close\r\n";
  // Gives the full body size even when cutAfter sends less, which is how a client can notice the
  // cut.
  if (r.sendContentLength) head += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
  for (const auto& [name, value] : r.headers) head += name + ": " + value + "\r\n";
  head += "\r\n";
  if (!sendAll(fd, head.data(), head.size())) return;
  if (r.stallAfterHeaders) {
    waitForStop(std::chrono::milliseconds(-1));
    return;
  }
  // The default cutAfter is the largest size_t, so the minimum is then the whole body.
  const std::size_t total = std::min(r.cutAfter, r.body.size());
  std::size_t sent = 0;
  while (sent < total) {
    // A body of 2500 bytes with pieces of 1024 goes out as 1024, 1024 and 452; without a pause it
    // is one piece.
    const std::size_t piece =
        r.tricklePause.count() > 0 ? std::min(r.trickleBytes, total - sent) : total - sent;
    if (!sendAll(fd, r.body.data() + sent, piece)) return;
    sent += piece;
    // There is no pause after the last piece, and a stop during a pause abandons the rest.
    if (r.tricklePause.count() > 0 && sent < total && waitForStop(r.tricklePause)) return;
  }
  ::shutdown(fd, SHUT_WR);
  // Let the client read everything before the connection is closed.
  pollfd p{fd, POLLIN, 0};
  ::poll(&p, 1, 1000);
}

// Changes the environment of the whole process, so call it before other threads start reading
// variables.
void unsetProxyVariables() {
  for (const char* v :
       {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
    ::unsetenv(v);
}

}  // namespace clipwright::testing
