#!/usr/bin/env bash
# End-to-end tests: the real program (a test build, -DQUILLOMER_TESTING=ON) on a private X server,
# driven through WebKitWebDriver by the selenium-webdriver tests in ui/e2e/. Each test starts the
# program with its own XDG folders and its own session bus, in a loopback-only network namespace.
#   scripts/e2e.sh             run the tests
#   scripts/e2e.sh --measure   run the measurements instead (bridge round trip, start-up, memory)
set -euo pipefail
cd "$(dirname "$0")/.."

PROGRAM=${QUILLOMER_E2E_PROGRAM:-build/quillomer}
if [ ! -x "$PROGRAM" ]; then
  echo "e2e: $PROGRAM is missing; build the test build first (cmake -DQUILLOMER_TESTING=ON)" >&2
  exit 1
fi
for tool in xvfb-run dbus-run-session dbus-daemon WebKitWebDriver; do
  command -v "$tool" >/dev/null || { echo "e2e: $tool is missing (scripts/deps.sh installs it)" >&2; exit 1; }
done
export QUILLOMER_E2E_PROGRAM
QUILLOMER_E2E_PROGRAM=$(realpath "$PROGRAM")
if [ "${1:-}" = "--measure" ]; then
  export QUILLOMER_E2E_MEASURE=1
fi

cd ui
# Bounded, whatever happens inside: a hung program or driver must not hold CI. The whole suite runs
# in a namespace of its own with only loopback (tests that need a LAN make rig namespaces inside it).
exec timeout --kill-after=20 1500 \
  ../scripts/lan-rig.sh solo -- \
  xvfb-run -a -s "-screen 0 1920x1080x24 -nolisten tcp" \
  dbus-run-session -- npx vitest run --config e2e/vitest.config.ts
