#include "updater/http.hpp"

#include <curl/curl.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string_view>

#include <fmt/format.h>

namespace selka::updater {
namespace {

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
  curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &status);
  if (!is_success(status)) {
    t.refused_status = status;
    return 0;
  }
  if (n > t.limits->max_bytes - t.body.size()) {
    t.oversize = true;
    return 0;
  }
  t.body.insert(t.body.end(), data, data + n);
  if (*t.on_chunk) {
    curl_off_t total = -1;
    curl_easy_getinfo(t.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &total);
    (*t.on_chunk)(n, total >= 0 ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(total)) : std::nullopt);
  }
  return n;
}

// The transfer's connections are made with close-on-exec from the start:
// libcurl's own sockets are inheritable, and a process that another thread
// starts meanwhile (the web engine starts its processes with every
// inheritable descriptor) would keep them.
curl_socket_t open_socket(void*, curlsocktype, curl_sockaddr* address) {
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

std::vector<int> open_descriptors() {
  std::vector<int> out;
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return out;
  while (dirent* entry = ::readdir(dir)) {
    int fd = -1;
    const std::string_view name = entry->d_name;
    if (std::from_chars(name.data(), name.data() + name.size(), fd).ec == std::errc() && fd != ::dirfd(dir))
      out.push_back(fd);
  }
  ::closedir(dir);
  std::sort(out.begin(), out.end());
  return out;
}

// libcurl also keeps socket pairs of its own (to wake a transfer, and for
// each name lookup) that it makes inheritable and offers no hook for. They
// appear while libcurl works; after each of its steps the sockets that
// appeared since the transfer began get close-on-exec, so no start that
// another thread makes later can take them along. (A socket another part
// of the program made meanwhile is meant to be close-on-exec as well.)
class NewSocketSweep {
 public:
  NewSocketSweep() : before_(open_descriptors()) {}
  void operator()() const {
    for (int fd : open_descriptors()) {
      if (std::binary_search(before_.begin(), before_.end(), fd)) continue;
      const int flags = ::fcntl(fd, F_GETFD);
      struct stat st {};
      if (flags < 0 || (flags & FD_CLOEXEC) || ::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
      ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
  }

 private:
  std::vector<int> before_;
};

using MultiHandle = std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)>;

// The transfer, driven step by step so that each step can be followed by
// the sweep. Gives the transfer's own result.
CURLcode perform(CURL* c) {
  const NewSocketSweep sweep;
  MultiHandle multi(curl_multi_init(), curl_multi_cleanup);
  sweep();
  if (!multi) return CURLE_OUT_OF_MEMORY;
  if (curl_multi_add_handle(multi.get(), c) != CURLM_OK) return CURLE_FAILED_INIT;
  struct Detach {
    CURLM* multi;
    CURL* c;
    ~Detach() { curl_multi_remove_handle(multi, c); }
  } detach{multi.get(), c};
  for (;;) {
    int running = 0;
    const CURLMcode step = curl_multi_perform(multi.get(), &running);
    sweep();
    if (step != CURLM_OK) return CURLE_FAILED_INIT;
    if (running == 0) break;
    if (curl_multi_poll(multi.get(), nullptr, 0, 1000, nullptr) != CURLM_OK) return CURLE_FAILED_INIT;
  }
  int left = 0;
  while (CURLMsg* message = curl_multi_info_read(multi.get(), &left)) {
    if (message->msg == CURLMSG_DONE && message->easy_handle == c) return message->data.result;
  }
  return CURLE_FAILED_INIT;
}

}  // namespace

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
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.max_bytes));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_write);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, open_socket);
  std::string ca_file;
  if (limits.ca_file) {
    ca_file = limits.ca_file->string();
    curl_easy_setopt(c, CURLOPT_CAINFO, ca_file.c_str());
    curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
  }

  CURLcode rc = perform(c);
  const std::string too_large = fmt::format("response larger than {} bytes", limits.max_bytes);
  if (t.refused_status) return fail(fmt::format("HTTP status {}", t.refused_status));
  if (t.oversize || rc == CURLE_FILESIZE_EXCEEDED) return std::unexpected(too_large);
  if (rc != CURLE_OK) return fail(*errbuf ? errbuf : curl_easy_strerror(rc));
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (!is_success(status)) return fail(fmt::format("HTTP status {}", status));
  return std::move(t.body);
}

}  // namespace selka::updater
