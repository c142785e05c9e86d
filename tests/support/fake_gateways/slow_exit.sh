#!/bin/sh
# Exits 300 ms after its input ends.
cat >/dev/null
sleep 0.3
exit 0
