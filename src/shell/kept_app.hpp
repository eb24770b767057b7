// The application that a system callback acts on, for subsystems the
// desktop calls back into outside any command. Kept weakly: a shell that has
// shut down is not kept alive by it, and a later start-up fills it again
// (the first one stays while it runs).
#pragma once

#include <memory>
#include <mutex>
#include <optional>

#include "shell/shell.hpp"

namespace selka::shell {

class KeptApp {
 public:
  void keep(const ShellHandle& app) {
    std::lock_guard lock(m_);
    if (core_.expired()) core_ = app.core();
  }
  std::optional<ShellHandle> get() const {
    std::lock_guard lock(m_);
    if (auto core = core_.lock()) return ShellHandle(std::move(core));
    return std::nullopt;
  }

 private:
  mutable std::mutex m_;
  std::weak_ptr<ShellCore> core_;
};

}  // namespace selka::shell
