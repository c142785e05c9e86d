#!/bin/sh
# Never becomes ready; leaves when its input ends.
exec cat >/dev/null
