#!/usr/bin/env bash
# Runs a command on an X server of its own. The server ends with the command; the command's exit
# status is the script's.
#   scripts/with-xvfb.sh CMD [ARGS...]
#
# Several of these run at once (one per end-to-end worker), each in a network namespace of its own.
# An X server's abstract socket is private to its network namespace, so a server that picks its
# display by what it can bind (-displayfd, `xvfb-run -a`) takes display 0 in every namespace, and
# a program in a LAN rig namespace, which reaches the server through /tmp/.X11-unix, would meet
# whichever server wrote that file last. So the display is taken by its lock file in /tmp, which
# every namespace shares: the server writes its own pid there, and only that server is ours.
set -uo pipefail

[ $# -gt 0 ] || { echo "with-xvfb: needs a command" >&2; exit 2; }
for tool in Xvfb xprop; do
  command -v "$tool" >/dev/null || { echo "with-xvfb: $tool is missing (scripts/deps.sh installs it)" >&2; exit 2; }
done

log=$(mktemp "${TMPDIR:-/tmp}/quillomer-xvfb.XXXXXX")
server=""
cleanup() {
  [ -n "$server" ] && kill "$server" 2>/dev/null && wait "$server" 2>/dev/null
  rm -f "$log"
}
trap cleanup EXIT

ready=""
for display in $(seq 100 499); do
  [ -e "/tmp/.X$display-lock" ] && continue
  Xvfb ":$display" -screen 0 1920x1080x24 -nolisten tcp -noreset >"$log" 2>&1 &
  server=$!
  for _ in $(seq 1 400); do
    kill -0 "$server" 2>/dev/null || break
    if [ "$(cat "/tmp/.X$display-lock" 2>/dev/null | tr -d ' \n')" = "$server" ] &&
      xprop -display ":$display" -root >/dev/null 2>&1; then
      ready=$display
      break
    fi
    sleep 0.05
  done
  [ -n "$ready" ] && break
  # Another run took this display first (or the server would not start): the next one.
  kill "$server" 2>/dev/null && wait "$server" 2>/dev/null
  server=""
done
if [ -z "$ready" ]; then
  echo "with-xvfb: no X server could be started:" >&2
  cat "$log" >&2
  exit 2
fi

DISPLAY=":$ready" "$@"
