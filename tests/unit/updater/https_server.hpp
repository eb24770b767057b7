// A loopback HTTPS server for the updater tests: canned responses per path,
// and the misbehaviours a real network shows (a stall at any point, a body
// larger than announced, redirects).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace selka::test {

enum class Stall {
  None,
  BeforeHandshake,  // accepts the connection and says nothing
  BeforeResponse,   // reads the request and never answers
  MidBody,          // sends the head and half the body, then nothing
};

struct CannedResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Without Content-Length the body runs until the connection closes.
  bool announce_length = true;
  Stall stall = Stall::None;
};

class HttpsServer {
 public:
  HttpsServer(const std::filesystem::path& cert_chain, const std::filesystem::path& key);
  ~HttpsServer();
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  // Paths without a response answer 404.
  void serve(const std::string& path, CannedResponse response);
  // https://127.0.0.1:<port><path>
  std::string url(std::string_view path) const;
  // The paths requested so far, in order.
  std::vector<std::string> requests() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace selka::test
