// Page calls made by hand for the registry's tests: each answer lands in a
// future the test reads.
#pragma once

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "json/record.hpp"
#include "shell/shell.hpp"

namespace selka::commands::test {

using Outcome = std::pair<bool, std::string>;  // ok, JSON text

// A call whose answer lands in a future.
struct Pending {
  shell::CommandCall call;
  std::shared_ptr<std::promise<Outcome>> promise = std::make_shared<std::promise<Outcome>>();
  std::future<Outcome> future = promise->get_future();
};

inline Pending make_call(std::string command, std::optional<std::string> args_json,
                  std::optional<std::vector<std::uint8_t>> bytes = std::nullopt) {
  Pending p;
  p.call.command = std::move(command);
  p.call.window_label = "main";
  if (bytes) {
    p.call.bytes = std::move(bytes);
  } else {
    auto parsed = json::parse(*args_json);
    EXPECT_TRUE(parsed.has_value()) << *args_json;
    p.call.args = std::make_shared<const json::Value>(parsed ? *parsed : json::Value());
  }
  p.call.reply = shell::Reply([promise = p.promise](bool ok, std::string payload) {
    promise->set_value({ok, std::move(payload)});
  });
  return p;
}

inline std::string json_text(std::string_view s) { return json::write_compact(json::Value(std::string(s))); }

}  // namespace selka::commands::test
