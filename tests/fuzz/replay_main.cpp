// Runs a fuzz target over every file of the given folders, for builds
// without libFuzzer: the seed corpus becomes a regression test.
#include <cstddef>
#include <cstdint>
#include <iostream>

#include "inputs.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: " << argv[0] << " FOLDER_OR_FILE...\n";
    return 2;
  }
  auto inputs = selka::fuzz::read_inputs(argc, argv, 1);
  if (!inputs) return 1;
  for (const std::string& bytes : *inputs)
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  if (inputs->empty()) {
    std::cerr << "no inputs found\n";
    return 1;
  }
  std::cout << "replayed " << inputs->size() << " inputs\n";
  return 0;
}
