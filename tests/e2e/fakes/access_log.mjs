// Preloaded into the demo gateway (node --import): appends one JSON line per answered request to
// access-log.jsonl in the gateway's data directory, with wall-clock milliseconds, so tests and
// the launch benchmark can see what reached the gateway and when. The first line is the
// process's own start; a "listening" line marks when it first accepts connections, whoever asks.
import net from "node:net";
import { appendFileSync } from "node:fs";
import { join } from "node:path";

const i = process.argv.indexOf("--data");
const file = i >= 0 ? join(process.argv[i + 1], "access-log.jsonl") : null;
const now = () => performance.timeOrigin + performance.now();

function record(entry) {
  if (!file) return;
  try {
    appendFileSync(file, `${JSON.stringify(entry)}\n`);
  } catch {
    // a lost line only makes the figures poorer
  }
}

record({ ev: "start", t: performance.timeOrigin, pid: process.pid });

function parse(head) {
  const lines = head.split(/\r?\n/);
  const [method, path] = (lines[0] || "").split(" ");
  const headers = {};
  for (const line of lines.slice(1)) {
    const c = line.indexOf(":");
    if (c > 0) headers[line.slice(0, c).trim().toLowerCase()] = line.slice(c + 1).trim();
  }
  const req = { method, path, browser: "user-agent" in headers, auth: "authorization" in headers };
  // The shell's own pollers name themselves (X-QV-Client), so the benchmarks can tell them from the page.
  if ("x-qv-client" in headers) req.client = headers["x-qv-client"];
  return req;
}

function watch(sock) {
  let head = "";
  let req = { method: "?", path: "?" };
  const onData = (chunk) => {
    head += chunk.toString("latin1");
    const end = head.search(/\r?\n\r?\n/);
    if (end >= 0) {
      sock.off("data", onData);
      req = parse(head.slice(0, end));
    }
  };
  sock.on("data", onData);
  const end = sock.end;
  sock.end = function (chunk, ...rest) {
    const m = chunk ? /^HTTP\/1\.\d (\d{3})/.exec(Buffer.from(chunk).toString("latin1", 0, 16)) : null;
    record({ ev: "request", t: now(), ...req, status: m ? Number(m[1]) : 0 });
    return end.call(this, chunk, ...rest);
  };
}

const emit = net.Server.prototype.emit;
let listening = false;
net.Server.prototype.emit = function (name, ...args) {
  if (name === "connection") watch(args[0]);
  if (name === "listening" && !listening) {
    listening = true;
    record({ ev: "listening", t: now() });
  }
  return emit.call(this, name, ...args);
};
