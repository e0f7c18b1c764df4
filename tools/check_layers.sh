#!/usr/bin/env bash
# Checks that the program's layers run one way: every folder includes only
# itself and the folders below it, each by its quoted form ("clock/state.h",
# never <clock/state.h>); and that the terminal and the network are reached
# through the platform alone: no folder above platform/ includes a curses,
# terminfo, termios, ioctl or socket header. Prints each include that breaks
# a rule; exit status 1 when there is one.
set -u
cd "$(dirname "$0")/.." || exit 1
order=(platform screen ntp clock console control)
# The system headers only platform/ may include (what stands between < >).
platform_only='^(n?curses\.h|ncursesw?/.*|term\.h|termios\.h|sys/termios\.h|sys/ioctl\.h|pty\.h|sys/socket\.h|sys/un\.h|netinet/.*|arpa/.*|netdb\.h|net/.*|ifaddrs\.h)$'
layer_header="^($(IFS='|'; echo "${order[*]}"))/"
status=0
refuse() {
  echo "$1"
  status=1
}
for ((i = 0; i < ${#order[@]}; i++)); do
  dir=${order[i]}
  allowed=" ${order[*]:0:i+1} "
  while IFS=: read -r file line text; do
    form=$(sed -E 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*//' <<<"$text")
    case "$form" in
      \"*)
        target=${form#\"}
        target=${target%%\"*}
        top=${target%%/*}
        if [ "$top" = "$target" ]; then
          refuse "$file:$line: $text (names no folder)"
        else
          case "$allowed" in
            *" $top "*) ;;
            *) refuse "$file:$line: $text (above $dir)" ;;
          esac
        fi
        ;;
      \<*)
        target=${form#<}
        target=${target%%>*}
        if [[ $target =~ $layer_header ]]; then
          refuse "$file:$line: $text (a layer's header is included as \"$target\")"
        elif [ "$dir" != platform ] && [[ $target =~ $platform_only ]]; then
          refuse "$file:$line: $text (terminal and socket headers belong to platform/)"
        fi
        ;;
      *) refuse "$file:$line: $text (not an include this check can read)" ;;
    esac
  done < <(grep -HnE '^[[:space:]]*#[[:space:]]*include' "$dir"/*.cpp "$dir"/*.h 2>/dev/null)
done
[ $status -eq 0 ] && echo "layers: every folder includes only the folders below it, and only platform/ the terminal and sockets"
exit $status
