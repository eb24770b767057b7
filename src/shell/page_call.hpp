// The page-call pipeline, the same for every backend. A backend turns its
// transport (a WebKit user message, a harness request) into a PageCallInput
// and a reply route, runs the pipeline on the main thread, and carries the
// answer back; every rule about bodies, permissions, dispatch and answers
// lives here.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "shell/shell.hpp"

namespace selka::shell {

// The largest body a page call may carry, JSON or bytes. Bigger bodies are
// refused before they are parsed, so a page cannot make the app hold an
// unbounded document.
inline constexpr std::size_t kMaxBodyBytes = 8u * 1024 * 1024;

// The rejection a page gets when the command let its reply go unanswered.
inline constexpr std::string_view kNoAnswerError = "the command ended without an answer";

enum class BodyKind { Json, Bytes, Unknown };

// One page call as the transport received it. The body is only looked at
// while the pipeline runs.
struct PageCallInput {
  std::string command;
  BodyKind kind = BodyKind::Json;
  std::string_view body;
  std::string window_label;
  std::string webview_label;
  std::string origin;  // the calling frame's origin as the engine reports it
};

// A reply whose sink hears exactly once: with the command's answer, or with
// kNoAnswerError when the last copy goes away unanswered (on whichever thread
// drops it), so that no page promise waits forever.
Reply always_answered(Reply::Sink sink);

// The body's complaint (too large, invalid JSON, unknown kind), or nothing
// once the call carries its arguments.
std::optional<std::string> read_body(const PageCallInput& input, CommandCall& call);

// Runs one page call on the main thread: the body is read (at most
// kMaxBodyBytes; JSON parsed strictly), the permission check sees the call
// (a refusal wins over any complaint about the body), then dispatch_command
// ("Command {} not found" when no command has the name). A command that
// throws is rejected with "command `{}` failed: {what}". The reply should
// come from always_answered.
void run_page_call(const AppDefinition& def, std::shared_ptr<ShellCore> app, const PageCallInput& input,
                   Reply reply);

}  // namespace selka::shell
