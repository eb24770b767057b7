// The bridge's own guards on a tool call, run before the page hears of it:
// a DTMF budget per call session, the destination list, and a call rate.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json/value.hpp"
#include "mcp/config.hpp"
#include "mcp/state.hpp"

namespace selka::mcp {

inline constexpr std::uint32_t DTMF_TONES_PER_CALL = 32;
inline constexpr std::chrono::seconds CALL_SPACING{10};
inline constexpr std::chrono::seconds CALL_WINDOW{3600};
inline constexpr std::size_t CALLS_PER_WINDOW = 10;

inline constexpr std::string_view NOT_ON_DESTINATION_LIST = "this number is not on the allowed destination list";
inline constexpr std::string_view CALL_RATE_LIMIT = "rate limit: one call per 10 seconds, ten per hour";
// "rate limit: at most 32 DTMF tones per call".
std::string dtmf_limit_text();

// Nothing when the policy lets the destination through, else the refusal.
// Only the mode "list" restricts. A destination written as a phone number
// (digits with "+", "(", ")", "-", ".", "/" and spaces) matches a listed
// entry with the same digits; anything else (a SIP address, a name, star
// codes, a text without digits) must equal a listed entry exactly.
std::optional<std::string> check_destination(const DestinationPolicy& policy, std::string_view destination);

// Nothing when the call may go on, else the refusal text. A call that
// passes is counted (call instants, DTMF totals) even if the page later
// fails it; a refused one is never counted.
std::optional<std::string> apply_guards(McpState& state, const McpConfig& config, std::string_view tool,
                                        const json::Sorted& arguments);

}  // namespace selka::mcp
