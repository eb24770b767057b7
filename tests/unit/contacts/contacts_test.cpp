// Reading the address book on the simulated store: the access texts, the
// bounded wait for the prompt (on the virtual clock), the conversions and
// key order of the records, store errors with no partial list; the program's
// own answer on Linux; the privacy pane opened without holding the main
// thread.
#include <gtest/gtest.h>

#include <signal.h>

#include <future>
#include <thread>

#include "platform/facilities.hpp"
#include "contacts/contacts.hpp"
#include "json/record.hpp"
#include "platform/contacts/contacts.hpp"
#include "runtime/runtime.hpp"
#include "support/headless_app.hpp"
#include "support/patience.hpp"
#include "support/running_app.hpp"
#include "support/temp_home.hpp"
#include "../system_settings/opener_support.hpp"

namespace selka::contacts {
namespace {

using namespace std::chrono_literals;
namespace pc = platform::contacts;
using selka::testing::eventually;

// The refused-prompt path and the Linux no-access store both give this text. Its size at the end
// of the refusal test is in bytes, and the arrow takes three bytes in UTF-8.
const std::string DENIED =
    "Contacts access denied. Enable Selka in GNOME Settings \u2192 Online Accounts \u2192 Contacts.";
const std::string REQUEST_FAILED = "Contacts access request failed";

// Error payloads are JSON strings, so expected texts are encoded the same way, with quotes
// escaped.
std::string json_text(std::string_view s) { return json::write_compact(json::Value(std::string(s))); }

class ContactsTest : public selka::testing::TempHome {
 protected:
  // Every app started in a test reads the simulated store through the altered facilities, which
  // stay in force until TearDown.
  void SetUp() override {
    selka::testing::TempHome::SetUp();
    sim = std::make_shared<pc::SimulatedContacts>();
    facilities_.emplace(platform::FacilitiesScope::altered([&](platform::Facilities& f) { f.contacts = sim; }));
  }
  // The scope is dropped and the real clock restored before the temporary home goes, undoing
  // whatever a test installed.
  void TearDown() override {
    facilities_.reset();
    runtime::set_clock(nullptr);
    selka::testing::TempHome::TearDown();
  }
  std::shared_ptr<pc::SimulatedContacts> sim;
  std::optional<platform::FacilitiesScope> facilities_;
};

// Containers are read in order, and a record in two containers appears twice. An empty container
// adds nothing. Empty names become null and empty phone or email strings are dropped. Duplicates
// and spaces are kept as given, and keys are written in a fixed order.
TEST_F(ContactsTest, RecordsKeepTheStoresOrderTextsAndKeyOrder) {
  pc::Contact nameless{"c-1", "", "", {"", "+49 30 1234 567", "+49 30 1234 567"}, {"a@x.example", "", "a@x.example"}};
  pc::Contact ada{"c-2", "Ada", "Lovelace", {}, {}};
  pc::Contact given_only{"c-3", " Grace ", "", {" 1 "}, {"G@X.example "}};
  sim->set_containers({{"local", {nameless, ada}, std::nullopt},
                       {"empty", {}, std::nullopt},
                       {"exchange", {given_only, ada}, std::nullopt}});
  selka::testing::RunningApp app;
  ASSERT_TRUE(app.ready());
  auto out = app.call("get_os_contacts");
  EXPECT_TRUE(out.ok);
  EXPECT_EQ(out.payload_json,
            R"([{"id":"c-1","given_name":null,"family_name":null,"phones":["+49 30 1234 567","+49 30 1234 567"],)"
            R"("emails":["a@x.example","a@x.example"]},)"
            R"({"id":"c-2","given_name":"Ada","family_name":"Lovelace","phones":[],"emails":[]},)"
            R"({"id":"c-3","given_name":" Grace ","family_name":null,"phones":[" 1 "],"emails":["G@X.example "]},)"
            R"({"id":"c-2","given_name":"Ada","family_name":"Lovelace","phones":[],"emails":[]}])");
  sim->set_containers({});
  // With no containers the answer is an empty array, not an error.
  EXPECT_EQ(app.call("get_os_contacts").payload_json, "[]");
}

TEST_F(ContactsTest, RefusalsAndStoreErrorsAnswerOneTextAndNoList) {
  pc::StoreError broken{100, "The operation couldn\u2019t be completed.", "CNErrorDomain", {{"reason", "locked"}}};
  selka::testing::RunningApp app;
  ASSERT_TRUE(app.ready());

  sim->set_prompt(pc::Prompt::Deny);
  const std::size_t reads_before = sim->reads();
  EXPECT_EQ(app.call("get_os_contacts").payload_json, json_text(DENIED));
  EXPECT_EQ(sim->reads(), reads_before) << "a refused read never touches the store";

  // After access is granted, a failure to list containers fails the call with the store error's
  // code, description, domain and user info.
  sim->set_decision(true);
  sim->set_containers({{"one", {{"c-1", "A", "B", {"1"}, {}}}, std::nullopt}});
  sim->set_containers_error(broken);
  auto listing = app.call("get_os_contacts");
  EXPECT_FALSE(listing.ok);
  EXPECT_EQ(listing.payload_json,
            json_text("Failed to get containers: Error { code: 100, localized_description: \"The operation "
                      "couldn\u2019t be completed.\", domain: \"CNErrorDomain\", user_info: {\"reason\": \"locked\"} }"));

  sim->set_containers_error(std::nullopt);
  sim->set_containers({{"one", {{"c-1", "A", "B", {"1"}, {}}}, std::nullopt},
                       {"two", {}, pc::StoreError{2, "Gone", "CNErrorDomain", {}}}});
  // One container's fetch error discards the whole list, including the records "one" read
  // successfully.
  EXPECT_EQ(app.call("get_os_contacts").payload_json,
            json_text("Failed to fetch contacts: Error { code: 2, localized_description: \"Gone\", domain: "
                      "\"CNErrorDomain\", user_info: {} }"));
  EXPECT_EQ(DENIED.size(), 88u);
}

TEST_F(ContactsTest, TheAccessWaitIsBoundedAndAnUnansweredRequestFails) {
  auto clock = std::make_shared<runtime::VirtualClock>();
  runtime::set_clock(clock);
  selka::testing::HeadlessApp app;
  ASSERT_TRUE(app.start(selka::testing::minimal_definition()));

  sim->set_prompt(pc::Prompt::Never);
  // The read blocks on the prompt, so it runs on another thread.
  auto waiting = std::async(std::launch::async, [&] { return fetch_os_contacts(app.handle()); });
  // Both the prompt and the timer must be registered before the clock moves; otherwise advance
  // would fire nothing.
  ASSERT_TRUE(eventually([&] { return sim->pending_prompts() == 1 && clock->pending() == 1; }));
  // The bound is 300000 ms. One millisecond short of it the read is still waiting, and the last
  // millisecond ends it with REQUEST_FAILED.
  clock->advance(299'999ms);
  EXPECT_EQ(waiting.wait_for(20ms), std::future_status::timeout);
  clock->advance(1ms);
  ASSERT_EQ(waiting.wait_for(selka::testing::kPatience), std::future_status::ready);
  EXPECT_EQ(waiting.get().error(), REQUEST_FAILED);

  // Released unanswered: the read ends at once.
  sim->set_prompt(pc::Prompt::Drop);
  EXPECT_EQ(fetch_os_contacts(app.handle()).error(), REQUEST_FAILED);

  // Answered later: the read goes on with the answer.
  sim->set_prompt(pc::Prompt::Later);
  sim->set_containers({{"one", {{"c-9", "Z", "", {}, {}}}, std::nullopt}});
  auto later = std::async(std::launch::async, [&] { return fetch_os_contacts(app.handle()); });
  // The prompt that never answered is still kept by the system.
  ASSERT_TRUE(eventually([&] { return sim->pending_prompts() == 2; }));
  // Granting the pending prompts lets the blocked read go on and return the store's one record.
  sim->answer_prompts(true);
  auto answered = later.get();
  ASSERT_TRUE(answered.has_value());
  ASSERT_EQ(answered->size(), 1u);
  EXPECT_EQ((*answered)[0].id, "c-9");

  // Once the main thread takes no more work the request cannot be made.
  ASSERT_TRUE(app.stop().has_value());
  EXPECT_EQ(fetch_os_contacts(app.handle()).error(), REQUEST_FAILED);
}

TEST_F(ContactsTest, OnLinuxTheProgramAnswersAsAStoreWithoutAccess) {
  // This scope is nested inside the fixture's and takes precedence while it lives.
  platform::FacilitiesScope facilities(platform::FacilitiesScope::altered(
      [](platform::Facilities& f) { f.contacts = std::make_shared<pc::NoAccessContacts>(); }));
  selka::testing::RunningApp app;
  ASSERT_TRUE(app.ready());
  EXPECT_EQ(app.call("get_os_contacts").payload_json, json_text(DENIED));
}

TEST_F(ContactsTest, ThePrivacyPaneOpensWithoutHoldingTheMainThread) {
  test_opener::StandInOpener opener(root_ / "home");
  selka::testing::RunningApp app;
  ASSERT_TRUE(app.ready());
  // The opener is held so that the pane stays open while the call is answered.
  opener.hold();
  auto out = app.call("open_contacts_privacy_settings");
  EXPECT_TRUE(out.ok);
  EXPECT_EQ(out.payload_json, "null");
  auto record = opener.take_record();
  EXPECT_EQ(record["args"], "online-accounts");
  // Still running: the main thread answered without waiting for it.
  EXPECT_EQ(::kill(std::stoi(record.at("pid")), 0), 0);
  EXPECT_TRUE(app.call("get_initial_tray_menu_state").ok) << "the main thread is free";
  opener.release();
}

}  // namespace
}  // namespace selka::contacts
