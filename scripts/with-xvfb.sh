#!/usr/bin/env bash
# Runs a command on an X server of its own: Xvfb picks a free display itself (-displayfd), so
# several of these may start at the same moment without racing for a display number the way
# `xvfb-run -a` does. The server ends with the command; the command's exit status is the script's.
#   scripts/with-xvfb.sh CMD [ARGS...]
set -uo pipefail

[ $# -gt 0 ] || { echo "with-xvfb: needs a command" >&2; exit 2; }
command -v Xvfb >/dev/null || { echo "with-xvfb: Xvfb is missing (scripts/deps.sh installs it)" >&2; exit 2; }

fifo_dir=$(mktemp -d "${TMPDIR:-/tmp}/quillomer-xvfb.XXXXXX")
mkfifo "$fifo_dir/display"
Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp -noreset 3>"$fifo_dir/display" 2>"$fifo_dir/log" &
server=$!
cleanup() {
  kill "$server" 2>/dev/null
  wait "$server" 2>/dev/null
  rm -rf "$fifo_dir"
}
trap cleanup EXIT

# Xvfb writes the display number once it accepts connections; a server that dies first closes the
# pipe and the read ends empty.
display=""
read -r display <"$fifo_dir/display" || true
if [ -z "$display" ]; then
  echo "with-xvfb: Xvfb did not start:" >&2
  cat "$fifo_dir/log" >&2
  exit 2
fi

DISPLAY=":$display" "$@"
