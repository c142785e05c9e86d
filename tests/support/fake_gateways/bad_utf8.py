#!/usr/bin/python3
# Writes a line that is not UTF-8, then 200 more lines; says on stderr whether they all got through
# or the reader closed the pipe (a gateway dies of that).
import os
import sys

os.write(1, b"before\n\xff\xfe\n")
try:
    for i in range(1, 201):
        os.write(1, b"after %d\n" % i)
    os.write(2, b"all written\n")
except BrokenPipeError:
    os.write(2, b"stdout closed\n")
sys.stdin.buffer.read()
