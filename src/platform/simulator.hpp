// What every in-process simulator of a system facility also is, so that a
// composition can be asked whether anything in it is simulated.
#pragma once

namespace selka::platform {

class Simulator {
 public:
  virtual ~Simulator() = default;
};

// Whether the object is one of the simulators.
template <class T>
bool is_simulator(const T& object) {
  return dynamic_cast<const Simulator*>(&object) != nullptr;
}

}  // namespace selka::platform
