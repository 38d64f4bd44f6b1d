// An in-process stand-in for the web service: an HTTP server on 127.0.0.1 with an ephemeral port
// that answers what a test sets up and records every request it received, so tests can assert on
// what was sent. Also bare TCP listeners for answers that no HTTP server would give: one that
// answers and closes, one that answers slowly or not at all and keeps the connection open.
#pragma once

#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bridge/json.hpp"
#include "platform/http.hpp"

namespace snapvale::testing {

// The client takes proxies from the environment; the tests talk to 127.0.0.1 directly.
inline const bool loopback_bypasses_proxies = [] {
  ::setenv("no_proxy", "127.0.0.1,localhost", 1);
  ::setenv("NO_PROXY", "127.0.0.1,localhost", 1);
  return true;
}();

struct Received {
  std::string method;
  std::string path;    // percent-decoded
  std::string target;  // as it was sent
  std::string body;
  httplib::Headers headers;

  bool has(const std::string& name) const { return headers.find(name) != headers.end(); }
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
  // Header names as sent, less what the server library notes about the connection.
  std::set<std::string> header_names() const {
    static const std::set<std::string> noted = {"REMOTE_ADDR", "REMOTE_PORT", "LOCAL_ADDR",
                                                "LOCAL_PORT"};
    std::set<std::string> out;
    for (const auto& [name, value] : headers) {
      if (!noted.count(name)) out.insert(name);
    }
    return out;
  }
  bridge::Json json() const { return bridge::Json::parse(body); }
};

class ServiceStub {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  ServiceStub() {
    std::signal(SIGPIPE, SIG_IGN);
    auto route = [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); };
    server_.Get(".*", route);
    server_.Post(".*", route);
    server_.Put(".*", route);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  ~ServiceStub() {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    release_.notify_all();
    server_.stop();
    thread_.join();
  }

  ServiceStub(const ServiceStub&) = delete;
  ServiceStub& operator=(const ServiceStub&) = delete;

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string url(const std::string& path) const { return base() + path; }

  void on(const std::string& method, const std::string& path, Handler handler) {
    std::lock_guard lock(mutex_);
    handlers_[{method, path}] = std::move(handler);
  }

  // Answers with the status and the body text as it is.
  void reply(const std::string& method, const std::string& path, int status, std::string body) {
    on(method, path, [status, body](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      if (!body.empty()) res.set_content(body, "application/json");
    });
  }

  // Accepts the request and answers only when the stub is destroyed.
  void hang(const std::string& method, const std::string& path) {
    on(method, path, [this](const httplib::Request&, httplib::Response& res) {
      std::unique_lock lock(mutex_);
      release_.wait(lock, [this] { return released_; });
      res.status = 200;
    });
  }

  std::vector<Received> received() const {
    std::lock_guard lock(mutex_);
    return received_;
  }

  // The requests of one method and path.
  std::vector<Received> received(const std::string& method, const std::string& path) const {
    std::vector<Received> out;
    for (auto& r : received()) {
      if (r.method == method && r.path == path) out.push_back(r);
    }
    return out;
  }

