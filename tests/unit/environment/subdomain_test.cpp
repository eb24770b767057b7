/*
 * Tests how a saved subdomain file rewrites the configured main URL. apply_to_config puts the
 * lower-cased subdomain in front of the base domain, and leaves the URL as it is when there is no
 * file, when the file names the base domain itself, or when the configuration has no main URL.
 * TempHome gives each test a home in which the file starts absent.
 */
#include "environment/subdomain.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "config/configuration.hpp"
#include "selka_build_config.hpp"
#include "support/temp_home.hpp"

namespace selka::environment::subdomain {
namespace {

const std::string B(BASE_DOMAIN);

class SubdomainFiles : public selka::testing::TempHome {};

// A configuration as start-up builds it.
config::CompiledConfiguration built() { return config::run::inner(); }

TEST_F(SubdomainFiles, ApplyToConfigRewritesTheMainUrl) {
  auto config = built();
  const std::string configured = config.build.main_url;
  EXPECT_EQ(configured, "https://" + B + "/");

  apply_to_config(config);  // no file: the configured URL stands
  EXPECT_EQ(config.build.main_url, configured);

  write_subdomain_file(R"({"host":")" + B + R"("})");
  apply_to_config(config);
  EXPECT_EQ(config.build.main_url, configured);

  // "Acme" is lowered to "acme", and the shell's view of the main window follows the rewritten
  // URL.
  write_subdomain_file(R"({"host":"Acme"})");
  apply_to_config(config);
  EXPECT_EQ(config.build.main_url, "https://acme." + B + "/");
  EXPECT_EQ(config.shell_view()->main_window.url, "https://acme." + B + "/");
}

TEST_F(SubdomainFiles, ApplyToConfigLeavesAConfigurationWithoutMainUrl) {
  auto config = built();
  config.build.main_url.clear();
  write_subdomain_file(R"({"host":"acme"})");
  apply_to_config(config);
  EXPECT_EQ(config.build.main_url, "");
}

}  // namespace
}  // namespace selka::environment::subdomain
