#!/bin/sh
# Fails before it ever announces itself.
echo "loading settings" >&2
echo "fatal: no usable configuration" >&2
exit 1
