// The app side of the command bridge: a page call arrives as a user message
// from the web-process extension, passes the permission check, has its body
// read strictly, and goes to dispatch_command; the answer goes back as the
// message's reply, from whichever thread the command answers on.
#pragma once

#include <webkit2/webkit2.h>

#include <optional>
#include <string>
#include <vector>

namespace selka::backends::gtk {

class GtkCore;
class GtkWindowImpl;

// Text the page receives as a string: valid UTF-8, any invalid sequence
// replaced.
std::string valid_utf8(std::string text);

// Handles one user message from the web view of `window`. False when the
// message is not a page call. Main thread.
bool handle_page_call(GtkCore& core, GtkWindowImpl& window, WebKitUserMessage* message);

// A named event for a page's listeners, with its payload as JSON text.
struct PageEvent {
  std::string name;
  std::optional<std::string> payload_json;
};

// The message that carries `events`, in order, to the extension of a page
// (floating, for webkit_web_view_send_message_to_page).
WebKitUserMessage* events_message(std::vector<PageEvent> events);

}  // namespace selka::backends::gtk
