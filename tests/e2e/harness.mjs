// Starts the program's browser transport on a temporary data folder and
// drives Debian's Chromium through playwright-core (no downloaded browser).
import { spawn } from 'node:child_process';
import { rmSync } from 'node:fs';
import { copyFile, mkdir, mkdtemp, readFile, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before } from 'node:test';
import { chromium } from 'playwright-core';

export const top = join(dirname(fileURLToPath(import.meta.url)), '../..');
export const program = process.env.TQ_PROGRAM || join(top, 'build/tessivane-quorl');
export const chromiumPath = process.env.TQ_CHROMIUM || '/usr/bin/chromium';

// One deadline for every wait, sized for a loaded machine (load 40 on 15
// cores); TQ_TEST_TIME_SCALE stretches it further. A wait that passes returns
// as soon as its condition holds, so only a failing one costs the whole time.
export const DEADLINE = Math.round(90000 * (Number(process.env.TQ_TEST_TIME_SCALE) || 1));

function shown(v) {
  if (v === undefined) return 'nothing';
  let text;
  try {
    text = JSON.stringify(v) ?? String(v);
  } catch {
    text = String(v);
  }
  return text.length > 600 ? '…' + text.slice(-600) : text;
}

// Resolves once `check` returns a truthy value, polling until the deadline.
// On expiry the error says what the check saw last, or what `seen()` reports.
export async function waitFor(check, { timeout = DEADLINE, interval = 25, what = 'condition', seen } = {}) {
  const end = Date.now() + timeout;
  let last;
  for (;;) {
    const v = await check();
    if (v) return v;
    last = v;
    if (Date.now() > end) {
      let saw = shown(last);
      if (seen) {
        try {
          saw = String(await seen());
        } catch (e) {
          saw = 'unknown (' + e.message + ')';
        }
      }
      throw new Error('timed out after ' + Math.round(timeout / 1000) + ' s waiting for ' + what + '; last seen: ' + saw);
    }
    await new Promise((r) => setTimeout(r, interval));
  }
}

// Every program, peer and temporary folder a test file starts is recorded
// here, so they go when the file's process ends, even after a failed test or
// a test that never reached its own clean-up. Children run in a process group
// of their own, which is what the exit handler kills.
const owned = new Set();
const ownedDirs = new Set();
function sweep() {
  for (const child of owned) {
    if (child.exitCode === null && child.signalCode === null) {
      try {
        process.kill(-child.pid, 'SIGKILL');
      } catch {
        try {
          child.kill('SIGKILL');
        } catch {
          // Already gone.
        }
      }
    }
  }
  owned.clear();
  for (const dir of ownedDirs) rmSync(dir, { recursive: true, force: true });
  ownedDirs.clear();
}
// After the file's own `after` hooks (registered while the file itself is
// evaluated, so before this microtask runs), even when tests failed: the
// children would otherwise keep the process, and so the whole run, alive.
queueMicrotask(() => after(sweep));
process.once('exit', sweep);
for (const sig of ['SIGINT', 'SIGTERM', 'SIGHUP']) {
  process.once(sig, () => {
    sweep();
    process.exit(128 + (sig === 'SIGINT' ? 2 : sig === 'SIGTERM' ? 15 : 1));
  });
}

// spawn() for programs and peers the test owns: recorded until it exits.
export function spawnOwned(cmd, args, options = {}) {
  const child = spawn(cmd, args, { ...options, detached: true });
  owned.add(child);
  child.once('exit', () => owned.delete(child));
  return child;
}

// A temporary folder removed when the process ends, unless removed before.
export async function ownedTempDir(prefix) {
  const dir = await mkdtemp(join(tmpdir(), prefix));
  ownedDirs.add(dir);
  return dir;
}
export function forgetDir(dir) {
  ownedDirs.delete(dir);
}

