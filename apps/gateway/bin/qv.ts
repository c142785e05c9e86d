// Demo gateway: serves a small console on the loopback address for the desktop shell.
// Node built-ins only; run with --experimental-strip-types.
//
//   qv.ts serve --port 0 --data DIR --backend auto --exit-on-stdin-close --allow-unconfigured
//               --stage-sandbox DIR
//
// What the lock status and the overview say comes from DIR/demo-gateway.json, read again on every
// request (see README.md, "Demo gateway").

import { createHash, randomBytes, timingSafeEqual } from "node:crypto";
import { mkdirSync, readFileSync, renameSync, rmSync, writeFileSync } from "node:fs";
import { createServer } from "node:net";
import type { AddressInfo, Socket } from "node:net";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const USAGE =
  "usage: qv.ts serve --port N --data DIR --backend auto [--exit-on-stdin-close] " +
  "[--allow-unconfigured] [--stage-sandbox DIR]";

type Options = {
  port: number;
  data: string;
  backend: string;
  exitOnStdinClose: boolean;
  allowUnconfigured: boolean;
  stageSandbox: string | null;
};

function fail(message: string): never {
  process.stderr.write(`qv: ${message}\n${USAGE}\n`);
  process.exit(2);
}

function parseArgs(argv: string[]): Options {
  if (argv[0] !== "serve") fail(argv.length ? `unknown command: ${argv[0]}` : "missing command");
  const o: Options = {
    port: -1,
    data: "",
    backend: "",
    exitOnStdinClose: false,
    allowUnconfigured: false,
    stageSandbox: null,
  };
  const seen = new Set<string>();
  for (let i = 1; i < argv.length; i++) {
    const a = argv[i];
    if (seen.has(a)) fail(`option given twice: ${a}`);
    seen.add(a);
    const value = (): string => {
      if (i + 1 >= argv.length) fail(`${a} needs a value`);
      return argv[++i];
    };
    switch (a) {
      case "--port": {
        const v = value();
        if (!/^\d{1,5}$/.test(v) || Number(v) > 65535) fail(`bad port: ${v}`);
        o.port = Number(v);
        break;
      }
      case "--data":
        o.data = value();
        break;
      case "--backend":
        o.backend = value();
        if (o.backend !== "auto") fail(`unknown backend: ${o.backend} (only "auto")`);
        break;
      case "--exit-on-stdin-close":
        o.exitOnStdinClose = true;
        break;
      case "--allow-unconfigured":
        o.allowUnconfigured = true;
        break;
      case "--stage-sandbox":
        o.stageSandbox = value();
        break;
      default:
        fail(`unknown option: ${a}`);
    }
  }
  if (o.port < 0) fail("--port is required");
  if (!o.data) fail("--data is required");
  if (!o.backend) fail("--backend is required");
  if (!o.allowUnconfigured) fail("no configuration; the demo runs only with --allow-unconfigured");
  return o;
}

const opts = parseArgs(process.argv.slice(2));
const dataDir = resolve(opts.data);
const here = dirname(fileURLToPath(import.meta.url));
const consoleDir = join(here, "..", "console");

function log(line: string): void {
  process.stdout.write(`${line}\n`);
}

function warn(line: string): void {
  process.stderr.write(`${line}\n`);
}

// Written whole to a ".tmp" sibling, then renamed: a reader never sees half a file.
function writeAtomic(path: string, text: string, mode: number): void {
  const tmp = `${path}.tmp`;
  writeFileSync(tmp, text, { mode });
  renameSync(tmp, path);
}

mkdirSync(dataDir, { recursive: true });
if (opts.stageSandbox) mkdirSync(resolve(opts.stageSandbox), { recursive: true });

// The token goes to disk before console.json names us, so whoever sees us answering can read it.
const tokenPath = join(dataDir, "token");
const startToken = randomBytes(32).toString("hex");
writeAtomic(tokenPath, `${startToken}\n`, 0o600);

// The accepted token is whatever the token file holds now, so it can be rotated by rewriting it.
function currentToken(): string {
  try {
    const t = readFileSync(tokenPath, "utf8").trim();
    if (t) return t;
  } catch {
    // fall back to the one we wrote
  }
  return startToken;
}