 private:
  void handle(const httplib::Request& req, httplib::Response& res) {
    Handler handler;
    {
      std::lock_guard lock(mutex_);
      received_.push_back(Received{req.method, req.path, req.target, req.body, req.headers});
      auto it = handlers_.find({req.method, req.path});
      if (it != handlers_.end()) handler = it->second;
    }
    if (handler) {
      handler(req, res);
    } else {
      res.status = 404;
    }
  }

  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::condition_variable release_;
  bool released_ = false;
  std::map<std::pair<std::string, std::string>, Handler> handlers_;
  std::vector<Received> received_;
};

// A listening TCP socket on a free port of 127.0.0.1; sets `port` to that port.
inline int listen_on_loopback(int backlog, int& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(fd, backlog);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

// A TCP listener on 127.0.0.1 that reads each request's head, writes `answer` as raw bytes
// (possibly nothing) and closes the connection.
class RawListener {
 public:
  explicit RawListener(std::string answer) : answer_(std::move(answer)) {
    fd_ = listen_on_loopback(8, port_);
    thread_ = std::thread([this] { serve(); });
  }

  ~RawListener() {
    stopping_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int accepted() const { return accepted_; }

 private:
  void serve() {
    for (;;) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0 || stopping_) {
        if (c >= 0) ::close(c);
        return;
      }
      ++accepted_;
      std::string head;
      char buf[4096];
      while (head.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        head.append(buf, static_cast<size_t>(n));
      }
      if (!answer_.empty()) (void)::send(c, answer_.data(), answer_.size(), MSG_NOSIGNAL);
      ::close(c);
    }
  }

  std::string answer_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

// A TCP listener on 127.0.0.1 that reads each request (its head and a Content-Length body),
// writes the answer that its script gives for it, at once or (after its first `at_once` bytes)
// `per_second` bytes each second, and then keeps the connection open without a word until the
// listener is destroyed. An empty answer leaves the peer waiting for ever.
class SlowListener {
 public:
  struct Reply {
    std::string answer;
    size_t per_second = 0;  // 0: all at once
    size_t at_once = 0;
  };
  using Script = std::function<Reply(const std::string& request)>;

  explicit SlowListener(Script script) : script_(std::move(script)) {
    std::signal(SIGPIPE, SIG_IGN);
    fd_ = listen_on_loopback(128, port_);
    acceptor_ = std::thread([this] { accept_all(); });
  }
  explicit SlowListener(std::string answer, size_t per_second = 0, size_t at_once = 0)
      : SlowListener([reply = Reply{std::move(answer), per_second, at_once}](const std::string&) {
          return reply;
        }) {}

  ~SlowListener() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      for (int c : connections_) ::shutdown(c, SHUT_RDWR);
    }
    stop_.notify_all();
    ::shutdown(fd_, SHUT_RDWR);
    acceptor_.join();
    for (auto& t : serving_) t.join();
    for (int c : connections_) ::close(c);
    ::close(fd_);
  }

  SlowListener(const SlowListener&) = delete;
  SlowListener& operator=(const SlowListener&) = delete;

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // The requests read so far, head and body, in the order they were read.
  std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

  // Waits up to `wait` until `count` requests have been read.
  bool wait_for_requests(size_t count, std::chrono::milliseconds wait) const {
    std::unique_lock lock(mutex_);
    return read_.wait_for(lock, wait, [&] { return requests_.size() >= count; });
  }

 private:
  void accept_all() {
    for (;;) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      std::lock_guard lock(mutex_);
      if (c < 0 || stopping_) {
        if (c >= 0) ::close(c);
        return;
      }
      connections_.push_back(c);
      serving_.emplace_back([this, c] { serve(c); });
    }
  }

  void serve(int c) {
    std::string request;
    char buf[4096];
    size_t end = std::string::npos;
    while ((end = request.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return;
      request.append(buf, static_cast<size_t>(n));
    }
    size_t length = 0;
    if (auto at = request.find("Content-Length: "); at != std::string::npos && at < end) {
      length = std::stoul(request.substr(at + 16));
    }
    while (request.size() < end + 4 + length) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return;
      request.append(buf, static_cast<size_t>(n));
    }
    Reply reply = script_(request);
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
    }
    read_.notify_all();
    std::string_view answer = reply.answer;
    const size_t first =
        reply.per_second == 0 ? answer.size() : std::min(reply.at_once, answer.size());
    if (!write_all(c, answer.substr(0, first))) return;
    answer.remove_prefix(first);
    while (!answer.empty()) {
      if (pause(std::chrono::seconds(1))) return;
      if (!write_all(c, answer.substr(0, reply.per_second))) return;
      answer.remove_prefix(std::min(reply.per_second, answer.size()));
    }
    pause(std::chrono::hours(1));
  }

  static bool write_all(int c, std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(c, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Waits for the time or the listener's end; true at its end.
  bool pause(std::chrono::milliseconds time) {
    std::unique_lock lock(mutex_);
    return stop_.wait_for(lock, time, [this] { return stopping_; });
  }

  Script script_;
  int fd_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  mutable std::mutex mutex_;
  mutable std::condition_variable read_;
  std::condition_variable stop_;
  bool stopping_ = false;
  std::vector<int> connections_;
  std::list<std::thread> serving_;
  std::vector<std::string> requests_;
};

// Shortens the client's bounds for one test and puts them back afterwards.
class ScopedLimits {
 public:
  explicit ScopedLimits(http::Limits limits) : saved_(http::limits()) { http::set_limits(limits); }
  ~ScopedLimits() { http::set_limits(saved_); }

 private:
  http::Limits saved_;
};

}  // namespace snapvale::testing
