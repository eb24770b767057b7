// What the app and its web-process extension say to each other. Shared by
// both sides so that a message's name and shape are written once.
#pragma once

#include <cstddef>

namespace selka::backends::gtk::protocol {

// A page call, sent by the extension with webkit_web_page_send_message_to_view.
// Parameters: (command, address of the calling document as it was when its
// page API was installed, body kind, body bytes). The command goes as bytes,
// the page's name whole: a name holding a NUL names no command, and must
// not reach the app as the command before it.
inline constexpr char kCallMessage[] = "selka.call";
inline constexpr char kCallSignature[] = "(ayssay)";
// Body kinds: JSON text (UTF-8) or a raw byte body.
inline constexpr char kBodyJson[] = "json";
inline constexpr char kBodyBytes[] = "bytes";

// The answer, sent with webkit_user_message_send_reply: (resolved?, JSON text
// of the resolved or rejected value).
inline constexpr char kReplySignature[] = "(bs)";

// Events for the page's listeners, sent with webkit_web_view_send_message_to_page
// and not answered. Parameters: (event name, payload as JSON text or nothing)
// for each event, in the order the page hears them. The extension hands each
// to the main frame's page API.
inline constexpr char kEventsMessage[] = "selka.events";
inline constexpr char kEventsSignature[] = "a(sms)";

}  // namespace selka::backends::gtk::protocol
