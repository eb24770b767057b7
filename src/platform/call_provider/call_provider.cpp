/*
 * Provides UUID text helpers, a process-wide donation sink and the simulated call system. The
 * simulator keeps its delegate, refusal flag and log under one mutex and calls the delegate
 * outside it. Requests and reports append log lines, while accepted start and answer requests and
 * the user-side methods go straight to the delegate while it is still alive.
 */
#include "platform/call_provider/call_provider.hpp"

#include <uuid/uuid.h>

#include <cctype>
#include <utility>

namespace selka::platform::call_provider {

namespace {

struct DonationSink {
  std::mutex m;
  std::function<void(const Donation&)> sink;
};

// A function-local static, so it is built on first use and shared by every caller in the process.
DonationSink& donation_sink() {
  static DonationSink s;
  return s;
}

}  // namespace

std::string new_uuid_text() {
  uuid_t id;
  uuid_generate_random(id);
  // Holds 36 characters of text plus the terminating null.
  char text[37];
  uuid_unparse_upper(id, text);
  return text;
}

bool uuid_parses(const std::string& text) {
  uuid_t id;
  // The length check rejects any text that is not exactly 36 characters before it is parsed.
  return text.size() == 36 && uuid_parse(text.c_str(), id) == 0;
}

void donate(const Donation& d) {
  std::function<void(const Donation&)> sink;
  {
    std::lock_guard l(donation_sink().m);
    // The sink is copied under the lock and called outside it, so a sink may itself call
    // set_donation_sink without deadlocking.
    sink = donation_sink().sink;
  }
  if (sink) sink(d);
}

void set_donation_sink(std::function<void(const Donation&)> sink) {
  std::lock_guard l(donation_sink().m);
  donation_sink().sink = std::move(sink);
}

void SimulatedProvider::set_delegate(std::weak_ptr<ProviderDelegate> delegate) {
  std::lock_guard l(m_);
  delegate_ = std::move(delegate);
}

std::shared_ptr<ProviderDelegate> SimulatedProvider::delegate() {
  std::lock_guard l(m_);
  // Yields null once the delegate has been destroyed, and every caller then does nothing.
  return delegate_.lock();
}

void SimulatedProvider::note(std::string line) {
  std::lock_guard l(m_);
  log_.push_back(std::move(line));
}

void SimulatedProvider::report_new_incoming(const std::string& uuid, const std::string& handle,
                                            const std::optional<std::string>& caller_name) {
  note("incoming " + uuid + " " + handle + " " + caller_name.value_or("-"));
}

void SimulatedProvider::report_outgoing_connecting(const std::string& uuid) { note("connecting " + uuid); }
void SimulatedProvider::report_outgoing_connected(const std::string& uuid) { note("connected " + uuid); }
void SimulatedProvider::report_ended(const std::string& uuid, int reason) {
  note("ended " + uuid + " " + std::to_string(reason));
}

void SimulatedProvider::request_start_call(const std::string& uuid, const std::string& handle) {
  bool refused;
  {
    std::lock_guard l(m_);
    refused = refuse_;
    // The refusal flag and the log line come from one critical section, so the line always matches
    // the decision taken.
    log_.push_back("start " + uuid + " " + handle + (refused ? " refused" : ""));
  }
  if (refused) return;
  // The delegate is called after the lock is released, so it may report back into the provider,
  // which takes the same mutex.
  if (auto d = delegate()) d->perform_start_call(uuid);
}

void SimulatedProvider::request_answer_call(const std::string& uuid) {
  bool refused;
  {
    std::lock_guard l(m_);
    refused = refuse_;
    log_.push_back("answer " + uuid + (refused ? " refused" : ""));
  }
  if (refused) return;
  if (auto d = delegate()) d->perform_answer_call(uuid);
}

// User-side actions are neither logged nor subject to refusal.
void SimulatedProvider::user_answers(const std::string& uuid) {
  if (auto d = delegate()) d->perform_answer_call(uuid);
}
void SimulatedProvider::user_ends(const std::string& uuid) {
  if (auto d = delegate()) d->perform_end_call(uuid);
}
void SimulatedProvider::reset() {
  if (auto d = delegate()) d->provider_did_reset();
}
void SimulatedProvider::activate_audio() {
  if (auto d = delegate()) d->did_activate_audio_session();
}
void SimulatedProvider::deactivate_audio() {
  if (auto d = delegate()) d->did_deactivate_audio_session();
}
void SimulatedProvider::refuse_transactions(bool refuse) {
  std::lock_guard l(m_);
  refuse_ = refuse;
}

std::vector<std::string> SimulatedProvider::take_log() {
  std::lock_guard l(m_);
  // Returns the lines logged so far and leaves the log empty.
  return std::exchange(log_, {});
}

}  // namespace selka::platform::call_provider
