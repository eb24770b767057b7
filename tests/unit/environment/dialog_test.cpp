// The "Subdomain" dialog of the application menu, driven as a user would.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "platform/facilities.hpp"
#include "environment/subdomain.hpp"
#include "environment_app.hpp"
#include "platform/search_index/search_index.hpp"
#include "selka_build_config.hpp"

namespace selka::environment::subdomain {
namespace {

using backends::headless::DialogAnswer;

// The fixture drives the application menu's "subdomain" item with queued answers. It returns only
// the dialogs and restarts the user would notice.
class SubdomainDialog : public EnvironmentApp {
 protected:
  // Runs the dialog with these answers; returns the dialogs and restarts it
  // caused, as "prompt <initial text>", "alert <title> | <text>", "restart".
  std::vector<std::string> run_dialog(std::vector<DialogAnswer> answers) {
    (void)backend_->take_log();
    // Answers are used in order, one per prompt. The take_log just before clears earlier entries,
    // so only this activation's steps are read.
    backend_->queue_dialog_answers(std::move(answers));
    EXPECT_TRUE(backend_->activate_menu("subdomain").has_value());
    std::vector<std::string> seen;
    for (const auto& entry : backend_->take_log()) {
      const std::string op = entry.value("op", "");
      if (op == "prompt") {
        // Every prompt must carry the fixed title, message, Apply and Cancel labels; only its
        // initial text varies.
        EXPECT_EQ(entry["title"], kDialogTitle);
        EXPECT_EQ(entry["message"], kDialogText);
        EXPECT_EQ(entry["ok_label"], "Apply");
        EXPECT_EQ(entry["cancel_label"], "Cancel");
        seen.push_back("prompt " + entry["initial_text"].get<std::string>());
      } else if (op == "alert") {
        seen.push_back("alert " + entry["title"].get<std::string>() + " | " + entry["text"].get<std::string>());
      } else if (op == "restart") {
        seen.push_back("restart");
      }
    }
    return seen;
  }
  using Seen = std::vector<std::string>;
};

TEST_F(SubdomainDialog, CancelChangesNothing) {
  start();
  // Cancelling at the first prompt writes no file.
  EXPECT_EQ(run_dialog({DialogAnswer::cancel()}), Seen{"prompt " + B});
  EXPECT_EQ(read_subdomain_file(), std::nullopt);
}

TEST_F(SubdomainDialog, InvalidInputWarnsAndAsksAgainWithTheUsersText) {
  start();
  // " Bad_Host " is trimmed and lower-cased for the check, so the alert names bad_host. The next
  // prompt offers the text as typed, spaces included, which is why "prompt  Bad_Host " has two
  // spaces. A host with a port gets its own alert, and Cancel ends the loop.
  EXPECT_EQ(run_dialog({DialogAnswer::with_text(" Bad_Host "), DialogAnswer::with_text("acme:8443"),
                        DialogAnswer::cancel()}),
            (Seen{"prompt " + B, "alert That is not a Selka address. | bad_host is not a valid subdomain name.",
                  "prompt  Bad_Host ",
                  "alert That is not a Selka address. | Leave the port out \u2014 Selka always uses https.",
                  "prompt acme:8443"}));
  EXPECT_EQ(read_subdomain_file(), std::nullopt);
}

TEST_F(SubdomainDialog, TheSameHostDoesNotRestart) {
  const std::string stored = "{\"host\":\"ACME\"}";
  write_subdomain_file(stored);
  start();
  // The stored "ACME" is shown lower-cased. A URL with scheme, capitals and a trailing slash
  // naming the same host counts as no change, so nothing restarts.
  EXPECT_EQ(run_dialog({DialogAnswer::with_text("HTTPS://Acme." + B + "/")}), Seen{"prompt acme." + B});
  // An ok answer submits the field unchanged, and the file keeps its exact bytes.
  EXPECT_EQ(run_dialog({DialogAnswer::ok()}), Seen{"prompt acme." + B});  // the field as shown
  EXPECT_EQ(read_subdomain_file(), stored);
}

TEST_F(SubdomainDialog, ASaveFailureWarnsAndDoesNotRestart) {
  // A directory at the file's path makes the save fail. The system's error text is shown in the
  // alert.
  std::filesystem::create_directories(subdomain_file());  // a folder where the file goes
  start();
  EXPECT_EQ(run_dialog({DialogAnswer::with_text("sales")}),
            (Seen{"prompt " + B, "alert Selka could not save the subdomain. | Is a directory (os error 21)"}));
  EXPECT_TRUE(std::filesystem::is_directory(subdomain_file()));
  // Still running.
  EXPECT_EQ(main_url(), "https://" + B + "/");
}

TEST_F(SubdomainDialog, SuccessWritesTheExactBytesAndRestarts) {
  start();
  // Spaces and case are dropped before saving. The file holds two-space indented JSON with no
  // final newline. The restart ends this run with status 0 before the next start.
  EXPECT_EQ(run_dialog({DialogAnswer::with_text("  Sales.ACME." + B + "  ")}), (Seen{"prompt " + B, "restart"}));
  EXPECT_EQ(app_->wait_finished(), 0);
  EXPECT_EQ(read_subdomain_file(), "{\n  \"host\": \"sales.acme." + B + "\"\n}");
  // The next start loads the new environment.
  start();
  EXPECT_EQ(main_url(), "https://sales.acme." + B + "/");
}

// The search index as the system's, noting when its full wipe is asked for
// among the dialog's steps.
class NotingIndex : public platform::search_index::Index {
 public:
  // at_wipe runs at each delete_all, before the simulation does the wipe.
  explicit NotingIndex(std::function<void()> at_wipe) : at_wipe_(std::move(at_wipe)) {}
  bool is_indexing_available() override { return true; }
  bool is_served() override { return true; }
  void delete_domains(std::vector<std::string> d, platform::search_index::Completion done) override {
    sim_.delete_domains(std::move(d), std::move(done));
  }
  void index_items(std::vector<platform::search_index::Item> i, platform::search_index::Completion done) override {
    sim_.index_items(std::move(i), std::move(done));
  }
  void delete_all(platform::search_index::Completion done) override {
    at_wipe_();
    sim_.delete_all(std::move(done));
  }
  // It is public so the test can hold the simulation.
  platform::search_index::SimulatedIndex sim_;

