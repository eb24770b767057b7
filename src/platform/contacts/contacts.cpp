/*
 * Provides two contact stores: one that refuses access and knows no container, and an in-process
 * simulator whose state tests set through its system-side methods. One mutex guards all of the
 * simulator's state. request_access answers from the stored decision, or else from the configured
 * prompt. Every answer goes to the simulator's own SystemThread rather than being called inside
 * request_access. Handlers parked by a Later or Never prompt wait in pending_ until
 * answer_prompts, which also records the decision.
 */
#include "platform/contacts/contacts.hpp"

#include "platform/system_thread.hpp"

namespace selka::platform::contacts {

namespace {

// The error both stores give for a container id they do not hold; the id is quoted in the
// description.
StoreError unknown_container(const std::string& id) {
  return {200, "The container " + id + " does not exist.", "CNErrorDomain", {}};
}

}  // namespace

// ---- no access ------------------------------------------------------------------

void NoAccessContacts::request_access(GrantedHandler handler) { handler(false); }
// An empty list, not an error: a default-built expected holds an empty vector.
std::expected<std::vector<std::string>, StoreError> NoAccessContacts::containers() { return {}; }
std::expected<std::vector<Contact>, StoreError> NoAccessContacts::contacts_in(const std::string& container) {
  return std::unexpected(unknown_container(container));
}

// ---- simulator ------------------------------------------------------------------

SimulatedContacts::SimulatedContacts() : thread_(std::make_unique<SystemThread>()) {}
SimulatedContacts::~SimulatedContacts() = default;

void SimulatedContacts::request_access(GrantedHandler handler) {
  std::unique_lock lock(m_);
  ++requests_;
  std::optional<bool> answer = decision_;
  // A stored decision skips the prompt, so once one is set, later requests answer the same way
  // whatever prompt_ says.
  if (!answer) {
    switch (prompt_) {
      case Prompt::Grant:
      case Prompt::Deny:
        // Grant and Deny are remembered, so a later set_prompt does not change the answer to the
        // next request.
        answer = decision_ = prompt_ == Prompt::Grant;
        break;
      case Prompt::Later:
      case Prompt::Never:
        // The handler is parked; only answer_prompts releases it.
        pending_.push_back(std::move(handler));
        return;
      case Prompt::Drop:
        lock.unlock();
        // The handler is moved into the task and destroyed there uncalled, which the
        // GrantedHandler contract allows.
        thread_->post([h = std::move(handler)]() mutable { auto released = std::move(h); });
        return;
    }
  }
  // Posting happens after unlocking, so the mutex is not held during the post.
  lock.unlock();
  thread_->post([h = std::move(handler), granted = *answer]() mutable { h(granted); });
}

std::expected<std::vector<std::string>, StoreError> SimulatedContacts::containers() {
  std::lock_guard lock(m_);
  ++reads_;
  // A listing error wins over the containers, and the read is counted even when it fails.
  if (containers_error_) return std::unexpected(*containers_error_);
  std::vector<std::string> ids;
  for (const auto& c : containers_) ids.push_back(c.identifier);
  return ids;
}

std::expected<std::vector<Contact>, StoreError> SimulatedContacts::contacts_in(const std::string& container) {
  std::lock_guard lock(m_);
  ++reads_;
  // The first container with a matching id answers; a later duplicate id is never reached.
  for (const auto& c : containers_) {
    if (c.identifier != container) continue;
    if (c.error) return std::unexpected(*c.error);
    return c.contacts;
  }
  return std::unexpected(unknown_container(container));
}

void SimulatedContacts::set_decision(std::optional<bool> granted) {
  std::lock_guard lock(m_);
  decision_ = granted;
}

void SimulatedContacts::set_prompt(Prompt prompt) {
  std::lock_guard lock(m_);
  prompt_ = prompt;
}

void SimulatedContacts::set_containers(std::vector<Container> containers) {
  std::lock_guard lock(m_);
  containers_ = std::move(containers);
}

void SimulatedContacts::set_containers_error(std::optional<StoreError> error) {
  std::lock_guard lock(m_);
  containers_error_ = std::move(error);
}

std::size_t SimulatedContacts::answer_prompts(bool granted) {
  std::vector<GrantedHandler> waiting;
  {
    std::lock_guard lock(m_);
    // Swapping under the lock empties pending_ at once, so a request arriving during the posts
    // below waits for the next answer_prompts.
    waiting.swap(pending_);
    // With nothing waiting the decision is left alone, so answer_prompts(true) with no prompt open
    // returns 0 and changes nothing.
    if (!waiting.empty()) decision_ = granted;
  }
  const std::size_t n = waiting.size();
  for (auto& h : waiting) thread_->post([h = std::move(h), granted]() mutable { h(granted); });
  return n;
}

std::size_t SimulatedContacts::pending_prompts() {
  std::lock_guard lock(m_);
  return pending_.size();
}

std::size_t SimulatedContacts::requests() {
  std::lock_guard lock(m_);
  return requests_;
}

std::size_t SimulatedContacts::reads() {
  std::lock_guard lock(m_);
  return reads_;
}

}  // namespace selka::platform::contacts
