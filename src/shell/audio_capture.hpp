// Which page may record audio, asked by a backend whose web engine lets pages
// capture (the GTK shell answers the engine's microphone prompt with it).
// The program registers it in the StateRegistry; without one no page may.
#pragma once

#include <functional>
#include <string_view>

namespace selka::shell {

struct AudioCapturePolicy {
  std::function<bool(std::string_view window_label, std::string_view origin)> allows;
};

}  // namespace selka::shell
