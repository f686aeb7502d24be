#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: native (CTest), front end (Vitest) and,
# where present, the end-to-end tests of the real program.
set -euo pipefail
cd "$(dirname "$0")"
JOBS=$(nproc)

scripts/deps.sh

# The front end is built first: the program embeds ui/dist.
if [ -f ui/package.json ]; then
  (cd ui && npm run build)
fi

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUILLOMER_TESTING=ON
cmake --build build -j "$JOBS"

status=0
# Inside a private D-Bus session with an unlocked gnome-keyring, so the credential-store tests
# run against a real Secret Service. No test is retried: one that fails once has a cause.
(cd build && ../scripts/with-keyring.sh ctest --output-on-failure -j "$JOBS") || status=1

if [ -f ui/package.json ]; then
  (cd ui && npm test) || status=1
fi

# End-to-end tests drive the real program under Xvfb; they come with the desktop shell.
if [ -x scripts/e2e.sh ]; then
  scripts/e2e.sh || status=1
fi

exit $status
