// The real WebKitGTK window under a private Xvfb: it opens, the page reaches
// the back end, it is not blank, its data folder is private, and Ctrl+Q quits through the menu with the
// shutdown hook run.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { mkdir, readFile, rm, stat } from 'node:fs/promises';
import { join } from 'node:path';
import { promisify } from 'node:util';
import { DEADLINE, looseModes, ownedTempDir, program, readTrace, screenshot, spawnOwned, startXvfb, waitFor } from './harness.mjs';

const run = promisify(execFile);

test('the window opens, reaches the back end, paints and quits with Ctrl+Q', { timeout: 4 * DEADLINE }, async () => {
  const dir = await ownedTempDir('tq-window-');
  await mkdir(join(dir, 'home'));
  const x = await startXvfb('1600x1000x24');
  const tracePath = join(dir, 'trace');
  // No session bus: the credential store is then "not available" at once,
  // instead of D-Bus trying to start a bus through the X display.
  const env = {
    ...process.env,
    DISPLAY: x.display,
    APPDATA: join(dir, 'appdata'),
    // A home of its own: nothing of the run lands in the user's.
    HOME: join(dir, 'home'),
    TQ_DESKTOP_TRACE: tracePath,
    DBUS_SESSION_BUS_ADDRESS: 'unix:path=' + join(dir, 'no-bus'),
  };
  delete env.WAYLAND_DISPLAY;
  const child = spawnOwned(program, [], { env, stdio: ['ignore', 'ignore', 'pipe'] });
  let errors = '';
  child.stderr.on('data', (d) => (errors += d));
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  try {
    await waitFor(
      async () => {
        if (child.exitCode !== null) throw new Error('the window ended early: ' + errors);
        const t = await readTrace(tracePath);
        return t.includes(' dom-ready') && /\bcall \w+/.test(t) && t.includes(' startup-done');
      },
      { interval: 100, what: 'the page to call the back end after loading' },
    );
    const shot = join(dir, 'window.png');
    // Painting follows the load: take the picture once the page has drawn.
    const colours = await waitFor(
      async () => {
        await run('import', ['-display', x.display, '-window', 'root', shot]);
        const { stdout } = await run('convert', [shot, '-format', '%k', 'info:']);
        const n = Number(stdout.trim());
        return n > 64 ? n : null;
      },
      { interval: 250, what: 'a painted window' },
    );
    assert.ok(colours > 64, 'the screenshot shows more than a blank window');
    await screenshot(shot, 'window');
    // The page's local storage lives in the data folder, and the web view's
    // first start leaves it private: every folder 0700, every file 0600.
    assert.ok((await stat(join(dir, 'appdata', 'TessivaneQuorl', 'webview'))).isDirectory());
    assert.deepEqual(await looseModes(join(dir, 'appdata', 'TessivaneQuorl')), []);

    const { stdout: wid } = await run('xdotool', ['search', '--sync', '--name', '^Tessivane Quorl$'], { env });
    const id = wid.trim().split('\n')[0];
    await run('xdotool', ['mousemove', '--window', id, '400', '300'], { env });
    await run('xdotool', ['key', '--clearmodifiers', 'ctrl+q'], { env });
    const r = await Promise.race([
      exited,
      new Promise((_, reject) => setTimeout(() => reject(new Error('Ctrl+Q did not end the program')), DEADLINE).unref()),
    ]);
    assert.equal(r.code, 0, errors);
    const t = await readTrace(tracePath);
    assert.match(t, / quit\n/);
    assert.match(t, / shutdown-done\n/);
  } finally {
    if (child.exitCode === null) child.kill('SIGKILL');
    x.stop();
    await rm(dir, { recursive: true, force: true });
  }
});
