#!/bin/sh
# Never reads its input, ignores the polite signals, and keeps a child of its own running.
trap '' TERM HUP INT
sleep 300 &
echo "$!" >"$8/grandchild.pid"
echo started
while :; do sleep 1; done
