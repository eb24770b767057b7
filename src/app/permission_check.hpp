// Where the permission check joins the shell: every page call passes it
// before dispatch_command sees it.
#pragma once

#include "config/configuration.hpp"
#include "shell/audio_capture.hpp"
#include "shell/shell.hpp"

namespace selka::app {

void attach_permission_check(shell::AppDefinition& def, const config::CompiledConfiguration& config);

// The answer to the web engine's microphone prompt: audio for a page in main
// or the call popup whose origin one of that window's grant sets admits.
shell::AudioCapturePolicy audio_capture_policy(const config::CompiledConfiguration& config);

}  // namespace selka::app
