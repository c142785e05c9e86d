#!/bin/sh
# Reports how it was started, then waits for its input to end.
echo "cwd=$(pwd)"
echo "version=$QUORVEL_APP_VERSION"
echo "path=$PATH"
echo "args=$*"
exec cat >/dev/null
