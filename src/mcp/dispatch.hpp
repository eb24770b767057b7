// Tool-call forwarding: an agent's tool call goes to the page in window
// "main" as the event "mcp-request" and comes back through the page command
// mcp_response. Every call ends with one BridgeAnswer, the page's or the
// bridge's own. Included by the server's sources only (Asio).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

#include "config/window_labels.hpp"
#include "json/value.hpp"
#include "mcp/config.hpp"
#include "mcp/state.hpp"
#include "mcp/tools.hpp"
#include "shell/shell.hpp"

namespace selka::mcp {

inline constexpr std::string_view MCP_REQUEST_EVENT = "mcp-request";
inline constexpr std::string_view MAIN_WINDOW = config::kMainWindowLabel;

// How long a forwarded call waits for the page's answer.
inline constexpr std::chrono::seconds CONFIRMATION_WAIT{120};
inline constexpr std::chrono::seconds ANSWER_WAIT{15};

// The bridge's own endings of a call.
inline constexpr std::string_view WINDOW_NOT_LOADED =
    "Selka's window has not finished loading \u2014 retry in a few seconds";
inline constexpr std::string_view STOPPED_WHILE_RUNNING = "the MCP server was stopped while the tool was running";
inline constexpr std::string_view APPROVAL_TIMED_OUT = "approval timed out after 120 s";
inline constexpr std::string_view NO_BRIDGE_IN_PAGE = "this Selka build has no MCP bridge; update the desktop app";

// Whether the user must confirm this call: never for a read tool; else the
// tool's override, else its group's mode; only the exact text "ask" asks.
bool requires_confirmation(const ConsentConfig& consent, const ToolSpec& tool);

// The one judgment of a tool call's way: whether a document of `origin` in
// window "main" may answer through mcp_response. Only such a document is
// told of a call, over main's line (by the line's origin) or by the window's
// way (by the origin of the address main shows).
bool origin_may_answer(const shell::ShellHandle& app, std::string_view origin);

// Whether window "main" shows a document that may answer, its origin read
// from its address by util::origin_of, as a backend reads a caller's. Main
// thread.
bool main_shows_trusted_page(const shell::ShellHandle& app);

// Forwards one call and waits for its ending; holds no thread while it waits
// (the deadline runs on runtime::clock()). `tool` is a row of TOOLS.
boost::asio::awaitable<BridgeAnswer> dispatch(std::shared_ptr<const Context> context, const ToolSpec& tool,
                                              json::Sorted arguments);

}  // namespace selka::mcp
