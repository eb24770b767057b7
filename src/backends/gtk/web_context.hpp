// The one WebKit context all web views share: its website data under the
// application-data folder, the bridge's web-process extension, and the
// program's custom URL schemes.
#pragma once

#include <webkit2/webkit2.h>

#include <filesystem>
#include <memory>
#include <optional>

#include "glib/gobject_ptr.hpp"
#include "shell/shell.hpp"

namespace selka::backends::gtk {

class GtkCore;

// The file name of the bridge's web-process extension.
inline constexpr const char* kWebExtensionFile = "libselka-bridge.so";

// The folder holding the extension: "web-extensions" next to the running
// executable (the build tree), "../lib/selka/web-extensions" from it (an
// installation), else the build tree's folder compiled into this library.
// A folder or file that other users can write, or that belongs to a user
// other than this one or root, is passed over.
std::optional<std::filesystem::path> find_web_extension_folder();

// Creates the context. Schemes are answered by the program's handlers on the
// main thread and registered as local and secure, so that pages of other
// origins can neither load nor embed them.
Result<glib::ObjectRef<WebKitWebContext>> create_web_context(const std::shared_ptr<GtkCore>& core);

}  // namespace selka::backends::gtk
