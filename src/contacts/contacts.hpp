// The page's read of the user's address book: an access request made on
// the main thread, then every contact of every container.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "commands/registry.hpp"
#include "json/value.hpp"
#include "platform/contacts/contacts.hpp"
#include "shell/shell.hpp"

namespace selka::contacts {

struct OsContact {
  std::string id;
  std::optional<std::string> given_name;
  std::optional<std::string> family_name;
  std::vector<std::string> phones;
  std::vector<std::string> emails;
};

// Keys id, given_name, family_name, phones, emails, in this order.
json::Value to_json(const OsContact& contact);

// How long the read waits for the user's answer to the access prompt.
inline constexpr std::chrono::seconds ACCESS_WAIT{300};

// The phone numbers and addresses as stored, empty ones left out.
std::vector<std::string> non_empty_texts(const std::vector<std::string>& texts);

// "Error { code: N, localized_description: \"...\", domain: \"...\",
// user_info: {...} }".
std::string describe(const platform::contacts::StoreError& error);

// Blocks the calling thread (never the main thread): asks for access on the
// main thread, then reads every container.
Result<std::vector<OsContact>> fetch_os_contacts(const shell::ShellHandle& app);
Status open_contacts_privacy_settings();

// get_os_contacts and open_contacts_privacy_settings.
std::vector<commands::CommandDescriptor> commands();

}  // namespace selka::contacts
