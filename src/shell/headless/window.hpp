// A headless window: its state lives on the main thread; requests and queries
// from other threads travel through the core's main queue.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "shell/headless/headless.hpp"

namespace selka::shell::headless {

class HeadlessCore;

class HeadlessWindow final : public Window, public std::enable_shared_from_this<HeadlessWindow> {
 public:
  HeadlessWindow(std::weak_ptr<HeadlessCore> core, WindowState initial);

  const std::string& label() const override { return label_; }
  Status show() override;
  Status hide() override;
  Status set_focus() override;
  Status unminimize() override;
  Status minimize() override;
  Status close() override;
  Status center() override;
  Status set_size(LogicalSize size) override;
  Status set_physical_size(PhysicalSize size) override;
  Status set_position(LogicalPosition position) override;
  Status set_physical_position(PhysicalPosition position) override;
  Status set_title(std::string title) override;
  Status set_opacity(double alpha) override;
  Status set_ignore_cursor_events(bool ignore) override;
  Status set_always_on_top(bool on_top) override;
  Status navigate(std::string url) override;
  Status eval(std::string script) override;
  Status open_devtools() override;
  Result<bool> is_visible() override;
  Result<bool> is_minimized() override;
  Result<bool> is_maximized() override;
  Result<bool> is_focused() override;
  Result<PhysicalSize> inner_size() override;
  Result<PhysicalSize> outer_size() override;
  Result<PhysicalPosition> outer_position() override;
  Result<double> scale_factor() override;
  Result<std::optional<Monitor>> current_monitor() override;
  Result<std::string> url() override;
  Result<std::string> title() override;

  // Main thread only.
  WindowState& state() { return state_; }
  bool alive() const { return alive_.load(); }
  void mark_destroyed() { alive_ = false; }
  // Size and position changes, with the window events a real shell sends.
  void resize_to(PhysicalSize size);
  void move_to(PhysicalPosition position);

 private:
  // A state change: a request in the log, applied on the main thread.
  Status change(std::string_view op, json::Value details, std::move_only_function<void(HeadlessWindow&)> apply);
  template <class T>
  Result<T> read(std::string_view op, std::move_only_function<T(HeadlessWindow&)> get);

  std::weak_ptr<HeadlessCore> core_;
  std::string label_;
  WindowState state_;
  std::atomic<bool> alive_{true};  // written on the main thread only
};

}  // namespace selka::shell::headless
