// In-page cases for the splash page; see harness.js for the case format.

// The page's own texts, byte for byte.
const T = {
  starting: "正在启动本地服务……",
  retrying: "正在重新启动……",
  rechecking: "正在重新检测 Docker……",
  continuing: "正在启动本地服务(无沙盒隔离)……",
  dockerOpen: "打开 Docker / 去下载",
  dockerRecheck: "重新检测",
  dockerContinue: "先不用,继续(无沙盒隔离)",
  retry: "重试",
  logs: "打开日志",
  notRunning: "检测到 Docker,但它还没有启动。",
  wizard: "Quorvel 用 Docker 给助手一个隔离的沙盒(无网络、只读根、权限全砍)和浏览器工具。\n没有 Docker 也能用:助手会直接在本机进程里运行——没有沙盒隔离,网页浏览工具关闭,外联和写操作仍按权限设置走审批(对外写默认每次询问),并记入审计。\n装好并启动 Docker 后重新检测即可;或者先不用,以后随时可以装(装好重启 Quorvel 就会自动用上)。",
  repeatedExit: "本地服务反复退出。\n{}",
  exited: "本地服务意外退出,正在重启……",
  gatewayFailed: "网关启动失败(退出码 {}):\n{}",
};

const fill = (template, ...values) => values.reduce((s, v) => s.replace('{}', v), template);

// The fragment the shell writes: kind as is, msg form-urlencoded.
const frag = (kind, msg) => `#kind=${kind}&msg=${new URLSearchParams({ msg }).toString().slice(4)}`;

const DOCKER_MSG = `${T.notRunning}\n${T.wizard}`;
// Gateway output is arbitrary text: markup, entities, the fragment's own separators, Chinese.
const OUTPUT = [
  '<img src=x onerror="document.title=1"> <b>bold</b> &amp; a&b=c #d +e 100% 50%25 \\ "q"',
  'Error: listen EADDRINUSE 127.0.0.1:18789',
  '    at Server.setupListenHandle (node:net:1817:16)',
  '数据库已锁定,  两个空格',
].join('\n');
const ERROR_MSG = fill(T.gatewayFailed, 1, OUTPUT);

// What the page shows; visibility is what is rendered, not just the hidden flag.
function view(t) {
  return {
    text: t.$('msg').textContent,
    msgClass: t.$('msg').className,
    bodyError: document.body.classList.contains('error'),
    docker: t.shown('docker-actions'),
    actions: t.shown('actions'),
  };
}

const pageshow = () => window.dispatchEvent(new PageTransitionEvent('pageshow', { persisted: false }));
const asks = (t) => t.calls('console_target');
const css = (el, prop) => getComputedStyle(el)[prop];

