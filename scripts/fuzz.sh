#!/usr/bin/env bash
# Builds the fuzz targets (clang + libFuzzer, AddressSanitizer + UndefinedBehaviorSanitizer) and runs
# one of them, or all in turn, for SECONDS each (default 600).
#   scripts/fuzz.sh NAME [SECONDS]     NAME is a line of fuzz/targets.list, or "all"
#   FUZZ_JOBS=N                        build jobs (default 4)
# The seeds in fuzz/corpus/NAME/ are read, never written; the inputs the fuzzer adds are kept in
# fuzz/findings/NAME/corpus/ for the next run, and crash, leak and time-out inputs go to
# fuzz/findings/NAME/ (not in git). Keep a fixed crash input under
# tests/fuzz-regressions/NAME/, where the ordinary test build replays it.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

name=${1:?usage: scripts/fuzz.sh NAME|all [SECONDS]}
seconds=${2:-600}

# The fuzz tool chain is not part of the ordinary build: deps.sh installs it only when asked.
scripts/deps.sh --fuzz

build=${FUZZ_BUILD_DIR:-$root/build-fuzz}
if [ ! -f "$build/CMakeCache.txt" ]; then
  CC=clang-16 CXX=clang++-16 cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DQUILLOMER_FUZZ=ON -DQUILLOMER_BUILD_SHELL=OFF -DQUILLOMER_TESTING=OFF
fi

if [ "$name" = all ]; then
  mapfile -t names < fuzz/targets.list
else
  grep -qx "$name" fuzz/targets.list || { echo "fuzz: no target named $name (see fuzz/targets.list)" >&2; exit 2; }
  names=("$name")
fi
cmake --build "$build" -j "${FUZZ_JOBS:-4}" --target "${names[@]/#/fuzz_}"

# OpenSSL's own per-thread and cached memory is not a leak of the program (see the file).
export LSAN_OPTIONS="suppressions=$root/fuzz/lsan.supp:print_suppressions=0${LSAN_OPTIONS:+:$LSAN_OPTIONS}"

status=0
for n in "${names[@]}"; do
  mkdir -p "fuzz/findings/$n/corpus"
  dict=()
  [ -f "fuzz/dict/$n.dict" ] && dict=("-dict=fuzz/dict/$n.dict")
  echo "fuzz: $n for ${seconds}s"
  # The first folder collects new inputs; the seeds are read from the second.
  if ! "$build/fuzz_$n" "fuzz/findings/$n/corpus" "fuzz/corpus/$n" "${dict[@]}" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -max_len=65536 -print_final_stats=1 -artifact_prefix="fuzz/findings/$n/" 2>&1 | tee "fuzz/findings/$n/last-run.log"; then
    echo "fuzz: $n found a fault; its input is in fuzz/findings/$n/" >&2
    status=1
  fi
done
exit $status
