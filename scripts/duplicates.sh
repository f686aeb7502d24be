#!/usr/bin/env bash
# Copy-paste detector over ui/src and src/ with the settings in .jscpd.json.
# Prints every clone jscpd finds, then one line "duplicates: N" with their count.
# Extra arguments go to jscpd (e.g. --reporters console-full to see the code).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
jscpd="ui/node_modules/.bin/jscpd"
[ -x "$jscpd" ] || { echo "jscpd is missing: run npm install in ui/" >&2; exit 2; }
out="$("$jscpd" -c .jscpd.json --no-colors --no-tips "$@")"
printf '%s\n' "$out"
count="$(printf '%s\n' "$out" | sed -n 's/^Found \([0-9][0-9]*\) clones\.$/\1/p' | tail -1)"
echo "duplicates: ${count:-0}"
