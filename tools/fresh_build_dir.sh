# shellcheck shell=bash
# Sourced by the build scripts. fresh_build_dir DIR: a build directory
# that CMake made for another source directory (this tree was copied or
# moved, or DIR was copied in from elsewhere) cannot be configured again:
# CMake stops on its cache. Such a directory is removed, so it is made
# afresh; one made for this tree is kept as it is.
fresh_build_dir() {
  local dir=$1 cache home here
  cache="$dir/CMakeCache.txt"
  [ -f "$cache" ] || return 0
  home=$(sed -n 's/^CMAKE_HOME_DIRECTORY:INTERNAL=//p' "$cache" | head -n 1)
  here=$(pwd -P)
  if [ -z "$home" ] || [ "$(cd "$home" 2>/dev/null && pwd -P)" != "$here" ]; then
    echo "$dir was made for ${home:-another source directory}; making it afresh for $here"
    rm -rf -- "$dir"
  fi
}
