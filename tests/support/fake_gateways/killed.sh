#!/bin/sh
# Dies by a signal before it ever announces itself.
echo "about to crash"
kill -KILL $$
