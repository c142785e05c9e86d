#!/bin/sh
# Writes 31 lines, the last one ending in "\r\n", then waits for its input to end.
i=1
while [ "$i" -le 30 ]; do
  echo "line $i"
  i=$((i + 1))
done
printf 'line 31\r\n'
exec cat >/dev/null
