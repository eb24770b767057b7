// What the bridge adds to one page call: matching the name, decoding three
// arguments and answering, for a synchronous command. The arguments arrive
// parsed, as the shell hands them over.
#include <benchmark/benchmark.h>

#include "app/command_table.hpp"
#include "json/record.hpp"

namespace selka::commands {
namespace {

using app::command_table;

const CommandIndex& bench_index() {
  static const CommandIndex index([] {
    // The real table's names, so that matching searches a table of full size.
    std::vector<CommandDescriptor> rows = command_table();
    rows.push_back(make_command(
        "set_call_forwarding", Mode::Sync,
        [](std::string number, bool enabled, std::uint16_t delay) {
          return number.size() + static_cast<std::size_t>(enabled) + delay;
        },
        Arg<std::string>{"number"}, Arg<bool>{"enabled"}, Arg<std::uint16_t>{"delay"}));
    return rows;
  }());
  return index;
}

void BM_DispatchSyncThreeArguments(benchmark::State& state) {
  const CommandIndex& index = bench_index();
  auto args = std::make_shared<const json::Value>(
      *json::parse(R"({"number":"+4930123456","enabled":true,"delay":20})"));
  std::size_t answered = 0;
  shell::Reply::Sink sink = [&answered](bool ok, std::string payload) { answered += ok + payload.size(); };
  for (auto _ : state) {
    shell::CommandCall call;
    call.command = "set_call_forwarding";
    call.args = args;
    call.window_label = "main";
    call.reply = shell::Reply(sink);
    benchmark::DoNotOptimize(index.dispatch(std::move(call)));
  }
  benchmark::DoNotOptimize(answered);
}
BENCHMARK(BM_DispatchSyncThreeArguments)->Repetitions(10)->ReportAggregatesOnly(true);

void BM_UnknownName(benchmark::State& state) {
  const CommandIndex& index = bench_index();
  for (auto _ : state) benchmark::DoNotOptimize(index.find("hide_menubar_popover"));
}
BENCHMARK(BM_UnknownName);

}  // namespace
}  // namespace selka::commands
