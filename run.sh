#!/usr/bin/env bash
# Installs what is missing, builds the program (front end first: the program embeds it) and starts it.
set -euo pipefail
cd "$(dirname "$0")"

scripts/deps.sh
(cd ui && npm run build)
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLOMER_TESTING=OFF
cmake --build build-release -j "$(nproc)"
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "run.sh: no display (DISPLAY or WAYLAND_DISPLAY) to open the window on" >&2
  exit 1
fi
exec build-release/quillomer "$@"
