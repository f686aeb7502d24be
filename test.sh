#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: native (CTest), front end (Vitest), the
# end-to-end tests of the real program, then the native tests again in a sanitizer build of their
# own (scripts/sanitize.sh; QUILLOMER_SANITIZE=0 leaves it out, and a machine with fewer than 4
# cores leaves it out unless QUILLOMER_SANITIZE=1). No test is retried: one that fails once has a cause.
set -euo pipefail
cd "$(dirname "$0")"
JOBS=$(nproc)

# Each stage's time, printed at the end, so that a slow stage shows itself.
stages=()
stage_start=$(date +%s)
stage_done() {
  local now; now=$(date +%s)
  stages+=("$1 $((now - stage_start)) s")
  stage_start=$now
}

scripts/deps.sh
stage_done deps

# ccache may serve a fresh clone from an earlier one's objects: paths are taken relative to the
# clone, and the build folder's own path is left out of the hash.
export CCACHE_BASEDIR=$PWD CCACHE_NOHASHDIR=1

# The front end is built first: the program embeds ui/dist.
if [ -f ui/package.json ]; then
  (cd ui && npm run build)
fi
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUILLOMER_TESTING=ON
cmake --build build -j "$JOBS"
stage_done build

status=0
failed=()
# Inside a private D-Bus session with an unlocked gnome-keyring, so the credential-store tests
# run against a real Secret Service.
# Each stage's output is kept too: the end of the run names what failed (scripts/failure-summary.sh).
logs=build/test-logs; mkdir -p "$logs"
(cd build && ../scripts/with-keyring.sh ctest --output-on-failure -j "$JOBS") 2>&1 | tee "$logs/native.log" \
  || { status=1; failed+=(native); }
stage_done native

if [ -f ui/package.json ]; then
  (cd ui && npm test) 2>&1 | tee "$logs/vitest.log" || { status=1; failed+=(vitest); }
  stage_done vitest
  (cd ui && node scripts/check-styles.mjs) || { status=1; failed+=(styles); }; stage_done styles
  # Modules depend one way: no import circle in ui/src and no include circle among the native
  # modules (a circle that stays is listed in ui/scripts/allowed-cycles.json with its reason).
  (cd ui && node scripts/check-cycles.mjs) 2>&1 | tee "$logs/deps-cycles.log" || { status=1; failed+=(deps-cycles); }
  stage_done deps-cycles
fi

# End-to-end tests drive the real program under Xvfb; they come with the desktop shell.
if [ -x scripts/e2e.sh ]; then
  scripts/e2e.sh 2>&1 | tee "$logs/e2e.log" || { status=1; failed+=(e2e); }
  stage_done e2e
fi

# The sanitizer stage builds the test programs a second time: on a small machine it would take
# most of the run, so there it runs only when asked for.
sanitize=${QUILLOMER_SANITIZE:-}
if [ -z "$sanitize" ] && [ "$JOBS" -lt 4 ]; then
  echo "test.sh: sanitizer stage left out: $JOBS cores (fewer than 4); QUILLOMER_SANITIZE=1 runs it"
  sanitize=0
fi
if [ -x scripts/sanitize.sh ] && [ "$sanitize" != 0 ]; then
  SANITIZE_JOBS=$JOBS scripts/sanitize.sh 2>&1 | tee "$logs/sanitize.log" || { status=1; failed+=(sanitize); }
  stage_done sanitize
fi

echo "test.sh: stage times: ${stages[*]/%/;}"
for stage in "${failed[@]}"; do
  case $stage in
    native|sanitize) scripts/failure-summary.sh "$stage" "$logs/$stage.log" ;;
    deps-cycles)
      echo "===== $stage: circles"
      sed 's/\x1b\[[0-9;]*m//g' "$logs/$stage.log" | grep -E -A6 '^(import|include) circle|allowed-cycles' | head -40 ;;
    vitest|e2e)
      echo "===== $stage: failed tests"
      sed 's/\x1b\[[0-9;]*m//g' "$logs/$stage.log" |
        grep -E '^ *(FAIL|×|❯ .*\([0-9]+ tests? \| [0-9]+ failed)|===== .*exit [1-9])' | head -40 ;;
  esac
done
if ((${#failed[@]})); then echo "test.sh: failed stages: ${failed[*]}"; fi
exit $status
