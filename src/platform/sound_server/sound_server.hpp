// The sound server as the microphone monitors see it: who records, and which
// inputs exist. The real one speaks to PulseAudio (or PipeWire's pulse
// server) through libpulse; the simulator is a list that tests and the
// harness fill in.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "util/result.hpp"
#include "platform/simulator.hpp"

namespace selka::platform::sound_server {

using Properties = std::map<std::string, std::string>;

// One recording stream of a client (a source output).
struct CaptureStream {
  std::optional<std::int64_t> pid;  // application.process.id, when the client gave one
  Properties properties;            // the stream's and its client's, the stream's winning
  // Taking audio now: not corked, and its source not suspended.
  bool running = false;
};

// One source, as the server describes it.
struct InputDevice {
  std::string name;         // the server's identifier
  std::string description;  // the label the web engine shows the page
  Properties properties;
  bool hardware = false;    // the server's hardware flag
  bool monitor = false;     // the monitor of an output: it records nothing of its own
  std::optional<std::string> module_name;  // the module that made it
};

struct Inputs {
  std::vector<InputDevice> devices;
  std::optional<std::string> default_name;  // the default source, when the server names one
};

// A failed exchange with a server that answered the connection: the
// server's error code and what was being asked.
struct QueryError {
  int status = 0;
};

class SoundServer {
 public:
  virtual ~SoundServer() = default;
  // Every recording stream. No reachable server answers an empty list.
  virtual std::expected<std::vector<CaptureStream>, QueryError> capture_streams() = 0;
  // The sources and the default one. No reachable server answers no devices
  // and no default.
  virtual std::expected<Inputs, QueryError> inputs() = 0;
};

// The libpulse client. Each call opens its own connection (the server named
// by PULSE_SERVER, else the user's), never starts a server, and gives every
// exchange at most `limit`: a server that stops answering fails the query
// with PA_ERR_TIMEOUT, or counts as unreachable while connecting.
std::shared_ptr<SoundServer> make_pulse_sound_server(std::chrono::milliseconds limit = std::chrono::seconds(2));

// The simulated server: what was set, answered as it stands.
class SimulatedSoundServer final : public SoundServer, public Simulator {
 public:
  std::expected<std::vector<CaptureStream>, QueryError> capture_streams() override;
  std::expected<Inputs, QueryError> inputs() override;

  // ---- the system side ----
  void set_streams(std::vector<CaptureStream> streams);
  void set_inputs(Inputs inputs);
  // The next queries fail with this status (nullopt: answer again).
  void fail_with(std::optional<int> status);
  // While held, capture_streams() waits until released (a slow server).
  void hold(bool held);
  // How many capture_streams() calls are waiting on the hold.
  int waiting();

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<CaptureStream> streams_;
  Inputs inputs_;
  std::optional<int> failure_;
  bool held_ = false;
  int waiting_ = 0;
};

}  // namespace selka::platform::sound_server
