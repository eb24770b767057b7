#include "environment/offline_page.hpp"

namespace selka::environment {

shell::SchemeResponse serve_offline_page(const std::string&) {
  shell::SchemeResponse response;
  response.status = 200;
  response.headers = {{"Content-Type", "text/html; charset=utf-8"}};
  response.body = std::string(OFFLINE_PAGE);
  return response;
}

}  // namespace selka::environment
