#!/usr/bin/python3
"""HTTPS peer for the update client tests, on 127.0.0.1 only.

Usage: update_server.py DIR [PORT]
(PORT: the trusted server's port, for builds that carry the address; default any free one)
Creates in DIR (or uses the one already there) a certificate authority (trusted-ca.pem) with a server certificate for 127.0.0.1, and a
second, unrelated authority with its own server certificate. Serves the same routes with both,
prints one JSON line {"port": P, "other_port": Q, "ca": "DIR/ca.pem"} and runs until its
standard input ends.

Routes (GET):
  /status/<code>              that status, empty body
  /file/<name>                DIR/files/<name>, 200
  /redirect?to=<address>      302 to the address
  /pattern/<n>                n bytes of the pattern byte[i] = i % 251, announced
  /lie/<announced>/<sent>     announces one length, sends <sent> bytes, then holds the line
  /stall/<sent>               announces 1 MiB, sends <sent> bytes, then nothing
  /trickle/<ms>               announces 1 MiB, sends one byte every <ms> milliseconds
Every request is appended to DIR/requests.log as a JSON line {"path": ..., "accept": ...}.
"""
import http.server
import json
import os
import select
import socketserver
import ssl
import subprocess
import sys
import threading
import time
import urllib.parse

ROOT = sys.argv[1]
BLOCK = bytes(i % 251 for i in range(251 * 4096))  # the pattern repeats every 251 bytes
HOLD_LIMIT = 120  # seconds a held line waits for the client to leave


def openssl(*args):
    subprocess.run(["openssl", *args], check=True, cwd=ROOT, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def make_authority(name):
    """An authority with its server certificate; one already in DIR is used again (a build that
    trusts it can be reused)."""
    if all(os.path.exists(os.path.join(ROOT, f"{name}-{f}")) for f in ("ca.pem", "server.pem", "server.key")):
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(os.path.join(ROOT, f"{name}-server.pem"), os.path.join(ROOT, f"{name}-server.key"))
        return ctx
    openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
            "-keyout", f"{name}-ca.key", "-out", f"{name}-ca.pem", "-days", "2", "-subj", f"/CN=qv test {name} CA",
            "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
            "-keyout", f"{name}-server.key", "-out", f"{name}-server.csr", "-subj", "/CN=127.0.0.1")
    with open(os.path.join(ROOT, f"{name}-ext.cnf"), "w") as f:
        f.write("subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n")
    openssl("x509", "-req", "-in", f"{name}-server.csr", "-CA", f"{name}-ca.pem", "-CAkey", f"{name}-ca.key",
            "-CAcreateserial", "-out", f"{name}-server.pem", "-days", "2", "-extfile", f"{name}-ext.cnf")
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(os.path.join(ROOT, f"{name}-server.pem"), os.path.join(ROOT, f"{name}-server.key"))
    return ctx


log_lock = threading.Lock()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def head(self, status, length=None, extra=()):
        self.send_response(status)
        if length is not None:
            self.send_header("Content-Length", str(length))
        for k, v in extra:
            self.send_header(k, v)
        self.end_headers()

    def client_left(self, timeout):
        """Waits up to `timeout` seconds; true when the client closed the connection."""
        try:
            readable, _, _ = select.select([self.connection], [], [], timeout)
            return bool(readable) and self.connection.recv(1) == b""
        except (OSError, ssl.SSLError):
            return True

    def hold(self):
        end = time.monotonic() + HOLD_LIMIT
        while time.monotonic() < end and not self.client_left(0.2):
            pass
        self.close_connection = True

    def send_pattern(self, n):
        sent = 0
        while sent < n:
            chunk = BLOCK[: min(len(BLOCK), n - sent)]
            self.wfile.write(chunk)
            sent += len(chunk)

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        parts = url.path.strip("/").split("/")
        with log_lock, open(os.path.join(ROOT, "requests.log"), "a") as f:
            f.write(json.dumps({"path": self.path, "accept": self.headers.get("Accept")}) + "\n")
        try:
            kind = parts[0]
            if kind == "status":
                code = int(parts[1])
                self.head(code, None if code in (204, 304) else 0)
            elif kind == "file":
                with open(os.path.join(ROOT, "files", parts[1]), "rb") as f:
                    body = f.read()
                self.head(200, len(body))
                self.wfile.write(body)
            elif kind == "redirect":
                to = urllib.parse.parse_qs(url.query)["to"][0]
                self.head(302, 0, [("Location", to)])
            elif kind == "pattern":
                n = int(parts[1])
                self.head(200, n, [("Content-Type", "application/octet-stream")])
                self.send_pattern(n)
            elif kind == "lie":
                self.head(200, int(parts[1]))
                self.send_pattern(int(parts[2]))
                self.wfile.flush()
                self.hold()
            elif kind == "stall":
                self.head(200, 1 << 20)
                self.send_pattern(int(parts[1]))
                self.wfile.flush()
                self.hold()
            elif kind == "trickle":
                self.head(200, 1 << 20)
                end = time.monotonic() + HOLD_LIMIT
                while time.monotonic() < end and not self.client_left(int(parts[1]) / 1000):
                    self.wfile.write(b"x")
                    self.wfile.flush()
                self.close_connection = True
            else:
                self.head(404, 0)
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
            self.close_connection = True


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def serve(ctx, port=0):
    srv = Server(("127.0.0.1", port), Handler)
    srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
    threading.Thread(target=srv.serve_forever, daemon=True).start()
    return srv.server_address[1]


def main():
    os.makedirs(os.path.join(ROOT, "files"), exist_ok=True)
    port = serve(make_authority("trusted"), int(sys.argv[2]) if len(sys.argv) > 2 else 0)
    other = serve(make_authority("other"))
    print(json.dumps({"port": port, "other_port": other, "ca": os.path.join(ROOT, "trusted-ca.pem")}), flush=True)
    sys.stdin.read()  # ends with the test


if __name__ == "__main__":
    main()
