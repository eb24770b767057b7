// Where the program keeps its files.
#pragma once

#include <filesystem>
#include <optional>

namespace selka::util {

// The application-data folder: $XDG_DATA_HOME/com.drennet.selka when
// XDG_DATA_HOME is an absolute path, else $HOME/.local/share/com.drennet.selka;
// none when neither is usable. Reads the environment on every call.
std::optional<std::filesystem::path> application_data_dir();

}  // namespace selka::util