function tokenMatches(given: string): boolean {
  // Equal-length digests keep the comparison constant-time whatever the lengths.
  const a = createHash("sha256").update(given).digest();
  const b = createHash("sha256").update(currentToken()).digest();
  return timingSafeEqual(a, b);
}

// ---- what the demo answers ----

const DEFAULT_OVERVIEW = {
  counts: { running: 0, queued: 0 },
  sandbox: { isolated: false },
  pendingApprovals: 0,
  schedule: { enabled: 0, unread: 0 },
  notify: {
    approvals: [],
    unread: [],
    disabled: [],
    delegated: [],
    inbox: { pending: 0, items: [] },
    delegatedDone: [],
    receipts: [],
  },
};

const DEFAULT_LOCK = { enabled: false };

let lastConfigProblem = "";

function demoConfig(): Record<string, unknown> {
  const path = join(dataDir, "demo-gateway.json");
  let text: string;
  try {
    text = readFileSync(path, "utf8");
  } catch {
    return {};
  }
  try {
    const v = JSON.parse(text);
    lastConfigProblem = "";
    return v && typeof v === "object" && !Array.isArray(v) ? v : {};
  } catch (e) {
    const problem = `demo-gateway.json ignored: ${(e as Error).message}`;
    if (problem !== lastConfigProblem) warn(problem);
    lastConfigProblem = problem;
    return {};
  }
}

function configured(key: string, fallback: unknown): unknown {
  const cfg = demoConfig();
  return Object.prototype.hasOwnProperty.call(cfg, key) ? cfg[key] : fallback;
}

// ---- HTTP/1.0, one request per connection ----

const REASONS: Record<number, string> = {
  200: "OK",
  400: "Bad Request",
  401: "Unauthorized",
  404: "Not Found",
  405: "Method Not Allowed",
  421: "Misdirected Request",
  431: "Request Header Fields Too Large",
};

const PAGE_CSP =
  "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; img-src 'self' data:; " +
  "base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

type Reply = { status: number; type: string; body: Buffer | string; headers?: Record<string, string> };

function json(status: number, value: unknown, headers?: Record<string, string>): Reply {
  return { status, type: "application/json; charset=utf-8", body: JSON.stringify(value), headers };
}

function asset(name: string, type: string): Reply {
  try {
    return { status: 200, type, body: readFileSync(join(consoleDir, name)), headers: { "Content-Security-Policy": PAGE_CSP } };
  } catch {
    return json(404, { error: "not found" });
  }
}

function respond(sock: Socket, reply: Reply, head: boolean): void {
  const body = Buffer.isBuffer(reply.body) ? reply.body : Buffer.from(reply.body, "utf8");
  const lines = [
    `HTTP/1.0 ${reply.status} ${REASONS[reply.status] ?? "Error"}`,
    `Content-Type: ${reply.type}`,
    `Content-Length: ${body.length}`,
    "Cache-Control: no-store",
    "X-Content-Type-Options: nosniff",
    "Referrer-Policy: no-referrer",
    "Connection: close",
  ];
  for (const [k, v] of Object.entries(reply.headers ?? {})) lines.push(`${k}: ${v}`);
  const headBytes = Buffer.from(`${lines.join("\r\n")}\r\n\r\n`, "latin1");
  sock.end(head ? headBytes : Buffer.concat([headBytes, body]));
}

type Request = { method: string; path: string; headers: Map<string, string> };

