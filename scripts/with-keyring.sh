#!/usr/bin/env bash
# Runs a command inside a private D-Bus session that has an unlocked gnome-keyring as its Secret
# Service, so the credential-store tests reach a real keyring without touching the user's own:
#   scripts/with-keyring.sh ctest --output-on-failure
# The keyring lives in a temporary folder that is removed afterwards. Without dbus-run-session or
# gnome-keyring-daemon the command runs as it is (the keyring tests then skip themselves).
set -uo pipefail

if [ "${QUILLOMER_KEYRING_SESSION:-}" != "1" ]; then
  if ! command -v dbus-run-session >/dev/null 2>&1 || ! command -v gnome-keyring-daemon >/dev/null 2>&1; then
    echo "with-keyring: dbus-run-session or gnome-keyring-daemon missing; running without a keyring" >&2
    exec "$@"
  fi
  exec env QUILLOMER_KEYRING_SESSION=1 dbus-run-session -- "$0" "$@"
fi

# Inside the private session bus.
keyring_home=$(mktemp -d "${TMPDIR:-/tmp}/quillomer-keyring.XXXXXX")
mkdir -p "$keyring_home/data" "$keyring_home/run"
chmod 700 "$keyring_home/run"
cleanup() { rm -rf "$keyring_home"; }
trap cleanup EXIT

# The daemon keeps its keyrings and sockets in the temporary folder and unlocks (creating it on
# first use) the login keyring with a throw-away password read from stdin.
if ! printf 'test' | XDG_DATA_HOME="$keyring_home/data" XDG_RUNTIME_DIR="$keyring_home/run" \
    gnome-keyring-daemon --unlock --components=secrets >/dev/null; then
  echo "with-keyring: gnome-keyring-daemon did not start; running without a keyring" >&2
fi

"$@"
