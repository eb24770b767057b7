// The app side of a page line: a socket pair made for one document, whose
// other end reaches the web-process extension inside the reply to its
// request, so no other process can hold it. The app's end is read on a lane
// of the runtime.
#pragma once

#include <webkit2/webkit2.h>

namespace selka::backends::gtk {

class GtkCore;
class GtkWindowImpl;

// Main thread. Answers the extension's request for a line to the document
// `window` shows (false when the message is not one). A line is made only
// for the document the window shows now, and only when that document may
// call one of the program's line commands; otherwise the reply carries none.
bool handle_line_request(GtkCore& core, GtkWindowImpl& window, WebKitUserMessage* message);

}  // namespace selka::backends::gtk
