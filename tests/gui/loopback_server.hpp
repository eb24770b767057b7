// A small HTTP/1.1 server on 127.0.0.1 for the GUI tests: it serves the test
// pages and records every request, so a test can wait for what a page did
// (a report it posted, a navigation it made).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace selka::gui_test {

struct HttpRequest {
  std::string method;
  std::string target;  // path and query
  std::string body;
};

struct HttpResponse {
  int status = 200;
  std::string content_type = "text/html; charset=utf-8";
  std::string body;
};

class LoopbackServer {
 public:
  using Handler = std::function<HttpResponse(const HttpRequest&)>;

  explicit LoopbackServer(Handler handler);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>"
  std::string origin() const;

  // The first recorded request (not yet taken) that matches, removed.
  std::optional<HttpRequest> take(const std::function<bool(const HttpRequest&)>& match,
                                  std::chrono::milliseconds patience);
  std::size_t count(const std::function<bool(const HttpRequest&)>& match) const;

 private:
  void accept_loop();
  void serve(int fd);

  Handler handler_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::mutex threads_m_;
  std::vector<std::thread> connections_;

  mutable std::mutex m_;
  std::condition_variable cv_;
  std::vector<HttpRequest> requests_;
};

}  // namespace selka::gui_test