__qvHarness.define(
  {
    name: 'document: structure, texts, images and the first ask at load',
    steps: [
      async (t) => {
        t.eq(document.documentElement.lang, 'zh-CN', 'lang');
        t.eq(document.characterSet, 'UTF-8', 'charset');
        t.eq(document.title, 'Quorvel', 'title');
        t.eq(document.querySelector('meta[name=viewport]').content,
          'width=device-width, initial-scale=1', 'viewport');
        t.eq(document.querySelectorAll('main').length, 1, 'number of main elements');
        t.eq([...document.querySelector('main').children].map((e) => e.id || e.localName),
          ['picture', 'h1', 'msg', 'docker-actions', 'actions'], 'main children');
        const source = document.querySelector('picture > source');
        t.eq([source.media, source.getAttribute('srcset')],
          ['(prefers-color-scheme: dark)', 'quorvel-launch-dark.svg'], 'dark source');
        const img = document.querySelector('picture > img');
        t.eq([img.getAttribute('src'), img.getAttribute('width'), img.getAttribute('height'), img.getAttribute('alt')],
          ['quorvel-launch-light.svg', '144', '144', ''], 'mark image');
        t.eq(document.querySelector('h1').textContent, 'Quorvel', 'heading');
        t.eq([t.$('msg').getAttribute('role'), t.$('msg').textContent], ['status', T.starting], 'message');
        const buttons = (sel) => [...document.querySelectorAll(sel)].map((b) => [b.id, b.textContent]);
        t.eq(buttons('#docker-actions button'), [['docker-open', T.dockerOpen],
          ['docker-recheck', T.dockerRecheck], ['docker-continue', T.dockerContinue]], 'docker buttons');
        t.eq(buttons('#actions button'), [['retry', T.retry], ['logs', T.logs]], 'error buttons');
        t.eq(view(t), { text: T.starting, msgClass: '', bodyError: false, docker: false, actions: false },
          'initial view');
        const last = document.body.lastElementChild;
        t.eq([last.localName, last.getAttribute('src')], ['script', 'splash.js'], 'last element of body');
        t.eq(document.querySelectorAll('script:not([src]), style, [style]').length, 0, 'inline script or style');

        await t.until(() => img.complete, 'the mark to load');
        t.ok(img.currentSrc.endsWith('/quorvel-launch-light.svg'), `light mark in light appearance (${img.currentSrc})`);
        for (const [file, size] of [['quorvel-launch-light.svg', 144], ['quorvel-launch-dark.svg', 144], ['logo.svg', 100]]) {
          const im = new Image();
          im.src = file;
          await im.decode().catch(() => {});
          t.eq([file, im.naturalWidth, im.naturalHeight], [file, size, size], 'image size');
        }
        t.eq([css(document.body, 'backgroundColor'), css(document.body, 'color')],
          ['rgb(250, 250, 250)', 'rgb(23, 23, 23)'], 'light colours');
        const fonts = css(document.body, 'fontFamily');
        t.ok(fonts.indexOf('"PingFang SC"') >= 0 && fonts.indexOf('"PingFang SC"') < fonts.lastIndexOf('sans-serif'),
          `PingFang SC before the generic family in ${fonts}`);

        // The first ask comes from the script itself at load, with no arguments.
        const first = t.calls()[0];
        t.eq([first.name, first.trigger, first.args], ['console_target', null, 0], 'first bridge call');
      },
    ],
  },
  {
    name: 'dark appearance: dark mark and colours',
    steps: [
      'dark',
      async (t) => {
        await t.until(() => matchMedia('(prefers-color-scheme: dark)').matches, 'the dark preference');
        const img = document.querySelector('picture > img');
        await t.until(() => img.currentSrc.endsWith('/quorvel-launch-dark.svg'), `the dark mark (${img.currentSrc})`);
        t.eq([css(document.body, 'backgroundColor'), css(document.body, 'color'), css(t.$('msg'), 'color')],
          ['rgb(10, 10, 10)', 'rgb(250, 250, 250)', 'rgb(163, 163, 163)'], 'page colours');
        t.eq([css(t.$('docker-open'), 'backgroundColor'), css(t.$('docker-open'), 'color')],
          ['rgb(250, 250, 250)', 'rgb(10, 10, 10)'], 'primary button colours');
      },
    ],
  },
  {
    name: 'status in the address at load: error shown as plain red text',
    hash: frag('error', ERROR_MSG),
    steps: [
      async (t) => {
        t.eq(view(t), { text: ERROR_MSG, msgClass: 'error', bodyError: true, docker: false, actions: true },
          'error view');
        t.eq(t.$('msg').children.length, 0, 'elements made from the message');
        const msg = t.$('msg');
        t.eq([css(msg, 'color'), css(msg, 'textAlign'), css(msg, 'fontSize'), css(msg, 'whiteSpace')],
          ['rgb(220, 38, 38)', 'left', '12px', 'pre-wrap'], 'error message style');
        t.eq(css(document.querySelector('picture > img'), 'opacity'), '0.5', 'dimmed mark');
        t.eq(document.title, 'Quorvel', 'title untouched by the message');
      },
    ],
  },
  {
    name: 'status fragments: docker, error and back; fragments without a kind ignored',
    steps: [
      async (t) => {
        const docker = { text: DOCKER_MSG, msgClass: '', bodyError: false, docker: true, actions: false };
        const error = { text: ERROR_MSG, msgClass: 'error', bodyError: true, docker: false, actions: true };
        const flow = [
          [frag('docker', DOCKER_MSG), docker],
          ['#ipc=ALLOWED', docker],
          ['#kind=&msg=x', docker],
          ['#msg=only+a+message', docker],
          [frag('error', ERROR_MSG), error],
          ['#ipc=DENIED', error],
          [frag('docker', 'again'), { ...docker, text: 'again' }],
          [frag('error', 'E'), { ...error, text: 'E' }],
          [frag('starting', T.exited), { text: T.exited, msgClass: '', bodyError: false, docker: false, actions: false }],
          ['#kind=upgrading', { text: '', msgClass: '', bodyError: false, docker: false, actions: false }],
        ];
        for (const [hash, want] of flow) {
          await t.setHash(hash);
          t.eq(view(t), want, `after ${hash.slice(0, 40)}`);
        }
        t.eq(t.$('msg').children.length, 0, 'elements made from messages');
        t.eq(css(document.querySelector('picture > img'), 'opacity'), '1', 'mark opacity after the error');
      },
    ],
  },
  {
    name: 'buttons: page effect and the one command each sends',
    steps: [
      async (t) => {
        const idle = { msgClass: '', bodyError: false };
        const presses = [
          ['error', 'logs', { text: 'E0', msgClass: 'error', docker: false, actions: true }, 'open_logs'],
          ['error', 'retry', { text: T.retrying, ...idle, bodyError: true, docker: false, actions: false }, 'retry_start'],
          ['docker', 'docker-open', { text: 'D2', ...idle, docker: true, actions: false }, 'docker_open'],
          ['docker', 'docker-recheck', { text: T.rechecking, ...idle, docker: true, actions: false }, 'docker_recheck'],
          ['docker', 'docker-continue', { text: T.continuing, ...idle, docker: false, actions: false }, 'docker_continue'],
        ];
        for (const [i, [kind, id, want, command]] of presses.entries()) {
          await t.setHash(frag(kind, `${kind[0].toUpperCase()}${i}`));
          const before = t.calls().length;
          t.$(id).click();
          await t.settle();
          const sent = t.calls().slice(before).filter((c) => c.name !== 'console_target');
          t.eq(sent.map((c) => [c.name, c.args]), [[command, 0]], `commands sent by ${id}`);
          const got = view(t);
          t.eq(got, { ...got, ...want }, `view after ${id}`);
        }
      },
    ],
  },
  {
    name: 'bridge missing, without invoke or failing: nothing breaks, a late bridge is used',
    bridge: 'none',
    steps: [
      async (t) => {
        const clickAll = async () => {
          await t.setHash(frag('error', `E${Math.random()}`));
          t.$('logs').click();
          t.$('retry').click();
          await t.setHash(frag('docker', `D${Math.random()}`));
          for (const id of ['docker-open', 'docker-recheck', 'docker-continue']) t.$(id).click();
          pageshow();
          await t.settle();
        };
        await clickAll();
        t.eq(t.$('msg').textContent, T.continuing, 'page effects without a bridge');
        t.setBridge('empty');
        await clickAll();
        t.setBridge('fake');
        t.answer({ throws: 'bridge broke' }, { reject: 'command not allowed yet' });
        pageshow();
        pageshow();
        await t.settle();
        t.eq(asks(t).filter((c) => c.trigger === 'pageshow').length, 2, 'asks through the new bridge');
        // The interval, not an event, now finds the console.
        t.later(() => t.answer(__qvHarness.CONSOLE));
      },
      'console',
    ],
  },
  {
    name: 'keeps waiting on failed or foreign answers, then replaces itself with the console',
    steps: [
      async (t) => {
        let leaving = false;
        window.addEventListener('beforeunload', () => { leaving = true; });
        const bad = [
          { reject: 'not ready' }, { throws: 'bridge broke' }, null, 42, { url: 'http://127.0.0.1:1/' }, '',
          ['http://127.0.0.1:1/'],
          'https://127.0.0.1:1/', 'http://localhost:1/', 'http://127.0.0.1/', 'http://127.0.0.1.example:1/',
          ' http://127.0.0.1:1/', 'HTTP://127.0.0.1:1/', 'javascript:alert(1)//http://127.0.0.1:1/',
        ];
        for (const answer of bad) {
          const before = asks(t).length;
          t.answer(answer);
          pageshow();
          await t.sleep(60);
          t.ok(asks(t).length > before, `another ask after ${JSON.stringify(answer)}`);
          t.ok(!leaving && location.pathname === '/index.html', `the page to stay after ${JSON.stringify(answer)}`);
          t.eq(t.$('msg').textContent, T.starting, 'message');
        }
        t.later(() => {
          t.answer(__qvHarness.CONSOLE);
          pageshow();
        });
      },
      'console',
      'noBack',
      async (t) => {
        t.eq([location.href, history.length], [t.consoleUrl, 1], 'console address and history length');
      },
    ],
  },
  {
    name: 'console already up: the page moves on at load',
    answers: [__qvHarness.CONSOLE],
    steps: [
      'console',
      'noBack',
      async (t) => t.eq([location.href, history.length], [t.consoleUrl, 1], 'console address and history length'),
    ],
  },
  {
    name: 'asks every second',
    steps: [
      async (t) => {
        const timed = () => asks(t).filter((c) => c.trigger === null);
        await t.until(() => timed().length >= 3, 'two timer asks after the one at load', 5000);
        const at = timed().map((c) => c.at);
        for (let i = 1; i < at.length; i++) t.ok(at[i] - at[i - 1] > 900, `a second between asks (${at})`);
      },
    ],
  },
  {
    name: 'asks again at once when brought back from the history cache',
    steps: [
      async (t) => t.ok(asks(t).length >= 1, 'an ask at load'),
      'leave',
      'back',
      async (t) => {
        await t.until(() => asks(t).some((c) => c.trigger === 'pageshow' && c.persisted), 'an ask on pageshow from the cache');
      },
    ],
  },
  {
    name: 'asks again when the window becomes visible, not when hidden',
    steps: [
      'hide',
      async (t) => {
        await t.until(() => document.visibilityState === 'hidden', 'the page to be hidden');
        await t.sleep(50);
      },
      'show',
      async (t) => {
        await t.until(() => asks(t).some((c) => c.trigger === 'visibilitychange'), 'an ask on becoming visible');
        t.eq(asks(t).filter((c) => c.trigger === 'visibilitychange').map((c) => c.visibility), ['visible'],
          'visibility at each visibilitychange ask');
      },
    ],
  },
);

