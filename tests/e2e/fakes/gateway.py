#!/usr/bin/python3
"""A gateway stand-in whose behaviour a test chooses: the shell runs it as its Node runtime.

It takes the gateway's command line and reads fake-gateway.json from its data directory (--data)
when it starts, so a test can change what the next start does while the shell runs. Keys:

  mode      "ready" (default): announce itself and answer like a gateway;
            "exit": print its lines and exit with `code` before it is ready;
            "signal": print its lines and kill itself (SIGKILL) before it is ready;
            "silent": never announce itself;
            "no-token": announce itself and answer, but leave no readable token
                        (`token_dir`: the token path is a directory instead of missing)
  delay     seconds to wait before announcing itself
  exit_after  seconds after announcing itself to exit with `code` (an unexpected end)
  code      exit code for "exit" and exit_after (default 1)
  ignore_stdin  keep running when the standard input ends
  child     start a child process (in this gateway's process group) that sleeps
  overview  the answer to GET /api/overview
  daemon    start a helper that leaves the gateway's process group and session (double fork and
            setsid) and ignores the polite signals
  flood     once announced, write this many MiB per second of output lines, forever
  binary    once announced, write lines that are not UTF-8, ten a second
  hostile   "console_zero": console.json is a link to /dev/zero; "huge_token": a 64 MiB token;
            "trickle_root": GET / sends a status line, then one byte every 2 s
  runs      a list of such objects, one per start (the last one repeats); keys outside it apply
            to every start

Every start appends "pid pgid child-pid" to fake-gateway-starts in the data directory and prints
numbered lines ("fake gateway run N: ...") so that a test can recognise the output tail.
"""

import json
import os
import signal
import subprocess
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


def arg(name):
    argv = sys.argv
    return argv[argv.index(name) + 1] if name in argv else None


DATA = arg("--data") or "."
STARTS = os.path.join(DATA, "fake-gateway-starts")
TOKEN = "fake-token-5f2d9a7c31e04b8e"


def load_config():
    try:
        with open(os.path.join(DATA, "fake-gateway.json")) as f:
            cfg = json.load(f)
    except (OSError, ValueError):
        cfg = {}
    try:
        with open(STARTS) as f:
            run = sum(1 for _ in f)
    except OSError:
        run = 0
    runs = cfg.pop("runs", None)
    if runs:
        cfg.update(runs[min(run, len(runs) - 1)])
    return run + 1, cfg


def write_atomic(path, text):
    tmp = path + ".tmp"
    with open(tmp, "w") as f:
        f.write(text)
    os.replace(tmp, path)


def say(run, text, err=False):
    stream = sys.stderr if err else sys.stdout
    try:
        stream.write(f"fake gateway run {run}: {text}\n")
        stream.flush()
    except OSError:
        pass  # the shell is gone and its end of the pipe with it


def serve(cfg):
    overview = cfg.get("overview", {"counts": {"running": 0, "queued": 0}, "sandbox": {"isolated": True}})

    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.0"

        def log_message(self, *args):
            pass

        def send(self, status, body, ctype="application/json"):
            body = body.encode() if isinstance(body, str) else body
            self.send_response(status)
            self.send_header("Content-Type", ctype)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def do_GET(self):
            path = self.path.split("?", 1)[0]
            if path == "/" and cfg.get("hostile") == "trickle_root":
                self.wfile.write(b"HTTP/1.0 200 OK\r\n")
                self.wfile.flush()
                while True:
                    time.sleep(2)
                    self.wfile.write(b"x")
                    self.wfile.flush()
            if path == "/":
                return self.send(200, "<!doctype html><title>fake console</title><p>fake console</p>",
                                 "text/html; charset=utf-8")
            if path == "/api/lock/status":
                return self.send(200, '{"enabled":false}')
            if path == "/api/overview":
                if self.headers.get("Authorization") != f"Bearer {TOKEN}":
                    return self.send(401, '{"error":"unauthorized"}')
                return self.send(200, json.dumps(overview))
            return self.send(404, '{"error":"not found"}')

    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server.server_address[1]


def main():
    run, cfg = load_config()
    mode = cfg.get("mode", "ready")
    code = int(cfg.get("code", 1))
    child = None
    if cfg.get("child"):
        child = subprocess.Popen(["sleep", "3600"], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL)
    if cfg.get("daemon"):
        # A helper that leaves the gateway's process group and session (double fork + setsid) and
        # ignores the polite signals: only something that knows it came from the gateway ends it.
        if os.fork() == 0:
            os.setsid()
            if os.fork() == 0:
                signal.signal(signal.SIGTERM, signal.SIG_IGN)
                signal.signal(signal.SIGHUP, signal.SIG_IGN)
                with open(os.path.join(DATA, "fake-gateway-daemon"), "w") as f:
                    f.write(str(os.getpid()))
                devnull = os.open(os.devnull, os.O_RDWR)
                for fd in (0, 1, 2):
                    os.dup2(devnull, fd)
                os.execvp("sleep", ["sleep", "3600"])
            os._exit(0)
        os.wait()
    with open(STARTS, "a") as f:
        f.write(f"{os.getpid()} {os.getpgrp()} {child.pid if child else 0}\n")

    say(run, f"starting ({mode})")
    say(run, "a line on standard error", err=True)

    if not cfg.get("ignore_stdin"):
        def watch_input():
            try:
                sys.stdin.buffer.read()
                say(run, "input closed, leaving")
                if child:
                    child.kill()
            finally:
                os._exit(0)
        threading.Thread(target=watch_input, daemon=True).start()

    if mode == "exit":
        say(run, f"giving up with code {code}")
        os._exit(code)
    if mode == "signal":
        say(run, "killing itself")
        os.kill(os.getpid(), signal.SIGKILL)

    time.sleep(float(cfg.get("delay", 0)))
    if mode != "silent":
        port = serve(cfg)
        token = os.path.join(DATA, "token")
        if mode == "no-token":
            if os.path.isdir(token):
                pass
            elif cfg.get("token_dir"):
                if os.path.exists(token):
                    os.remove(token)
                os.mkdir(token)
            elif os.path.exists(token):
                os.remove(token)
        elif cfg.get("hostile") == "huge_token":
            with open(token + ".tmp", "wb") as f:
                f.write(b"t" * (64 << 20))
            os.replace(token + ".tmp", token)
        else:
            write_atomic(token, TOKEN + "\n")
        console = os.path.join(DATA, "console.json")
        if cfg.get("hostile") == "console_zero":
            if os.path.lexists(console):
                os.remove(console)
            os.symlink("/dev/zero", console)
        else:
            write_atomic(console, json.dumps({"pid": os.getpid(), "port": port}))
        say(run, f"listening on 127.0.0.1:{port}")

    if cfg.get("flood") or cfg.get("binary"):
        def spew():
            line = b"x" * 1023 + b"\n"
            bad = b"\xff\xfe not utf-8 \xc3\x28\n"
            per_tick = int(float(cfg.get("flood") or 0) * 1024 * 1024 / 1024 / 10)
            while True:
                try:
                    if per_tick:
                        sys.stdout.buffer.write(line * per_tick)
                    if cfg.get("binary"):
                        sys.stdout.buffer.write(bad)
                    sys.stdout.buffer.flush()
                except OSError:
                    return
                time.sleep(0.1)
        threading.Thread(target=spew, daemon=True).start()

    if "exit_after" in cfg:
        time.sleep(float(cfg["exit_after"]))
        say(run, f"ending unexpectedly with code {code}")
        os._exit(code)
    while True:
        time.sleep(3600)


if __name__ == "__main__":
    main()
