// Console page of the demo gateway: shows /api/overview, refreshed every 5 seconds.
"use strict";

const KEY = "qv-console-token";
const $ = (id) => document.getElementById(id);
let token = null;
let timer = null;

function takeTokenFromAddress() {
  const m = /(?:^#|&)token=([^&]*)/.exec(location.hash);
  if (!m) return null;
  // Keep the token out of the address bar and the history once it is read.
  history.replaceState(null, "", location.pathname + location.search);
  try {
    return decodeURIComponent(m[1]) || null;
  } catch {
    return null;
  }
}

function setText(id, value) {
  $(id).textContent = String(value);
}

function count(v) {
  return Number.isSafeInteger(v) && v >= 0 ? v : 0;
}

function list(v) {
  return Array.isArray(v) ? v : [];
}

function fillList(id, items, describe) {
  const ul = $(id);
  ul.replaceChildren();
  for (const item of items) {
    const text = describe(item);
    if (!text) continue;
    const li = document.createElement("li");
    li.textContent = text;
    ul.append(li);
  }
  if (!ul.childElementCount) {
    const li = document.createElement("li");
    li.className = "empty";
    li.textContent = "暂无";
    ul.append(li);
  }
}

const idOf = (x) => (x && typeof x.id === "string" ? x.id : null);
const OUTCOMES = { accepted: "已收下", rejected: "已拒收", expired: "已过期" };

function render(o) {
  const counts = o.counts || {};
  const schedule = o.schedule || {};
  const notify = o.notify || {};
  const inbox = notify.inbox || {};
  setText("running", count(counts.running));
  setText("queued", count(counts.queued));
  setText("approvals", count(o.pendingApprovals));
  setText("schedule", count(schedule.enabled));
  setText("schedule-unread", count(schedule.unread) ? `${count(schedule.unread)} 条未读` : "");
  setText("inbox", count(inbox.pending));

  const isolated = o.sandbox && o.sandbox.isolated;
  const pill = $("sandbox");
  pill.hidden = typeof isolated !== "boolean";
  pill.textContent = isolated ? "沙盒隔离" : "未隔离";
  pill.className = isolated ? "pill ok" : "pill warn";

  fillList("list-approvals", list(notify.approvals), (a) => (typeof a === "string" ? a : null));
  fillList("list-unread", list(notify.unread), (x) => idOf(x) && `${x.job || "定时任务"}(${x.id})`);
  fillList("list-inbox", list(inbox.items), (x) => idOf(x) && `来自 ${x.from || "未知"}(${x.id})`);
  fillList("list-delegated", list(notify.delegated).concat(list(notify.delegatedDone)),
    (x) => idOf(x) && `${x.from || "未知"}(${x.id})`);
  fillList("list-receipts", list(notify.receipts),
    (x) => idOf(x) && `${x.from || "对方"} ${OUTCOMES[x.outcome] || "未知"}(${x.id})`);
  fillList("list-disabled", list(notify.disabled), (x) => idOf(x) && `${x.job || "定时任务"}(${x.id})`);

  $("overview").hidden = false;
  $("unlock").hidden = true;
  setText("status", "");
  setText("updated", `更新于 ${new Date().toLocaleTimeString("zh-CN")}`);
}

async function askForToken(problem) {
  let locked = false;
  try {
    const r = await fetch("/api/lock/status", { cache: "no-store" });
    locked = r.ok && (await r.json()).enabled === true;
  } catch {
    // the form works either way
  }
  $("unlock").querySelector("h2").textContent = locked ? "控制台已锁定" : "需要访问令牌";
  $("unlock-error").hidden = !problem;
  $("unlock-error").textContent = problem || "";
  $("unlock").hidden = false;
  $("overview").hidden = true;
  setText("status", "");
  $("token-input").focus();
}

async function refresh() {
  clearTimeout(timer);
  if (!token) return askForToken(null);
  try {
    const r = await fetch("/api/overview", { cache: "no-store", headers: { Authorization: `Bearer ${token}` } });
    if (r.status === 401) {
      token = null;
      sessionStorage.removeItem(KEY);
      return askForToken("令牌无效,请重新输入。");
    }
    if (!r.ok) throw new Error(`HTTP ${r.status}`);
    render(await r.json());
  } catch (e) {
    setText("status", `读取概览失败:${e.message}`);
  }
  timer = setTimeout(refresh, 5000);
}

$("unlock").addEventListener("submit", (ev) => {
  ev.preventDefault();
  const t = $("token-input").value.trim();
  if (!t) return;
  $("token-input").value = "";
  token = t;
  sessionStorage.setItem(KEY, t);
  refresh();
});

token = takeTokenFromAddress() || sessionStorage.getItem(KEY);
if (token) sessionStorage.setItem(KEY, token);
refresh();
