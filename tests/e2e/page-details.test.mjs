// Smaller things a user meets in the first minutes: the unlock dialog keeps a
// wrong password's error, the profile editor marks its fields, Quick Connect
// reads user@host:port and refuses a bad port, finished "Connecting to" toasts
// go, a cancelled prompt is no red error, a joined IRC room is shown, the icon
// is served, and the workbench's tree, disassembly and unsaved working copy.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:net';
import { pageSuite, screenshot, waitFor, waitToast } from './harness.mjs';
import { ircClient, startNgircd } from './peers.mjs';

const { openPage } = pageSuite();


const toasts = (page) => page.$$eval('.notification:not(.is-leaving)', (t) => t.map((x) => [x.className.replace('notification ', ''), x.querySelector('.notification-message').textContent]));

describe('page details', () => {
  test('a wrong master password keeps the unlock dialog open with the error', async () => {
    const { page, context, errors } = await openPage();
    await page.evaluate(async () => {
      const b = window.TessivaneQuorl.serviceBridge;
      if (!(await b.IsSecretStoreInitialised())) await b.InitialiseSecretStore('right-horse-9');
      // An empty vault takes any password; one entry lets it tell a wrong one.
      await b.SetTOTPSecret('00000000-0000-4000-8000-000000000001', 'JBSWY3DPEHPK3PXP');
      await b.LockSecretStore();
      window.tessivaneQuorlApp.state.setSecretStoreInitialised(true);
      window.tessivaneQuorlApp.state.setSecretStoreState(false);
    });
    await page.evaluate(() => void window.tessivaneQuorlApp.commandPalette._unlock());
    await page.waitForSelector('#master-password');
    await waitFor(() => page.evaluate(() => document.activeElement === document.getElementById('master-password')), { what: 'the field focused' });
    await page.keyboard.type('wrong-pony-1');
    await page.keyboard.press('Enter');
    await waitFor(() => page.evaluate(() => { const e = document.querySelector('.modal-secret .secret-error'); return e && !e.hidden && e.textContent; }), { what: 'the error in the dialog' });
    assert.match(await page.textContent('.modal-secret .secret-error'), /^Unlock failed: /);
    assert.ok(await page.$('#master-password.input-error'));
    assert.equal(await page.inputValue('#master-password'), '');
    assert.equal(await page.evaluate(() => window.tessivaneQuorlApp.state.secretStoreUnlocked), false);
    await screenshot(page, 'tq-unlock-wrong');
    await page.keyboard.type('right-horse-9');
    await page.keyboard.press('Enter');
    await waitToast(page, 'Secret store unlocked');
    assert.equal(await page.$('.modal-secret'), null);
    assert.equal(await page.evaluate(() => window.tessivaneQuorlApp.state.secretStoreUnlocked), true);
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('the profile editor shows its problems at their fields, focuses the first, and leaves no stale toast', async () => {
    const { page, context, errors } = await openPage();
    await page.evaluate(() => window.tessivaneQuorlApp.profileEditor.openNew('ssh'));
    await page.waitForSelector('.drawer.is-visible');
    await page.fill('[name="port"]', '70000');
    await page.click('.drawer-footer button:text-is("Create")');
    const slot = (name) => page.evaluate((n) => { const s = document.querySelector('.field-error[data-for="' + n + '"]'); return s && !s.hidden ? s.textContent : null; }, name);
    assert.equal(await slot('host'), 'Host is required.');
    assert.equal(await slot('port'), 'Port must be between 1 and 65535.');
    assert.ok(await page.$('[name="host"].input-error'));
    assert.equal(await page.evaluate(() => document.activeElement.name), 'host');
    assert.deepEqual((await toasts(page)).filter((t) => t[0] === 'notification-warning'), [], 'no toast over the drawer');
    await screenshot(page, 'tq-editor-field-errors');
    await page.fill('[name="host"]', '127.0.0.1');
    await page.fill('[name="port"]', '22');
    await page.fill('[name="displayName"]', 'fixed one');
    // The back end's own check: its message goes under the field, and a toast says the save failed.
    await page.click('.drawer-footer button:text-is("Create")');
    await waitFor(() => slot('username'), { what: 'the back end error at its field' });
    assert.equal(await slot('host'), null, 'the fixed field lost its error');
    assert.equal(await page.evaluate(() => document.activeElement.name), 'username');
    assert.ok((await toasts(page)).some((t) => t[1].startsWith('Save failed: ')));
    await page.fill('[name="username"]', 'root');
    await page.click('.drawer-footer button:text-is("Create")');
    await waitToast(page, 'Profile created');
    assert.deepEqual((await toasts(page)).filter((t) => t[0] !== 'notification-success'), [], 'the stale failure toast is gone');
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('Quick Connect reads user@host:port, refuses port 70000 in the dialog, and its toast goes once connected', async () => {
    const { page, context, errors } = await openPage();
    const socks = new Set();
    const server = createServer((s) => {
      socks.add(s);
      s.on('error', () => {});
      s.on('close', () => socks.delete(s));
    });
    await new Promise((r) => server.listen(0, '127.0.0.1', r));
    const port = server.address().port;
    try {
      await page.evaluate(() => void window.tessivaneQuorlApp.quickConnect());
      await page.waitForSelector('.qc-host');
      await page.selectOption('.qc-protocol', 'raw');
      await page.fill('.qc-host', 'someone@127.0.0.1:70000');
      await page.click('.modal-footer .btn-primary');
      assert.equal(await page.textContent('.qc-error'), 'Port must be between 1 and 65535.');
      assert.ok(await page.$('.qc-host.input-error'));
      await page.fill('.qc-host', '127.0.0.1');
      await page.fill('.qc-port', '70000');
      await page.click('.modal-footer .btn-primary');
      assert.ok(await page.$('.qc-port.input-error'));
      assert.ok(await page.$('.qc-host'), 'the dialog stays open');
      await screenshot(page, 'tq-quick-connect-port');
      await page.fill('.qc-port', '23');
      await page.fill('.qc-host', 'someone@127.0.0.1:' + port);
      await page.click('.modal-footer .btn-primary');
      const id = await waitFor(() => page.evaluate(() => window.tessivaneQuorlApp.tabs.getTabOrder()[0]), { what: 'the tab' });
      const rec = await page.evaluate((sid) => window.tessivaneQuorlApp.state.getSession(sid), id);
      assert.equal(rec.host, '127.0.0.1');
      assert.equal(rec.port, port);
      await waitFor(() => page.evaluate((sid) => window.tessivaneQuorlApp.state.getSession(sid).state === 'connected', id), { what: 'connected' });
      await waitFor(async () => !(await toasts(page)).some((t) => t[1].startsWith('Connecting to ')), { what: 'the Connecting toast gone' });
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
      for (const s of socks) s.destroy();
      await new Promise((r) => server.close(r));
    }
  });

  test('a cancelled credential prompt is said as information, not as a red error, and offers no guided dialog', async () => {
    const { page, context, errors } = await openPage();
    await page.evaluate(() => {
      const app = window.tessivaneQuorlApp;
      const info = { id: 'cancel-1', protocol: 'ssh', state: 'connecting', tabName: 'box', host: 'h', profileId: '' };
      app.state.addSession(info);
      app.tabs.addTab(info);
      app._onSessionState({ sessionID: 'cancel-1', state: 'error', error: 'unable to authenticate: failed to get password: user cancelled secret prompt' });
    });
    const t = await waitFor(async () => (await toasts(page)).find((x) => x[1].startsWith('box: ')), { what: 'the toast' });
    assert.equal(t[0], 'notification-info');
    assert.equal(await page.$('.error-dialog'), null);
    // A real failure with a long fingerprint: the guided dialog wraps it inside its box.
    await page.evaluate(() =>
      window.tessivaneQuorlApp._onSessionState({ sessionID: 'cancel-1', state: 'error', error: 'host key for 127.0.0.1:22 changed: fingerprint SHA256:' + 'A1b2C3d4E5f6G7h8I9j0'.repeat(4) }),
    );
    await page.waitForSelector('.error-dialog.is-visible');
    const fits = await page.evaluate(() => [...document.querySelectorAll('.error-dialog .modal-body p')].every((p) => p.scrollWidth <= p.clientWidth + 1));
    assert.ok(fits, 'the fingerprint wraps inside the dialog');
    await screenshot(page, 'tq-hostkey-error');
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('after Join the IRC view shows the room, so a typed message goes there', async () => {
    const ircd = await startNgircd();
    const { page, context, errors } = await openPage();
    let other;
    try {
      const r = await page.evaluate(async (port) => {
        const app = window.tessivaneQuorlApp;
        const p = { protocol: 'irc', host: '127.0.0.1', port, displayName: 'ircd', irc: { nick: 'joiner', realName: 'Q', autoJoinRooms: [] } };
        try {
          const info = await window.TessivaneQuorl.serviceBridge.ConnectQuick(p);
          app.state.addSession(info);
          app.tabs.addTab(info);
          app._createViewer(info, p);
          app.adoptEarlyState(info.id);
          return { id: info.id };
        } catch (e) {
          return { error: String((e && e.message) || e) };
        }
      }, ircd.port);
      assert.ok(r.id, r.error);
      await waitFor(() => page.evaluate((sid) => window.tessivaneQuorlApp.state.getSession(sid).state === 'connected', r.id), { what: 'IRC connected' });
      other = await ircClient(ircd.port, 'watcher');
      other.send('JOIN #quorl');
      const panel = '#panel-' + r.id;
      await page.fill(panel + ' .irc-join-input', '#quorl');
      await page.press(panel + ' .irc-join-input', 'Enter');
      await waitFor(() => page.evaluate((sid) => window.TessivaneQuorl.IRCViewer.viewers.get(sid).activeTarget === '#quorl', r.id), { what: 'the room shown' });
      // The other client is in the room, as the page sees it, before anything is said there.
      await waitFor(() => page.evaluate((sel) => document.querySelector(sel + ' .irc-user-list').textContent.includes('watcher'), panel), { what: 'watcher in the users' });
      await page.fill(panel + ' .irc-composer-input', 'hello room');
      await page.press(panel + ' .irc-composer-input', 'Enter');
      await waitFor(() => other.lines.some((l) => / PRIVMSG #quorl :hello room$/.test(l)), { what: 'the message in the room' }).catch(async (e) => {
        throw new Error(e.message + '; toasts: ' + JSON.stringify(await toasts(page)) + '; other saw: ' + other.lines.slice(-5).join(' | ') + '; view: ' + (await page.evaluate((sid) => { const v = window.TessivaneQuorl.IRCViewer.viewers.get(sid); return JSON.stringify([v.activeTarget, [...v.targets.keys()], window.TessivaneQuorl.TerminalManager.bufferLines(v.term).filter(Boolean).slice(-6)]); }, r.id)));
      });
      await screenshot(page, 'tq-irc-joined');
      assert.deepEqual(errors, []);
    } finally {
      if (other) other.close();
      await context.close();
      await ircd.stop();
    }
  });

  test('/favicon.ico is served', async () => {
    const { page, context, errors } = await openPage();
    const r = await page.evaluate(async () => {
      const res = await fetch('/favicon.ico');
      return [res.status, res.headers.get('content-type'), (await res.arrayBuffer()).byteLength];
    });
    assert.equal(r[0], 200);
    assert.equal(r[1], 'image/x-icon');
    assert.ok(r[2] > 100);
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('workbench: header nodes without a length have no offset link, disassembly offsets stay on one line, loading over changes asks first', async () => {
    const { page, context, errors } = await openPage();
    let answer = '/bin/true';
    page.on('dialog', (d) => (d.message().includes('Open Binary') ? d.accept(answer) : d.dismiss()));
    await page.evaluate(async () => {
      const b = window.TessivaneQuorl.serviceBridge;
      const prefs = await b.GetPreferences();
      await b.SavePreferences({ ...prefs, keelmawEnabled: true });
    });
    await page.reload();
    await page.waitForSelector('#mode-keelmaw:not([hidden])');
    await page.click('#mode-keelmaw');
    await page.waitForSelector('.keelmaw-tool[data-tool="hex"]');
    await page.click('.keelmaw-actions .btn-primary');
    await page.waitForFunction(() => (document.querySelector('.keelmaw-state-label') || {}).textContent.startsWith('true · '));
    await page.click('.keelmaw-tool[data-tool="parse"]');
    await page.waitForFunction(() => [...document.querySelectorAll('.keelmaw-tree-name')].some((n) => n.textContent === 'e_type'));
    const links = await page.evaluate(() =>
      Object.fromEntries(['e_type', 'e_shstrndx', 'ei_class'].map((name) => {
        const n = [...document.querySelectorAll('.keelmaw-panel:not([hidden]) .keelmaw-tree-name')].find((x) => x.textContent === name);
        return [name, !!n.parentElement.querySelector('button.keelmaw-offset')];
      })),
    );
    assert.deepEqual(links, { e_type: false, e_shstrndx: false, ei_class: true });
    await screenshot(page, 'tq-keelmaw-tree');
    await page.click('.keelmaw-tool[data-tool="disasm"]');
    await page.waitForSelector('.keelmaw-panel:not([hidden]) .keelmaw-table td button.keelmaw-offset');
    const lines = await page.evaluate(() => {
      const b = document.querySelector('.keelmaw-panel:not([hidden]) .keelmaw-table td button.keelmaw-offset');
      return b.getClientRects().length === 1 && b.getBoundingClientRect().height < 2 * parseFloat(getComputedStyle(b).fontSize) * 1.3;
    });
    assert.ok(lines, 'the offset is one line');
    await screenshot(page, 'tq-keelmaw-disasm');

    // A modified working copy: Cancel keeps it, Discard loads the other file.
    await page.evaluate(async () => {
      const k = window.tessivaneQuorlApp.keelmaw;
      k.applyState(await window.TessivaneQuorl.serviceBridge.KeelmawSetByte(0, '7e'));
    });
    assert.equal(await page.evaluate(() => window.tessivaneQuorlApp.keelmaw.state.dirty), true);
    answer = '/bin/false';
    await page.click('.keelmaw-actions .btn-primary');
    await page.waitForSelector('.keelmaw-unsaved-dialog.is-visible');
    assert.deepEqual(await page.$$eval('.keelmaw-unsaved-dialog .modal-footer button', (b) => b.map((x) => x.textContent)), ['Cancel', 'Discard', 'Save']);
    await screenshot(page, 'tq-keelmaw-unsaved');
    await page.click('.keelmaw-unsaved-dialog button:text-is("Cancel")');
    await waitFor(() => page.evaluate(() => !document.querySelector('.keelmaw-unsaved-dialog')), { what: 'the question closed' });
    assert.equal(await page.evaluate(() => window.tessivaneQuorlApp.keelmaw.state.name), 'true');
    await page.click('.keelmaw-actions .btn-primary');
    await page.click('.keelmaw-unsaved-dialog button:text-is("Discard")');
    await page.waitForFunction(() => window.tessivaneQuorlApp.keelmaw.state.name === 'false');
    assert.equal(await page.evaluate(() => window.tessivaneQuorlApp.keelmaw.state.dirty), false);
    assert.deepEqual(errors, []);
    await context.close();
  });
});