function parseRequest(raw: string): Request | null {
  const lines = raw.split(/\r?\n/);
  const m = /^([A-Z]+) (\S+) HTTP\/1\.[01]$/.exec(lines[0] ?? "");
  if (!m) return null;
  const headers = new Map<string, string>();
  for (const line of lines.slice(1)) {
    const c = line.indexOf(":");
    if (c <= 0) return null;
    headers.set(line.slice(0, c).trim().toLowerCase(), line.slice(c + 1).trim());
  }
  const q = m[2].search(/[?#]/);
  return { method: m[1], path: q >= 0 ? m[2].slice(0, q) : m[2], headers };
}

let port = 0;

// Only our own address: a page elsewhere that rebinds a host name to 127.0.0.1 gets nothing.
function hostAllowed(host: string | undefined): boolean {
  if (host === undefined) return true; // HTTP/1.0 clients may omit it
  return [`127.0.0.1:${port}`, `localhost:${port}`, `[::1]:${port}`].includes(host.toLowerCase());
}

function route(req: Request): Reply {
  if (!hostAllowed(req.headers.get("host"))) return json(421, { error: "wrong host" });
  if (req.method !== "GET" && req.method !== "HEAD") return json(405, { error: "method not allowed" }, { Allow: "GET, HEAD" });
  switch (req.path) {
    case "/":
    case "/index.html":
      return asset("index.html", "text/html; charset=utf-8");
    case "/console.js":
      return asset("console.js", "text/javascript; charset=utf-8");
    case "/console.css":
      return asset("console.css", "text/css; charset=utf-8");
    case "/api/lock/status":
      return json(200, configured("lock", DEFAULT_LOCK));
    case "/api/overview": {
      const auth = req.headers.get("authorization") ?? "";
      const m = /^Bearer (.+)$/.exec(auth);
      if (!m || !tokenMatches(m[1])) return json(401, { error: "unauthorized" }, { "WWW-Authenticate": "Bearer" });
      return json(200, configured("overview", DEFAULT_OVERVIEW));
    }
    default:
      return json(404, { error: "not found" });
  }
}

const MAX_HEAD = 16 * 1024;

const server = createServer((sock) => {
  sock.setTimeout(10_000, () => sock.destroy());
  sock.on("error", () => {});
  let buf = Buffer.alloc(0);
  const onData = (chunk: Buffer): void => {
    buf = Buffer.concat([buf, chunk]);
    let end = buf.indexOf("\r\n\r\n");
    if (end < 0) end = buf.indexOf("\n\n");
    if (end < 0) {
      if (buf.length > MAX_HEAD) {
        sock.off("data", onData);
        respond(sock, json(431, { error: "request head too large" }), false);
      }
      return;
    }
    sock.off("data", onData);
    const req = parseRequest(buf.subarray(0, end).toString("latin1"));
    if (!req) {
      respond(sock, json(400, { error: "bad request" }), false);
      return;
    }
    let reply: Reply;
    try {
      reply = route(req);
    } catch (e) {
      warn(`request ${req.path} failed: ${(e as Error).message}`);
      reply = json(500, { error: "internal error" });
    }
    respond(sock, reply, req.method === "HEAD");
  };
  sock.on("data", onData);
});

const consolePath = join(dataDir, "console.json");

function stop(reason: string): void {
  log(`${reason}, shutting down`);
  // Leave no announcement naming a process that is gone.
  try {
    const c = JSON.parse(readFileSync(consolePath, "utf8"));
    if (c && c.pid === process.pid) rmSync(consolePath, { force: true });
  } catch {
    // nothing to clean up
  }
  server.close();
  process.exit(0);
}

server.on("error", (e) => {
  warn(`listen failed: ${e.message}`);
  process.exit(1);
});

server.listen({ host: "127.0.0.1", port: opts.port }, () => {
  port = (server.address() as AddressInfo).port;
  writeAtomic(consolePath, JSON.stringify({ pid: process.pid, port }), 0o644);
  const shell = process.env.QUORVEL_APP_VERSION;
  log(`qv demo gateway (node ${process.version}${shell ? `, desktop ${shell}` : ""})`);
  log(`data ${dataDir}`);
  warn(`backend ${opts.backend}: demo backend, sandbox not isolated`);
  log(`listening on 127.0.0.1:${port}`);
});

if (opts.exitOnStdinClose) {
  process.stdin.on("end", () => stop("input closed"));
  process.stdin.on("error", () => stop("input failed"));
  process.stdin.resume();
}
process.on("SIGTERM", () => stop("SIGTERM"));
process.on("SIGINT", () => stop("SIGINT"));
