// The permission data, written once. The grant table is never typed in: it
// is expanded from these lists (permissions.cpp).
#include <string>

#include "config/permissions.hpp"

namespace selka::config {
namespace {

// Builds one of the application's own permissions: it allows the bare command names given, which
// carry no "<service>." prefix and so cannot match a service key, denies nothing and carries no
// scope URLs.
Permission own(std::string identifier, std::vector<std::string> commands) {
  return {std::move(identifier), std::move(commands), {}, {}};
}

// Scope permissions default to none; in the shipped list only opener passes any.
ServiceDef service(std::string id, bool core, std::vector<ServiceOperation> operations,
                   std::vector<ServiceScopePermission> scopes = {}) {
  return {std::move(id), core, std::move(operations), std::move(scopes)};
}

// The application's own permissions, in identifier order; each command name
// stands in exactly one of them.
std::vector<Permission> own_permissions() {
  // Each of these lands in the kAppManifest manifest, a map, so the written order only matters for
  // reading, while a repeated identifier fails the build in all_manifests. Grant sets name them
  // without a prefix: "allow-mcp" grants the eight mcp_* keys. allow-app-commands grants only
  // request_app_command and goes to the popups, while allow-app-commands-main grants taking,
  // acknowledging and clearing pending commands and goes to the main window.
  return {
      own("allow-accessibility-settings", {"accessibility_permission_status", "open_accessibility_settings"}),
      own("allow-app-commands", {"request_app_command"}),
      own("allow-app-commands-main", {"take_pending_app_commands", "acknowledge_app_command", "clear_app_commands"}),
      own("allow-app-update",
       {"check_for_app_update", "install_app_update", "support_update_info", "support_prepare_update",
        "support_apply_update", "support_cancel_update"}),
      own("allow-audio-input-transport", {"audio_input_transport"}),
      own("allow-call-actions",
       {"show_call_window", "call_action", "close_call_window", "get_current_call_popup_state",
        "update_call_popup_state", "is_main_window_hidden", "begin_hidden_window_capture",
        "end_hidden_window_capture", "show_all_call_windows", "hide_all_call_windows",
        "show_incoming_call_notification", "show_chat_message_notification", "show_missed_call_notification",
        "set_notification_action_titles"}),
      own("allow-call-activity", {"set_call_activity"}),
      own("allow-copy-selection-to-clipboard", {"copy_selection_to_clipboard"}),
      own("allow-get-os-contacts", {"get_os_contacts", "open_contacts_privacy_settings"}),
      own("allow-get-os-info", {"get_os_info"}),
      own("allow-headset", {"headset_list_devices", "headset_start", "headset_stop", "headset_set_indication"}),
      own("allow-launch-deep-links", {"take_launch_deep_links"}),
      own("allow-login-item", {"set_autostart", "is_autostart_enabled"}),
      own("allow-mcp",
       {"mcp_status", "mcp_set_enabled", "mcp_regenerate_token", "mcp_set_port", "mcp_set_consent",
        "mcp_set_tool_consent", "mcp_set_destination_policy", "mcp_response"}),
      own("allow-microphone-permission", {"microphone_permission_status", "request_microphone_permission"}),
      own("allow-microphone-prompt", {"show_microphone_prompt", "close_microphone_prompt", "microphone_prompt_action"}),
      own("allow-microphone-usage", {"microphone_users"}),
      own("allow-native-desktop", {"get_dial_handler_status", "set_default_dial_handler", "set_taskbar_overlay"}),
      own("allow-notification-status",
       {"get_notification_status", "get_mac_notification_settings", "request_mac_notification_permission",
        "show_test_notification", "open_notification_settings", "open_microphone_settings"}),
      own("allow-open-devtools", {"open_devtools"}),
      own("allow-os-calendars",
       {"get_os_calendar_access", "request_os_calendar_access", "list_os_calendars", "get_os_calendar_events",
        "open_calendars_privacy_settings"}),
      own("allow-save-text-file", {"save_text_file"}),
      own("allow-spotlight",
       {"spotlight_support", "spotlight_index", "spotlight_clear_kinds", "spotlight_clear_all",
        "spotlight_take_pending_open"}),
      own("allow-tray-actions",
       {"show_main_window", "show_search_window", "exit_app", "get_initial_tray_menu_state",
        "show_menubar_popover", "hide_menubar_popover", "toggle_status_window", "restore_status_window"}),
  };
}

// D: the service's default permission set names the operation; N: it does not.
constexpr bool D = true, N = false;

// The window shell's services and every operation a page could ask of them,
// granted or not: an operation no grant set allows still has its key, so
// that a call of it is refused like any other.
std::vector<ServiceDef> services() {
  // Each operation becomes an allow and a deny permission, and D puts its allow permission in the
  // service's default set; keys keep underscores ("window.set_size") while identifiers use hyphens
  // ("window:allow-set-size"). The nine services built with core true make up "core:default", so a
  // set naming it receives "app.name" or "window.title" but not "window.close", which is N and
  // must be named as "window:allow-close". A non-core service's defaults are reached only through
  // its own "<service>:default". opener's allow-default-urls grants no command; being in opener's
  // default set, it puts its four URLs into opener's allow list wherever "opener:default" is
  // reached.
  return {
      service("app", true,
       {{"name", D}, {"version", D}, {"shell_version", D}, {"identifier", D}, {"bundle_type", D},
        {"register_listener", D}, {"remove_listener", D}, {"supports_multiple_windows", D},
        {"default_window_icon", N}, {"hide", N}, {"show", N}, {"set_theme", N}, {"set_dock_visibility", N},
        {"list_data_stores", N}, {"remove_data_store", N}}),
      service("event", true, {{"emit", D}, {"emit_to", D}, {"listen", D}, {"unlisten", D}}),
      service("image", true, {{"from_rgba", D}, {"from_bytes", D}, {"from_path", D}, {"rgba", D}, {"size", D}}),
      service("menu", true,
       {{"create", D}, {"create_default", D}, {"append", D}, {"prepend", D}, {"insert", D}, {"remove", D},
        {"remove_at", D}, {"items", D}, {"get", D}, {"popup", D}, {"set_as_app_menu", D},
        {"set_as_window_menu", D}, {"set_as_help_menu", D}, {"set_as_window_list_menu", D}, {"text", D},
        {"set_text", D}, {"is_enabled", D}, {"set_enabled", D}, {"is_checked", D}, {"set_checked", D},
        {"set_accelerator", D}, {"set_icon", D}}),
      service("path", true,
       {{"resolve_directory", D}, {"resolve", D}, {"normalize", D}, {"join", D}, {"dirname", D},
        {"extname", D}, {"basename", D}, {"is_absolute", D}}),
      service("resources", true, {{"close", D}}),
      service("tray", true,
       {{"create", D}, {"find", D}, {"remove", D}, {"set_icon", D}, {"set_menu", D}, {"set_tooltip", D},
        {"set_title", D}, {"set_visible", D}, {"set_temp_dir", D}, {"set_icon_as_template", D},
        {"set_icon_and_template", D}, {"set_menu_on_left_click", D}}),
      service("webview", true,
       {{"list", D}, {"position", D}, {"size", D}, {"internal_toggle_devtools", D}, {"create", N},
        {"create_window", N}, {"print", N}, {"reparent", N}, {"set_auto_resize", N},
        {"set_background_color", N}, {"focus", N}, {"set_position", N}, {"set_size", N}, {"set_zoom", N},
        {"close", N}, {"hide", N}, {"show", N}, {"clear_browsing_data", N}}),
      service("window", true,
       {{"list", D}, {"scale_factor", D}, {"inner_position", D}, {"outer_position", D}, {"inner_size", D},
        {"outer_size", D}, {"is_fullscreen", D}, {"is_minimized", D}, {"is_maximized", D}, {"is_focused", D},
        {"is_decorated", D}, {"is_resizable", D}, {"is_maximizable", D}, {"is_minimizable", D},
        {"is_closable", D}, {"is_visible", D}, {"is_enabled", D}, {"is_always_on_top", D}, {"title", D},
        {"theme", D}, {"current_monitor", D}, {"primary_monitor", D}, {"available_monitors", D},
        {"monitor_from_point", D}, {"cursor_position", D}, {"activity_name", D}, {"scene_identifier", D},
        {"internal_toggle_maximize", D},
        {"close", N}, {"hide", N}, {"set_size", N}, {"set_title", N}, {"start_dragging", N},
        {"create", N}, {"destroy", N}, {"center", N}, {"show", N}, {"maximize", N}, {"unmaximize", N},
        {"toggle_maximize", N}, {"minimize", N}, {"unminimize", N}, {"set_focus", N},
        {"request_user_attention", N}, {"set_position", N}, {"set_min_size", N}, {"set_max_size", N},
        {"set_size_constraints", N}, {"set_resizable", N}, {"set_maximizable", N}, {"set_minimizable", N},
        {"set_closable", N}, {"set_decorations", N}, {"set_shadow", N}, {"set_effects", N},
        {"set_always_on_top", N}, {"set_always_on_bottom", N}, {"set_visible_on_all_workspaces", N},
        {"set_content_protected", N}, {"set_skip_taskbar", N}, {"set_fullscreen", N},
        {"set_simple_fullscreen", N}, {"set_focusable", N}, {"set_enabled", N},
        {"set_ignore_cursor_events", N}, {"set_cursor_grab", N}, {"set_cursor_icon", N},
        {"set_cursor_position", N}, {"set_cursor_visible", N}, {"set_icon", N}, {"set_background_color", N},
        {"set_badge_count", N}, {"set_badge_label", N}, {"set_overlay_icon", N}, {"set_progress_bar", N},
        {"set_theme", N}, {"set_title_bar_style", N}, {"start_resize_dragging", N}}),
      service("login-item", false, {{"enable", D}, {"disable", D}, {"is_enabled", D}}),
      service("clipboard", false,
       {{"read_text", N}, {"write_text", N}, {"read_image", N}, {"write_image", N}, {"write_html", N},
        {"clear", N}}),
      service("deep-link", false, {{"get_current", D}, {"register", N}, {"unregister", N}, {"is_registered", N}}),
      service("global-shortcut", false,
       {{"register", N}, {"unregister", N}, {"unregister_all", N}, {"is_registered", N}, {"register_all", N}}),
      service("http", false,
       {{"fetch", N}, {"fetch_send", N}, {"fetch_read_body", N}, {"fetch_cancel", N}, {"fetch_cancel_body", N}}),
      service("notification", false,
       {{"is_permission_granted", D}, {"request_permission", D}, {"permission_state", D},
        {"check_permissions", D}, {"notify", D}, {"show", D}, {"batch", D}, {"cancel", D}, {"get_pending", D},
        {"get_active", D}, {"remove_active", D}, {"register_action_types", D}, {"register_listener", D},
        {"create_channel", D}, {"delete_channel", D}, {"list_channels", D}}),
      // Opening a URL is narrowed by the allow list its default set carries:
      // mail, telephone and web addresses, in the system's default application.
      service("opener", false,
       {{"open_url", D}, {"reveal_item_in_dir", D}, {"open_path", N}},
       {{"allow-default-urls", D, {"mailto:*", "tel:*", "http://*", "https://*"}}}),
      service("os", false,
       {{"platform", D}, {"version", D}, {"os_type", D}, {"family", D}, {"arch", D}, {"exe_extension", D},
        {"locale", D}, {"hostname", N}}),
      service("updater", false, {{"check", N}, {"download", N}, {"install", N}, {"download_and_install", N}}),
      service("window-state", false, {{"save_window_state", N}, {"restore_state", N}, {"filename", N}}),
  };
}

// The origins a remote page may have, in the order their entries take.
std::vector<std::string> remote_origins(std::string_view base_domain) {
  const std::string domain(base_domain);
  return {"https://*." + domain + "/**", "https://" + domain + "/**", "https://localhost:8181/**",
          "https://127.0.0.1:8181/**"};
}

// Fields follow GrantSetDef order: identifier, window globs, webview globs, whether local pages
// may use it, remote patterns, permissions. Both sets leave webviews empty and allow local pages,
// so every command they reach gets one local entry followed by four remote ones. The main window's
// set becomes index 0 of the grant table and the popups' set index 1, the values
// GrantEntry::grant_set stores.
std::vector<GrantSetDef> grant_sets(std::string_view base_domain) {
  // Any identifier here that names nothing fails the whole build in expand, so each
  // "<service>:allow-<operation>" must match a listed operation with its underscores turned into
  // hyphens, as "global-shortcut:allow-unregister-all" for "unregister_all". Operations marked N,
  // such as clipboard's read_text or app's default_window_icon, are granted only where a set names
  // them this way.
  return {
      {"main-window-access",
       {"main"},
       {},
       true,
       remote_origins(base_domain),
       {// own: every permission but the popups' request to the main window
        "allow-accessibility-settings", "allow-app-commands-main", "allow-app-update",
        "allow-audio-input-transport", "allow-call-actions", "allow-call-activity",
        "allow-copy-selection-to-clipboard", "allow-get-os-contacts", "allow-get-os-info", "allow-headset",
        "allow-launch-deep-links", "allow-login-item", "allow-mcp", "allow-microphone-permission",
        "allow-microphone-prompt", "allow-microphone-usage", "allow-native-desktop",
        "allow-notification-status", "allow-open-devtools", "allow-os-calendars", "allow-save-text-file",
        "allow-spotlight", "allow-tray-actions",
        // window shell services
        "core:default", "event:default", "window:default", "path:default", "tray:default",
        "app:allow-default-window-icon", "login-item:default", "login-item:allow-enable",
        "login-item:allow-disable", "login-item:allow-is-enabled", "clipboard:allow-read-text",
        "clipboard:allow-write-text", "deep-link:default", "global-shortcut:allow-register",
        "global-shortcut:allow-unregister", "global-shortcut:allow-unregister-all",
        "global-shortcut:allow-is-registered", "notification:default", "opener:default", "os:default"}},
      {"popup-windows-access",
       {"call-popup", "menubar-popover", "search-popup", "status-popup"},
       {},
       true,
       remote_origins(base_domain),
       {"allow-app-commands", "allow-call-actions", "allow-get-os-info", "allow-microphone-prompt",
        "allow-tray-actions",
        // the popups close, hide, size, title and drag their own windows
        "core:default", "event:default", "window:default", "window:allow-close", "window:allow-hide",
        "window:allow-set-size", "window:allow-set-title", "window:allow-start-dragging"}},
  };
}

}  // namespace

// The data that build_permissions hands to build_authority; only the remote patterns depend on
// base_domain.
PermissionData compiled_permission_data(std::string_view base_domain) {
  // The offline scheme is the only local scheme listed.
  return {own_permissions(), services(), grant_sets(base_domain), {std::string(kOfflineScheme)}};
}

}  // namespace selka::config
