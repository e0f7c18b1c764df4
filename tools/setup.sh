#!/usr/bin/env bash
# Installs what CHRONARK needs to build, test and run its demo on Debian
# (run as root), unpacks a chronyd for the tests and the demo, and builds
# the program into build/ (only the program: tools/run_tests.sh builds the
# rest).
#   tools/setup.sh                  install, unpack, build chronark
#   tools/setup.sh --list-packages  print the packages it installs, one a line
#
# It never installs a package whose installation would remove another one,
# and never stops or disables a service: the machine's time service stays
# as it is. chrony is therefore not installed (it would replace
# systemd-timesyncd); tools/fetch_chronyd.sh takes chronyd out of its
# package instead.
set -euo pipefail
cd "$(dirname "$0")/.."
export DEBIAN_FRONTEND=noninteractive
# One package a line, so more are easy to add.
packages=(
  g++
  cmake
  ninja-build
  pkg-config
  libncurses-dev
  libgtest-dev
  libgmock-dev
  libbenchmark-dev
  sntp
  tmux
  procps
  iproute2
  util-linux
  gnuplot-nox
  python3-numpy
  python3-prometheus-client
  clang
  libclang-rt-14-dev
  valgrind
  lintian
  qemu-system-x86
  busybox-static
)
if [ "${1:-}" = --list-packages ]; then
  printf '%s\n' "${packages[@]}"
  exit 0
fi
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  apt-get update
  # A dry run first: anything it would remove stops the set-up before a
  # single package is touched.
  removed=$(apt-get -s install --no-install-recommends "${missing[@]}" | grep '^Remv' || true)
  if [ -n "$removed" ]; then
    echo "installing ${missing[*]} would remove packages of this machine:" >&2
    echo "$removed" >&2
    echo "nothing was installed" >&2
    exit 1
  fi
  apt-get install -y --no-install-recommends "${missing[@]}"
fi
bash tools/fetch_chronyd.sh
source tools/fresh_build_dir.sh
fresh_build_dir build
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build --target chronark
