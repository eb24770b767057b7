#include "mcp_file_ops.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "mcp/config.hpp"
#include "util/atomic_file.hpp"
#include "util/os_error.hpp"

namespace selka::harness {

namespace {

Result<std::filesystem::path> file_path(Session& s) {
  auto path = mcp::config_path(s.backend().handle());
  if (!path) return fail("no application data directory");
  return *path;
}

}  // namespace

// {"ok":null} without a file; else its text (invalid UTF-8 replaced) and
// its permission bits as four octal digits.
OpResult op_mcp_file(Session& s, const json::Value&) {
  auto path = file_path(s);
  if (!path) return std::unexpected(path.error());
  struct stat st {};
  if (::stat(path->c_str(), &st) != 0) {
    if (errno == ENOENT) return json::Value{{"ok", nullptr}};
    return std::unexpected(util::os_error_text(errno));
  }
  auto text = util::read_file(*path);
  if (!text) return std::unexpected(util::os_error_text(text.error()));
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  return json::Value{{"ok", {{"text", json::utf8_lossy(*text)}, {"mode", mode}}}};
}

// `text`: the file's whole new content, exactly as given (invalid records
// included); null removes the file.
OpResult op_mcp_file_write(Session& s, const json::Value& line) {
  auto path = file_path(s);
  if (!path) return std::unexpected(path.error());
  auto text = field(line, "text", true);
  if (!text) return std::unexpected(text.error());
  if ((*text)->is_null()) {
    std::error_code ec;
    std::filesystem::remove(*path, ec);
    if (ec) return std::unexpected(util::os_error_text(ec));
    return json::Value{{"ok", nullptr}};
  }
  if (!(*text)->is_string()) return fail("field `text` must be a string or null");
  if (auto made = util::ensure_dir(path->parent_path(), 0700); !made)
    return std::unexpected(util::os_error_text(made.error()));
  if (auto written = util::write_file_atomic(*path, (*text)->get<std::string>(), 0600); !written)
    return std::unexpected(util::os_error_text(written.error()));
  return json::Value{{"ok", nullptr}};
}

// Sends one request to 127.0.0.1 at the port of mcp.json, with the file's
// token unless `token` gives another (null: no Authorization header), and
// reads the reply to the end (the request asks the server to close).
OpResult op_mcp_request(Session& s, const json::Value& line) {
  auto method = text_field(line, "method", "POST");
  auto target = text_field(line, "target", "/mcp");
  if (!method) return std::unexpected(method.error());
  if (!target) return std::unexpected(target.error());
  const mcp::McpConfig config = mcp::load_config(s.backend().handle());
  std::optional<std::string> token = config.token;
  if (auto given = field(line, "token", false); !given) {
    return std::unexpected(given.error());
  } else if (*given) {
    if ((*given)->is_null()) token.reset();
    else if ((*given)->is_string()) token = (*given)->get<std::string>();
    else return fail("field `token` must be a string or null");
  }
  std::string body;
  if (line.contains("body")) body = json::write_compact(line.at("body"));

  std::string request = *method + " " + *target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(config.port) +
                        "\r\nConnection: close\r\n";
  if (token) request += "Authorization: Bearer " + *token + "\r\n";
  if (line.contains("body")) {
    request += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  }
  request += "\r\n" + body;

  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(util::os_error_text(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  // The server's answers take real time only; a reply that never comes is
  // an error line, not a hang. Generous: a loaded machine running a
  // sanitizer build must never reach it.
  timeval limit{.tv_sec = 60, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(config.port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    return std::unexpected("cannot reach the server: " + util::os_error_text(errno));
  for (std::string_view rest = request; !rest.empty();) {
    const ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n <= 0) return std::unexpected("cannot send the request: " + util::os_error_text(errno));
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  std::string reply;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected("no reply from the server: " + util::os_error_text(errno));
    }
    reply.append(buf, static_cast<std::size_t>(n));
  }
  const std::size_t head_end = reply.find("\r\n\r\n");
  if (!reply.starts_with("HTTP/1.1 ") || reply.size() < 12 || head_end == std::string::npos)
    return fail("the server's reply is not HTTP/1.1");
  const int status = std::stoi(reply.substr(9, 3));
  const std::string reply_body = reply.substr(head_end + 4);
  auto parsed = json::parse(reply_body);
  return json::Value{
      {"ok", {{"status", status}, {"body", parsed ? std::move(*parsed) : json::Value(json::utf8_lossy(reply_body))}}}};
}

// `port` held by a plain listener on 127.0.0.1, as another program would
// hold it; `hold` false closes it again.
OpResult op_port_hold(Session&, const json::Value& line) {
  static std::mutex m;
  static std::map<std::int64_t, int> held;
  auto port = field(line, "port", true);
  if (!port) return std::unexpected(port.error());
  if (!(*port)->is_number_integer() || (*port)->get<std::int64_t>() < 1 || (*port)->get<std::int64_t>() > 65535)
    return fail("field `port` must be an integer from 1 to 65535");
  const std::int64_t number = (*port)->get<std::int64_t>();
  bool hold = true;
  if (auto h = field(line, "hold", false); !h) {
    return std::unexpected(h.error());
  } else if (*h) {
    if (!(*h)->is_boolean()) return fail("field `hold` must be true or false");
    hold = (*h)->get<bool>();
  }
  std::lock_guard lock(m);
  if (!hold) {
    if (auto it = held.find(number); it != held.end()) {
      ::close(it->second);
      held.erase(it);
    }
    return json::Value{{"ok", nullptr}};
  }
  if (held.contains(number)) return json::Value{{"ok", nullptr}};
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(number));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A server the program stopped closes its listener on its own strand, a
  // moment after the stop has answered: a port still in use is tried again
  // for a while (real time) before it counts as taken by someone else.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(util::os_error_text(errno));
    // Connections the server closed a moment ago linger on the port; a
    // listener still keeps every other listener off it.
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 && ::listen(fd, 4) == 0) {
      held.emplace(number, fd);
      return json::Value{{"ok", nullptr}};
    }
    const int err = errno;
    ::close(fd);
    if (err != EADDRINUSE || std::chrono::steady_clock::now() >= give_up)
      return std::unexpected(util::os_error_text(err));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace selka::harness
