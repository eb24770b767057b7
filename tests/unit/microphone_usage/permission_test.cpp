// The microphone permission through the whole program on the headless shell,
// with the simulated gate: every state, a prompt answered at once, later,
// never, and one whose completion the system drops.
#include <gtest/gtest.h>

#include <future>

#include "platform/facilities.hpp"
#include "microphone_usage/permission.hpp"
#include "platform/microphone_permission/microphone_permission.hpp"
#include "support/private_services.hpp"
#include "support/running_app.hpp"

namespace selka::microphone_usage {
namespace {

using Gate = platform::microphone_permission::SimulatedMicrophoneGate;

// permission_status_text maps 3 to granted, 1 and 2 to denied, and everything else, including 4
// and -1, to prompt.
TEST(PermissionStatus, TextForEveryState) {
  struct Case {
    int status;
    const char* text;
  } cases[] = {{0, "prompt"}, {1, "denied"}, {2, "denied"}, {3, "granted"}, {4, "prompt"}, {-1, "prompt"}};
  for (const auto& c : cases) EXPECT_EQ(permission_status_text(c.status), c.text) << c.status;
}

// The open gate reports granted and calls the completion before request_access returns, so the
// answer is already set.
TEST(PermissionStatus, TheOpenGateOfLinuxGrantsAtOnce) {
  auto gate = platform::microphone_permission::make_open_gate();
  EXPECT_EQ(permission_status_text(gate->authorization_status()), "granted");
  std::optional<bool> answer;
  gate->request_access([&](bool granted) { answer = granted; });
  EXPECT_EQ(answer, true);
}

// Sets up a temporary home, installs a simulated gate through a FacilitiesScope, then starts a
// running app that uses it. TearDown destroys these in reverse order: the app, then the scope,
// then the home.
class MicrophonePermission : public testing::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    gate_ = std::make_shared<Gate>();
    facilities_.emplace(platform::FacilitiesScope::altered([&](platform::Facilities& f) { f.microphone_gate = gate_; }));
    app_.emplace();
    ASSERT_TRUE(app_->ready());
  }
  void TearDown() override {
    app_.reset();
    facilities_.reset();
    TempHome::TearDown();
  }
  // Asks the app for the status. The payload is JSON, so each state comes back quoted.
  std::string status() {
    auto out = app_->call("microphone_permission_status");
    EXPECT_TRUE(out.ok) << out.payload_json;
    return out.payload_json;
  }
  // Runs the request on its own thread because the call does not return until the gate answers.
  std::future<backends::headless::CallOutcome> request() {
    return std::async(std::launch::async, [this] { return app_->call("request_microphone_permission"); });
  }

  std::shared_ptr<Gate> gate_;
  std::optional<platform::FacilitiesScope> facilities_;
  std::optional<testing::RunningApp> app_;
};

TEST_F(MicrophonePermission, StatusFollowsTheGate) {
  EXPECT_EQ(status(), "\"prompt\"");
  gate_->set_status(2);
  EXPECT_EQ(status(), "\"denied\"");
  gate_->set_status(3);
  EXPECT_EQ(status(), "\"granted\"");
  // Without audio capture the status reads prompt, even though the gate's stored status is 3
  // (granted).
  gate_->set_audio_available(false);
  EXPECT_EQ(status(), "\"prompt\"");
}

TEST_F(MicrophonePermission, APromptAnsweredAtOnce) {
  // AnswerNow with false answers the request false and leaves the status denied.
  gate_->set_prompt(Gate::Prompt::AnswerNow, false);
  auto out = request().get();
  EXPECT_TRUE(out.ok);
  EXPECT_EQ(out.payload_json, "false");
  EXPECT_EQ(status(), "\"denied\"");
}

TEST_F(MicrophonePermission, NoAudioCaptureAnswersFalseWithoutAsking) {
  gate_->set_audio_available(false);
  auto out = request().get();
  EXPECT_TRUE(out.ok);
  EXPECT_EQ(out.payload_json, "false");
  // prompts_shown stays 0 because the gate is never asked.
  EXPECT_EQ(gate_->prompts_shown(), 0);
}

TEST_F(MicrophonePermission, TwoPromptsAnsweredLaterEachGetTheirOwnAnswer) {
  // Each request opens its own prompt. Waiting until two are open confirms that both requests
  // reached the gate before either is answered.
  gate_->set_prompt(Gate::Prompt::AnswerLater);
  auto first = request();
  ASSERT_TRUE(testing::eventually([&] { return gate_->open_prompts() == 1; }));
  auto second = request();
  ASSERT_TRUE(testing::eventually([&] { return gate_->open_prompts() == 2; }));
  // The waits hold no worker: other commands still answer.
  EXPECT_EQ(status(), "\"prompt\"");
  // Answers go out in the order the prompts opened, so the first request gets false and the second
  // gets true.
  ASSERT_TRUE(gate_->answer_pending(false));
  ASSERT_TRUE(gate_->answer_pending(true));
  EXPECT_EQ(first.get().payload_json, "false");
  EXPECT_EQ(second.get().payload_json, "true");
}

TEST_F(MicrophonePermission, ACompletionTheSystemDropsFailsTheRequest) {
  // With Drop the completion is lost, and the request reports failure instead of an answer.
  gate_->set_prompt(Gate::Prompt::Drop);
  auto out = request().get();
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(out.payload_json, "\"Microphone access request failed\"");
}

TEST_F(MicrophonePermission, APromptThatNeverAnswersWaitsUntilTheSystemLetsGo) {
  gate_->set_prompt(Gate::Prompt::NeverAnswer);
  auto pending = request();
  ASSERT_TRUE(testing::eventually([&] { return gate_->open_prompts() == 1; }));
  // No answer within 20 ms shows the request is still waiting on the prompt.
  EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  EXPECT_EQ(status(), "\"prompt\"");
  // The gate goes away with its open prompt: the answer will never come.
  facilities_.reset();
  gate_.reset();
  auto out = pending.get();
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(out.payload_json, "\"Microphone access request failed\"");
}

}  // namespace
}  // namespace selka::microphone_usage
