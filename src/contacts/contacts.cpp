/*
 * Reads the user's address book for the page. The get_os_contacts command runs on the blocking
 * pool and calls fetch_os_contacts. That function posts the access request to the main thread and
 * waits on a oneshot channel for the answer, bounded by ACCESS_WAIT. Once access is granted, it
 * walks each container's contacts into OsContact values. The command then turns them into a JSON
 * array. Store failures come back as text built by describe, and the first failure ends the whole
 * read.
 */
#include "contacts/contacts.hpp"

#include <fmt/format.h>

#include "json/record.hpp"
#include "platform/facilities.hpp"
#include "platform/settings_panes/settings_panes.hpp"
#include "runtime/sync.hpp"

namespace selka::contacts {

namespace pc = platform::contacts;

namespace {

constexpr std::string_view REQUEST_FAILED = "Contacts access request failed";
constexpr std::string_view DENIED =
    "Contacts access denied. Enable Selka in GNOME Settings \u2192 Online Accounts \u2192 Contacts.";

// An empty stored name becomes an absent value, so the page never receives an empty-string name.
std::optional<std::string> name_or_null(const std::string& name) {
  if (name.empty()) return std::nullopt;
  return name;
}

// Writes the text as a compact JSON string, quoted and escaped, so keys and values in describe
// read unambiguously.
std::string quoted_text(std::string_view text) { return json::write_compact(json::Value(std::string(text))); }

}  // namespace

json::Value to_json(const OsContact& c) {
  json::Value out = json::Value::object();
  out["id"] = c.id;
  out["given_name"] = json::to_value(c.given_name);
  out["family_name"] = json::to_value(c.family_name);
  out["phones"] = json::to_value(c.phones);
  out["emails"] = json::to_value(c.emails);
  return out;
}

std::vector<std::string> non_empty_texts(const std::vector<std::string>& texts) {
  std::vector<std::string> out;
  for (const auto& t : texts)
    if (!t.empty()) out.push_back(t);
  return out;
}

std::string describe(const pc::StoreError& error) {
  std::string info;
  // Each user_info pair becomes "key": "value", with ", " between pairs. For example, {a: b, c: d}
  // gives "a": "b", "c": "d" inside the braces.
  for (const auto& [key, value] : error.user_info) info += std::string(info.empty() ? "" : ", ") + quoted_text(key) + ": " + quoted_text(value);
  return fmt::format("Error {{ code: {}, localized_description: {}, domain: {}, user_info: {{{}}} }}", error.code,
                     quoted_text(error.localized_description), quoted_text(error.domain), info);
}

Result<std::vector<OsContact>> fetch_os_contacts(const shell::ShellHandle& app) {
  auto [tx, rx] = runtime::oneshot<bool>();
  auto posted = app.run_on_main([tx = std::move(tx)]() mutable {
    platform::facilities()->contacts->request_access(
        [tx = std::move(tx)](bool granted) mutable { (void)tx.send(granted); });
  });
  // If the request cannot be posted to the main thread, nobody could ever answer, so the read
  // fails at once instead of waiting out ACCESS_WAIT.
  if (!posted) return fail(REQUEST_FAILED);
  // Bounded like the calendar request: a prompt that never answers ends the
  // read instead of holding a thread for the rest of the process.
  auto granted = runtime::wait_until_clock(rx, std::chrono::duration_cast<runtime::Duration>(ACCESS_WAIT));
  // No answer within the wait reads as a failed request. A false answer is the only path to the
  // denied text.
  if (!granted) return fail(REQUEST_FAILED);
  if (!*granted) return fail(DENIED);

  auto system = platform::facilities()->contacts;
  auto containers = system->containers();
  if (!containers) return fail("Failed to get containers: " + describe(containers.error()));
  std::vector<OsContact> out;
  for (const auto& container : *containers) {
    auto contacts = system->contacts_in(container);
    // One failing container ends the read, and contacts already gathered from earlier containers
    // are dropped.
    if (!contacts) return fail("Failed to fetch contacts: " + describe(contacts.error()));
    // Output order is container order, then the store's order within each container.
    for (const auto& c : *contacts)
      out.push_back({c.identifier, name_or_null(c.given_name), name_or_null(c.family_name),
                     non_empty_texts(c.phone_numbers), non_empty_texts(c.email_addresses)});
  }
  return out;
}

Status open_contacts_privacy_settings() {
  return platform::settings_panes::open(platform::settings_panes::Pane::Contacts);
}

std::vector<commands::CommandDescriptor> commands() {
  using commands::Handle;
  using commands::make_command;
  using commands::Mode;
  std::vector<commands::CommandDescriptor> rows;
  // Waits for the user's answer to the prompt: on the blocking pool.
  rows.push_back(make_command(
      "get_os_contacts", Mode::Blocking,
      [](const shell::ShellHandle& app) -> Result<json::Value> {
        auto contacts = fetch_os_contacts(app);
        // The error text is passed to the page unchanged.
        if (!contacts) return std::unexpected(std::move(contacts.error()));
        json::Value out = json::Value::array();
        for (const auto& c : *contacts) out.push_back(to_json(c));
        return out;
      },
      Handle{}));
  // Answered on the main thread, which it holds only while the settings
  // program is started: nothing waits for the program to end.
  rows.push_back(make_command("open_contacts_privacy_settings", Mode::Sync, open_contacts_privacy_settings));
  return rows;
}

}  // namespace selka::contacts
