#!/usr/bin/env bash
# Checks that the program's layers run one way: every folder includes only
# itself and the folders below it. Prints each include that breaks the
# order; exit status 1 when there is one.
set -u
cd "$(dirname "$0")/.." || exit 1
order=(platform screen ntp clock console control)
status=0
for ((i = 0; i < ${#order[@]}; i++)); do
  dir=${order[i]}
  allowed=" ${order[*]:0:i+1} "
  while IFS=: read -r file line text; do
    target=${text#*\"}
    target=${target%%/*}
    case "$allowed" in
      *" $target "*) ;;
      *) echo "$file:$line: $text (above $dir)"; status=1 ;;
    esac
  done < <(grep -Hn '^#include "' "$dir"/*.cpp "$dir"/*.h 2>/dev/null)
done
[ $status -eq 0 ] && echo "layers: every folder includes only the folders below it"
exit $status
