// Fuzz target: the agent bridge's request path from a POST body to the
// reply, as the server runs it once the body is in (the body rules, the
// JSON-RPC handling and tool calls with their guards). The gate is passed
// with the right token; "main" shows no page that may hear of tool calls, so
// a call ends at once instead of waiting for a page. Every reply must be one
// the endpoint can give.
#include <stdlib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>

#include "../unit/mcp/bridge_definition.hpp"
#include "json/record.hpp"
#include "mcp/endpoint.hpp"
#include "mcp/state.hpp"
#include "runtime/runtime.hpp"
#include "backends/headless/headless.hpp"

namespace {

using namespace selka;
using mcp::testing::TOKEN;

constexpr std::uint16_t PORT = 17520;

// Built once and never torn down: a fuzzer ends the process at any moment.
struct Bridge {
  Bridge() {
    std::string home = (std::filesystem::temp_directory_path() / "selka-mcp-fuzz-XXXXXX").string();
    if (!::mkdtemp(home.data())) std::abort();
    // A run that ends normally (a replay of the corpus) takes its folder away.
    static std::string made;
    made = home;
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(made, ignored);
    });
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home + "/data").c_str(), 1);
    shell::AppDefinition def = mcp::testing::bridge_definition(mcp::testing::MainPage::Untrusted);
    main_thread = std::thread([this, def = std::move(def)]() mutable { (void)backend.run(std::move(def)); });
    if (!backend.wait_ready()) std::abort();
    context = std::make_shared<const mcp::Context>(mcp::Context{backend.handle(), std::string(TOKEN), PORT});
  }

  backends::headless::HeadlessBackend backend;
  std::thread main_thread;
  std::shared_ptr<const mcp::Context> context;
};

Bridge& bridge() {
  static Bridge* b = new Bridge;
  return *b;
}

bool is_rpc_reply(const std::string& body) {
  auto value = json::parse(body);
  return value && value->is_object() && value->contains("id") && value->value("jsonrpc", "") == "2.0" &&
         (value->contains("result") != value->contains("error"));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Bridge& b = bridge();
  static const std::string authorization = "Bearer " + std::string(TOKEN);
  static const std::string host = "127.0.0.1:" + std::to_string(PORT);
  mcp::RequestHeaders headers{authorization, std::nullopt, host};
  std::string body(reinterpret_cast<const char*>(data), size);
  mcp::HttpResponse reply =
      boost::asio::co_spawn(runtime::io(), mcp::answer_post(b.context, headers, "application/json", std::move(body)),
                            boost::asio::use_future)
          .get();
  switch (reply.status) {
    case 200:
      if (reply.content_type != mcp::APPLICATION_JSON || !is_rpc_reply(reply.body)) std::abort();
      break;
    case 202:
      if (!reply.body.empty() || !reply.content_type.empty()) std::abort();
      break;
    case 400:
      if (reply.content_type != mcp::TEXT_PLAIN) std::abort();
      break;
    case 413:
      if (size <= mcp::MAX_BODY_BYTES) std::abort();
      break;
    default:
      std::abort();
  }
  return 0;
}
