// The plug-in services granted to the main window: launch at login, the
// clipboard's text, the launch's deep links, global shortcuts and the URL
// opener.
#include "shell_plugins/accelerator.hpp"
#include "shell_plugins/context.hpp"

namespace selka::shell_plugins {

namespace {

// ---- launch at login: the program's own login-item service ----

Answer login_enable(Call& c) {
  // The hook is a std::function the program may leave empty, and calling an empty one throws
  // std::bad_function_call. The check answers with an error text instead.
  if (!c.hooks().login_item_enable) return failed("launch at login is not available");
  return status_answer(c.hooks().login_item_enable(c.app()));
}

Answer login_disable(Call& c) {
  if (!c.hooks().login_item_disable) return failed("launch at login is not available");
  return status_answer(c.hooks().login_item_disable(c.app()));
}

Answer login_is_enabled(Call& c) {
  if (!c.hooks().login_item_is_enabled) return failed("launch at login is not available");
  // The page gets the boolean. A failed query ends the call with its error.
  PLUGIN_TRY(enabled, c.hooks().login_item_is_enabled(c.app()));
  return done(enabled);
}

// ---- clipboard text ----

// The clipboard's text, or null when it holds none.
Answer read_text(Call& c) {
  // The backend delivers the text through a callback. The reply handle is captured by value so
  // that it outlives this function. Returning std::nullopt leaves the answer to that callback.
  PLUGIN_TRY(backend, c.backend());
  shell::Reply reply = c.reply();
  backend->clipboard_read_text([reply](Result<std::optional<std::string>> text) {
    // A failed read rejects the call. Text present becomes a JSON string, and no text becomes JSON
    // null.
    if (!text) reply.reject(text.error());
    else reply.resolve_json(json::write_compact(*text ? json::Value(**text) : json::Value(nullptr)));
  });
  return std::nullopt;
}

Answer write_text(Call& c) {
  PLUGIN_TRY(text, c.arg<std::string>("text"));
  PLUGIN_TRY(backend, c.backend());
  return status_answer(backend->clipboard_write_text(text));
}

// ---- deep links ----

Answer deep_link_current(Call& c) {
  PLUGIN_TRY(links, c.app()->deep_link_current());
  // A launch without deep links answers with no value rather than an empty list.
  if (!links) return done();
  return done(json::to_value(*links));
}

// ---- global shortcuts ----

// The page event of a shortcut, sent to the window that registered it.
constexpr std::string_view kShortcutEvent = "global-shortcut://triggered";

// Reads the "shortcut" argument, parses it and applies the modifier rule. A bare letter is
// refused, while a function key such as F5 may stand alone.
Result<Accelerator> shortcut_arg(Call& c) {
  auto text = c.arg<std::string>("shortcut");
  if (!text) return std::unexpected(text.error());
  auto parsed = parse_accelerator(*text);
  if (!parsed) return std::unexpected(c.bad_arg("shortcut", parsed.error()));
  // A plain key taken from every other program would stop the user typing.
  if (!parsed->has_modifier() && !parsed->function_key())
    return std::unexpected(c.bad_arg("shortcut", "a global shortcut needs a modifier unless its key is F1 to F24"));
  return parsed;
}

// Builds the callback the backend runs on each press and release. It holds only weak pointers, so
// it keeps neither the shell core nor the service state alive, and once either is gone events are
// dropped. The owner is copied out under the lock, so the event is sent with the lock released.
ShortcutActivated shortcut_activation(const shell::ShellHandle& app, std::weak_ptr<ServiceState> weak) {
  std::weak_ptr<shell::ShellCore> core = app.core();
  return [core, weak](const std::string& accelerator, bool pressed) {
    auto c = core.lock();
    auto state = weak.lock();
    if (!c || !state) return;
    std::optional<ShortcutOwner> owner;
    {
      std::lock_guard lock(state->m);
      if (auto it = state->shortcuts.find(accelerator); it != state->shortcuts.end()) owner = it->second;
    }
    if (!owner) return;
    send_to_window(shell::ShellHandle(c), owner->window, kShortcutEvent,
                   {{"shortcut", owner->spelling}, {"state", pressed ? "Pressed" : "Released"}});
  };
}

// The map is keyed by the normalized form, so two spellings of one shortcut count as one. The
// page's own spelling is kept so that the event reports it back. The owner is recorded only after
// the backend grab succeeds, and the lock is not held during the grab.
Answer shortcut_register(Call& c) {
  PLUGIN_TRY(shortcut, shortcut_arg(c));
  PLUGIN_TRY(spelling, c.arg<std::string>("shortcut"));
  const std::string key = shortcut.normalized();
  {
    std::lock_guard lock(c.state().m);
    if (c.state().shortcuts.contains(key)) return failed(fmt::format("the shortcut `{}` is already registered", spelling));
  }
  PLUGIN_TRY(backend, c.backend());
  if (auto st = backend->grab_shortcut(key, shortcut_activation(c.app(), c.shared_state())); !st)
    return failed(st.error());
  std::lock_guard lock(c.state().m);
  c.state().shortcuts[key] = ShortcutOwner{c.window(), spelling};
  return done();
}

// The entry is erased only after the backend lets go of the key. A refused ungrab leaves the
// shortcut recorded as registered.
Answer shortcut_unregister(Call& c) {
  PLUGIN_TRY(shortcut, shortcut_arg(c));
  PLUGIN_TRY(spelling, c.arg<std::string>("shortcut"));
  const std::string key = shortcut.normalized();
  {
    std::lock_guard lock(c.state().m);
    if (!c.state().shortcuts.contains(key)) return failed(fmt::format("the shortcut `{}` is not registered", spelling));
  }
  PLUGIN_TRY(backend, c.backend());
  if (auto st = backend->ungrab_shortcut(key); !st) return failed(st.error());
  std::lock_guard lock(c.state().m);
  c.state().shortcuts.erase(key);
  return done();
}

// The keys are copied out so the lock is not held across backend calls. With nothing registered,
// no backend is needed. The first refused ungrab stops the loop: keys already released stay
// erased, and the rest stay registered.
Answer shortcut_unregister_all(Call& c) {
  std::vector<std::string> keys;
  {
    std::lock_guard lock(c.state().m);
    for (const auto& [key, owner] : c.state().shortcuts) keys.push_back(key);
  }
  if (keys.empty()) return done();
  PLUGIN_TRY(backend, c.backend());
  for (const auto& key : keys) {
    if (auto st = backend->ungrab_shortcut(key); !st) return failed(st.error());
    std::lock_guard lock(c.state().m);
    c.state().shortcuts.erase(key);
  }
  return done();
}

// The argument is still parsed, so malformed text is an error rather than false. No backend is
// consulted; the answer comes from the service's own map.
Answer shortcut_is_registered(Call& c) {
  PLUGIN_TRY(shortcut, shortcut_arg(c));
  std::lock_guard lock(c.state().m);
  return done(c.state().shortcuts.contains(shortcut.normalized()));
}

// ---- the URL opener ----

Answer open_url(Call& c) {
  PLUGIN_TRY(url, c.arg<std::string>("url"));
  PLUGIN_TRY(program, c.arg<std::optional<std::string>>("with"));
  // With no scope hook, every URL is refused.
  if (!c.hooks().check_open_url) return failed("Not allowed to open url " + url);
  std::optional<std::string_view> named;
  // The view points into program, which lives until this function returns, past the hook call.
  if (program) named = *program;
  if (auto refusal = c.hooks().check_open_url(url, named)) return failed(*refusal);
  PLUGIN_TRY(backend, c.backend());
  return status_answer(backend->open_url(url));
}

Answer reveal_item_in_dir(Call& c) {
  PLUGIN_TRY(path, c.arg<std::string>("path"));
  // The path must start with '/'. The error_code overload of exists means a failed lookup counts
  // as nothing there, and no exception is thrown. lexically_normal drops "." and ".." by text
  // alone, so "/a/b/../c" becomes "/a/c".
  if (path.empty() || path.front() != '/') return failed(c.bad_arg("path", "the path must be absolute"));
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return failed(fmt::format("nothing to reveal at `{}`", path));
  PLUGIN_TRY(backend, c.backend());
  return status_answer(backend->reveal_in_folder(std::filesystem::path(path).lexically_normal()));
}

// The dispatch table: each service key with its execution mode and handler. Only the
// launch-at-login operations use Exec::Blocking.
constexpr Operation kPluginOperations[] = {
    {"login-item.enable", Exec::Blocking, login_enable},
    {"login-item.disable", Exec::Blocking, login_disable},
    {"login-item.is_enabled", Exec::Blocking, login_is_enabled},
    {"clipboard.read_text", Exec::Main, read_text},
    {"clipboard.write_text", Exec::Main, write_text},
    {"deep-link.get_current", Exec::Main, deep_link_current},
    {"global-shortcut.register", Exec::Main, shortcut_register},
    {"global-shortcut.unregister", Exec::Main, shortcut_unregister},
    {"global-shortcut.unregister_all", Exec::Main, shortcut_unregister_all},
    {"global-shortcut.is_registered", Exec::Main, shortcut_is_registered},
    {"opener.open_url", Exec::Main, open_url},
    {"opener.reveal_item_in_dir", Exec::Main, reveal_item_in_dir},
};

}  // namespace

std::span<const Operation> plugin_operations() { return kPluginOperations; }

}  // namespace selka::shell_plugins
