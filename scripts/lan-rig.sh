#!/usr/bin/env bash
# The network rig of the LAN tests: nothing of the LAN service ever runs in the root network
# namespace.
#
#   scripts/lan-rig.sh up N [ID]          a switch namespace with a bridge (multicast snooping off)
#                                         and N host namespaces, each with one veth leg "eth0" at
#                                         192.168.77.<i>/24 and lo up; prints the run's ID
#   scripts/lan-rig.sh down [ID]          removes the run's namespaces
#   scripts/lan-rig.sh exec ID I -- CMD   runs CMD in host namespace I of run ID
#   scripts/lan-rig.sh ns ID I            prints the name of host namespace I of run ID
#   scripts/lan-rig.sh multicast ID off|on the bridge stops (or goes back to) passing multicast
#   scripts/lan-rig.sh solo -- CMD        runs CMD in a fresh namespace that has only loopback
#
# ID defaults to $QUILLOMER_RIG_ID. Every command run through the rig gets QUILLOMER_LAN_ROOT_NETNS,
# the root namespace as the rig saw it; a test build's LAN service refuses to start without it or
# inside that namespace. The root namespace gets no address and no interface of the rig.
set -euo pipefail

die() { echo "lan-rig: $*" >&2; exit 2; }

# The root namespace: kept when an outer rig command recorded it already.
if [ -z "${QUILLOMER_LAN_ROOT_NETNS:-}" ]; then
  QUILLOMER_LAN_ROOT_NETNS=$(readlink /proc/1/ns/net 2>/dev/null || readlink /proc/self/ns/net)
fi
export QUILLOMER_LAN_ROOT_NETNS

switch_ns() { echo "qlan-sw-$1"; }
host_ns() { echo "qlan-h$2-$1"; }

rig_id() {
  local id=${1:-${QUILLOMER_RIG_ID:-}}
  [ -n "$id" ] || die "no rig ID (give one or set QUILLOMER_RIG_ID)"
  [[ "$id" =~ ^[a-zA-Z0-9]+$ ]] || die "rig ID must be letters and digits: $id"
  echo "$id"
}

up() {
  local n=${1:-}
  [[ "$n" =~ ^[0-9]+$ ]] && [ "$n" -ge 1 ] && [ "$n" -le 200 ] || die "up needs a host count (1-200)"
  local id
  if [ -n "${2:-${QUILLOMER_RIG_ID:-}}" ]; then id=$(rig_id "${2:-}"); else id="r$$$(date +%s%N | tail -c 6)"; fi
  local sw; sw=$(switch_ns "$id")
  trap 'down "$id" >/dev/null 2>&1 || true' ERR
  ip netns add "$sw"
  ip -n "$sw" link set lo up
  ip -n "$sw" link add br0 type bridge mcast_snooping 0
  ip -n "$sw" link set br0 up
  for i in $(seq 1 "$n"); do
    local h; h=$(host_ns "$id" "$i")
    ip netns add "$h"
    ip -n "$h" link set lo up
    # Both ends are made inside the switch namespace; one moves on to the host. The root
    # namespace never holds either.
    ip -n "$sw" link add "p$i" type veth peer name eth0 netns "$h"
    ip -n "$sw" link set "p$i" master br0 up
    ip -n "$h" addr add "192.168.77.$i/24" dev eth0
    ip -n "$h" link set eth0 up
    ip -n "$h" route add default dev eth0
  done
  trap - ERR
  echo "$id"
}

down() {
  local id; id=$(rig_id "${1:-}")
  local ns
  for ns in $(ls /run/netns 2>/dev/null); do
    case "$ns" in
      "qlan-sw-$id" | qlan-h*-"$id") ip netns del "$ns" 2>/dev/null || true ;;
    esac
  done
}

run_in() {
  local id; id=$(rig_id "${1:-}")
  local i=${2:-}
  [[ "$i" =~ ^[0-9]+$ ]] || die "exec needs a host number"
  shift 2
  [ "${1:-}" = "--" ] && shift
  [ $# -gt 0 ] || die "exec needs a command"
  exec ip netns exec "$(host_ns "$id" "$i")" "$@"
}

multicast() {
  local id; id=$(rig_id "${1:-}")
  local mode=${2:-}
  [ "$mode" = on ] || [ "$mode" = off ] || die "multicast needs on or off"
  local sw; sw=$(switch_ns "$id")
  local port
  for port in $(ip -n "$sw" -o link show master br0 | awk -F': ' '{print $2}' | cut -d@ -f1); do
    bridge -n "$sw" link set dev "$port" mcast_flood "$mode"
  done
}

solo() {
  [ "${1:-}" = "--" ] && shift
  [ $# -gt 0 ] || die "solo needs a command"
  # After the command, the rig namespaces it left behind (a test that crashed before its clean-up)
  # go too. Those that existed before it started belong to other runs (the private mount namespace
  # still sees their mounts, and the files are shared): they stay untouched.
  local inner='ip link set lo up || exit 2
    before=" $(ls /run/netns 2>/dev/null | tr "\n" " ") "
    "$@"; rc=$?
    for f in /run/netns/qlan-*; do
      n=${f##*/}
      case "$before" in *" $n "*) continue ;; esac
      [ -e "$f" ] && mountpoint -q "$f" && ip netns del "$n" 2>/dev/null
    done
    exit $rc'
  if [ "$(id -u)" -eq 0 ]; then
    # A private mount namespace too: rig namespaces made inside stay inside and go with it.
    exec unshare --net --mount --propagation private -- sh -c "$inner" solo "$@"
  fi
  exec unshare --user --map-root-user --net --mount --propagation private -- sh -c "$inner" solo "$@"
}

cmd=${1:-}
shift || true
case "$cmd" in
  up) up "$@" ;;
  down) down "$@" ;;
  exec) run_in "$@" ;;
  ns) id=$(rig_id "${1:-}"); host_ns "$id" "${2:?host number}" ;;
  multicast) multicast "$@" ;;
  solo) solo "$@" ;;
  *) die "usage: lan-rig.sh up N [ID] | down [ID] | exec ID I -- CMD | ns ID I | multicast ID off|on | solo -- CMD" ;;
esac
