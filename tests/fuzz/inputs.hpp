// The inputs named on a fuzz driver's command line: each argument a file,
// or a folder whose files (at any depth) are all read.
#pragma once

#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace selka::fuzz {

// Every file's bytes, in the order found; nothing when one cannot be read.
inline std::optional<std::vector<std::string>> read_inputs(int argc, char** argv, int first) {
  std::vector<std::string> inputs;
  for (int i = first; i < argc; ++i) {
    std::vector<std::filesystem::path> files;
    const std::filesystem::path arg(argv[i]);
    if (std::filesystem::is_directory(arg)) {
      for (const auto& e : std::filesystem::recursive_directory_iterator(arg))
        if (e.is_regular_file()) files.push_back(e.path());
    } else {
      files.push_back(arg);
    }
    for (const auto& f : files) {
      std::ifstream in(f, std::ios::binary);
      if (!in) {
        std::cerr << "cannot read " << f << "\n";
        return std::nullopt;
      }
      inputs.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
  }
  return inputs;
}

}  // namespace selka::fuzz
