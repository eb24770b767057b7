// The settings panes: each pane command starts the settings program by its
// absolute path with the pane's name, detached: no zombie is left, the
// program holds nothing but its standard streams (on /dev/null) in a
// session of its own, and a program that cannot start is reported with the
// system's text.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include "platform/facilities.hpp"
#include "json/record.hpp"
#include "opener_support.hpp"
#include "support/running_app.hpp"
#include "support/temp_home.hpp"
#include "system_settings/system_settings.hpp"
#include "util/detached.hpp"

namespace selka::system_settings {
namespace {

using test_opener::StandInOpener;

std::string json_text(std::string_view s) { return json::write_compact(json::Value(std::string(s))); }

class Panes : public selka::testing::TempHome {
 protected:
  std::filesystem::path home() const { return root_ / "home"; }
};

TEST_F(Panes, EachCommandOpensItsPaneAndAnswersWithoutWaiting) {
  StandInOpener opener(home());
  selka::testing::RunningApp app;
  ASSERT_TRUE(app.ready());
  const std::vector<std::pair<std::string, std::string>> panes = {
      {"open_notification_settings", "notifications"},
      {"open_microphone_settings", "microphone"},
      {"open_accessibility_settings", "universal-access"},
      {"open_calendars_privacy_settings", "online-accounts"},
      {"open_contacts_privacy_settings", "online-accounts"},
  };
  for (const auto& [command, pane] : panes) {
    SCOPED_TRACE(command);
    // The settings window stays open after the answer: nothing waits for it.
    opener.hold();
    auto out = app.call(command);
    EXPECT_TRUE(out.ok);
    EXPECT_EQ(out.payload_json, "null");
    auto record = opener.take_record();
    EXPECT_EQ(record["args"], pane);
    const pid_t pid = std::stoi(record.at("pid"));
    EXPECT_EQ(::kill(pid, 0), 0) << "the answer came after the settings program ended";
    opener.release();
  }
  EXPECT_EQ(test_opener::zombie_children(), 0);
}

TEST_F(Panes, TheProgramHoldsOnlyItsStandardStreamsInASessionOfItsOwn) {
  StandInOpener opener(home());
  // Descriptors this process holds without close-on-exec, as the agent
  // bridge's listening socket or a library's pipe might be.
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const int high = ::fcntl(pipe_fds[0], F_DUPFD, 900);
  ASSERT_GE(high, 900);

  ASSERT_TRUE(open(2).has_value());
  auto record = opener.take_record();
  EXPECT_EQ(record["args"], "universal-access");
  EXPECT_EQ(record["fds"], "0=/dev/null 1=/dev/null 2=/dev/null");
  EXPECT_EQ(record["sid"], record["pid"]) << "not a session of its own";
  EXPECT_EQ(test_opener::zombie_children(), 0);
  ::close(listener);
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
  ::close(high);
}

TEST_F(Panes, AProgramThatCannotStartIsReportedWithTheSystemsText) {
  const auto missing = home() / "no-such-settings";
  const auto not_executable = home() / "settings.txt";
  std::ofstream(not_executable) << "#!/bin/sh\n";
  ::chmod(not_executable.c_str(), 0644);
  struct Case {
    std::string opener, text;
  };
  const std::vector<Case> cases = {
      {missing.string(), "No such file or directory (os error 2)"},
      {not_executable.string(), "Permission denied (os error 13)"},
      {home().string(), "Permission denied (os error 13)"},
      // Never looked up through the search path, where "true" would be found.
      {"true", "No such file or directory (os error 2)"},
      {"", "No such file or directory (os error 2)"},
  };
  selka::testing::RunningApp app;
  ASSERT_TRUE(app.ready());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.opener);
    platform::FacilitiesScope opener(
        platform::FacilitiesScope::altered([&](platform::Facilities& f) { f.settings_opener = c.opener; }));
    EXPECT_EQ(open(0).error(), c.text);
    auto out = app.call("open_notification_settings");
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.payload_json, json_text(c.text));
    EXPECT_EQ(app.call("open_contacts_privacy_settings").payload_json, json_text(c.text));
  }
  EXPECT_EQ(test_opener::zombie_children(), 0);
}

}  // namespace
}  // namespace selka::system_settings