// Screenshots for a look by eye (page_shots target); not run as tests.
const LONG_OUTPUT = Array.from({ length: 30 }, (_, i) =>
  `[gateway] ${new Date(Date.UTC(2025, 0, 1, 9, 0, i)).toISOString()} step ${i + 1}: loading plugin ` +
  `${'abcdefghij'.repeat(1 + (i % 4))} from /opt/quorvel/gateway/plugins/${i}`).join('\n');
const shotStates = [
  ['starting', ''],
  ['docker', frag('docker', DOCKER_MSG)],
  ['error', frag('error', fill(T.repeatedExit, LONG_OUTPUT))],
];
const ready = async (t) => {
  await t.until(() => document.querySelector('picture > img').complete, 'the mark');
  await document.fonts.ready;
  await t.sleep(400); // let colour transitions after an appearance switch finish
};
for (const [state, hash] of shotStates) {
  __qvHarness.define(
    { name: `shot ${state} light`, shot: true, hash, steps: [ready, `shot:${state}-light`] },
    { name: `shot ${state} dark`, shot: true, hash, steps: ['dark', async (t) => {
      await t.until(() => matchMedia('(prefers-color-scheme: dark)').matches, 'dark');
      await ready(t);
    }, `shot:${state}-dark`] },
    { name: `shot ${state} small`, shot: true, hash, steps: ['size:720x480', ready, `shot:${state}-small`] },
  );
}
