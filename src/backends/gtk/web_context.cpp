/*
 * Builds the program's WebKit web context. It finds a web-process extension folder that passes the
 * ownership checks, keeps website data under the application data folder or only in memory, and
 * registers each custom scheme of the core's definition. Each scheme request looks its handler up
 * again through a weak pointer to the core, so a request that arrives after the core is gone, or
 * for a scheme without a handler, ends with a not-found error. A handler that throws ends the
 * request with a failed error instead of letting the exception reach WebKit.
 */
#include "backends/gtk/web_context.hpp"

#include <libsoup/soup.h>
#include <sys/stat.h>
#include <unistd.h>

#include <exception>
#include <system_error>

#include "backends/gtk/gtk_core.hpp"
#include "util/ascii.hpp"
#include "util/paths.hpp"

namespace selka::backends::gtk {

namespace {

// One binding per registered scheme. The weak pointer keeps the context's registrations from
// holding the core alive, and WebKit deletes the binding through the destroy callback given at
// registration.
struct SchemeBinding {
  std::weak_ptr<GtkCore> core;
  std::string scheme;
};

void answer_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* binding = static_cast<SchemeBinding*>(data);
  auto core = binding->core.lock();
  const shell::SchemeHandler* handler = nullptr;
  if (core) {
    auto it = core->definition().schemes.find(binding->scheme);
    // An empty handler counts as none.
    if (it != core->definition().schemes.end() && it->second) handler = &it->second;
  }
  if (!handler) {
    const glib::ErrorPtr error(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no handler for this scheme"));
    webkit_uri_scheme_request_finish_error(request, error.get());
    return;
  }
  shell::SchemeResponse response;
  try {
    // The exception is caught here so that it never unwinds through WebKit's C callback.
    response = (*handler)(webkit_uri_scheme_request_get_uri(request));
  } catch (const std::exception& e) {
    const glib::ErrorPtr error(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, e.what()));
    webkit_uri_scheme_request_finish_error(request, error.get());
    return;
  }
  // The body is copied into the GBytes, so the response does not depend on the lifetime of
  // `response`.
  const glib::BytesPtr bytes(g_bytes_new(response.body.data(), response.body.size()));
  const auto stream = glib::adopt_ref(g_memory_input_stream_new_from_bytes(bytes.get()));
  const auto reply =
      glib::adopt_ref(webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(response.body.size())));
  // The status is given without a reason phrase.
  webkit_uri_scheme_response_set_status(reply.get(), static_cast<guint>(response.status), nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : response.headers) {
    soup_message_headers_append(headers, name.c_str(), value.c_str());
    // Any spelling of Content-Type, such as "content-type", also sets the response's content type,
    // besides going into the headers.
    if (util::iequals_ascii(name, "Content-Type"))
      webkit_uri_scheme_response_set_content_type(reply.get(), value.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(reply.get(), headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, reply.get());
}

void on_initialize_web_extensions(WebKitWebContext* context, gpointer folder) {
  // `folder` is the string copied for the signal, freed when the handler is disconnected.
  webkit_web_context_set_web_extensions_directory(context, static_cast<const char*>(folder));
}

// Code that every web process loads: only from a file and folder that belong
// to this user or to root and that other users cannot write.
bool trusted(const std::filesystem::path& path, bool file = false) {
  // stat follows symbolic links, so it is the link's target that is checked.
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return false;
  if (file ? !S_ISREG(st.st_mode) : !S_ISDIR(st.st_mode)) return false;
  // Owner uid 0 or this user's, and no write bit for others: mode 0755 passes and 0757 fails.
  // Group write is not checked.
  return (st.st_uid == 0 || st.st_uid == ::getuid()) && (st.st_mode & S_IWOTH) == 0;
}

}  // namespace

// Folders are tried in this order: next to the executable (/usr/bin/selka gives
// /usr/bin/web-extensions), then the install prefix's lib/selka/web-extensions, then any
// compiled-in build folder. The first where both the folder and the extension file pass trusted()
// wins. If /proc/self/exe cannot be read, only the compiled-in folder remains.
std::optional<std::filesystem::path> find_web_extension_folder() {
  std::vector<std::filesystem::path> candidates;
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    candidates.push_back(exe.parent_path() / "web-extensions");                        // build tree
    candidates.push_back(exe.parent_path().parent_path() / "lib/selka/web-extensions");  // installed
  }
#ifdef SELKA_WEB_EXTENSION_BUILD_DIR
  candidates.emplace_back(SELKA_WEB_EXTENSION_BUILD_DIR);
#endif
  for (const auto& folder : candidates)
    if (trusted(folder) && trusted(folder / kWebExtensionFile, true)) return folder;
  return std::nullopt;
}

Result<glib::ObjectRef<WebKitWebContext>> create_web_context(const std::shared_ptr<GtkCore>& core) {
  auto extensions = find_web_extension_folder();
  if (!extensions)
    return fail(std::string("the web-process extension ") + kWebExtensionFile +
                " was found neither next to the executable nor in the build tree (a copy that other "
                "users can write, or that belongs to another user, is not loaded)");
  glib::ObjectRef<WebKitWebsiteDataManager> manager;
  // With an application data folder, data and cache persist under its webkit folder; without one
  // the data lives only in memory.
  if (auto data = util::application_data_dir()) {
    manager = glib::adopt_ref(webkit_website_data_manager_new("base-data-directory", (*data / "webkit" / "data").c_str(),
                                              "base-cache-directory", (*data / "webkit" / "cache").c_str(),
                                              nullptr));
  } else {
    manager = glib::adopt_ref(webkit_website_data_manager_new_ephemeral());
  }
  auto context = glib::adopt_ref(webkit_web_context_new_with_website_data_manager(manager.get()));
  manager.reset();  // the context holds it
  // The folder's copy goes with the handler.
  g_signal_connect_data(context.get(), "initialize-web-extensions", G_CALLBACK(on_initialize_web_extensions),
                        g_strdup(extensions->c_str()), [](gpointer p, GClosure*) { g_free(p); }, GConnectFlags(0));

  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context.get());
  // Only the schemes present now are registered; each request still looks its handler up at that
  // time.
  for (const auto& [scheme, handler] : core->definition().schemes) {
    auto* binding = new SchemeBinding{core, scheme};
    webkit_web_context_register_uri_scheme(context.get(), scheme.c_str(), answer_scheme_request, binding,
                                           [](gpointer p) { delete static_cast<SchemeBinding*>(p); });
    // Pages from these schemes are treated as local and as secure origins.
    webkit_security_manager_register_uri_scheme_as_local(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  }
  return context;
}

}  // namespace selka::backends::gtk
