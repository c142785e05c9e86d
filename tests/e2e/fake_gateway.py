#!/usr/bin/python3
"""A stand-in for the Node runtime and its gateway, for the e2e tests (the shell runs it as QV_NODE).

It takes the gateway's command line, answers on 127.0.0.1 like a gateway (console.json with its own
pid, token, GET "/", the lock status, the overview) and serves the test pages of pages/ as its
console. Pages report what they saw to the test's own sink (QV_E2E_SINK, written into report.js),
which outlives this process. It ends when its standard input closes, or on the first request to
/exit-once.

Environment: QV_E2E_CONSOLE names the page served at "/" (default console.html);
QV_E2E_NEVER_READY set: never announces itself, so the splash page stays on screen;
QV_E2E_BUSY: the number of running tasks the overview reports (default 0).
"""

import json
import os
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

PAGES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "pages")


def arg(name):
    argv = sys.argv
    return argv[argv.index(name) + 1] if name in argv else None


DATA = arg("--data") or "."
SINK = os.environ.get("QV_E2E_SINK", "")
CONSOLE = os.environ.get("QV_E2E_CONSOLE", "console.html")
TOKEN = "e2e-token-0123456789"


def write_atomic(path, text):
    tmp = path + ".tmp"
    with open(tmp, "w") as f:
        f.write(text)
    os.replace(tmp, path)


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"

    def log_message(self, *args):
        pass

    def send(self, status, body=b"", ctype="text/plain; charset=utf-8"):
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Cache-Control", "no-store")
        self.end_headers()
        self.wfile.write(body)

    def serve_page(self, name):
        path = os.path.join(PAGES, os.path.basename(name))
        try:
            with open(path, "rb") as f:
                body = f.read()
        except OSError:
            return self.send(404, b"not found")
        ctype = "text/html; charset=utf-8" if name.endswith(".html") else "text/javascript; charset=utf-8"
        if name == "report.js":
            body = f"const SINK = {json.dumps(SINK)};\n".encode() + body
        self.send(200, body, ctype)

    def do_GET(self):
        path = urllib.parse.urlsplit(self.path).path
        if path == "/":
            # QV_E2E_SLOW_CONSOLE=s: the browser's console page arrives s seconds late (the shell's
            # own readiness probe, which sends no User-Agent, is answered at once).
            if self.headers.get("User-Agent"):
                time.sleep(float(os.environ.get("QV_E2E_SLOW_CONSOLE") or 0))
            return self.serve_page(CONSOLE)
        if path.startswith("/pages/"):
            return self.serve_page(path[len("/pages/"):])
        if path == "/api/lock/status":
            return self.send(200, b'{"enabled":false}', "application/json")
        if path == "/api/overview":
            busy = int(os.environ.get("QV_E2E_BUSY") or 0)
            body = {"sandbox": {"isolated": True}, "counts": {"running": busy, "queued": 0}, "pendingApprovals": 0}
            return self.send(200, json.dumps(body).encode(), "application/json")
        if path == "/exit-once":
            # The first request ends this gateway (an unexpected exit); later starts stay up.
            marker = os.path.join(DATA, "e2e-exited-once")
            if not os.path.exists(marker):
                open(marker, "w").close()
                self.send(204)
                os._exit(3)
            return self.send(204)
        return self.send(404, b"not found")


def main():
    if os.environ.get("QV_E2E_NEVER_READY"):
        sys.stdin.buffer.read()
        os._exit(0)
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    port = server.server_address[1]
    write_atomic(os.path.join(DATA, "token"), TOKEN + "\n")
    write_atomic(os.path.join(DATA, "console.json"), json.dumps({"pid": os.getpid(), "port": port}))
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print(f"fake gateway on 127.0.0.1:{port}", flush=True)
    sys.stdin.buffer.read()  # the shell closes our input to stop us
    os._exit(0)


if __name__ == "__main__":
    main()
