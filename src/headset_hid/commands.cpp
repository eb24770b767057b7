#include "headset_hid/commands.hpp"

#include "headset_hid/devices.hpp"
#include "headset_hid/read_loop.hpp"
#include "headset_hid/worker.hpp"

namespace selka::headset_hid {

void init(const shell::ShellHandle& app) {
  set_app(app);
  (void)headset_worker();
}

namespace {

Result<std::vector<HeadsetHidDevice>> headset_list_devices() {
  return run_on_headset_worker<std::vector<HeadsetHidDevice>>(list_devices);
}

Status headset_start(std::string device_id) {
  return run_on_headset_worker<void>([id = std::move(device_id)]() mutable { return start_device(std::move(id)); });
}

Status headset_stop() { return run_on_headset_worker<void>(stop_device); }

}  // namespace

std::vector<commands::CommandDescriptor> headset_commands() {
  using commands::Arg;
  using commands::make_command;
  using commands::Mode;
  // The three that wait for the worker run on the blocking pool: their wait
  // holds no worker of the async runtime, however long the queue is.
  std::vector<commands::CommandDescriptor> rows;
  rows.push_back(make_command("headset_list_devices", Mode::Blocking, headset_list_devices));
  rows.push_back(make_command("headset_start", Mode::Blocking, headset_start, Arg<std::string>{"deviceId"}));
  rows.push_back(make_command("headset_stop", Mode::Blocking, headset_stop));
  rows.push_back(make_command("headset_set_indication", Mode::Async, headset_set_indication,
                              Arg<HeadsetIndication>{"indication"}));
  return rows;
}

}  // namespace selka::headset_hid
