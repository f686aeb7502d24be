#!/usr/bin/env bash
# Prints, from a saved CTest log, the tests that failed and the output each printed (its first and
# last lines), so that the end of a long run names what failed without scrolling back past the
# stages that came after.
#   scripts/failure-summary.sh LABEL LOG
set -uo pipefail
label=$1 log=$2
[ -f "$log" ] || exit 0
echo "===== $label: failed tests"
awk '
  /^The following tests FAILED:/ { list = 1; next }
  list && /^[ \t]+[0-9]+ - / { print; next }
  { list = 0 }
' "$log"
awk -v head=12 -v tail=30 '
  function flush(   i, from) {
    if (!n) return
    for (i = 1; i <= n && i <= head; i++) print buf[i]
    from = n - tail + 1; if (from <= head) from = head + 1
    else print "  ... (" from - head - 1 " lines)"
    for (i = from; i <= n; i++) print buf[i]
    n = 0
  }
  /^ *Start +[0-9]+:/ || /^[0-9]+\/[0-9]+ Test +#/ || /^[0-9]+% tests passed/ {
    flush(); grab = 0
  }
  /^[0-9]+\/[0-9]+ Test +#.*(\*\*\*|Failed|Not Run)/ && !/\*\*\*Skipped/ { grab = 1 }
  grab { buf[++n] = $0 }
  END { flush() }
' "$log"