 private:
  std::function<void()> at_wipe_;
};

// Another company's items must not stay searchable: once the new host is
// saved, the whole index is wiped (the marker pending, keeping the host it
// was written for), and only then does the application restart.
TEST_F(SubdomainDialog, ANewHostWipesTheSearchIndexBeforeTheRestart) {
  // The marker records the host the index was built for and whether a wipe is pending.
  const auto marker = data_dir() / "spotlight-index.json";
  std::filesystem::create_directories(data_dir());
  std::ofstream(marker) << "{\n  \"host\": \"" + B + "\",\n  \"is_wipe_pending\": false\n}";
  start();
  (void)backend_->take_log();
  std::vector<std::string> steps;
  // note_log moves prompt and restart entries into steps. Calling it inside the wipe callback
  // keeps their order relative to "saved" and "wipe".
  const auto note_log = [&] {
    for (const auto& entry : backend_->take_log()) {
      const std::string op = entry.value("op", "");
      if (op == "prompt" || op == "restart") steps.push_back(op);
    }
  };
  auto index = std::make_shared<NotingIndex>([&] {
    note_log();
    // "saved" is noted only if the file already names the new host when the wipe is asked for.
    if (read_subdomain_file() && read_subdomain_file()->find("acme." + B) != std::string::npos)
      steps.push_back("saved");
    steps.push_back("wipe");
  });
  index->sim_.hold(true);
  platform::FacilitiesScope facilities(
      platform::FacilitiesScope::altered([&](platform::Facilities& f) { f.search_index = index; }));
  backend_->queue_dialog_answers({DialogAnswer::with_text("acme")});
  EXPECT_TRUE(backend_->activate_menu("subdomain").has_value());
  note_log();
  // The order must be prompt, file saved, wipe requested, then restart.
  EXPECT_EQ(steps, (Seen{"prompt", "saved", "wipe", "restart"}));
  EXPECT_EQ(app_->wait_finished(), 0);
  std::ifstream in(marker);
  // After the exit the marker still names the old host, now with a wipe pending.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}),
            "{\n  \"host\": \"" + B + "\",\n  \"is_wipe_pending\": true\n}");
}

// A company file that cannot be used leaves start-up on the base domain.
TEST_F(SubdomainDialog, UnusableFilesStartOnTheBaseDomain) {
  // Three unusable files are tried: a host with a byte outside UTF-8, a JSON array instead of an
  // object, and 1 << 20 = 1048576 opening braces.
  const std::string stored[] = {"{\"host\":\"ac\xFF\"}", "[\"bad_host\"]", std::string(1 << 20, '{')};
  for (const auto& bytes : stored) {
    write_subdomain_file(bytes);
    start();
    EXPECT_EQ(main_url(), "https://" + B + "/");
    // Stopping between starts makes each start read the file afresh.
    stop();
  }
  std::filesystem::remove(subdomain_file());
  // A directory at the path is unusable too, yet the dialog still opens with its usual text.
  std::filesystem::create_directories(subdomain_file());
  start();
  EXPECT_EQ(main_url(), "https://" + B + "/");
  EXPECT_EQ(run_dialog({DialogAnswer::cancel()}), Seen{"prompt " + B});
}

TEST_F(SubdomainDialog, OffTheMainThreadItDoesNothing) {
  start();
  (void)backend_->take_log();
  backend_->queue_dialog_answers({DialogAnswer::with_text("sales")});
  // prompt called from the test thread logs no prompt, consumes nothing and writes no file.
  prompt(handle());
  EXPECT_TRUE(log_of("prompt").empty());
  EXPECT_EQ(read_subdomain_file(), std::nullopt);
}

}  // namespace
}  // namespace selka::environment::subdomain
