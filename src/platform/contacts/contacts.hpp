// The user's address book as the program sees it: an access request and the
// contacts of each container. Linux has no such store for the program to
// read: the application answers as a system on which access was refused, and
// the simulator plays a full one for tests and the harness.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/simulator.hpp"

namespace selka::platform {
class SystemThread;
}

namespace selka::platform::contacts {

struct Contact {
  std::string identifier;
  std::string given_name;
  std::string family_name;
  std::vector<std::string> phone_numbers;    // each number's text as stored
  std::vector<std::string> email_addresses;  // as stored
};

// An error the store reports.
struct StoreError {
  std::int64_t code = 0;
  std::string localized_description;
  std::string domain;
  std::map<std::string, std::string> user_info;
};

// Called once with the granted flag, on a thread of the system's choosing;
// may also be released uncalled.
using GrantedHandler = std::move_only_function<void(bool granted)>;

class ContactsSystem {
 public:
  virtual ~ContactsSystem() = default;
  // Returns at once; the handler runs once the user or the system answered.
  // Called on the main thread.
  virtual void request_access(GrantedHandler handler) = 0;
  // Container identifiers in the store's order.
  virtual std::expected<std::vector<std::string>, StoreError> containers() = 0;
  // The contacts of one container, in the store's order.
  virtual std::expected<std::vector<Contact>, StoreError> contacts_in(const std::string& container) = 0;
};

// Linux: no address book the program may read; every request is refused.
class NoAccessContacts final : public ContactsSystem {
 public:
  void request_access(GrantedHandler handler) override;
  std::expected<std::vector<std::string>, StoreError> containers() override;
  std::expected<std::vector<Contact>, StoreError> contacts_in(const std::string& container) override;
};

enum class Prompt { Grant, Deny, Later, Never, Drop };

struct Container {
  std::string identifier;
  std::vector<Contact> contacts;
  std::optional<StoreError> error;  // reading its contacts fails with this
};

// An address book in process. Starts undecided and empty.
class SimulatedContacts final : public ContactsSystem, public Simulator {
 public:
  SimulatedContacts();
  ~SimulatedContacts() override;

  void request_access(GrantedHandler handler) override;
  std::expected<std::vector<std::string>, StoreError> containers() override;
  std::expected<std::vector<Contact>, StoreError> contacts_in(const std::string& container) override;

  // ---- the system side ----
  // The user's decision so far: none (undecided), granted or refused.
  void set_decision(std::optional<bool> granted);
  // How an undecided user answers the prompt.
  void set_prompt(Prompt prompt);
  void set_containers(std::vector<Container> containers);
  // Listing the containers fails with this (none: it works).
  void set_containers_error(std::optional<StoreError> error);
  // The user answers every waiting prompt; answers how many were waiting.
  std::size_t answer_prompts(bool granted);
  std::size_t pending_prompts();
  std::size_t requests();
  std::size_t reads();  // containers listed or read so far

 private:
  std::mutex m_;
  std::optional<bool> decision_;
  Prompt prompt_ = Prompt::Grant;
  std::vector<Container> containers_;
  std::optional<StoreError> containers_error_;
  std::vector<GrantedHandler> pending_;
  std::size_t requests_ = 0;
  std::size_t reads_ = 0;
  std::unique_ptr<SystemThread> thread_;
};

}  // namespace selka::platform::contacts
