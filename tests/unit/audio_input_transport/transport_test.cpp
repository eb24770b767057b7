// The input transport: the word for what the server says of a source (a
// table), the choice of the source by name or default over the simulated
// server, and real sources of a private PulseAudio server.
#include <gtest/gtest.h>

#include "platform/facilities.hpp"
#include "audio_input_transport/transport.hpp"
#include "support/private_services.hpp"

namespace selka::audio_input_transport {
namespace {

using platform::sound_server::InputDevice;
using platform::sound_server::Inputs;
using platform::sound_server::SimulatedSoundServer;

InputDevice device(std::string name, std::string description, platform::sound_server::Properties props = {},
                   bool hardware = true, std::optional<std::string> module = std::nullopt, bool monitor = false) {
  return InputDevice{std::move(name), std::move(description), std::move(props), hardware, monitor, std::move(module)};
}

TEST(TransportWord, FromTheSourcesProperties) {
  struct Case {
    const char* what;
    InputDevice d;
    const char* word;
  } cases[] = {
      {"bluetooth", device("a", "A", {{"device.bus", "bluetooth"}, {"api.bluez5.profile", "headset-head-unit"}}),
       "bluetooth"},
      {"bluetooth LE audio", device("a", "A", {{"device.bus", "bluetooth"}, {"api.bluez5.profile", "bap-duplex"}}),
       "bluetooth-le"},
      {"usb", device("a", "A", {{"device.bus", "usb"}}), "usb"},
      {"pci", device("a", "A", {{"device.bus", "pci"}}), "built-in"},
      {"platform", device("a", "A", {{"device.bus", "platform"}}), "built-in"},
      {"internal form factor", device("a", "A", {{"device.form_factor", "internal"}}), "built-in"},
      {"combine module", device("a", "A", {}, false, "module-combine-sink"), "aggregate"},
      {"no hardware flag", device("a", "A", {}, false, "module-null-source"), "virtual"},
      {"hardware, nothing known", device("a", "A", {{"device.bus", "firewire"}}), "other"},
      {"usb without the hardware flag", device("a", "A", {{"device.bus", "usb"}}, false), "usb"},
  };
  for (const auto& c : cases) EXPECT_EQ(transport_word(c.d), c.word) << c.what;
}

class Simulated : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_shared<SimulatedSoundServer>();
    facilities_.emplace(platform::FacilitiesScope::altered([&](platform::Facilities& f) { f.sound_server = server_; }));
  }
  std::shared_ptr<SimulatedSoundServer> server_;
  std::optional<platform::FacilitiesScope> facilities_;
};

TEST_F(Simulated, NameOrDefaultChoosesTheSource) {
  server_->set_inputs(Inputs{
      {device("out.monitor", "Desk Mic", {{"device.bus", "pci"}}, false, std::nullopt, true),  // an output's monitor
       device("usb", " Desk Mic ", {{"device.bus", "usb"}}),
       device("bt", "Desk Mic", {{"device.bus", "bluetooth"}}),  // a second of the same name
       device("virt", "Loopback", {}, false)},
      "virt"});
  struct Case {
    std::optional<std::string> name;
    const char* word;
  } cases[] = {
      {"Desk Mic", "usb"},      // trimmed on both sides, the first one, never the monitor
      {"desk mic", "unknown"},  // exact bytes
      {"Nothing", "unknown"},   // no match is no error, and no default
      {std::nullopt, "virtual"},
  };
  for (const auto& c : cases) {
    auto r = input_transport(c.name);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, c.word) << c.name.value_or("(none)");
  }
}

TEST_F(Simulated, DefaultMissingOrUnreadable) {
  server_->set_inputs(Inputs{{device("usb", "Mic", {{"device.bus", "usb"}})}, std::nullopt});
  auto r = input_transport(std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "No default audio input device");
  server_->set_inputs(Inputs{{}, "gone"});
  EXPECT_EQ(input_transport(std::nullopt), "unknown");
  server_->fail_with(7);
  EXPECT_EQ(input_transport("Mic").error(), "PulseAudio device list query failed with status 7");
  EXPECT_EQ(input_transport(std::nullopt).error(), "No default audio input device");
}

class PrivateServer : public ::testing::Test {
 protected:
  void SetUp() override {
    // A null source, and sources over it with the properties a USB and a
    // Bluetooth device would have (the null source takes no properties).
    pulse_.emplace(std::vector<std::string>{
        "load-module module-null-source source_name=plain description=Plain",
        "load-module module-remap-source source_name=usbmic master=plain "
        "source_properties='device.description=\"USB Mic\" device.bus=usb'",
        "load-module module-remap-source source_name=btmic master=plain "
        "source_properties='device.description=\"BT Headset\" device.bus=bluetooth'",
        "set-default-source btmic"});
    if (pulse_->skip_reason()) GTEST_SKIP() << *pulse_->skip_reason();
    env_.set("PULSE_SERVER", pulse_->address());
    // The query's limit only bounds a hang of the private server here.
    facilities_.emplace(platform::FacilitiesScope::altered(
        [](platform::Facilities& f) { f.sound_server = platform::sound_server::make_pulse_sound_server(testing::kPatience); }));
  }
  std::optional<testing::PrivatePulse> pulse_;
  std::optional<platform::FacilitiesScope> facilities_;
  testing::ScopedEnv env_;
};

TEST_F(PrivateServer, EachSourceGivesItsWord) {
  EXPECT_EQ(input_transport("USB Mic"), "usb");
  EXPECT_EQ(input_transport("BT Headset"), "bluetooth");
  EXPECT_EQ(input_transport("Plain"), "virtual");
  EXPECT_EQ(input_transport("usb mic"), "unknown");
  EXPECT_EQ(input_transport(std::nullopt), "bluetooth");  // the default source
}

TEST_F(PrivateServer, NoServer) {
  env_.set("PULSE_SERVER", "unix:/nonexistent/selka-no-server");
  EXPECT_EQ(input_transport("USB Mic"), "unknown");
  auto r = input_transport(std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "No default audio input device");
}

}  // namespace
}  // namespace selka::audio_input_transport
