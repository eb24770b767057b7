/*
 * Serves one fixed HTML page, whose body is only a heading saying there is no internet connection,
 * with status 200 and a UTF-8 HTML content type.
 */
#include "app/offline_page.hpp"

namespace selka::app {

namespace {
constexpr std::string_view kOfflinePage =
    "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>Selka</title></head>"
    "<body><h1>No internet connection</h1></body></html>";
}

shell::SchemeResponse serve_offline_page(const std::string&) {
  shell::SchemeResponse r;
  r.status = 200;
  r.headers = {{"Content-Type", "text/html; charset=utf-8"}};
  r.body = std::string(kOfflinePage);
  return r;
}

}  // namespace selka::app
