#!/usr/bin/env bash
# Installs what is missing, builds the program and starts it.
set -euo pipefail
cd "$(dirname "$0")"

scripts/deps.sh
if [ -f ui/package.json ]; then
  (cd ui && npm run build)
fi
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLOMER_TESTING=OFF
cmake --build build-release -j "$(nproc)"
if [ ! -x build-release/quillomer ]; then
  echo "run.sh: the desktop program is not part of this build yet" >&2
  exit 1
fi
exec build-release/quillomer "$@"
