#!/usr/bin/python3
# Answers 200 on loopback and announces itself in console.json with its own pid. Leaves when its
# input ends. The token file is the test's business.
import http.server
import json
import os
import sys
import threading

data = sys.argv[8]


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(200)
        self.end_headers()
        self.wfile.write(b"ok")

    def log_message(self, *args):
        pass


server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
tmp = os.path.join(data, "console.json.tmp")
with open(tmp, "w") as f:
    json.dump({"pid": os.getpid(), "port": server.server_address[1]}, f)
os.replace(tmp, os.path.join(data, "console.json"))
threading.Thread(target=server.serve_forever, daemon=True).start()
print("ready", flush=True)
sys.stdin.buffer.read()
