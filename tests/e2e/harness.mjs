// Starts the program's browser transport on a temporary data folder and
// drives Debian's Chromium through playwright-core (no downloaded browser).
import { spawn } from 'node:child_process';
import { mkdir, mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before } from 'node:test';
import { chromium } from 'playwright-core';

export const top = join(dirname(fileURLToPath(import.meta.url)), '../..');
export const program = process.env.TQ_PROGRAM || join(top, 'build/tessivane-quorl');
export const chromiumPath = process.env.TQ_CHROMIUM || '/usr/bin/chromium';

// Resolves once `check` returns a truthy value, polling until the deadline.
export async function waitFor(check, { timeout = 10000, interval = 25, what = 'condition' } = {}) {
  const end = Date.now() + timeout;
  for (;;) {
    const v = await check();
    if (v) return v;
    if (Date.now() > end) throw new Error('timed out waiting for ' + what);
    await new Promise((r) => setTimeout(r, interval));
  }
}

// The program under --serve with its own data folder; stop() ends it by its pid.
// Given `dir`, it runs on that folder again (a restart), and stop({ keep: true })
// leaves the folder for the next start. `home: true` gives it a home folder of
// its own too (for tests that write ~/.ssh), found as `home` on the answer.
// `nofile` lowers the program's limit of open descriptors.
// `env` adds to (or, with undefined values, removes from) its environment.
export async function startServe({ dir: reuse, home = false, nofile = 0, env: extra = {} } = {}) {
  const dir = reuse || (await mkdtemp(join(tmpdir(), 'tq-e2e-')));
  const env = { ...process.env, APPDATA: join(dir, 'appdata'), TQ_DESKTOP_TRACE: join(dir, 'trace') };
  for (const [k, v] of Object.entries(extra)) {
    if (v === undefined) delete env[k];
    else env[k] = v;
  }
  if (home) {
    env.HOME = join(dir, 'home');
    await mkdir(env.HOME, { recursive: true });
  }
  delete env.DISPLAY;
  const child = nofile
    ? spawn('/bin/sh', ['-c', 'ulimit -n ' + Number(nofile) + ' && exec "$0" --serve', program], { env, stdio: ['ignore', 'pipe', 'pipe'] })
    : spawn(program, ['--serve'], { env, stdio: ['ignore', 'pipe', 'pipe'] });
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
    { what: 'the served address' },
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
      if (!keep) await rm(dir, { recursive: true, force: true });
      return r;
    },
  };
}

export async function launchBrowser() {
  return chromium.launch({ executablePath: chromiumPath, headless: true });
}

// One program and one browser for a test file, started before its tests and
// stopped after them; openPage() gives a fresh page once the controller is up.
export function pageSuite() {
  let server;
  let browser;
  before(async () => {
    server = await startServe();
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
    await page.waitForFunction(() => window.TessivaneQuorl && window.TessivaneQuorl.hasServiceBridge() && window.tessivaneQuorlApp);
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
