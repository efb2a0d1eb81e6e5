// A VNC profile opened the way the sidebar opens it, against a fast local
// Xvnc: the screen is drawn without any help from the test, and a server that
// asks for a password gets it through the page's visible dialog.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { rm } from 'node:fs/promises';
import { join } from 'node:path';
import { ownedTempDir, pageSuite, screenshot, spawnOwned, waitFor } from './harness.mjs';
import { freePort, startXvnc } from './peers.mjs';

const { openPage } = pageSuite();

// Xvnc with a VNC password of its own.
async function startXvncWithPassword(password) {
  const dir = await ownedTempDir('tq-vncpw-');
  const passwd = join(dir, 'passwd');
  execFileSync('sh', ['-c', 'printf %s "$1" | tigervncpasswd -f > "$2"', 'sh', password, passwd]);
  const port = await freePort();
  const display = ':' + (100 + ((port + 400) % 800));
  const child = spawnOwned('/usr/bin/Xvnc', [display, '-rfbport', String(port), '-localhost', '-SecurityTypes', 'VncAuth', '-PasswordFile', passwd, '-BlacklistThreshold=1000', '-nolisten', 'tcp', '-nolisten', 'unix', '-nolock', '-geometry', '640x480', '-retro'], { stdio: 'ignore' });
  const { connect } = await import('node:net');
  await waitFor(
    () =>
      new Promise((resolve) => {
        if (child.exitCode !== null) return resolve(false);
        const c = connect(port, '127.0.0.1');
        c.once('connect', () => (c.destroy(), resolve(true)));
        c.once('error', () => resolve(false));
      }),
    { what: 'Xvnc with a password listening' },
  );
  return {
    port,
    async stop() {
      if (child.exitCode === null) {
        const gone = new Promise((r) => child.once('exit', r));
        child.kill('SIGTERM');
        await gone;
      }
      await rm(dir, { recursive: true, force: true });
    },
  };
}

// Stores a VNC profile and opens it through the controller, as a click in the sidebar does.
async function openProfile(page, port) {
  return page.evaluate(async (p) => {
    const app = window.tessivaneQuorlApp;
    const stored = await window.TessivaneQuorl.serviceBridge.CreateProfile({
      displayName: 'xvnc ' + p,
      protocol: 'vnc',
      host: '127.0.0.1',
      port: p,
      tags: [],
      vnc: { vncHost: '127.0.0.1', vncPort: p, secretMode: 'ask-every-time', quality: 0, sshTunnel: false, scaleToFit: true, sharedSession: true },
    });
    app.state.addProfile(stored);
    const before = app.tabs.getTabOrder();
    await app.connectProfile(stored.id, { skipDirectVNCWarning: true });
    return app.tabs.getTabOrder().find((x) => !before.includes(x)) || null;
  }, port);
}

const drawn = (page, id) =>
  page.evaluate((sid) => {
    const c = document.querySelector('#panel-' + sid + ' .vnc-display canvas');
    if (!c || !c.width) return false;
    const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
    for (let i = 0; i < d.length; i += 4) if (d[i] || d[i + 1] || d[i + 2]) return true;
    return false;
  }, id);

describe('vnc', () => {
  test('a fast local server: the screen shows without any manual call', async () => {
    const vnc = await startXvnc();
    const { page, context, errors } = await openPage();
    try {
      await page.waitForFunction(() => window.tessivaneQuorlApp.started);
      const id = await openProfile(page, vnc.port);
      assert.ok(id, 'a tab for the session');
      const state = await waitFor(() => page.evaluate((sid) => { const s = window.tessivaneQuorlApp.state.getSession(sid); return s && s.state !== 'connecting' && s.state; }, id), { what: 'the session state' });
      if (state === 'error') {
        const err = await page.evaluate((sid) => window.tessivaneQuorlApp.state.getSession(sid).error, id);
        assert.fail('the session failed: ' + err);
      }
      await waitFor(async () => /^Connected/.test(await page.textContent('#panel-' + id + ' .vnc-status')), {
        what: 'the view connected (status: ' + (await page.textContent('#panel-' + id + ' .vnc-status')) + ')',
      });
      await waitFor(() => drawn(page, id), { what: 'a drawn remote screen' });
      await screenshot(page, 'vnc-profile');
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
      await vnc.stop();
    }
  });

  test('a server that asks for a password: the dialog is visible, focused and sends the password', async () => {
    const vnc = await startXvncWithPassword('vncpass1');
    const { page, context, errors } = await openPage();
    try {
      await page.waitForFunction(() => window.tessivaneQuorlApp.started);
      const id = await openProfile(page, vnc.port);
      assert.ok(id);
      const dialog = '.vnc-password-dialog .modal';
      await waitFor(
        () =>
          page.evaluate((sel) => {
            const m = document.querySelector(sel);
            if (!m) return null;
            const field = m.querySelector('.vnc-password-input');
            return Number(getComputedStyle(m).opacity) === 1 && document.activeElement === field ? true : null;
          }, dialog),
        { what: 'the VNC password dialog shown with its field focused' },
      ).catch(async (e) => {
        const err = await page.evaluate((sid) => (window.tessivaneQuorlApp.state.getSession(sid) || {}).error, id);
        throw new Error(e.message + (err ? ' (the session failed: ' + err + ')' : ''));
      });
      await screenshot(page, 'vnc-password');
      await page.keyboard.type('vncpass1');
      await page.keyboard.press('Enter');
      await waitFor(() => drawn(page, id), { what: 'the screen after the password' });
      assert.match(await page.textContent('#panel-' + id + ' .vnc-status'), /^Connected/);
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
      await vnc.stop();
    }
  });
});
