#!/usr/bin/env bash
# Unpacks chronyd from Debian's chrony package into .deps/chrony/ of this
# tree, without installing the package: installing chrony would remove the
# machine's own time service (systemd-timesyncd conflicts with it). The
# tests, the demo and the benchmarks run this chronyd with -x, as a peer on
# loopback only. The shared libraries it needs are ordinary packages; any
# that is missing is installed, unless installing it would remove something.
#   tools/fetch_chronyd.sh          (as root when a library must be installed)
set -euo pipefail
cd "$(dirname "$0")/.."
export DEBIAN_FRONTEND=noninteractive
dest=.deps/chrony
binary=$dest/usr/sbin/chronyd
if [ -x "$binary" ] && ! ldd "$binary" | grep -q 'not found'; then
  echo "chronyd: $PWD/$binary"
  exit 0
fi
download=$(mktemp -d /tmp/chronark-chrony-XXXXXX)
trap 'rm -rf "$download"' EXIT
# apt's download sandbox user must be able to write the directory.
chmod 0777 "$download"
(cd "$download" && apt-get download chrony >/dev/null) ||
  { apt-get update >/dev/null && (cd "$download" && apt-get download chrony >/dev/null); }
deb=$(ls "$download"/chrony_*.deb)
rm -rf "$dest"
mkdir -p "$dest"
dpkg-deb -x "$deb" "$dest"
# The package's own library dependencies (lib* of its Depends), so that
# nothing but libraries is ever installed for it.
libs=()
for dep in $(dpkg-deb -f "$deb" Depends | tr ',' '\n' | sed -E 's/\(.*\)//; s/\|.*//; s/[[:space:]]//g'); do
  case $dep in
    lib*) dpkg-query -W -f='${Status}' "$dep" 2>/dev/null | grep -q "install ok installed" || libs+=("$dep") ;;
  esac
done
if [ ${#libs[@]} -gt 0 ]; then
  if apt-get -s install --no-install-recommends "${libs[@]}" | grep -q '^Remv'; then
    echo "installing ${libs[*]} would remove other packages; not done" >&2
    exit 1
  fi
  apt-get install -y --no-install-recommends "${libs[@]}"
fi
if ldd "$binary" | grep 'not found' >&2; then
  echo "chronyd in $dest lacks the libraries above" >&2
  exit 1
fi
echo "chronyd: $PWD/$binary"
