#!/usr/bin/env bash
# Installs what CHRONARK needs to build, test and run its demo on Debian
# (run as root), and builds the release binary into build/.
set -euo pipefail
cd "$(dirname "$0")/.."
export DEBIAN_FRONTEND=noninteractive
packages=(g++ cmake ninja-build pkg-config libncurses-dev libgtest-dev libgmock-dev
          libbenchmark-dev chrony sntp tmux procps iproute2 util-linux gnuplot-nox
          clang libclang-rt-14-dev valgrind)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
fresh_chrony=no
for p in "${missing[@]}"; do [ "$p" = chrony ] && fresh_chrony=yes; done
# A chrony installed here is only a peer for the tests and the demo, which
# start their own chronyd on loopback with -x. Its service must never run:
# it would discipline this machine's clock. The standard policy-rc.d hook
# keeps the package scripts from starting it. A chrony that was already
# installed is the machine's own time service and is left alone.
policy=/usr/sbin/policy-rc.d
placed_policy=no
remove_policy() { [ "$placed_policy" = yes ] && rm -f "$policy"; placed_policy=no; }
trap remove_policy EXIT
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$fresh_chrony" = yes ] && [ ! -e "$policy" ]; then
    printf '#!/bin/sh\n# Set by CHRONARK setup while it installs packages.\nexit 101\n' >"$policy"
    chmod 755 "$policy"
    placed_policy=yes
  fi
  apt-get update
  apt-get install -y --no-install-recommends "${missing[@]}"
  remove_policy
fi
if [ "$fresh_chrony" = yes ]; then
  if command -v systemctl >/dev/null 2>&1; then systemctl disable --now chrony >/dev/null 2>&1 || true; fi
  # Without systemd, a package script that ran anyway leaves the service's
  # own chronyd behind its pid file; only that one is stopped.
  for pidfile in /run/chrony/chronyd.pid /var/run/chrony/chronyd.pid; do
    [ -f "$pidfile" ] && kill "$(cat "$pidfile")" 2>/dev/null || true
  done
fi
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build
