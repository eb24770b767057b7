#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine (missing packages only), builds and runs
# every test once, each where it finds the most: an optimised tree with the
# GTK shell runs what loads the desktop's own uninstrumented libraries (the
# GTK backend, the windows on a display, the install, an agent on the
# official SDK); ASan+UBSan runs every other test; TSan runs again the
# modules that do work on several threads. Used by .ci/run. Build trees are
# reused when present: build/, build-asan/, build-tsan/ (or SELKA_BUILD_DIR
# and its -asan/-tsan siblings). A plain build of build/ builds everything,
# and its ctest runs every test there.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
build=${SELKA_BUILD_DIR:-build}
jobs=$(nproc)
# Line tables only for debug information: enough for backtraces and
# sanitizer reports, at a fraction of the compile and link time. The
# sanitizer trees are not optimised: they exist to find faults, and their
# compile time is most of a run on a small machine.
flags=(-DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG")
san_flags=(-DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O0 -g1 -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O0 -g1 -DNDEBUG")
# The optimised and TSan trees build each module's sources as a few combined
# units: the same code, compiled in about two thirds of the time. A combined
# unit hides a file's missing include behind the files before it, so the
# ASan tree, which builds every file but the GTK shell's, compiles each one
# alone, and the GTK shell's files are compiled alone in every tree.
# A new warning fails this tree (the only one with the GTK shell and the
# benchmarks, and at -O2, where GCC's flow-dependent warnings show) and the
# ASan tree, which builds every other file, the tests' among them.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${flags[@]}" -DCMAKE_UNITY_BUILD=ON \
  -DSELKA_WERROR=ON >/dev/null
# The programs of those tests and the benchmarks (so that they keep compiling).
cmake --build "$build" -j "$jobs" --target selka_desktop_tested
# GUI tests need a display; ctest runs them under xvfb-run themselves.
ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout 300 -L '^(gui|backends_gtk_tests|mcp_sdk)$'

# Sanitizer trees leave out the GTK shell (its libraries are not
# instrumented and its tests need a display) and the benchmarks.
san_config=(-G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${san_flags[@]}" -DSELKA_BUILD_GTK=OFF -DSELKA_BUILD_BENCH=OFF)
supp=$PWD/tests/sanitizers
# Any report fails its test: the first finding ends the process with an error.
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:suppressions=$supp/ubsan.supp"

echo "== ASan+UBSan"
asan="$build-asan"
cmake -S . -B "$asan" "${san_config[@]}" -DSELKA_SANITIZE=address -DCMAKE_UNITY_BUILD=OFF -DSELKA_WERROR=ON >/dev/null
# Only what a test runs (selka_tested): the tests, selka-harness, the fuzz drivers.
cmake --build "$asan" -j "$jobs" --target selka_tested
# The MCP SDK test runs node and npm from the registry, nothing of ours
# beyond selka-harness, whose own fixtures run here anyway.
ASAN_OPTIONS="halt_on_error=1:detect_leaks=1:detect_stack_use_after_return=1:strict_string_checks=1" \
LSAN_OPTIONS="suppressions=$supp/lsan.supp:print_suppressions=0" \
  ctest --test-dir "$asan" --output-on-failure -j "$jobs" --timeout 300 \
    -E '^(mcp_sdk\.install|e2e\.mcp_sdk_client)$'

echo "== TSan"
tsan="$build-tsan"
tsan_tests=(runtime_tests shell_tests commands_tests mcp_tests headset_hid_tests network_path_tests
            os_calendars_tests contacts_tests system_settings_tests spotlight_tests)
cmake -S . -B "$tsan" "${san_config[@]}" -DSELKA_SANITIZE=thread -DCMAKE_UNITY_BUILD=ON >/dev/null
cmake --build "$tsan" -j "$jobs" --target "${tsan_tests[@]}"
labels=$(IFS='|'; echo "^(${tsan_tests[*]})\$")
TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$supp/tsan.supp" \
  ctest --test-dir "$tsan" --output-on-failure -j "$jobs" --timeout 300 -L "$labels"
