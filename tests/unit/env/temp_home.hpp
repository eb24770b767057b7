// The util tests' temporary HOME, with the company-environment file at hand.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "../util/temp_home.hpp"

namespace selka::testing {

class TempHome : public util::testing::TempHome {
 protected:
  // The application-data folder under the temporary XDG_DATA_HOME.
  std::filesystem::path data_dir() const { return root_ / "data" / "com.drennet.selka"; }
  std::filesystem::path subdomain_file() const { return data_dir() / "subdomain.json"; }

  void write_subdomain_file(const std::string& bytes) const {
    std::filesystem::create_directories(data_dir());
    std::ofstream(subdomain_file(), std::ios::binary) << bytes;
  }
  std::optional<std::string> read_subdomain_file() const {
    std::ifstream in(subdomain_file(), std::ios::binary);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

}  // namespace selka::testing
