#!/usr/bin/python3
# A gateway that becomes ready at once and answers the overview and lock status the test sets:
#   QV_FAKE_OVERVIEW  body of /api/overview (bearer token required)
#   QV_FAKE_LOCK      body of /api/lock/status
#   QV_FAKE_EXIT_AFTER  seconds after readiness to exit by itself (a crash, as the shell sees it)
#   QV_FAKE_TOKEN     the token it writes (default "fake-token-0123456789")
#   QV_FAKE_LAST_LINE_BYTES  before that exit, a last output line of this many bytes (no "\n")
#   QV_FAKE_WIND_DOWN  seconds its own wind-down takes once its input ends; it then writes
#                      "wound-down" in the data folder (so a test sees it had its graceful window)
# Leaves when its input ends.
import http.server
import json
import os
import sys
import threading

data = sys.argv[8]
token = os.environ.get("QV_FAKE_TOKEN", "fake-token-0123456789")


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"

    def do_GET(self):
        if self.path == "/api/overview":
            if self.headers.get("Authorization") != "Bearer " + token:
                return self.answer(401, b"{}")
            return self.answer(200, os.environ.get("QV_FAKE_OVERVIEW", '{"counts":{}}').encode())
        if self.path == "/api/lock/status":
            return self.answer(200, os.environ.get("QV_FAKE_LOCK", '{"enabled":false}').encode())
        self.answer(200, b"<!doctype html><title>console</title>")

    def answer(self, status, body):
        self.send_response(status)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
with open(os.path.join(data, "token"), "w") as f:
    f.write(token + "\n")
tmp = os.path.join(data, "console.json.tmp")
with open(tmp, "w") as f:
    json.dump({"pid": os.getpid(), "port": server.server_address[1]}, f)
os.replace(tmp, os.path.join(data, "console.json"))
threading.Thread(target=server.serve_forever, daemon=True).start()
print("listening on 127.0.0.1:%d" % server.server_address[1], flush=True)

exit_after = os.environ.get("QV_FAKE_EXIT_AFTER")
last_line = int(os.environ.get("QV_FAKE_LAST_LINE_BYTES", "0"))


def crash():
    if last_line:
        block = b"x" * (1 << 20)
        left = last_line
        while left > 0:
            left -= os.write(1, block[:left])
    os._exit(3)


if exit_after:
    threading.Timer(float(exit_after), crash).start()
sys.stdin.buffer.read()
wind_down = os.environ.get("QV_FAKE_WIND_DOWN")
if wind_down:
    import time
    time.sleep(float(wind_down))
    with open(os.path.join(data, "wound-down"), "w") as f:
        f.write("yes\n")
