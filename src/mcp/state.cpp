#include "mcp/state.hpp"

#include <sodium.h>

#include <array>
#include <stdexcept>

namespace selka::mcp {

std::shared_ptr<McpState> state_of(const shell::ShellHandle& app) {
  auto state = app.state().try_get<McpState>();
  if (!state) throw std::logic_error("state not managed: McpState must be registered before the agent bridge runs");
  return state;
}

bool is_running(McpState& state) {
  auto running = state.running.lock();
  return !running.poisoned() && running->has_value();
}

void record_error(const shell::ShellHandle& app, std::optional<std::string> text) {
  auto state = state_of(app);
  auto last = state->last_error.lock();
  if (last.poisoned()) return;
  *last = std::move(text);
}

std::string make_token() {
  // sodium_init is idempotent and thread-safe; randombytes works without it
  // on Linux, but the library asks for it first.
  if (sodium_init() < 0) throw std::runtime_error("the system's random source is unavailable");
  std::array<unsigned char, 16> uuid{};
  randombytes_buf(uuid.data(), uuid.size());
  // RFC 4122 version 4: the high nibble of byte 6 is 4, the top bits of
  // byte 8 are 10.
  uuid[6] = static_cast<unsigned char>((uuid[6] & 0x0F) | 0x40);
  uuid[8] = static_cast<unsigned char>((uuid[8] & 0x3F) | 0x80);
  static constexpr char hex[] = "0123456789abcdef";
  std::string token;
  token.reserve(32);
  for (unsigned char b : uuid) {
    token.push_back(hex[b >> 4]);
    token.push_back(hex[b & 0x0F]);
  }
  return token;
}

}  // namespace selka::mcp
