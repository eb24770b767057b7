/*
 * Downloads a resource over HTTPS into memory with libcurl. https_get configures one handle with
 * HTTPS-only redirects, peer and host verification, time and speed limits and a size cap. on_write
 * collects each chunk into a Transfer and aborts at once on a non-2xx status or when the cap would
 * be passed.
 */
#include "platform/updater_http.hpp"

#include <curl/curl.h>

#include <memory>
#include <mutex>
#include <stdexcept>

#include <fmt/format.h>

namespace selka::platform {
namespace {

// Runs once per process; if setup fails the exception propagates, and call_once lets a later call
// try again.
void ensure_curl() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) throw std::runtime_error("libcurl could not be initialised");
  });
}

struct Transfer {
  CURL* curl = nullptr;
  const HttpsLimits* limits = nullptr;
  const ChunkCallback* on_chunk = nullptr;
  std::vector<std::uint8_t> body;
  long refused_status = 0;
  bool oversize = false;
};

bool is_success(long status) { return status >= 200 && status <= 299; }

std::size_t on_write(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  // Stop before collecting the body of a refused response.
  long status = 0;
  // The status is read on each chunk. The first chunk of a 404 page returns 0, which aborts the
  // transfer; https_get then reports "HTTP status 404".
  curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &status);
  if (!is_success(status)) {
    t.refused_status = status;
    return 0;
  }
  // Written as a subtraction so it cannot overflow; body.size() never exceeds max_bytes. Example:
  // with max_bytes 1000 and 900 held, a 200-byte chunk is refused.
  if (n > t.limits->max_bytes - t.body.size()) {
    t.oversize = true;
    return 0;
  }
  t.body.insert(t.body.end(), data, data + n);
  if (*t.on_chunk) {
    curl_off_t total = -1;
    // libcurl gives -1 when the length is unknown, which is passed on as no total.
    curl_easy_getinfo(t.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &total);
    (*t.on_chunk)(n, total >= 0 ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(total)) : std::nullopt);
  }
  return n;
}

}  // namespace

// Accepts only what libcurl parses with the scheme https and a non-empty host.
bool is_https_url(const std::string& url) {
  ensure_curl();
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return false;
  char* scheme = nullptr;
  char* host = nullptr;
  bool ok = curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
            curl_url_get(u.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK && scheme &&
            std::string_view(scheme) == "https" && host && *host;
  curl_free(scheme);
  curl_free(host);
  return ok;
}

Result<std::vector<std::uint8_t>> https_get(const std::string& url, const HttpsLimits& limits,
                                            const ChunkCallback& on_chunk) {
  ensure_curl();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return fail("the HTTPS client could not be created");
  Transfer t;
  t.curl = curl.get();
  t.limits = &limits;
  t.on_chunk = &on_chunk;
  char errbuf[CURL_ERROR_SIZE] = {};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, static_cast<long>(limits.max_redirects));
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect_timeout.count()));
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, limits.low_speed_bytes);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits.low_speed_time.count()));
  // This rejects a declared Content-Length up front; on_write still enforces the cap when no
  // length is declared.
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.max_bytes));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_write);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  // Holds the path so it outlives the perform call that reads it.
  std::string ca_file;
  if (limits.ca_file) {
    ca_file = limits.ca_file->string();
    curl_easy_setopt(c, CURLOPT_CAINFO, ca_file.c_str());
    curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
  }

  CURLcode rc = curl_easy_perform(c);
  const std::string too_large = fmt::format("response larger than {} bytes", limits.max_bytes);
  // Checked before rc, because aborting from on_write makes rc a write error.
  if (t.refused_status) return fail(fmt::format("HTTP status {}", t.refused_status));
  if (t.oversize || rc == CURLE_FILESIZE_EXCEEDED) return std::unexpected(too_large);
  if (rc != CURLE_OK) return fail(*errbuf ? errbuf : curl_easy_strerror(rc));
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  // Covers responses with an empty body, where on_write never ran to check the status.
  if (!is_success(status)) return fail(fmt::format("HTTP status {}", status));
  return std::move(t.body);
}

}  // namespace selka::platform
