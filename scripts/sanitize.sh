#!/usr/bin/env bash
# Builds the native test suite with AddressSanitizer + UndefinedBehaviorSanitizer in a build folder
# of its own (build-asan) and runs it with CTest. A memory fault, an undefined operation or a leak
# of the program's own memory fails the run.
#   scripts/sanitize.sh [CTEST ARGS...]     e.g. scripts/sanitize.sh -R Lan
#   SANITIZE_JOBS=N                          build and test jobs (default: the number of cores)
#   SANITIZE_BUILD_DIR=DIR                   the build folder (default: build-asan)
# Leaks inside libraries outside the project (GLib's type system, libsecret, ...) are suppressed by
# name in tests/sanitize/lsan.supp, each with its reason.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs=${SANITIZE_JOBS:-$(nproc)}
build=${SANITIZE_BUILD_DIR:-$root/build-asan}

flags="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
# No window in this build: the shell is not under test here, only the core, its tests and the
# helper programs the tests start (fake services, the LAN node).
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUILLOMER_TESTING=ON -DQUILLOMER_BUILD_SHELL=OFF \
  -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_CXX_FLAGS_DEBUG="-g -O1" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" >/dev/null
# Only what CTest runs (the test programs and the LAN node they start): no benchmarks here.
cmake --build "$build" -j "$jobs" --target quillomer_tests quillomer_lan_tests

# Every child the tests start (the fake services, the LAN node) runs with the same options.
# The system's libraries are built without frame pointers: the slow unwinder gives a leak's whole
# stack, so that a leak shows whether the project's code or a library kept the memory.
export ASAN_OPTIONS="detect_leaks=1:detect_stack_use_after_return=1:fast_unwind_on_malloc=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export LSAN_OPTIONS="suppressions=$root/tests/sanitize/lsan.supp:print_suppressions=0"

cd "$build"
exec ../scripts/with-keyring.sh ctest --output-on-failure -j "$jobs" "$@"
