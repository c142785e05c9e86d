#!/usr/bin/python3
# Floods both output streams at once with numbered lines (QV_FAKE_FLOOD_BYTES per stream, default
# 8 MiB), then says "flood done" on both and waits for its input to end.
import os
import sys
import threading

per_stream = int(os.environ.get("QV_FAKE_FLOOD_BYTES", str(8 << 20)))


def flood(fd, name):
    written, n = 0, 0
    while written < per_stream:
        batch = b"".join(b"%s %08d %s\n" % (name, n + i, b"x" * 60) for i in range(1000))
        n += 1000
        view = memoryview(batch)
        while view:
            k = os.write(fd, view)
            view = view[k:]
        written += len(batch)


threads = [threading.Thread(target=flood, args=(1, b"out")), threading.Thread(target=flood, args=(2, b"err"))]
for t in threads:
    t.start()
for t in threads:
    t.join()
os.write(1, b"flood done\n")
os.write(2, b"flood done\n")
sys.stdin.buffer.read()
