#!/usr/bin/python3
# Writes a line that is not UTF-8, then keeps writing until the reader has closed the pipe.
import os
import sys
import time

os.write(1, b"before\n\xff\xfe\n")
for _ in range(200):
    time.sleep(0.02)
    try:
        os.write(1, b"after\n")
    except BrokenPipeError:
        os.write(2, b"stdout closed\n")
        break
sys.stdin.buffer.read()
