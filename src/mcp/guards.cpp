#include "mcp/guards.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "json/record.hpp"
#include "runtime/runtime.hpp"

namespace selka::mcp {

namespace {

// The arguments through which a call names where it goes.
constexpr std::array<std::string_view, 2> DESTINATION_KEYS = {"number", "destination"};

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

std::string digits_of(std::string_view text) {
  std::string digits;
  for (char c : text)
    if (is_ascii_digit(c)) digits.push_back(c);
  return digits;
}

// Only a text that is plainly a phone number may be compared by its digits:
// reducing "sip:+4930123@elsewhere.example" or "alice" to digits would let
// it pass as a listed number (or as a listed entry without digits).
bool written_as_number(std::string_view text) {
  constexpr std::string_view punctuation = "+()-./ ";
  bool any_digit = false;
  for (char c : text) {
    if (is_ascii_digit(c)) any_digit = true;
    else if (punctuation.find(c) == std::string_view::npos) return false;
  }
  return any_digit;
}

// Unicode code points of valid UTF-8: every byte that does not continue a
// sequence starts one.
std::size_t code_points(std::string_view text) {
  return static_cast<std::size_t>(
      std::ranges::count_if(text, [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

std::string text_member(const json::Sorted& arguments, std::string_view key) {
  if (!arguments.is_object()) return {};
  auto it = arguments.find(key);
  if (it == arguments.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

std::optional<std::string> refuse_dtmf(McpState& state, const json::Sorted& arguments) {
  std::string session = text_member(arguments, "sessionId");
  std::size_t count = code_points(text_member(arguments, "tones"));
  auto limiter = state.limiter.lock();
  if (limiter.poisoned()) return std::string(STATE_POISONED);
  std::uint32_t& total = limiter->dtmf_tones[session];
  if (total + count > DTMF_TONES_PER_CALL) return dtmf_limit_text();
  total += static_cast<std::uint32_t>(count);
  return std::nullopt;
}

// Under the list policy every destination the call carries must be a text
// on the list: a null or numeric `number` cannot switch the check off and
// leave `destination` (or the page's own reading of the arguments) free.
std::optional<std::string> refuse_destination(const DestinationPolicy& policy, const json::Sorted& arguments) {
  if (policy.mode != "list" || !arguments.is_object()) return std::nullopt;
  for (std::string_view key : DESTINATION_KEYS) {
    auto it = arguments.find(key);
    if (it == arguments.end()) continue;
    if (!it->is_string()) return std::string(NOT_ON_DESTINATION_LIST);
    if (auto refusal = check_destination(policy, it->get_ref<const std::string&>())) return refusal;
  }
  return std::nullopt;
}

std::optional<std::string> refuse_call_rate(McpState& state) {
  auto limiter = state.limiter.lock();
  if (limiter.poisoned()) return std::string(STATE_POISONED);
  const runtime::TimePoint now = runtime::clock().now();
  auto& calls = limiter->calls;
  while (!calls.empty() && now - calls.front() >= CALL_WINDOW) calls.pop_front();
  if (!calls.empty() && (now - calls.back() < CALL_SPACING || calls.size() >= CALLS_PER_WINDOW))
    return std::string(CALL_RATE_LIMIT);
  calls.push_back(now);
  return std::nullopt;
}

}  // namespace

std::string dtmf_limit_text() { return fmt::format("rate limit: at most {} DTMF tones per call", DTMF_TONES_PER_CALL); }

std::optional<std::string> check_destination(const DestinationPolicy& policy, std::string_view destination) {
  if (policy.mode != "list") return std::nullopt;
  if (!written_as_number(destination)) {
    if (std::ranges::find(policy.numbers, destination) != policy.numbers.end()) return std::nullopt;
    return std::string(NOT_ON_DESTINATION_LIST);
  }
  const std::string digits = digits_of(destination);
  for (const std::string& listed : policy.numbers)
    if (digits_of(listed) == digits) return std::nullopt;
  return std::string(NOT_ON_DESTINATION_LIST);
}

std::optional<std::string> apply_guards(McpState& state, const McpConfig& config, std::string_view tool,
                                        const json::Sorted& arguments) {
  if (tool == "send_dtmf") return refuse_dtmf(state, arguments);
  if (tool == "set_forward") return refuse_destination(config.destination_policy, arguments);
  if (tool == "place_call" || tool == "transfer_call") {
    if (auto refusal = refuse_destination(config.destination_policy, arguments)) return refusal;
    return refuse_call_rate(state);
  }
  return std::nullopt;
}

}  // namespace selka::mcp
