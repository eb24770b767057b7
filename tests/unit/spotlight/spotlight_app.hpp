// The whole program on the headless shell with the simulated search index
// as the system's, in a temporary HOME; the page's calls go through the
// real bridge from "main".
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/facilities.hpp"
#include "platform/search_index/search_index.hpp"
#include "selka_build_config.hpp"
#include "spotlight/spotlight.hpp"
#include "support/on_main.hpp"
#include "support/running_app.hpp"
#include "support/temp_home.hpp"

namespace selka::spotlight {

namespace si = ::selka::platform::search_index;

inline const std::string kBase(BASE_DOMAIN);
inline std::string domain_of(const std::string& host, const std::string& kind) {
  return "com.drennet.selka." + host + "." + kind;
}

class SpotlightApp : public selka::testing::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    reset_open_state();
    use_index(index_);
  }
  void TearDown() override {
    app_.reset();
    index_->release_all();
    index_scope_.reset();
    reset_open_state();
    TempHome::TearDown();
  }

  void start() {
    app_ = std::make_unique<selka::testing::RunningApp>(std::vector<std::string>{"selka"});
    ASSERT_TRUE(app_->ready());
    (void)app_->backend.take_events();
  }

  void on_main(const std::function<void(shell::ShellHandle)>& fn) { selka::testing::on_main(app_->handle(), fn); }

  // "ok <json>" or "err <json>", once the index's completions so far ran.
  std::string call(std::string command, std::string args = "{}") {
    auto out = app_->call(std::move(command), std::move(args));
    index_->settle();
    return (out.ok ? "ok " : "err ") + out.payload_json;
  }

  // "spotlight-open" events, as "target payload".
  std::vector<std::string> opened_events() {
    on_main([](shell::ShellHandle) {});
    std::vector<std::string> out;
    for (const auto& e : app_->backend.take_events())
      if (e.name == "spotlight-open") out.push_back(e.target + " " + e.payload_json.value_or("null"));
    return out;
  }

  std::filesystem::path marker_path() const { return data_dir() / "spotlight-index.json"; }
  std::optional<std::string> marker() const {
    std::ifstream in(marker_path(), std::ios::binary);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  void put_marker(const std::string& text) const {
    std::filesystem::create_directories(data_dir());
    std::ofstream(marker_path(), std::ios::binary) << text;
  }
  static std::string marker_for(const std::string& host, bool pending) {
    return "{\n  \"host\": \"" + host + "\",\n  \"is_wipe_pending\": " + (pending ? "true" : "false") + "\n}";
  }

  // The index of the facilities in force until the test ends.
  void use_index(std::shared_ptr<si::Index> index) {
    index_scope_.reset();
    index_scope_.emplace(::selka::platform::FacilitiesScope::altered(
        [&](::selka::platform::Facilities& f) { f.search_index = std::move(index); }));
  }

  std::shared_ptr<si::SimulatedIndex> index_ = std::make_shared<si::SimulatedIndex>();
  std::optional<::selka::platform::FacilitiesScope> index_scope_;
  std::unique_ptr<selka::testing::RunningApp> app_;
};

}  // namespace selka::spotlight
