#!/usr/bin/env bash
# Runs an mDNS host for the LAN tests in the current network namespace: a system bus of its own
# (socket in DIR) and avahi-daemon on it, with its runtime folder private to it. Prints one JSON
# line {"event":"ready","bus":ADDRESS} when the daemon is on the bus; ends both when its input
# closes or it is told to stop.
set -euo pipefail
dir=$1
mkdir -p "$dir"
cat >"$dir/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=$dir/system_bus_socket</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
CONF
cat >"$dir/avahi.conf" <<CONF
[server]
use-ipv4=yes
use-ipv6=no
allow-interfaces=eth0
ratelimit-interval-usec=0
[wide-area]
enable-wide-area=no
[publish]
publish-hinfo=no
publish-workstation=no
CONF
bus_address="unix:path=$dir/system_bus_socket"
dbus-daemon --config-file="$dir/bus.conf" --nofork --nopidfile >/dev/null 2>&1 &
bus=$!
trap 'kill $daemon $bus 2>/dev/null; wait 2>/dev/null' EXIT
for _ in $(seq 1 100); do [ -S "$dir/system_bus_socket" ] && break; sleep 0.05; done
# avahi-daemon keeps its pid file and socket in /run/avahi-daemon: a private one per host.
DBUS_SYSTEM_BUS_ADDRESS=$bus_address unshare --mount --propagation private -- sh -c \
  "mount -t tmpfs tmpfs /run/avahi-daemon 2>/dev/null || { mkdir -p /run/avahi-daemon && mount -t tmpfs tmpfs /run/avahi-daemon; }
   exec avahi-daemon --no-drop-root --no-chroot --no-rlimits -f '$dir/avahi.conf'" >"$dir/avahi.log" 2>&1 &
daemon=$!
for _ in $(seq 1 100); do
  if DBUS_SYSTEM_BUS_ADDRESS=$bus_address dbus-send --system --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
      org.freedesktop.DBus.NameHasOwner string:org.freedesktop.Avahi 2>/dev/null | grep -q 'boolean true'; then
    echo "{\"event\":\"ready\",\"bus\":\"$bus_address\"}"
    cat >/dev/null || true
    exit 0
  fi
  kill -0 $daemon 2>/dev/null || break
  sleep 0.1
done
echo "{\"event\":\"failed\",\"log\":\"$(tr '\n"' ' _' <"$dir/avahi.log")\"}"
exit 1
