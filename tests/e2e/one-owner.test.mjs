// One data folder, one program: a second program on a folder in use ends at
// once, names the owner's process and leaves the owner's files as they were;
// programs started together on a fresh folder leave exactly one running and
// never trip over each other's migrations.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { mkdir, readdir, readFile } from 'node:fs/promises';
import { join } from 'node:path';
import { promisify } from 'node:util';
import { DEADLINE, ownedTempDir, program, spawnOwned, startServe, startXvfb, waitFor } from './harness.mjs';

const run = promisify(execFile);

// Starts the program under --serve on `appData` and reports how it went.
function launch(appData, home) {
  const env = { ...process.env, APPDATA: appData, HOME: home, HISTFILE: '/dev/null' };
  delete env.DISPLAY;
  const child = spawnOwned(program, ['--serve'], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  const run = { child, out: '', err: '', exit: null };
  child.stdout.on('data', (d) => (run.out += d));
  child.stderr.on('data', (d) => (run.err += d));
  run.exited = new Promise((resolve) =>
    child.on('exit', (code, signal) => {
      run.exit = { code, signal };
      resolve(run.exit);
    }),
  );
  run.serving = () => /serving the page at http:\/\/127\.0\.0\.1:\d+\//.test(run.out);
  return run;
}

// Every file of the folder with its bytes, but the database's own, which
// the running owner may checkpoint whenever it likes.
async function snapshot(dir) {
  const out = {};
  for (const e of await readdir(dir, { recursive: true, withFileTypes: true })) {
    const path = join(e.parentPath ?? e.path, e.name);
    out[path] = e.isFile() && !e.name.startsWith('quorl.db') ? (await readFile(path)).toString('base64') : e.isDirectory() ? 'dir' : 'other';
  }
  return out;
}

const inUse = (folder, pid) => 'the data folder ' + folder + ' is in use by another Tessivane Quorl (process ' + pid + ')';

test('a second program on a folder in use ends with the owner named and touches nothing', { timeout: 3 * DEADLINE }, async () => {
  const first = await startServe();
  try {
    const appData = join(first.dir, 'appdata');
    const folder = join(appData, 'TessivaneQuorl');
    // The owner's start-up runs on after it prints its address.
    const trace = join(first.dir, 'trace');
    await waitFor(async () => (await readFile(trace, 'utf8').catch(() => '')).includes(' startup-done'), {
      what: 'the owner to finish starting',
      seen: () => readFile(trace, 'utf8').catch((e) => e.message),
    });
    const before = await snapshot(folder);
    assert.ok(Object.keys(before).some((p) => p.endsWith('quorl.lock')), JSON.stringify(Object.keys(before)));

    const second = launch(appData, join(first.dir, 'home'));
    const { code } = await waitFor(() => second.exit, { what: 'the second program to end', seen: () => second.out + second.err });
    assert.notEqual(code, 0);
    assert.ok(second.err.includes(inUse(folder, first.pid)), second.err);
    assert.ok(!second.serving(), second.out);
    assert.deepEqual(await snapshot(folder), before);
    assert.ok(first.alive(), 'the owner went on running');
    assert.equal((await readFile(join(folder, 'quorl.lock'), 'utf8')).trim(), String(first.pid));
  } finally {
    await first.stop();
  }
});

test('programs started together on a fresh folder leave exactly one running', { timeout: 6 * DEADLINE }, async () => {
  for (let round = 0; round < 10; round++) {
    const dir = await ownedTempDir('tq-e2e-owner-');
    const appData = join(dir, 'appdata');
    const folder = join(appData, 'TessivaneQuorl');
    const runs = [0, 1, 2].map(() => launch(appData, dir));
    try {
      const summary = () => JSON.stringify(runs.map((r) => ({ exit: r.exit, serving: r.serving(), err: r.err.slice(-300) })));
      await waitFor(() => runs.filter((r) => r.exit).length === runs.length - 1 && runs.some((r) => r.serving()), {
        what: 'one program serving and the others ended (round ' + round + ')',
        seen: summary,
      });
      const winner = runs.find((r) => r.serving());
      assert.equal(winner.exit, null, summary());
      for (const r of runs) {
        assert.ok(!/migration|UNIQUE constraint/.test(r.err), summary());
        if (r === winner) continue;
        assert.notEqual(r.exit.code, 0, summary());
        assert.ok(r.err.includes(inUse(folder, winner.child.pid)), summary());
      }
    } finally {
      for (const r of runs) if (!r.exit) r.child.kill('SIGTERM');
      await Promise.all(runs.map((r) => r.exited));
    }
  }
});

test('a window on a folder in use says so in a dialog and on stderr, then ends', { timeout: 3 * DEADLINE }, async () => {
  const first = await startServe();
  const x = await startXvfb('1024x768x24');
  try {
    const folder = join(first.dir, 'appdata', 'TessivaneQuorl');
    const env = { ...process.env, DISPLAY: x.display, APPDATA: join(first.dir, 'appdata'), HOME: join(first.dir, 'home') };
    delete env.WAYLAND_DISPLAY;
    const child = spawnOwned(program, [], { env, stdio: ['ignore', 'pipe', 'pipe'] });
    let err = '';
    child.stderr.on('data', (d) => (err += d));
    const exited = new Promise((resolve) => child.on('exit', (code) => resolve(code)));
    await waitFor(() => err.includes(inUse(folder, first.pid)), { what: 'the message on stderr', seen: () => err });
    const { stdout } = await run('xdotool', ['search', '--sync', '--onlyvisible', '--name', '^Tessivane Quorl$'], { env, timeout: DEADLINE });
    const ids = stdout.trim().split('\n');
    if (process.env.TQ_SCREENSHOTS) {
      await mkdir(process.env.TQ_SCREENSHOTS, { recursive: true });
      await run('import', ['-display', x.display, '-window', 'root', join(process.env.TQ_SCREENSHOTS, 'folder-in-use.png')]);
    }
    // Only the dialog (the main window has the same title and fills the screen).
    assert.equal(ids.length, 1, stdout);
    const { stdout: geometry } = await run('xdotool', ['getwindowgeometry', '--shell', ids[0]], { env });
    assert.ok(Number(/WIDTH=(\d+)/.exec(geometry)[1]) < 1000, geometry);
    await run('xdotool', ['windowfocus', '--sync', ids[0], 'key', 'Return'], { env });
    const code = await waitFor(async () => (child.exitCode !== null ? { code: await exited } : null), {
      what: 'the window program to end after its dialog',
      seen: () => err,
    });
    assert.notEqual(code.code, 0);
    assert.ok(first.alive());
  } finally {
    x.stop();
    await first.stop();
  }
});
