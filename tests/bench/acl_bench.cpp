// The permission check runs before every page call: one hash lookup of the
// key, then a few entries compared with the caller's window and origin.
#include <benchmark/benchmark.h>

#include <stdexcept>

#include "config/access.hpp"
#include "config/permissions.hpp"

namespace {

using namespace selka::config;

const PermissionAuthority& authority() {
  static const auto built = build_permissions("selka.example", "https://selka.example/");
  if (!built) throw std::runtime_error(built.error());
  return **built;
}

// The hot path: a granted own command from `main` on a remote company host.
void BM_AclGrantedRemoteFromMain(benchmark::State& state) {
  const auto& a = authority();
  for (auto _ : state)
    benchmark::DoNotOptimize(check_command(a, "main", "main", "https://acme.selka.example", "get_os_info"));
}
BENCHMARK(BM_AclGrantedRemoteFromMain)->Repetitions(9)->ReportAggregatesOnly(true);

// A key with 20 entries, granted to a popup only by its later ones.
void BM_AclGrantedServiceFromPopup(benchmark::State& state) {
  const auto& a = authority();
  for (auto _ : state)
    benchmark::DoNotOptimize(check_command(a, "status-popup", "status-popup", "https://127.0.0.1:8181", "event.emit"));
}
BENCHMARK(BM_AclGrantedServiceFromPopup)->Repetitions(9)->ReportAggregatesOnly(true);

// A refusal looks at every entry of the key before building the text.
void BM_AclRefusedForeignOrigin(benchmark::State& state) {
  const auto& a = authority();
  for (auto _ : state)
    benchmark::DoNotOptimize(check_command(a, "main", "main", "https://evil.example", "get_os_info"));
}
BENCHMARK(BM_AclRefusedForeignOrigin)->Repetitions(9)->ReportAggregatesOnly(true);

}  // namespace
