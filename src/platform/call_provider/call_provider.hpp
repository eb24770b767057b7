// The system's call handling: a provider that is told about calls and a
// controller that asks it for transactions, with a delegate that hears the
// user's answers and hang-ups in the system's call UI. Linux has no such
// service, so the running program has no provider; the simulator plays the
// system side for tests and the harness.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/simulator.hpp"

namespace selka::platform::call_provider {

// A fresh random UUID in its 36-character upper-case text form.
std::string new_uuid_text();

// Whether the text parses as a UUID (either case, 36 characters).
bool uuid_parses(const std::string& text);

// What the provider's delegate hears; called on the main thread.
class ProviderDelegate {
 public:
  virtual ~ProviderDelegate() = default;
  virtual void provider_did_reset() = 0;
  virtual void perform_start_call(const std::string& uuid) = 0;
  virtual void perform_answer_call(const std::string& uuid) = 0;
  virtual void perform_end_call(const std::string& uuid) = 0;
  virtual void did_activate_audio_session() = 0;
  virtual void did_deactivate_audio_session() = 0;
};

// The provider and the call controller together. Handles are always of the
// phone-number type. Completions are never awaited: refusals go unheard.
class CallProvider {
 public:
  virtual ~CallProvider() = default;
  virtual void set_delegate(std::weak_ptr<ProviderDelegate> delegate) = 0;
  virtual void report_new_incoming(const std::string& uuid, const std::string& handle,
                                   const std::optional<std::string>& caller_name) = 0;
  virtual void report_outgoing_connecting(const std::string& uuid) = 0;
  virtual void report_outgoing_connected(const std::string& uuid) = 0;
  // Reason 2 is "ended by the remote side".
  virtual void report_ended(const std::string& uuid, int reason) = 0;
  virtual void request_start_call(const std::string& uuid, const std::string& handle) = 0;
  virtual void request_answer_call(const std::string& uuid) = 0;
};

// A start-call interaction given to the system's call history.
struct Donation {
  std::string number;
  std::string display_name;
  bool operator==(const Donation&) const = default;
};

// Where donations go: nowhere on Linux unless a sink was installed.
void donate(const Donation& d);
void set_donation_sink(std::function<void(const Donation&)> sink);

// The system side in a box. Every report and request is logged as a line
// ("incoming <uuid> <handle> <name|->", "connecting <uuid>", "connected
// <uuid>", "ended <uuid> <reason>", "start <uuid> <handle>", "answer <uuid>",
// with " refused" when the transaction was refused). An accepted start or
// answer transaction makes the system perform the action at once, as the
// system does on its own queue.
class SimulatedProvider : public CallProvider, public Simulator {
 public:
  void set_delegate(std::weak_ptr<ProviderDelegate> delegate) override;
  void report_new_incoming(const std::string& uuid, const std::string& handle,
                           const std::optional<std::string>& caller_name) override;
  void report_outgoing_connecting(const std::string& uuid) override;
  void report_outgoing_connected(const std::string& uuid) override;
  void report_ended(const std::string& uuid, int reason) override;
  void request_start_call(const std::string& uuid, const std::string& handle) override;
  void request_answer_call(const std::string& uuid) override;

  // The system side: the user answers or ends in the system's call UI, the
  // provider resets, the audio session comes and goes.
  void user_answers(const std::string& uuid);
  void user_ends(const std::string& uuid);
  void reset();
  void activate_audio();
  void deactivate_audio();
  // The next transactions are refused (no action is performed).
  void refuse_transactions(bool refuse);

  std::vector<std::string> take_log();

 private:
  std::shared_ptr<ProviderDelegate> delegate();
  void note(std::string line);
  std::mutex m_;
  std::weak_ptr<ProviderDelegate> delegate_;
  std::vector<std::string> log_;
  bool refuse_ = false;
};

}  // namespace selka::platform::call_provider
