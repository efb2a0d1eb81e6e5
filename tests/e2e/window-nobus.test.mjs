// The window with an X display but no session bus at all: start-up does not
// wait for the credential store, and nothing in the process (our credential
// store, GTK, the web view) starts a bus through the display.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { mkdir, readFile, rm } from 'node:fs/promises';
import { join } from 'node:path';
import { promisify } from 'node:util';
import { DEADLINE, ownedTempDir, program, readTrace, screenshot, spawnOwned, startXvfb, waitFor } from './harness.mjs';

const run = promisify(execFile);

// Start-up (database, vault, keychain store, sessions, service) on a fresh
// data folder takes well under a second here; before the credential store
// was probed in the background it took the probe's 10 s (and more while
// D-Bus tried to launch a bus through X). The bound is generous for a
// loaded machine and still far below that.
const STARTUP_BOUND_MS = Math.round(8000 * (Number(process.env.TQ_TEST_TIME_SCALE) || 1));

const at = (t, fact) => {
  const m = new RegExp('^(\\d+\\.\\d+) ' + fact + '$', 'm').exec(t);
  return m ? Number(m[1]) : null;
};

test('with a display and no session bus the window starts at once and no bus is launched', { timeout: 4 * DEADLINE }, async () => {
  const dir = await ownedTempDir('tq-nobus-window-');
  const runtime = join(dir, 'run');
  await mkdir(runtime, { mode: 0o700 });
  const x = await startXvfb('1280x800x24');
  const tracePath = join(dir, 'trace');
  const env = {
    ...process.env,
    DISPLAY: x.display,
    APPDATA: join(dir, 'appdata'),
    XDG_RUNTIME_DIR: runtime,
    TQ_DESKTOP_TRACE: tracePath,
    // GLib reports here whenever it looks for a bus, and how.
    G_DBUS_DEBUG: 'address',
  };
  delete env.DBUS_SESSION_BUS_ADDRESS;
  delete env.WAYLAND_DISPLAY;
  const child = spawnOwned(program, [], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  let output = '';
  child.stdout.on('data', (d) => (output += d));
  child.stderr.on('data', (d) => (output += d));
  try {
    const t = await waitFor(
      async () => {
        if (child.exitCode !== null) throw new Error('the window ended early: ' + output);
        const text = await readTrace(tracePath);
        return text.includes(' window-shown') && text.includes(' startup-done') && /\bcall \w+/.test(text) ? text : null;
      },
      { interval: 100, what: 'start-up and the first call of the page' },
    );
    const shown = at(t, 'window-shown');
    const started = at(t, 'startup-done');
    assert.ok(started - shown < STARTUP_BOUND_MS, `start-up ended ${started - shown} ms after the window showed:\n${t}`);
    assert.doesNotMatch(output, /dbus-launch|autolaunch/, 'something tried to launch a bus');
    // The page's handshake goes before its first call, and answers come back
    // through the window's outbox: the controller's start-up chain goes on.
    const chained = await waitFor(
      async () => {
        const text = await readTrace(tracePath);
        return / call IsSecretStoreInitialised\n/.test(text) ? text : null;
      },
      { interval: 100, what: 'the page to go on calling once its first calls were answered' },
    );
    const lines = chained.split('\n');
    const hello = lines.findIndex((l) => l.endsWith(' page-hello acks'));
    const firstCall = lines.findIndex((l) => / call \w+$/.test(l));
    assert.ok(hello >= 0 && hello < firstCall, 'handshake at line ' + hello + ', first call at line ' + firstCall + ':\n' + chained);

    const shot = join(dir, 'window-no-bus.png');
    const colours = await waitFor(
      async () => {
        await run('import', ['-display', x.display, '-window', 'root', shot]);
        const { stdout } = await run('convert', [shot, '-format', '%k', 'info:']);
        const n = Number(stdout.trim());
        return n > 64 ? n : null;
      },
      { interval: 250, what: 'a painted window' },
    );
    assert.ok(colours > 64);
    await screenshot(shot, 'window-no-bus');
  } finally {
    if (child.exitCode === null) child.kill('SIGKILL');
    x.stop();
    await rm(dir, { recursive: true, force: true });
  }
});
