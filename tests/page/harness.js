'use strict';
// In-page test harness. page_runner evaluates this file twice:
//  - in a bare JavaScript context, to read the plan (case names, start fragments, steps);
//  - at document start of every page of a case, where install() puts a fake shell bridge
//    in place and step(k) runs the case's k-th in-page step.
// A case is { name, hash?, answers?, bridge?, steps: [...] }. A step is either an async
// function taking the helper object `t`, or a string naming something the runner does
// outside the page (see page_runner.cpp): 'hide', 'show', 'leave', 'back', 'console',
// 'noBack', 'dark', 'size:WxH', 'shot:NAME'. Cases marked `shot: true` only take screenshots
// and run only when the runner is given --shots.

globalThis.__qvHarness = (() => {
  const cases = [];
  const CONSOLE = '@console'; // stands for the test server's console address in answers

  function define(...list) {
    cases.push(...list);
  }

  function plan() {
    return cases.map((c) => ({
      name: c.name,
      hash: c.hash || '',
      shot: !!c.shot,
      steps: c.steps.map((s) => (typeof s === 'function' ? 'js' : String(s))),
    }));
  }

  let current = null; // the case running in this page
  let t = null;

  // Records every bridge call with what triggered it: window.event is the event being
  // dispatched while a listener runs, and undefined for timers and top-level script.
  function install(info) {
    const c = cases[info.index];
    const consoleUrl = `http://127.0.0.1:${info.port}/console/#token=t0k-3n`;
    const resolve = (a) => (a === CONSOLE ? consoleUrl : a);
    const queue = (c.answers || []).map(resolve);
    const calls = [];
    const errors = [];

    window.addEventListener('error', (e) => errors.push(`error: ${e.message}`));
    window.addEventListener('unhandledrejection', (e) =>
      errors.push(`unhandled rejection: ${e.reason}`));
    document.addEventListener('securitypolicyviolation', (e) =>
      errors.push(`CSP violation: ${e.violatedDirective} ${e.blockedURI}`));

    const fake = {
      invoke(name, ...args) {
        const ev = window.event;
        calls.push({
          name,
          args: args.length,
          trigger: ev ? ev.type : null,
          persisted: ev && 'persisted' in ev ? ev.persisted : null,
          visibility: document.visibilityState,
          at: performance.now(),
        });
        if (name !== 'console_target') return Promise.resolve(null);
        const a = queue.length ? queue.shift() : null;
        if (a && typeof a === 'object' && 'throws' in a) throw new Error(a.throws);
        if (a && typeof a === 'object' && 'reject' in a) return Promise.reject(new Error(a.reject));
        return Promise.resolve(a);
      },
    };

    // bridge modes: 'fake' (default), 'none' (no bridge object), 'empty' (no invoke).
    function setBridge(mode) {
      if (mode === 'none') delete window.__QV_IPC__;
      else if (mode === 'empty') window.__QV_IPC__ = {};
      else window.__QV_IPC__ = fake;
    }
    setBridge(c.bridge || 'fake');

    const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
    const $ = (id) => document.getElementById(id);

    t = {
      consoleUrl,
      calls: (name) => calls.filter((x) => !name || x.name === name),
      answer: (...list) => queue.push(...list.map(resolve)),
      setBridge,
      sleep,
      $,
      ok(cond, what) {
        if (!cond) throw new Error(`expected ${what}`);
      },
      eq(actual, expected, what) {
        const a = JSON.stringify(actual);
        const e = JSON.stringify(expected);
        if (a !== e) throw new Error(`${what}: got ${a}, expected ${e}`);
      },
      async until(pred, what, ms = 4000) {
        const end = performance.now() + ms;
        while (!pred()) {
          if (performance.now() > end) throw new Error(`timed out waiting for ${what}`);
          await sleep(20);
        }
      },
      // Runs fn once the current step has reported back; for steps that end the page.
      later: (fn) => setTimeout(fn, 200),
      // Lets pending promise chains (a bridge answer and what the page does with it) run.
      settle: () => sleep(30),
      // Whether an element is actually rendered, not just whether its hidden flag is set.
      shown(id) {
        const el = $(id);
        return getComputedStyle(el).display !== 'none' && el.getClientRects().length > 0;
      },
      // The fragment the shell writes: kind as is, msg form-urlencoded.
      async status(kind, msg) {
        const enc = new URLSearchParams({ msg }).toString().slice('msg='.length);
        await t.setHash(`#kind=${kind}&msg=${enc}`);
      },
      async setHash(hash) {
        const changed = new Promise((r) => window.addEventListener('hashchange', r, { once: true }));
        location.hash = hash;
        await Promise.race([changed, sleep(2000)]);
      },
      errors,
    };
    current = c;
  }

  async function step(k) {
    try {
      await current.steps[k](t);
      await t.settle();
      if (t.errors.length) throw new Error(t.errors.splice(0).join('; '));
      return JSON.stringify({ ok: true });
    } catch (e) {
      return JSON.stringify({ ok: false, error: String((e && e.message) || e) });
    }
  }

  return { define, plan, install, step, CONSOLE };
})();
