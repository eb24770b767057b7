// The page the application serves itself under the selka-offline scheme when
// the company environment cannot be reached: it says so and retries the
// environment every 5 s (and on "Retry") until it answers.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "config/permissions.hpp"
#include "selka_build_config.hpp"
#include "shell/shell.hpp"

namespace selka::environment {

// The scheme is the permission model's, which counts its pages as local.
using config::kOfflineScheme;

namespace detail {

// Joins string constants at compile time, so that the page with the base
// domain in its fallback target is one constant like the rest.
template <const std::string_view&... Parts>
struct JoinedText {
  static constexpr auto storage = [] {
    std::array<char, (Parts.size() + ... + 0) + 1> out{};
    std::size_t at = 0;
    for (std::string_view part : {Parts...})
      for (char c : part) out[at++] = c;
    return out;
  }();
  static constexpr std::string_view value{storage.data(), storage.size() - 1};
};

inline constexpr std::string_view kOfflinePageHead = R"html(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<meta name="color-scheme" content="light dark">
<title>Selka</title>
<style>
body {
  margin: 0;
  min-height: 100vh;
  display: flex;
  align-items: center;
  justify-content: center;
  font-family: system-ui, -apple-system, BlinkMacSystemFont, "Segoe UI", sans-serif;
  background: #efedea;
  color: #1f1f1f;
}
@media (prefers-color-scheme: dark) {
  body { background: #1c1c1e; color: #f2f2f2; }
}
main { text-align: center; padding: 2rem; max-width: 22rem; }
h1 { font-size: 1.25rem; margin: 0 0 0.5rem; }
p { font-size: 0.9rem; opacity: 0.75; margin: 0 0 1.5rem; }
button {
  font: inherit;
  padding: 0.5rem 1.5rem;
  border: none;
  border-radius: 0.5rem;
  background: #7c3aed;
  color: #fff;
  cursor: pointer;
}
button:hover { opacity: 0.9; }
#status { min-height: 1.25rem; margin: 1rem 0 0; font-size: 0.8rem; }
</style>
</head>
<body>
<main>
<h1>No internet connection</h1>
<p>Selka could not load. Check your network connection and try again.</p>
<button id="retry" type="button">Retry</button>
<div id="status" role="status"></div>
</main>
<script>
(function () {
  var target = new URLSearchParams(window.location.search).get("target") || "https://)html";

inline constexpr std::string_view kOfflinePageTail = R"html(";
  var status = document.getElementById("status");
  function attempt() {
    status.textContent = "Trying to reconnect…";
    fetch(target, { mode: "no-cors", cache: "no-store" }).then(function () {
      window.location.replace(target);
    }, function () {
      status.textContent = "Still offline.";
    });
  }
  document.getElementById("retry").addEventListener("click", attempt);
  setInterval(attempt, 5000);
})();
</script>
</body>
</html>
)html";

}  // namespace detail

// The whole document, UTF-8, served for every request under the scheme.
inline constexpr std::string_view OFFLINE_PAGE =
    detail::JoinedText<detail::kOfflinePageHead, BASE_DOMAIN, detail::kOfflinePageTail>::value;

// Answers every request under the scheme, whatever its address: status 200,
// "Content-Type" "text/html; charset=utf-8" and OFFLINE_PAGE.
shell::SchemeResponse serve_offline_page(const std::string& url);

// What window "main" shows when one of its main-frame loads fails. A load of
// the company's address (an address of the main URL's origin) that failed
// for a network reason gives the offline page, whose retry loads that
// address again. Any other failure (a cancelled or replaced navigation, a
// refusal by policy or a plug-in), origin or window gives nothing: the
// engine's own error page stays.
std::optional<std::string> offline_page_for_failed_load(std::string_view main_url,
                                                        const shell::LoadFailure& failure);

}  // namespace selka::environment
