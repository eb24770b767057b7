#include "app/cache_clear.hpp"

namespace selka::cache_clear {

void prompt(shell::ShellHandle) {}

}  // namespace selka::cache_clear
