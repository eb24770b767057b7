// The app side of a page line: a socket pair made for one document, whose
// other end reaches the web-process extension inside the reply to its
// request, so no other process can hold it. The app's end is read on a lane
// of the runtime.
#pragma once

#include <webkit2/webkit2.h>

#include <cstddef>
#include <memory>
#include <string>

#include "backends/gtk/line_protocol.hpp"
#include "shell/shell.hpp"

namespace boost::asio {
class io_context;
}

namespace selka::backends::gtk {

class GtkCore;
class GtkWindowImpl;

// What may wait in the app for a document that does not read its line: a
// frame at the largest a line carries, and as much again behind it. A send
// past it ends the line and fails, and the event takes the window's own way.
inline constexpr std::size_t kLineWaitingLimit = 2 * line::kMaxFrame;

// The app's end of a line for one document of `origin` in window `label`:
// the socket `fd` (taken), read on `lane`. Its calls run as that window's;
// when it ends, `core` forgets it.
std::shared_ptr<shell::PageLine> open_page_line(std::weak_ptr<GtkCore> core, std::string label, std::string origin,
                                                boost::asio::io_context& lane, int fd);

// Main thread. Answers the extension's request for a line to the document
// `window` shows (false when the message is not one). A line is made only
// for the document the window shows now, and only when that document may
// call one of the program's line commands; otherwise the reply carries none.
bool handle_line_request(GtkCore& core, GtkWindowImpl& window, WebKitUserMessage* message);

}  // namespace selka::backends::gtk
