// A small HTTP/1.1 server on 127.0.0.1 for the Matrix client tests: it
// records every request and answers from a handler the test installs. Each
// connection is served on its own thread and kept alive, so tests can check
// connection reuse; a handler may hold a request until the test releases it
// (or the server stops), to test cancellation of a request in flight.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tandril::matrix::testing {

// If a header name is sent twice, the later value replaces the earlier one.
struct RecordedRequest {
  std::string method;
  std::string target;                          // path and query as sent
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  int connection = 0;  // which accepted connection carried it, from 1
};

// serve() looks at the flags in the order hold, drop, endless. With hold and drop both set, the
// connection closes after the release, and drop wins over endless.
struct CannedResponse {
  int status = 200;
  std::string body = "{}";
  std::string content_type = "application/json";
  bool hold = false;  // wait for release() or server stop before answering
  bool drop = false;  // close the connection without answering
  // Send the status and headers without a Content-Length, then body bytes
  // without end, until the client closes the connection (or the server stops).
  bool endless = false;
};

// One thread accepts connections and each connection has a thread running serve(). They share the
// state under mu_ with the test's own thread, and cv_ signals both new requests and the release.
class TestServer {
 public:
  using Handler = std::function<CannedResponse(const RecordedRequest&)>;

  TestServer() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port. getsockname() reads it back below, so test programs
    // can run side by side.
    addr.sin_port = 0;
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listen_fd_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last, once the socket is listening and port_ is set, so a client can connect as soon
    // as the constructor returns.
    accept_thread_ = std::thread([this] { accept_loop(); });
  }

  ~TestServer() { stop(); }

  // Can be called by a test before the destructor does; a second call returns at once because
  // stopped_ is already set.
  void stop() {
    {
      std::lock_guard lock(mu_);
      if (stopped_) return;
      stopped_ = true;
      // Wakes handlers waiting on hold, which otherwise would keep their threads from being joined
      // below.
      released_ = true;
    }
    cv_.notify_all();
    ::shutdown(listen_fd_, SHUT_RDWR);
    ::close(listen_fd_);
    // The accept thread is joined first, so no connection can be added to the lists after they are
    // emptied below.
    accept_thread_.join();
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mu_);
      // This only shuts the sockets down. Each serving thread closes its own descriptor in
      // finish(), which drops it from the list under the same lock, so a reused descriptor number
      // is not hit here.
      for (int fd : conn_fds_) ::shutdown(fd, SHUT_RDWR);
      threads.swap(conn_threads_);
    }
    // Joined without mu_ held, because the ending threads need it in finish().
    for (auto& t : threads) t.join();
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }

  void set_handler(Handler h) {
    std::lock_guard lock(mu_);
    handler_ = std::move(h);
  }
  // Answers every request with `r`.
  void respond(CannedResponse r) {
    set_handler([r](const RecordedRequest&) { return r; });
  }

  std::vector<RecordedRequest> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  int connections() const {
    std::lock_guard lock(mu_);
    return next_conn_;
  }
  // Blocks until at least `n` requests have arrived (or 10 s passed).
  bool wait_for_requests(std::size_t n) {
    std::unique_lock lock(mu_);
    // The result is that of the condition, so a timeout gives false and tests can assert on it.
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return requests_.size() >= n; });
  }
  void release() {
    {
      std::lock_guard lock(mu_);
      // Stays set for the life of the server: responses with hold that come after the first
      // release() are answered without waiting.
      released_ = true;
    }
    cv_.notify_all();
  }

 private:
  void accept_loop() {
    while (true) {
      int fd = ::accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) return;
      std::lock_guard lock(mu_);
      // A connection accepted after stop() has set the flag is closed without getting a number or
      // a thread.
      if (stopped_) {
        ::close(fd);
        return;
      }
      int id = ++next_conn_;
      conn_fds_.push_back(fd);
      conn_threads_.emplace_back([this, fd, id] { serve(fd, id); });
    }
  }

  static bool read_more(int fd, std::string& buf) {
    char tmp[4096];
    ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    // Zero means the peer closed and a negative value means an error; both end the connection in
    // serve().
    if (n <= 0) return false;
    buf.append(tmp, static_cast<std::size_t>(n));
    return true;
  }

  void serve(int fd, int id) {
    // Lives across requests, since one read can bring the end of one request together with the
    // start of the next.
    std::string buf;
    while (true) {
      std::size_t end;
      while ((end = buf.find("\r\n\r\n")) == std::string::npos)
        if (!read_more(fd, buf)) return finish(fd);
      RecordedRequest req;
      req.connection = id;
      std::string head = buf.substr(0, end);
      buf.erase(0, end + 4);
      std::size_t line_end = head.find("\r\n");
      std::string request_line = head.substr(0, line_end);
      auto sp1 = request_line.find(' ');
      // The last space ends the target: in "GET /a HTTP/1.1" the spaces are at 3 and 6, so the
      // target is the 2 characters from 4.
      auto sp2 = request_line.rfind(' ');
      req.method = request_line.substr(0, sp1);
      req.target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
      std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
      while (pos < head.size()) {
        std::size_t e = head.find("\r\n", pos);
        // The last header has no line end of its own, as head stops before the blank line. Moving
        // pos past the end then finishes the loop.
        if (e == std::string::npos) e = head.size();
        std::string line = head.substr(pos, e - pos);
        pos = e + 2;
        auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string name = line.substr(0, colon);
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        req.headers[name] = value;
      }
      std::size_t length = 0;
      if (auto it = req.headers.find("content-length"); it != req.headers.end())
        length = std::stoul(it->second);
      while (buf.size() < length)
        if (!read_more(fd, buf)) return finish(fd);
      req.body = buf.substr(0, length);
      buf.erase(0, length);

      Handler handler;
      {
        // The handler is copied under the lock but called outside it, so it may block or call
        // methods such as requests() without a deadlock.
        std::lock_guard lock(mu_);
        requests_.push_back(req);
        handler = handler_;
      }
      // Sent before the handler runs, so a test can wait for a request that is then held.
      cv_.notify_all();
      CannedResponse resp = handler ? handler(req) : CannedResponse{404, "", "", false, false};
      if (resp.hold) {
        bool stopped;
        {
          std::unique_lock lock(mu_);
          cv_.wait(lock, [&] { return released_; });
          // stop() sets released_ too, so this tells a real release, which is answered, from a
          // shutdown, which is not.
          stopped = stopped_;
        }
        if (stopped) return finish(fd);
      }
      if (resp.drop) return finish(fd);
      if (resp.endless) {
        std::string head = "HTTP/1.1 " + std::to_string(resp.status) + " X\r\n";
        if (!resp.content_type.empty()) head += "Content-Type: " + resp.content_type + "\r\n";
        head += "Connection: close\r\n\r\n";
        // MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE would
        // end the test program.
        if (::send(fd, head.data(), head.size(), MSG_NOSIGNAL) < 0) return finish(fd);
        const std::string chunk(64 * 1024, ' ');
        while (::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) >= 0) {
        }
        return finish(fd);
      }
      std::string out = "HTTP/1.1 " + std::to_string(resp.status) + " X\r\n";
      if (!resp.content_type.empty()) out += "Content-Type: " + resp.content_type + "\r\n";
      // The length lets the client find the end of the body and keep the connection for its next
      // request.
      out += "Content-Length: " + std::to_string(resp.body.size()) + "\r\n\r\n" + resp.body;
      if (::send(fd, out.data(), out.size(), MSG_NOSIGNAL) < 0) return finish(fd);
    }
  }

  void finish(int fd) {
    std::lock_guard lock(mu_);
    for (auto it = conn_fds_.begin(); it != conn_fds_.end(); ++it) {
      if (*it == fd) {
        conn_fds_.erase(it);
        break;
      }
    }
    ::close(fd);
  }

  int listen_fd_ = -1;
  int port_ = 0;
  std::thread accept_thread_;
  mutable std::mutex mu_;  // guards everything below
  std::condition_variable cv_;
  Handler handler_;
  std::vector<RecordedRequest> requests_;
  std::vector<int> conn_fds_;
  std::vector<std::thread> conn_threads_;
  int next_conn_ = 0;
  bool released_ = false;
  bool stopped_ = false;
};

}  // namespace tandril::matrix::testing