// The program under --serve with its own data folder; stop() ends it by its pid.
// Given `dir`, it runs on that folder again (a restart), and stop({ keep: true })
// leaves the folder for the next start. Its home is a folder of its own;
// `home: true` gives that path as `home` on the answer (for tests that write ~/.ssh).
// `nofile` lowers the program's limit of open descriptors, `addressSpace`
// its address space (bytes).
// `env` adds to (or, with undefined values, removes from) its environment.
export async function startServe({ dir: reuse, home = false, nofile = 0, addressSpace = 0, env: extra = {} } = {}) {
  const dir = reuse || (await ownedTempDir('tq-e2e-'));
  // A home of its own in every case: the local shells run no start-up file of
  // the user's (one may wait on a lock) and write no history there.
  const env = { ...process.env, APPDATA: join(dir, 'appdata'), TQ_DESKTOP_TRACE: join(dir, 'trace'), HISTFILE: '/dev/null' };
  env.HOME = join(dir, 'home');
  await mkdir(env.HOME, { recursive: true });
  for (const [k, v] of Object.entries(extra)) {
    if (v === undefined) delete env[k];
    else env[k] = v;
  }
  delete env.DISPLAY;
  const limits = [];
  if (nofile) limits.push('ulimit -n ' + Number(nofile));
  if (addressSpace) limits.push('ulimit -v ' + Math.floor(Number(addressSpace) / 1024));
  const child = limits.length
    ? spawnOwned('/bin/sh', ['-c', limits.join(' && ') + ' && exec "$0" --serve', program], { env, stdio: ['ignore', 'pipe', 'pipe'] })
    : spawnOwned(program, ['--serve'], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  let err = '';
  child.stdout.on('data', (d) => (out += d));
  child.stderr.on('data', (d) => (err += d));
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  const url = await waitFor(
    () => {
      if (child.exitCode !== null) throw new Error('the program ended at start: ' + err);
      const m = out.match(/(http:\/\/127\.0\.0\.1:\d+\/#token=[0-9a-f]+)/);
      return m && m[1];
    },
    { what: 'the served address', seen: () => JSON.stringify(out + err) },
  );
  const u = new URL(url);
  return {
    url,
    origin: u.origin,
    port: Number(u.port),
    // The token is in the fragment: the browser keeps it to the page, which
    // offers it on the WebSocket as the subprotocol "quorl.token.<token>".
    token: new URLSearchParams(u.hash.slice(1)).get('token'),
    dir,
    home: home ? env.HOME : null,
    pid: child.pid,
    alive: () => child.exitCode === null && child.signalCode === null,
    output: () => out,
    errors: () => err,
    async stop({ keep = false } = {}) {
      if (child.exitCode === null) child.kill('SIGTERM');
      const r = await exited;
      if (!keep) {
        await rm(dir, { recursive: true, force: true });
        forgetDir(dir);
      }
      return r;
    },
  };
}

// A picture for a person to look at, only when asked for: TQ_SCREENSHOTS
// names the folder (a test run writes nothing by default). `from` is a page,
// or the path of a picture the test took itself (of an X screen, say).
export async function screenshot(from, name) {
  const folder = process.env.TQ_SCREENSHOTS;
  if (!folder) return;
  await mkdir(folder, { recursive: true });
  const path = join(folder, name + '.png');
  if (typeof from === 'string') await copyFile(from, path);
  else await from.screenshot({ path });
}

// Runs in every page before its own scripts: each toast's message is kept in
// window.__toasts as it is shown, so a wait cannot miss one that has already
// gone again on a slow machine.
function recordToasts() {
  window.__toasts = [];
  const note = (el) => {
    const m = el.querySelector('.notification-message');
    window.__toasts.push(m ? m.textContent : el.textContent);
  };
  new MutationObserver((records) => {
    for (const r of records) {
      for (const n of r.addedNodes) {
        if (n.nodeType !== 1) continue;
        if (n.classList.contains('notification')) note(n);
        else n.querySelectorAll('.notification').forEach(note);
      }
    }
  }).observe(document, { childList: true, subtree: true });
}

// The messages of every toast the page has shown, in order.
export function toastsShown(page) {
  return page.evaluate(() => window.__toasts || []);
}

// Waits until a toast whose message contains `text` (or matches it, for a
// regular expression) has been shown.
export async function waitToast(page, text) {
  const hit = (t) => (text instanceof RegExp ? text.test(t) : t.includes(text));
  let shown = [];
  return waitFor(
    async () => {
      shown = await toastsShown(page);
      return shown.find(hit);
    },
    { what: 'the toast ' + String(text), seen: () => 'toasts ' + JSON.stringify(shown.slice(-6)) },
  );
}

// Every context of the browser waits as long as waitFor does, so a
// locator or a navigation on a loaded machine gets the same deadline.
export async function launchBrowser() {
  const browser = await chromium.launch({ executablePath: chromiumPath, headless: true, timeout: DEADLINE });
  const newContext = browser.newContext.bind(browser);
  browser.newContext = async (...args) => {
    const context = await newContext(...args);
    context.setDefaultTimeout(DEADLINE);
    await context.addInitScript(recordToasts);
    return context;
  };
  return browser;
}

// One program and one browser for a test file, started before its tests and
// stopped after them (`serve` goes to startServe); openPage() gives a fresh
// page once the controller has started.
export function pageSuite(serve = {}) {
  let server;
  let browser;
  before(async () => {
    server = await startServe(serve);
    browser = await launchBrowser();
  });
  after(async () => {
    if (browser) await browser.close();
    if (server) await server.stop();
  });
  async function openPage() {
    const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
    const page = await context.newPage();
    const errors = [];
    page.on('pageerror', (e) => errors.push(e.message));
    await page.goto(server.url);
    await page.waitForFunction(() => window.TessivaneQuorl && window.TessivaneQuorl.hasServiceBridge() && window.tessivaneQuorlApp && window.tessivaneQuorlApp.started);
    return { page, context, errors };
  }
  return { openPage, serverInfo: () => server };
}

// Every file under the data folder that other users could read: files not
// 0600 and folders not 0700. The web view's own files lie in its folder,
// which is checked itself but not walked.
export async function looseModes(dataDir) {
  const { readdir, lstat } = await import('node:fs/promises');
  const out = [];
  async function walk(p) {
    const st = await lstat(p);
    const mode = st.mode & 0o7777;
    if (st.isDirectory()) {
      if (mode !== 0o700) out.push(p + ' ' + mode.toString(8));
      if (p.endsWith('/webview')) return;
      for (const name of await readdir(p)) await walk(join(p, name));
    } else if (st.isFile() && mode !== 0o600) {
      out.push(p + ' ' + mode.toString(8));
    }
  }
  await walk(dataDir);
  return out;
}

// A private X server on its abstract socket only (nothing is left in
// /tmp/.X11-unix), owned like every other child; screen is WxHxDEPTH.
export async function startXvfb(screen) {
  const xvfb = spawnOwned('Xvfb', ['-displayfd', '3', '-screen', '0', screen, '-nolisten', 'tcp', '-nolisten', 'unix', '-noreset'], {
    stdio: ['ignore', 'ignore', 'ignore', 'pipe'],
  });
  let fd = '';
  xvfb.stdio[3].on('data', (d) => (fd += d));
  const display = await waitFor(() => (fd.includes('\n') ? ':' + fd.trim() : null), { what: 'Xvfb' });
  return {
    display,
    stop() {
      xvfb.stdio[3].destroy();
      xvfb.kill('SIGTERM');
    },
  };
}

// The program's start-up trace so far ('' before it exists).
export async function readTrace(path) {
  try {
    return await readFile(path, 'utf8');
  } catch {
    return '';
  }
}

// Connects a quick profile the way the controller does and gives its views a
// tab; answers {id} once connected or {error} with the states seen.
export async function connectQuick(page, profile) {
  return page.evaluate(async ([p, deadline]) => {
    const app = window.tessivaneQuorlApp;
    const states = [];
    const stop = window.QuorlShell.on('session:state', (s) => states.push(s));
    try {
      const info = await window.TessivaneQuorl.serviceBridge.ConnectQuick(p);
      app.state.addSession(info);
      app.tabs.addTab(info);
      app._createViewer(info, p);
      app.adoptEarlyState(info.id);
      const end = Date.now() + deadline;
      for (;;) {
        const s = states.find((x) => x.sessionID === info.id && (x.state === 'connected' || x.state === 'error'));
        if (s) return s.state === 'connected' ? { id: info.id } : { error: s.error || 'error' };
        if (Date.now() > end) return { error: 'no connected state within ' + deadline / 1000 + ' s; states seen: ' + JSON.stringify(states) };
        await new Promise((r) => setTimeout(r, 25));
      }
    } catch (e) {
      return { error: String((e && e.message) || e) };
    } finally {
      stop();
    }
  }, [profile, DEADLINE]);
}

// Keys go where the focus is: focus the terminal and wait until its input
// really has it (the page may move the focus a frame later), refocusing while waiting.
export async function focusTerminal(page, sid) {
  await waitFor(
    () =>
      page.evaluate((id) => {
        const e = window.tessivaneQuorlApp.terminals.terminals.get(id);
        if (!e) return false;
        if (e.term.textarea && document.activeElement === e.term.textarea) return true;
        window.tessivaneQuorlApp.terminals.focusTerminal(id);
        return false;
      }, sid),
    { what: 'the terminal to take the keyboard focus' },
  );
}
