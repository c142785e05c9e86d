'use strict';

(() => {
  const CONSOLE_PREFIX = 'http://127.0.0.1:';
  const POLL_MS = 1000;

  const msg = document.getElementById('msg');
  const actions = document.getElementById('actions');
  const dockerActions = document.getElementById('docker-actions');

  // Set once the page has started to replace itself with the console.
  let leaving = false;

  // Calls a shell command by name. The bridge may be missing (or not ready yet):
  // the call then does nothing and resolves with undefined.
  function invoke(name) {
    const ipc = window.__QV_IPC__;
    if (!ipc || typeof ipc.invoke !== 'function') return Promise.resolve(undefined);
    try {
      return Promise.resolve(ipc.invoke(name));
    } catch (err) {
      return Promise.reject(err);
    }
  }

  function send(name) {
    invoke(name).catch(() => {});
  }

  // The shell writes "kind=…&msg=…" into the fragment. Fragments without a kind
  // (e.g. the IPC self-test's "ipc=…") are not ours and leave the page as it is.
  function showStatus() {
    const params = new URLSearchParams(location.hash.replace(/^#/, ''));
    const kind = params.get('kind');
    if (!kind) return;
    const isError = kind === 'error';
    document.body.classList.toggle('error', isError);
    msg.className = isError ? 'error' : '';
    msg.textContent = params.get('msg') ?? '';
    actions.hidden = !isError;
    dockerActions.hidden = kind !== 'docker';
  }

  // Asks whether the console is ready and, if so, replaces this page with it so
  // that the splash page never stays behind in the history.
  async function goConsole() {
    if (leaving) return;
    let target;
    try {
      target = await invoke('console_target');
    } catch {
      return; // not ready or refused: the next trigger asks again
    }
    // Several triggers may be in flight at once; only the first answer moves the page.
    if (leaving) return;
    if (typeof target !== 'string' || !target.startsWith(CONSOLE_PREFIX)) return;
    leaving = true;
    location.replace(target);
  }

  function onClick(id, handler) {
    document.getElementById(id).addEventListener('click', handler);
  }

  onClick('retry', () => {
    msg.className = '';
    msg.textContent = '正在重新启动……';
    actions.hidden = true;
    send('retry_start');
  });
  onClick('logs', () => send('open_logs'));
  onClick('docker-open', () => send('docker_open'));
  onClick('docker-recheck', () => {
    msg.textContent = '正在重新检测 Docker……';
    send('docker_recheck');
  });
  onClick('docker-continue', () => {
    msg.textContent = '正在启动本地服务(无沙盒隔离)……';
    dockerActions.hidden = true;
    send('docker_continue');
  });

  window.addEventListener('hashchange', showStatus);
  showStatus();

  // A page restored from the history cache fires pageshow, not load: ask again at once.
  window.addEventListener('pageshow', () => goConsole());
  document.addEventListener('visibilitychange', () => {
    if (document.visibilityState === 'visible') goConsole();
  });
  // The shell announces a published console at once; the poll stays as the fallback.
  window.addEventListener('qv-console-ready', () => goConsole());
  setInterval(goConsole, POLL_MS);
  goConsole();
})();
