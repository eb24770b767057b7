// The web engine's own microphone prompt: which window and page origin the
// program lets record (the GTK shell asks this policy).
#include <gtest/gtest.h>

#include "app/permission_check.hpp"
#include "config/configuration.hpp"

namespace selka::app {
namespace {

TEST(AudioCapturePolicy, OnlyTrustedPagesOfTheCallWindows) {
  const config::CompiledConfiguration configuration = config::run::inner(config::shipped_inputs());
  const shell::AudioCapturePolicy policy = audio_capture_policy(configuration);
  ASSERT_TRUE(policy.allows);
  struct Case {
    const char* window;
    const char* origin;
    bool allowed;
  } cases[] = {
      {"main", "https://acme.selka.example", true},
      {"call-popup", "https://acme.selka.example", true},
      {"main", "https://selka.example", true},
      {"status-popup", "https://acme.selka.example", false},  // trusted page, but no calls there
      {"search-popup", "https://acme.selka.example", false},
      {"other", "https://acme.selka.example", false},
      {"main", "https://selka.example.evil.test", false},
      {"main", "http://acme.selka.example", false},
      {"main", "https://localhost:8182", false},
      {"call-popup", "null", false},
      {"main", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(policy.allows(c.window, c.origin), c.allowed) << c.window << " " << c.origin;
}

}  // namespace
}  // namespace selka::app
