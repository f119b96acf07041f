#!/usr/bin/env bash
# Every #include "..." under src/ and tools/ against the rule in
# src/README.md: a room includes its own headers and those its line names
# (a name ending in / is a whole room, any other a single header).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
rules=$(sed -n '/^```$/,/^```$/p' "$root/src/README.md" | grep -v '^```$')
[ -n "$rules" ] || { echo "no rules found in src/README.md"; exit 1; }

allowed_for() {  # the room's line, without the room's name
  printf '%s\n' "$rules" | awk -v room="$1:" '$1 == room { $1 = ""; print }'
}

failed=0
while IFS= read -r file; do
  rel=${file#"$root"/}
  case $rel in
    src/*) room=$(dirname "${rel#src/}") ;;
    tools/*) room=tools ;;
  esac
  if ! printf '%s\n' "$rules" | awk -v room="$room:" '$1 == room { found = 1 } END { exit !found }'; then
    echo "$rel: the room $room has no line in src/README.md"
    failed=1
    continue
  fi
  allowed=$(allowed_for "$room")
  while IFS= read -r included; do
    dir=$(dirname "$included")
    ok=0
    if [ "$dir" = . ]; then
      [ -e "$(dirname "$file")/$included" ] && ok=1  # beside it
    elif [ "$dir" = "$room" ]; then
      ok=1
    fi
    for token in $allowed; do
      case $token in
        */) [ "$dir/" = "$token" ] && ok=1 ;;
        *) [ "$included" = "$token" ] && ok=1 ;;
      esac
    done
    if [ $ok = 0 ]; then
      echo "$rel: includes \"$included\", which the room $room may not"
      failed=1
    fi
  done < <(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' "$file")
done < <(find "$root/src" "$root/tools" -name '*.h' -o -name '*.cpp' -o -name '*.c' | sort)
[ $failed = 0 ] && echo "every include keeps to the rule"
exit $failed
