#!/usr/bin/env bash
# End-to-end tests: the real program (a test build, -DQUILLOMER_TESTING=ON) on a private X server,
# driven through WebKitWebDriver by the selenium-webdriver tests in ui/e2e/. Each test starts the
# program with its own XDG folders and its own session bus, in a loopback-only network namespace.
#   scripts/e2e.sh                run the tests, several files at once
#   scripts/e2e.sh FILE...        run only these files (names under ui/e2e/, e.g. grid.e2e.ts)
#   scripts/e2e.sh --measure [FILE...]
#                                 run the measurements instead (bridge round trip, start-up, memory),
#                                 one file at a time so that they do not disturb each other; with
#                                 FILEs (e.g. chat.measure.ts) only those
#
# QUILLOMER_E2E_WORKERS sets how many files run at once (default: half the cores, at least 2 and at
# most 4: a test spends much of its time waiting on the program, so two share two cores well).
# QUILLOMER_E2E_TIME_FACTOR stretches every wait and time limit of the tests for a slow machine
# (default 1).
set -euo pipefail
cd "$(dirname "$0")/.."

PROGRAM=${QUILLOMER_E2E_PROGRAM:-build/quillomer}
if [ ! -x "$PROGRAM" ]; then
  echo "e2e: $PROGRAM is missing; build the test build first (cmake -DQUILLOMER_TESTING=ON)" >&2
  exit 1
fi
for tool in Xvfb dbus-run-session dbus-daemon WebKitWebDriver; do
  command -v "$tool" >/dev/null || { echo "e2e: $tool is missing (scripts/deps.sh installs it)" >&2; exit 1; }
done
export QUILLOMER_E2E_PROGRAM
QUILLOMER_E2E_PROGRAM=$(realpath "$PROGRAM")
FACTOR=${QUILLOMER_E2E_TIME_FACTOR:-1}
[[ "$FACTOR" =~ ^[0-9]+$ ]] && [ "$FACTOR" -ge 1 ] || { echo "e2e: QUILLOMER_E2E_TIME_FACTOR must be a whole number >= 1" >&2; exit 2; }
export QUILLOMER_E2E_TIME_FACTOR=$FACTOR

RIG=$PWD/scripts/lan-rig.sh
XVFB=$PWD/scripts/with-xvfb.sh
cd ui

if [ "${1:-}" = "--measure" ]; then
  export QUILLOMER_E2E_MEASURE=1
  # Bounded, whatever happens inside: a hung program or driver must not hold the run.
  exec timeout --kill-after=20 $((3600 * FACTOR)) \
    "$RIG" solo -- "$XVFB" dbus-run-session -- npx vitest run --config e2e/vitest.config.ts "${@:2}"
fi

# The files to run, longest first (times in seconds from a run on an idle 8-core machine; a file
# not listed counts as 30 s), so that the long ones do not end up last on a worker of their own.
declare -A SECONDS_OF=(
  [lan-work.e2e.ts]=60 [canvas-page.e2e.ts]=60 [lan-transfer.e2e.ts]=55 [templates.e2e.ts]=50
  [library.e2e.ts]=45 [market.e2e.ts]=45 [history.e2e.ts]=40 [lan.e2e.ts]=40 [grid.e2e.ts]=40
  [chat.e2e.ts]=35 [feedback.e2e.ts]=35 [notices.e2e.ts]=35 [frame.e2e.ts]=35 [robots.e2e.ts]=35
  [update.e2e.ts]=35 [outside-drop.e2e.ts]=40 [tray.e2e.ts]=30 [studio.e2e.ts]=30 [lan-server.e2e.ts]=30
)
if [ $# -gt 0 ]; then
  files=("$@")
else
  mapfile -t files < <(cd e2e && ls ./*.e2e.ts | sed 's|^\./||')
fi
queue_dir=$(mktemp -d "${TMPDIR:-/tmp}/quillomer-e2e.XXXXXX")
trap 'rm -rf "$queue_dir"' EXIT
for f in "${files[@]}"; do
  f=${f#e2e/}
  [ -f "e2e/$f" ] || { echo "e2e: no such file e2e/$f" >&2; exit 2; }
  echo "${SECONDS_OF[$f]:-30} $f"
done | sort -rn | awk '{print $2}' >"$queue_dir/queue"

cores=$(nproc)
workers=${QUILLOMER_E2E_WORKERS:-$((cores / 2))}
[ "$workers" -ge 2 ] || [ -n "${QUILLOMER_E2E_WORKERS:-}" ] || workers=2
[ "$workers" -ge 1 ] || workers=1
[ "$workers" -le 4 ] || [ -n "${QUILLOMER_E2E_WORKERS:-}" ] || workers=4
total=$(wc -l <"$queue_dir/queue")
[ "$workers" -le "$total" ] || workers=$total
echo "e2e: $total files on $workers workers (time factor $FACTOR)"

# One worker: its own loopback-only namespace (so LAN services of two workers never meet), its own
# X server and its own session bus; it takes files off the queue until none is left. Each file's
# output is printed whole when it ends, so workers do not interleave their lines.
worker() {
  local n=$1
  "$RIG" solo -- "$XVFB" dbus-run-session -- bash -c '
    queue_dir=$1; n=$2; factor=$3
    while :; do
      file=$(flock "$queue_dir/queue.lock" sh -c "head -n 1 \"$queue_dir/queue\"; sed -i 1d \"$queue_dir/queue\"")
      [ -n "$file" ] || break
      key=${file//\//_}
      log="$queue_dir/$key.log"
      start=$(date +%s)
      # A file is bounded well beyond what its tests may take, only to stop a hung run.
      timeout --kill-after=20 $((900 * factor)) npx vitest run --config e2e/vitest.config.ts \
        --reporter=default --reporter=json --outputFile.json="$queue_dir/$key.json" "e2e/$file" >"$log" 2>&1
      rc=$?
      end=$(date +%s)
      echo "$rc" >"$queue_dir/$key.rc"
      {
        echo "===== e2e/$file (worker $n, $((end - start)) s, exit $rc)"
        cat "$log"
      } | flock "$queue_dir/out.lock" cat
    done
  ' worker "$queue_dir" "$n" "$FACTOR"
}

started=$(date +%s)
pids=()
for i in $(seq 1 "$workers"); do
  worker "$i" &
  pids+=($!)
done
for pid in "${pids[@]}"; do wait "$pid" || true; done

# The verdict: every file must have run and passed.
status=0
passed=0
failed=0
failed_files=()
for f in "${files[@]}"; do
  f=${f#e2e/}
  key=${f//\//_}
  rc=$(cat "$queue_dir/$key.rc" 2>/dev/null || echo missing)
  if [ "$rc" != 0 ]; then
    status=1
    failed_files+=("$f ($rc)")
  fi
  if [ -f "$queue_dir/$key.json" ]; then
    read -r p q < <(node -e 'const r = JSON.parse(require("fs").readFileSync(process.argv[1], "utf8"));
      console.log(r.numPassedTests, r.numFailedTests)' "$queue_dir/$key.json")
    passed=$((passed + p))
    failed=$((failed + q))
  fi
done
echo "e2e: took $(($(date +%s) - started)) s"
if ((${#failed_files[@]})); then
  echo "e2e: files that failed: ${failed_files[*]}"
fi
echo "e2e: $passed passed, $failed failed"
exit $status
