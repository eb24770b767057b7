// The running GTK application: the ShellCore every feature holds, and what
// the backend's parts (windows, bridge, dialogs, menu, tray) share.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "shell/core_base.hpp"
#include "glib/gobject_ptr.hpp"
#include "backends/gtk/main_queue.hpp"
#include "shell/shell.hpp"

namespace selka::backends::gtk {

class GtkWindowImpl;
class TrayHost;

class GtkCore final : public shell::CoreBase {
 public:
  explicit GtkCore(shell::AppDefinition def);
  ~GtkCore() override;
  GtkCore(const GtkCore&) = delete;
  GtkCore& operator=(const GtkCore&) = delete;

  // ---- ShellCore: the dialogs (dialogs.cpp) ----
  void alert_warning(std::string title, std::string text) override;
  std::optional<std::string> prompt_text(std::string title, std::string message, std::string initial_text,
                                         std::string ok_label, std::string cancel_label) override;
  std::optional<std::filesystem::path> save_panel(std::string suggested_name) override;
  bool confirm(std::string title, std::string text, std::string ok_label, std::string cancel_label) override;

  // ---- the backend ----
  // Main thread, before the loop: the web context, the application menu and
  // the configured main window. An error stops start-up.
  Status build();
  // Main thread, once the run (or a failed build) is over: gives the GTK and
  // WebKit objects back. The core itself may be released later on any thread
  // that held a handle, where WebKit objects must not be touched.
  void release_native();

  // ---- shared by the backend's parts ----
  MainQueue& queue() { return *queue_; }
  std::shared_ptr<MainQueue> queue_ptr() const { return queue_; }
  std::shared_ptr<GtkCore> self() { return std::static_pointer_cast<GtkCore>(shared_from_this()); }
  WebKitWebContext* web_context() const { return context_.get(); }
  TrayHost& tray() { return *tray_; }

  // Main thread.
  std::shared_ptr<GtkWindowImpl> find_window(std::string_view label);
  std::vector<std::shared_ptr<GtkWindowImpl>> windows_snapshot();
  // A policy other than the regular one: see-through windows leave the
  // taskbar (GtkWindowImpl::apply_skip_taskbar).
  bool policy_hides_taskbar() const;
  // The visible main window, the parent of dialogs (nullptr when hidden).
  GtkWindow* dialog_parent();
  // Open dialogs are dismissed when the loop ends, so that nobody waits on
  // them forever.
  void track_dialog(GtkWidget* dialog);
  void track_native_dialog(GtkNativeDialog* dialog);

 protected:
  shell::MainThread& event_loop() const override { return *queue_; }
  void pump_loop() override;
  void quit_loop() override;
  void ready_impl() override;
  // Dialogs run loops of their own: they are dismissed with the queue.
  void close_queue() override;
  Result<std::shared_ptr<shell::WindowBase>> build_window_impl(const shell::WindowSettings& settings) override;
  void deliver_event_impl(std::optional<std::string> label, std::string name,
                          std::optional<std::string> payload_json) override;
  void apply_saved_geometry_impl(shell::WindowBase& window, const shell::SavedGeometry& geometry) override;
  void menu_action_impl(std::string_view name, const std::shared_ptr<shell::WindowBase>& focused) override;
  Result<std::vector<shell::Monitor>> monitors_impl() override;
  Result<std::optional<shell::Monitor>> primary_monitor_impl() override;
  Result<std::optional<shell::Monitor>> monitor_from_point_impl(double x, double y) override;
  std::optional<shell::TrayIconInfo> find_tray_icon_impl(const std::string& id) override;
  Status set_activation_policy_impl(shell::ActivationPolicy policy) override;
  Status deactivate_app_impl() override;
  Status clear_browsing_data_impl() override;

 private:
  Status build_context();
  Status build_menu();
  void dismiss_dialogs();
  void show_about();

  std::shared_ptr<MainQueue> queue_;
  glib::MainLoopPtr loop_;
  // Given back by release_native(), on the main thread.
  glib::ObjectRef<WebKitWebContext> context_;
  glib::ObjectRef<GtkWidget> menu_bar_;  // handed to the main window when it is made
  glib::ObjectRef<GtkAccelGroup> accel_group_;
  std::unique_ptr<TrayHost> tray_;

  std::set<GtkWidget*> dialogs_;                // main thread
  std::set<GtkNativeDialog*> native_dialogs_;   // main thread
  GtkWidget* about_ = nullptr;                  // main thread, while shown

  std::atomic<shell::ActivationPolicy> policy_{shell::ActivationPolicy::Regular};
};

// The core behind a handle, when it runs on this backend.
GtkCore* gtk_core_of(const shell::ShellHandle& handle);

// The pointer of the default seat, or nullptr when the display has none.
GdkDevice* default_pointer();

}  // namespace selka::backends::gtk
