// A headless window: its state lives on the main thread. The shared window
// rules (shell/window_base.hpp) carry requests and queries there; this
// backend adds its request log and failure injection in the admission step.
#pragma once

#include <memory>
#include <string>

#include "json/record.hpp"
#include "backends/headless/headless.hpp"
#include "shell/window_base.hpp"

namespace selka::backends::headless {

class HeadlessCore;

class HeadlessWindow final : public shell::WindowBase {
 public:
  HeadlessWindow(const std::shared_ptr<HeadlessCore>& core, WindowState initial);

  // Main thread only.
  WindowState& state() { return state_; }
  bool alive() const { return !gone(); }
  std::shared_ptr<HeadlessWindow> self() { return self_as<HeadlessWindow>(); }
  // Size and position changes, with the window events a real shell sends.
  void resize_to(shell::PhysicalSize size);
  void move_to(shell::PhysicalPosition position);

 protected:
  // Failure injection for every operation; requests are logged in the order
  // they run, with the error they met.
  Result<Completion> admit(const shell::WindowOp& op) override;

  // The window has nothing native to take down: it lets go of the focus.
  void destroy_impl() override;
  Status show_impl() override;
  Status hide_impl() override;
  Status set_focus_impl() override;
  Status unminimize_impl() override;
  Status minimize_impl() override;
  Status set_size_impl(shell::LogicalSize size) override;
  Status set_physical_size_impl(shell::PhysicalSize size) override;
  Status set_position_impl(shell::LogicalPosition position) override;
  Status set_physical_position_impl(shell::PhysicalPosition position) override;
  Status set_title_impl(std::string title) override;
  Status set_opacity_impl(double alpha) override;
  Status set_ignore_cursor_events_impl(bool ignore) override;
  Status set_always_on_top_impl(bool on_top) override;
  Status order_front_impl() override;
  Status present_impl(const shell::ActionProof& proof) override;
  Status set_accept_focus_impl(bool accept) override;
  Status navigate_impl(std::string url) override;
  Status eval_impl(std::string script) override;
  Status open_devtools_impl() override;
  Status toggle_devtools_impl() override;
  Status toggle_maximize_impl() override;
  Status start_dragging_impl() override;
  Result<bool> is_visible_impl() override;
  Result<bool> is_minimized_impl() override;
  Result<bool> is_maximized_impl() override;
  Result<bool> is_focused_impl() override;
  Result<shell::PhysicalSize> inner_size_impl() override;
  Result<shell::PhysicalSize> outer_size_impl() override;
  Result<shell::PhysicalPosition> outer_position_impl() override;
  Result<double> scale_factor_impl() override;
  Result<std::optional<shell::Monitor>> current_monitor_impl() override;
  Result<std::string> url_impl() override;
  Result<std::string> title_impl() override;
  Result<shell::WindowTraits> traits_impl() override;
  Result<shell::Rect> webview_bounds_impl() override;

 private:
  shell::PhysicalPosition middle() const;
  std::shared_ptr<HeadlessCore> core() const;

  WindowState state_;
};

}  // namespace selka::backends::headless
