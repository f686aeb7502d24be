#!/usr/bin/env bash
# Runs a command inside a private D-Bus session that has an unlocked gnome-keyring as its Secret
# Service, so the credential-store tests reach a real keyring without touching the user's own:
#   scripts/with-keyring.sh ctest --output-on-failure
# The keyring lives in a temporary folder; the daemon and the folder go when the command ends.
# Without dbus-run-session or gnome-keyring-daemon the command runs as it is (the keyring tests
# then skip themselves). The command's exit status is the script's.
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

# In the foreground (as a child of this script) so that it can be ended by its id; it creates the
# login keyring on first use and unlocks it with a throw-away password read from stdin.
printf 'test' | XDG_DATA_HOME="$keyring_home/data" XDG_RUNTIME_DIR="$keyring_home/run" \
  gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null 2>&1 &
daemon=$!
cleanup() {
  kill "$daemon" 2>/dev/null
  wait "$daemon" 2>/dev/null
  rm -rf "$keyring_home"
}
trap cleanup EXIT

# Wait (up to 10 s) until the daemon owns the Secret Service name on the bus.
ready=0
for _ in $(seq 1 100); do
  if dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
      org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q 'boolean true'; then
    ready=1
    break
  fi
  kill -0 "$daemon" 2>/dev/null || break
  sleep 0.1
done
[ "$ready" = 1 ] || echo "with-keyring: no Secret Service came up; the keyring tests will skip" >&2

"$@"
