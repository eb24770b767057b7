/*
 * Simulated idle inhibitions: inhibit() records the reason and raises a shared count, and each
 * Held it returns lowers the count when destroyed. Counts is shared, so an inhibition still has
 * its counter after the inhibitor itself is gone.
 */
#include "platform/idle_inhibit/idle_inhibit.hpp"

#include <mutex>

namespace selka::platform::idle_inhibit {

class SimulatedInhibitor::Held final : public Inhibition {
 public:
  explicit Held(std::shared_ptr<Counts> counts) : counts_(std::move(counts)) {}
  ~Held() override {
    std::lock_guard l(counts_->m);
    --counts_->held;
  }

 private:
  std::shared_ptr<Counts> counts_;
};

std::unique_ptr<Inhibition> SimulatedInhibitor::inhibit(const std::string& reason) {
  std::lock_guard l(counts_->m);
  counts_->reasons.push_back(reason);
  ++counts_->held;
  return std::make_unique<Held>(counts_);
}

std::vector<std::string> SimulatedInhibitor::reasons() {
  std::lock_guard l(counts_->m);
  return counts_->reasons;
}

int SimulatedInhibitor::held() {
  std::lock_guard l(counts_->m);
  return counts_->held;
}

}  // namespace selka::platform::idle_inhibit
