#include "https_server.hpp"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>

#include <map>
#include <mutex>
#include <thread>

namespace selka::test {
namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;

struct HttpsServer::Impl {
  asio::io_context io;
  ssl::context tls{ssl::context::tls_server};
  tcp::acceptor acceptor{io};
  unsigned short port = 0;
  std::thread thread;
  mutable std::mutex mutex;
  std::map<std::string, CannedResponse> routes;
  std::vector<std::string> seen;
  // Stalled connections are kept open here until the server stops.
  std::vector<std::shared_ptr<void>> parked;

  void accept();
  // Records every target, routed or not, in arrival order; an unknown path gets 404 with the body
  // "not found". The response is returned by value so it outlives the lock.
  CannedResponse lookup(const std::string& path) {
    std::lock_guard lock(mutex);
    seen.push_back(path);
    auto it = routes.find(path);
    if (it != routes.end()) return it->second;
    return CannedResponse{.status = 404, .body = "not found"};
  }
  // Holding the session's shared_ptr here keeps it and its socket alive after its last handler
  // returns; otherwise the connection would close.
  void park(std::shared_ptr<void> p) {
    std::lock_guard lock(mutex);
    parked.push_back(std::move(p));
  }
};

namespace {

// Only the statuses listed get their phrase; any other, such as 500, is sent as "Status".
std::string reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 302: return "Found";
    case 404: return "Not Found";
    default: return "Status";
  }
}

// Every async handler captures a shared_ptr to the session, so it lives while an operation is
// pending, and after that only if parked.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, ssl::context& tls, HttpsServer::Impl& server)
      : stream_(std::move(socket), tls), server_(server) {}

  void start() {
    auto self = shared_from_this();
    // A failed handshake drops the session without any reply.
    stream_.async_handshake(ssl::stream_base::server, [self](boost::system::error_code ec) {
      if (!ec) self->read_request();
    });
  }

  void park() { server_.park(shared_from_this()); }

 private:
  void read_request() {
    auto self = shared_from_this();
    // Only the head is read; the target is the request line's second word, so "GET /a HTTP/1.1"
    // looks up "/a".
    asio::async_read_until(stream_, request_, "\r\n\r\n", [self](boost::system::error_code ec, std::size_t) {
      if (ec) return;
      std::istream in(&self->request_);
      std::string method, target;
      in >> method >> target;
      self->respond(self->server_.lookup(target));
    });
  }

  void respond(const CannedResponse& r) {
    // The session is parked before anything is written, so the client waits for an answer that
    // never comes.
    if (r.stall == Stall::BeforeResponse) return park();
    out_ = "HTTP/1.1 " + std::to_string(r.status) + " " + reason(r.status) + "\r\n";
    for (const auto& [k, v] : r.headers) out_ += k + ": " + v + "\r\n";
    // The announced length is always the full body, even in MidBody, so a client waiting for it
    // blocks on the missing half.
    if (r.announce_length) out_ += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
    out_ += "Connection: close\r\n\r\n";
    // Half is rounded down: a 7-byte body sends 3 bytes.
    if (r.stall == Stall::MidBody) {
      out_ += r.body.substr(0, r.body.size() / 2);
      park();
    } else {
      out_ += r.body;
    }
    // out_ is a member so the buffer stays valid until async_write completes.
    auto self = shared_from_this();
    const bool stalled = r.stall == Stall::MidBody;
    asio::async_write(stream_, asio::buffer(out_), [self, stalled](boost::system::error_code ec, std::size_t) {
      // A stalled session is not shut down, so its connection stays open; otherwise the TLS
      // shutdown ends the connection, which is where an unannounced body ends.
      if (ec || stalled) return;
      self->stream_.async_shutdown([self](boost::system::error_code) {});
    });
  }

  ssl::stream<tcp::socket> stream_;
  HttpsServer::Impl& server_;
  asio::streambuf request_;
  std::string out_;
};

}  // namespace

// Re-arms itself after each connection, so accepting continues until io stops; an accept error
// ends it.
void HttpsServer::Impl::accept() {
  acceptor.async_accept([this](boost::system::error_code ec, tcp::socket socket) {
    if (ec) return;
    Stall stall;
    {
      // The stall of a handshake cannot depend on the path: it is decided by
      // the route "*".
      std::lock_guard lock(mutex);
      auto it = routes.find("*");
      stall = it == routes.end() ? Stall::None : it->second.stall;
    }
    auto session = std::make_shared<Session>(std::move(socket), tls, *this);
    // Parked without start(), so the TLS handshake never begins.
    if (stall == Stall::BeforeHandshake) session->park();
    else session->start();
    accept();
  });
}

HttpsServer::HttpsServer(const std::filesystem::path& cert_chain, const std::filesystem::path& key)
    : impl_(std::make_unique<Impl>()) {
  impl_->tls.use_certificate_chain_file(cert_chain.string());
  impl_->tls.use_private_key_file(key.string(), ssl::context::pem);
  // Port 0 lets the system choose a free port, which is read back for url().
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  impl_->port = impl_->acceptor.local_endpoint().port();
  impl_->accept();
  // The thread starts only after the first accept is armed, so run() has work and does not return
  // at once.
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

HttpsServer::~HttpsServer() {
  // Stopping first is required: the pending accept would keep run() busy and join() would never
  // return; parked sessions are freed with impl_ after the join.
  impl_->io.stop();
  impl_->thread.join();
}

// Replaces any earlier response for the path and applies from the next lookup; the path "*" also
// chooses the handshake stall.
void HttpsServer::serve(const std::string& path, CannedResponse response) {
  std::lock_guard lock(impl_->mutex);
  impl_->routes[path] = std::move(response);
}

std::string HttpsServer::url(std::string_view path) const {
  return "https://127.0.0.1:" + std::to_string(impl_->port) + std::string(path);
}

std::vector<std::string> HttpsServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  // Returns a copy, taken under the lock.
  return impl_->seen;
}

}  // namespace selka::test
