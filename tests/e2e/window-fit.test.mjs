// The real window on a screen smaller than its preferred size: it opens inside
// the screen (status bar and right edge on it), and keeps its preferred size
// where the screen has room.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { readFile, rm } from 'node:fs/promises';
import { join } from 'node:path';
import { promisify } from 'node:util';
import { DEADLINE, ownedTempDir, program, readTrace, screenshot, spawnOwned, startXvfb, waitFor } from './harness.mjs';

const run = promisify(execFile);

// Opens the window on a screen of the given size and answers its geometry.
async function windowOn(screen, shotName) {
  const dir = await ownedTempDir('tq-winfit-');
  const x = await startXvfb(screen + 'x24');
  const tracePath = join(dir, 'trace');
  const env = {
    ...process.env,
    DISPLAY: x.display,
    APPDATA: join(dir, 'appdata'),
    TQ_DESKTOP_TRACE: tracePath,
    DBUS_SESSION_BUS_ADDRESS: 'unix:path=' + join(dir, 'no-bus'),
  };
  delete env.WAYLAND_DISPLAY;
  const child = spawnOwned(program, [], { env, stdio: ['ignore', 'ignore', 'pipe'] });
  let errors = '';
  child.stderr.on('data', (d) => (errors += d));
  try {
    await waitFor(
      async () => {
        if (child.exitCode !== null) throw new Error('the window ended early: ' + errors);
        const t = await readTrace(tracePath);
        return t.includes(' dom-ready') && /\bcall \w+/.test(t) && t.includes(' startup-done');
      },
      { interval: 100, what: 'the page to call the back end after loading' },
    );
    const { stdout: wid } = await run('xdotool', ['search', '--sync', '--name', '^Tessivane Quorl$'], { env });
    const id = wid.trim().split('\n')[0];
    const { stdout } = await run('xdotool', ['getwindowgeometry', '--shell', id], { env });
    const g = Object.fromEntries(stdout.trim().split('\n').map((l) => l.split('=')));
    const geo = { x: Number(g.X), y: Number(g.Y), width: Number(g.WIDTH), height: Number(g.HEIGHT) };
    // The status bar (the surface colour, not the background shown before the
    // page paints) lies in the window's last rows, on the screen.
    const shot = join(dir, 'window.png');
    const row = Math.min(geo.y + geo.height, Number(screen.split('x')[1])) - 8;
    await waitFor(
      async () => {
        await run('import', ['-display', x.display, '-window', 'root', shot]);
        const { stdout: px } = await run('convert', [shot, '-format', '%[hex:p{600,' + row + '}]', 'info:']);
        return px.trim().toLowerCase().startsWith('232323');
      },
      { interval: 250, what: 'the status bar painted on the screen' },
    );
    await screenshot(shot, shotName);
    return geo;
  } finally {
    if (child.exitCode === null) child.kill('SIGKILL');
    x.stop();
    await rm(dir, { recursive: true, force: true });
  }
}

test('on a 1280x800 screen the window fits the screen, at least 1024x600', { timeout: 4 * DEADLINE }, async () => {
  const g = await windowOn('1280x800', 'window-1280x800');
  assert.ok(g.x >= 0 && g.y >= 0, JSON.stringify(g));
  assert.ok(g.x + g.width <= 1280 && g.y + g.height <= 800, 'window inside the screen: ' + JSON.stringify(g));
  assert.ok(g.width >= 1024 && g.height >= 600, JSON.stringify(g));
});

test('on a 1600x1000 screen the window keeps 1400x900', { timeout: 4 * DEADLINE }, async () => {
  const g = await windowOn('1600x1000', 'window-1600x1000');
  assert.equal(g.width, 1400, JSON.stringify(g));
  assert.equal(g.height, 900, JSON.stringify(g));
});
