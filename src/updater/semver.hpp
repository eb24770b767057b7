// Semantic Versioning 2.0.0: the strict grammar and the precedence order the
// updater uses to tell whether a published version is newer than ours.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace selka::updater {

struct SemanticVersion {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre_release;  // dot-separated identifiers
  std::vector<std::string> build;        // ignored by precedence

  // The canonical text: major.minor.patch[-pre][+build].
  std::string text() const;
};

// Accepts exactly the grammar of the standard: no leading "v", no leading
// zeros in numbers, no empty identifiers.
std::optional<SemanticVersion> parse_semantic_version(std::string_view text);

// Precedence: numbers numerically, a release above its pre-releases,
// pre-release identifiers one by one (numeric below alphanumeric), build
// metadata ignored.
std::strong_ordering compare_precedence(const SemanticVersion& a, const SemanticVersion& b);

}  // namespace selka::updater
