#!/usr/bin/env bash
# Installs what the build and the tests need and is not there yet. Safe to run again: it only
# installs missing Debian packages (running `apt-get update` first when it must) and missing npm modules.
set -euo pipefail
cd "$(dirname "$0")/.."

# Native build, run time and test tools (Debian bookworm package names).
PACKAGES=(
  build-essential cmake ninja-build pkg-config ccache
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev libfmt-dev
  libcurl4-openssl-dev libssl-dev libzip-dev zlib1g-dev libbrotli-dev
  libnghttp2-dev libwebp-dev libpng-dev curl
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libsecret-1-dev libnotify-dev libdbusmenu-glib-dev libicu-dev libegl-dev
  xvfb xauth dbus dbus-x11 gnome-keyring webkit2gtk-driver
  openbox x11-utils xdotool
  minisign
  iproute2 python3 openssl
  python3-gi gir1.2-gtk-3.0
  libavahi-client-dev avahi-daemon avahi-utils
  nodejs npm
)
# The fuzz targets' tool chain, installed only for scripts/fuzz.sh (it calls `deps.sh --fuzz`).
if [ "${1:-}" = --fuzz ]; then
  PACKAGES+=(clang-16 libfuzzer-16-dev libclang-rt-16-dev)
fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
# Node.js may come from outside Debian's packages (the machine image ships its own); keep it.
if command -v node >/dev/null 2>&1 && command -v npm >/dev/null 2>&1; then
  filtered=()
  for p in "${missing[@]}"; do [[ "$p" == nodejs || "$p" == npm ]] || filtered+=("$p"); done
  missing=("${filtered[@]}")
fi

SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO="sudo"
if ((${#missing[@]})); then
  echo "deps: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  # avahi-daemon runs only inside the LAN tests' network namespaces, each with a bus of its own:
  # its package must not start it in the machine's own namespace.
  deny_starts=0
  if [[ " ${missing[*]} " == *" avahi-daemon "* ]] && [ ! -e /usr/sbin/policy-rc.d ]; then
    printf '#!/bin/sh\nexit 101\n' | $SUDO tee /usr/sbin/policy-rc.d >/dev/null
    $SUDO chmod 755 /usr/sbin/policy-rc.d
    deny_starts=1
  fi
  if ! $SUDO apt-get install -y --no-install-recommends "${missing[@]}"; then
    $SUDO apt-get update
    $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
  fi
  if [ "$deny_starts" = 1 ]; then $SUDO rm -f /usr/sbin/policy-rc.d; fi
fi
if dpkg-query -W -f='${Status}' avahi-daemon 2>/dev/null | grep -q "install ok installed"; then
  if command -v systemctl >/dev/null 2>&1; then
    $SUDO systemctl mask avahi-daemon.service avahi-daemon.socket >/dev/null 2>&1 || true
  fi
  $SUDO update-rc.d avahi-daemon disable >/dev/null 2>&1 || true
fi

if [ -f ui/package.json ]; then
  # npm ci is exact and fast when the lock file matches; skip it when node_modules is current.
  if [ ! -d ui/node_modules ] || [ ui/package-lock.json -nt ui/node_modules/.package-lock.json ]; then
    (cd ui && npm ci --no-audit --no-fund)
  fi
fi
