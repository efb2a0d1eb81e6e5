// A VNC profile opened the way the sidebar opens it, against a fast local
// Xvnc: the screen is drawn without any help from the test, and a server that
// asks for a password gets it through the page's visible dialog.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { join } from 'node:path';
import { connectQuick, launchBrowser, ownedTempDir, pageSuite, screenshot, startServe, waitFor } from './harness.mjs';
import { startSshd, startXvnc } from './peers.mjs';

const { openPage } = pageSuite();

// Xvnc with a VNC password of its own.
async function startXvncWithPassword(password) {
  const dir = await ownedTempDir('tq-vncpw-');
  const passwd = join(dir, 'passwd');
  execFileSync('sh', ['-c', 'printf %s "$1" | tigervncpasswd -f > "$2"', 'sh', password, passwd]);
  return startXvnc({ args: ['-SecurityTypes', 'VncAuth', '-PasswordFile', passwd, '-BlacklistThreshold=1000', '-geometry', '640x480'], dir });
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

// Waits for the session to leave "connecting"; an error fails the test.
async function leftConnecting(page, id) {
  const state = await waitFor(() => page.evaluate((sid) => { const s = window.tessivaneQuorlApp.state.getSession(sid); return s && s.state !== 'connecting' && s.state; }, id), { what: 'the session state' });
  if (state !== 'error') return;
  const err = await page.evaluate((sid) => window.tessivaneQuorlApp.state.getSession(sid).error, id);
  assert.fail('the session failed: ' + err);
}

describe('vnc', () => {
  test('a fast local server: the screen shows without any manual call', async () => {
    const vnc = await startXvnc();
    const { page, context, errors } = await openPage();
    try {
      await page.waitForFunction(() => window.tessivaneQuorlApp.started);
      const id = await openProfile(page, vnc.port);
      assert.ok(id, 'a tab for the session');
      await leftConnecting(page, id);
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

  test('idle connections to the relay leave the program its descriptors: SSH and a new page still work', async () => {
    const vnc = await startXvnc();
    const sshd = await startSshd();
    // As few descriptors as a default desktop session gives a program.
    const server = await startServe({ nofile: 1024 });
    const browser = await launchBrowser();
    const flood = [];
    let closedByRelay = 0;
    try {
      const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
      const page = await context.newPage();
      await page.goto(server.url);
      await page.waitForFunction(() => window.tessivaneQuorlApp && window.tessivaneQuorlApp.started && window.TessivaneQuorl.hasServiceBridge());
      const id = await openProfile(page, vnc.port);
      assert.ok(id, 'a tab for the session');
      await leftConnecting(page, id);
      await waitFor(() => drawn(page, id), { what: 'a drawn remote screen' });
      const relay = new URL(await page.evaluate((sid) => window.TessivaneQuorl.serviceBridge.GetVNCWebSocketURL(sid), id));

      const { connect } = await import('node:net');
      for (let i = 0; i < 1100; i++) {
        const s = connect(Number(relay.port), '127.0.0.1');
        s.on('error', () => {});
        s.on('close', () => closedByRelay++);
        flood.push(s);
      }
      await Promise.all(flood.map((s) => new Promise((r) => (s.connecting ? s.once('connect', r).once('error', r) : r()))));

      // The program still has descriptors for an SSH connection and a new page.
      const ssh = await connectQuick(page, { protocol: 'ssh', host: '127.0.0.1', port: sshd.port, username: 'root', displayName: 'sshd', ssh: { authMethods: ['publickey'], privateKeyPath: sshd.key, hostKeyPolicy: 'accept-new', autoReconnect: false } });
      assert.ok(ssh.id, 'the SSH connect: ' + JSON.stringify(ssh));
      const fresh = await context.newPage();
      await fresh.goto(server.url);
      await fresh.waitForFunction(() => window.tessivaneQuorlApp && window.tessivaneQuorlApp.started && window.TessivaneQuorl.hasServiceBridge());
      assert.equal(await fresh.evaluate(() => window.TessivaneQuorl.serviceBridge.GetAppInfo().then((i) => i.os)), 'linux');
      // The relay closed the idle ones; the viewer is still connected.
      await waitFor(() => closedByRelay >= 1100, { what: 'the relay to close the idle connections', seen: () => closedByRelay + ' closed' });
      assert.match(await page.textContent('#panel-' + id + ' .vnc-status'), /^Connected/);
      assert.ok(server.alive(), 'the program ended: ' + server.errors().slice(-2000));
    } finally {
      for (const s of flood) s.destroy();
      await browser.close();
      await server.stop();
      await sshd.stop();
      await vnc.stop();
    }
  });

  test('a wrong password: the view says why, the tab and the status bar show the error', async () => {
    const vnc = await startXvncWithPassword('vncpass1');
    const { page, context, errors } = await openPage();
    try {
      await page.waitForFunction(() => window.tessivaneQuorlApp.started);
      const id = await openProfile(page, vnc.port);
      assert.ok(id);
      const field = page.locator('.vnc-password-dialog .modal.is-visible .vnc-password-input');
      await field.waitFor().catch(async (e) => {
        const err = await page.evaluate((sid) => (window.tessivaneQuorlApp.state.getSession(sid) || {}).error, id);
        throw new Error(e.message + (err ? ' (the session failed: ' + err + ')' : ''));
      });
      await field.fill('not-the-password');
      await field.press('Enter');
      const status = '#panel-' + id + ' .vnc-status';
      await waitFor(async () => /^Authentication fail/.test(await page.textContent(status)), {
        what: 'the reason in the view',
        seen: () => page.textContent(status),
      });
      assert.ok(await page.$(status + '.vnc-status-error'));
      await waitFor(() => page.$('.tab[data-session-id="' + id + '"] .tab-status.status-error'), { what: 'the tab in error' });
      assert.equal(await page.textContent('#status-connection .status-text'), 'Error');
      assert.equal(await page.evaluate((sid) => window.tessivaneQuorlApp.state.getSession(sid).state, id), 'error');
      await screenshot(page, 'vnc-wrong-password');
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
      await vnc.stop();
    }
  });
});
