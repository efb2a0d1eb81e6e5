// Settings, recordings, the palette, triggers and snippets in Chromium
// against the real back end (local shells, a real sshd for known hosts).
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { rm, writeFile } from 'node:fs/promises';
import { join } from 'node:path';
import { DEADLINE, launchBrowser, ownedTempDir, screenshot, startServe, toastsShown, waitFor, waitToast } from './harness.mjs';
import { spawnSshd, sshdListening, startOwnListener } from './peers.mjs';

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

async function openPage(srv = server) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  await page.addInitScript(() => {
    window.__out = {};
    window.__hostkeys = [];
    document.addEventListener('DOMContentLoaded', () => {
      const shell = window.QuorlShell;
      shell.on('session:data', (p) => {
        const bytes = Uint8Array.from(atob(p.data || ''), (c) => c.charCodeAt(0));
        window.__out[p.sessionID] = (window.__out[p.sessionID] || '') + new TextDecoder().decode(bytes);
      });
      shell.on('session:hostkey:verify', (p) => {
        window.__hostkeys.push(p);
        shell.emit('session:hostkey:response', { requestID: p.requestID, sessionID: p.sessionID, accepted: true });
      });
      shell.on('session:state', (p) => {
        if (p.state === 'error') window.__sshError = p.error || 'error';
      });
      shell.on('session:secret:prompt', (p) => {
        shell.emit('session:secret:response', { requestID: p.requestID, sessionID: p.sessionID, value: '', cancelled: true });
      });
    });
  });
  await page.goto(srv.url);
  await page.waitForFunction(() => window.TessivaneQuorl && window.TessivaneQuorl.hasServiceBridge() && window.tessivaneQuorlApp);
  // Local shells without the user's start-up files, so their prompt comes at once.
  await page.evaluate(async () => {
    const ns = window.TessivaneQuorl;
    const prefs = await ns.serviceBridge.GetPreferences();
    if (prefs.localShell !== '/bin/sh') await ns.serviceBridge.SavePreferences({ ...prefs, localShell: '/bin/sh' });
    window.tessivaneQuorlApp.state.setPreferences({ ...prefs, localShell: '/bin/sh' });
  });
  return { page, context, errors };
}

const toasts = toastsShown;
// A local shell known to the page as the active session.
async function localShell(page) {
  const id = await page.evaluate(async () => {
    const app = window.tessivaneQuorlApp;
    const ns = window.TessivaneQuorl;
    if (typeof app.connectLocal === 'function' && app.tabs && typeof app.tabs.getTabOrder === 'function') {
      const before = new Set(app.state.sessions.keys());
      await app.connectLocal();
      const id = Array.from(app.state.sessions.keys()).find((k) => !before.has(k));
      if (id) return id;
    }
    const info = await ns.serviceBridge.ConnectLocal();
    app.state.addSession({ ...info, state: 'connected' });
    app.state.setActiveSession(info.id);
    return info.id;
  });
  // Ready once the shell has written its prompt.
  await waitOutput(page, id, /\S/, 'the shell prompt');
  return id;
}

async function waitOutput(page, id, re, what) {
  let out = '';
  try {
    return await waitFor(async () => {
      out = await page.evaluate((sid) => window.__out[sid] || '', id);
      return re.test(out) && out;
    }, { what });
  } catch (err) {
    throw new Error(err.message + '; the shell wrote ' + JSON.stringify(out.slice(-400)));
  }
}

describe('settings', () => {
  test('a preference saved in the dialog survives a restart of the back end', async () => {
    const own = await startServe();
    let restarted = null;
    try {
      let { page, context, errors } = await openPage(own);
      await page.evaluate(() => window.tessivaneQuorlApp.settings.open());
      await page.waitForSelector('.modal-settings.is-visible');
      const tabs = await page.$$eval('.settings-tab', (b) => b.map((x) => [x.dataset.tab, x.textContent, x.classList.contains('active')]));
      assert.deepEqual(tabs.map((t) => t[1]), ['General', 'Terminal', 'Security', 'Known Hosts', 'Help', 'About']);
      assert.equal(tabs[0][2], true, 'the first opening shows General');
      await page.selectOption('#setting-theme', 'light');
      await page.click('.settings-tab[data-tab="terminal"]');
      await page.fill('#setting-defaultFontSize', '19');
      await page.selectOption('#setting-defaultCursorStyle', 'bar');
      await screenshot(page, 'settings-terminal');
      await page.click('.modal-settings .modal-footer .btn-primary');
      await waitToast(page, 'Settings saved');
      await waitFor(() => page.evaluate(() => !document.querySelector('.modal-settings')), { what: 'the dialog to close' });
      assert.deepEqual(errors, []);
      await context.close();

      await own.stop({ keep: true });
      restarted = await startServe({ dir: own.dir });
      ({ page, context, errors } = await openPage(restarted));
      const prefs = await page.evaluate(() => window.TessivaneQuorl.serviceBridge.GetPreferences());
      assert.equal(prefs.theme, 'light', 'the General edit was saved with the Terminal one');
      assert.equal(prefs.defaultFontSize, 19);
      assert.equal(prefs.defaultCursorStyle, 'bar');
      // Reopened, the dialog shows the tab that was shown last... on a new page it is General again.
      await page.evaluate(() => window.tessivaneQuorlApp.settings.open('terminal'));
      await page.waitForSelector('#setting-defaultFontSize');
      assert.equal(await page.inputValue('#setting-defaultFontSize'), '19');
      // A new terminal takes the saved font size when the terminal views are there.
      const term = await page.evaluate(async () => {
        const app = window.tessivaneQuorlApp;
        app.settings.close();
        if (typeof app.connectLocal !== 'function' || !app.terminals || !app.terminals.terminals) return null;
        await app.connectLocal();
        const id = app.state.activeSessionId;
        const entry = id && app.terminals.terminals.get(id);
        return entry ? { size: entry.term.options.fontSize, cursor: entry.term.options.cursorStyle } : null;
      });
      if (term) assert.deepEqual(term, { size: 19, cursor: 'bar' });
      else test.diagnostic && console.log('# terminal views not present: font size checked through the dialog only');
      assert.deepEqual(errors, []);
      await context.close();
    } finally {
      if (restarted) await restarted.stop();
      else await own.stop();
    }
  });

  test('help, about with the real build, and the hidden sequence', async () => {
    const { page, context, errors } = await openPage();
    await page.evaluate(() => window.tessivaneQuorlApp.settings.open('help'));
    await page.waitForSelector('.help-nav-item.active');
    const nav = await page.$$eval('.help-nav-item', (b) => b.map((x) => x.dataset.topic));
    assert.equal(nav.length, 14);
    assert.equal(nav[0], 'getting-started');
    await page.click('.help-nav-item[data-topic="shortcuts"]');
    const rows = await page.$$eval('.help-shortcuts-table tr', (r) => r.map((x) => Array.from(x.cells, (c) => c.textContent)));
    assert.equal(rows.length, 14);
    assert.deepEqual(rows[0], ['Ctrl+K (Ctrl+Shift+K in a terminal)', 'Open the command palette']);
    assert.deepEqual(rows[11], ['Ctrl+Shift+R', 'Toggle session recording']);
    assert.ok(!rows.some((r) => /Quick connect/i.test(r[1])), 'no row for a shortcut the page does not have');
    await screenshot(page, 'settings-help');

    await page.click('.settings-tab[data-tab="about"]');
    const info = await page.evaluate(() => window.TessivaneQuorl.serviceBridge.GetAppInfo());
    await waitFor(() => page.evaluate(() => document.querySelector('.about-version').textContent !== 'Version …'), { what: 'the version' });
    assert.equal(await page.textContent('.about-version'), 'Version ' + (info.version || 'dev'));
    assert.match(await page.textContent('.about-platform'), new RegExp(info.platform.replace('/', '\\/')));
    await screenshot(page, 'settings-about');

    const seq = ['Home', 'Home', 'End', 'End', 'Insert', 'Delete', 'Insert', 'Delete', 'x', 'q'];
    // With Ctrl held nothing toggles.
    for (const k of seq) await page.keyboard.press('Control+' + k);
    // The first key three times, then the rest: no toggle either.
    for (const k of ['Home', 'Home', 'Home', ...seq.slice(2)]) await page.keyboard.press(k);
    assert.equal((await page.evaluate(() => window.TessivaneQuorl.serviceBridge.GetPreferences())).keelmawEnabled, false);
    for (const k of seq) await page.keyboard.press(k === 'x' || k === 'q' ? k.toUpperCase() : k);
    await waitToast(page, 'Keelmaw enabled');
    assert.equal((await page.evaluate(() => window.TessivaneQuorl.serviceBridge.GetPreferences())).keelmawEnabled, true);
    for (const k of seq) await page.keyboard.press(k);
    await waitToast(page, 'Keelmaw disabled');
    assert.equal((await page.evaluate(() => window.TessivaneQuorl.serviceBridge.GetPreferences())).keelmawEnabled, false);
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('a known host is listed, removed, and the next connect asks again', async () => {
    const dir = await ownedTempDir('tq-sshd-');
    const key = join(dir, 'host_ed25519');
    assert.equal(spawnSync('ssh-keygen', ['-q', '-t', 'ed25519', '-N', '', '-f', key]).status, 0);
    await writeFile(join(dir, 'sshd_config'), [
      'ListenAddress 127.0.0.1', 'HostKey ' + key, 'PidFile ' + join(dir, 'sshd.pid'),
      'AuthorizedKeysFile ' + join(dir, 'authorized_keys'), 'StrictModes no', 'UsePAM no', 'PasswordAuthentication no',
      'KbdInteractiveAuthentication no', '',
    ].join('\n'));
    const { child: sshd, ports: [port] } = await startOwnListener('sshd', (ports) => spawnSshd(join(dir, 'sshd_config'), ports), { listening: sshdListening });
    const { page, context, errors } = await openPage();
    try {
      const connect = () =>
        page.evaluate((p) => window.TessivaneQuorl.serviceBridge.ConnectQuick({ protocol: 'ssh', host: '127.0.0.1', port: p, username: 'nobody', authMethod: 'password' }).catch((e) => String(e)), port);
      await connect();
      // A session that fails before the question fails the test with its error.
      const state = await waitFor(() => page.evaluate(() => window.__hostkeys.length > 0 ? 'asked' : window.__sshError), { what: 'the first host-key question' });
      assert.equal(state, 'asked', 'the session failed before the host-key question');
      const hosts = await waitFor(async () => {
        const l = await page.evaluate(() => window.TessivaneQuorl.serviceBridge.ListKnownHosts());
        return l.length === 1 && l;
      }, { what: 'the known host' });
      await page.evaluate(() => window.tessivaneQuorlApp.settings.open('knownhosts'));
      await page.waitForSelector('.settings-table');
      const row = await page.$$eval('.settings-table tbody tr', (r) => r.map((x) => Array.from(x.cells, (c) => c.textContent)));
      assert.equal(row.length, 1);
      assert.equal(row[0][0], '127.0.0.1');
      assert.equal(row[0][1], String(port));
      assert.equal(row[0][2], hosts[0].keyType);
      assert.equal(row[0][3], hosts[0].fingerprint.slice(0, 20) + '…');
      assert.equal(await page.getAttribute('.fingerprint-cell', 'title'), hosts[0].fingerprint);
      await screenshot(page, 'settings-knownhosts');
      await page.click('.settings-table .btn-danger');
      await waitToast(page, 'Known host removed');
      assert.equal(await page.textContent('.settings-body p'), 'No known hosts recorded.');
      assert.deepEqual(await page.evaluate(() => window.TessivaneQuorl.serviceBridge.ListKnownHosts()), []);
      await connect();
      await waitFor(() => page.evaluate(() => window.__hostkeys.length === 2), { what: 'the host-key question again' });
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
      sshd.kill('SIGTERM');
      await rm(dir, { recursive: true, force: true });
    }
  });
});

describe('recordings', () => {
  test('a local shell recorded, listed, played back equal to what was shown, deleted, cleaned up', async () => {
    const { page, context, errors } = await openPage();
    const id = await localShell(page);
    await page.evaluate((sid) => window.tessivaneQuorlApp.recordings.start(sid), id);
    await waitToast(page, 'Recording started');
    await page.evaluate((sid) => window.TessivaneQuorl.serviceBridge.WriteSession(sid, btoa('printf "rec-%s\\n" one two\n')), id);
    await waitOutput(page, id, /rec-two/, 'the shell output');
    await page.evaluate((sid) => window.tessivaneQuorlApp.recordings.stop(sid), id);
    await waitToast(page, 'Recording saved');

    await page.evaluate(() => window.tessivaneQuorlApp.recordings.openBrowser());
    await page.waitForSelector('.recording-item');
    const summary = await page.textContent('.recording-count');
    assert.equal(summary, '1 recording');
    const meta = await page.textContent('.recording-meta');
    assert.match(meta, / · \d+:\d\d · [\d.]+ (B|KB) · \d+×\d+$/);
    await screenshot(page, 'recordings-list');

    // The player's screen equals the shell's output rendered by the same emulator.
    const rec = await page.evaluate((sid) => window.TessivaneQuorl.serviceBridge.GetRecording(sid), id);
    const shown = rec.events.filter((e) => e[1] === 'o').map((e) => e[2]).join('');
    await page.evaluate(() => {
      for (const s of document.querySelectorAll('.playback-speed')) s.value = '10';
    });
    await page.click('.recording-play');
    await page.waitForSelector('.modal-playback .xterm');
    await page.selectOption('.playback-speed', '10');
    await waitFor(() => page.evaluate(() => document.querySelector('.playback-play').textContent === '▶' && document.querySelector('.playback-scrubber').value === '1000'), { what: 'playback to end' });
    const screens = await page.evaluate(async (text) => {
      const read = (t) => {
        const b = t.buffer.active;
        const lines = [];
        for (let i = 0; i < b.length; i++) lines.push(b.getLine(i).translateToString(true));
        return lines.join('\n').replace(/\n+$/, '');
      };
      const area = document.querySelector('.playback-terminal');
      const player = window.tessivaneQuorlApp.recordings._players.values().next().value;
      const ref = new window.Terminal({ cols: player.term.cols, rows: player.term.rows, scrollback: 10000 });
      const host = document.createElement('div');
      document.body.appendChild(host);
      ref.open(host);
      await new Promise((r) => ref.write(text, r));
      const out = [read(player.term), read(ref), area.textContent.length > 0];
      ref.dispose();
      host.remove();
      return out;
    }, shown);
    assert.match(screens[0], /rec-one\s*\n\s*rec-two/);
    assert.equal(screens[0], screens[1]);
    await screenshot(page, 'recordings-player');
    // Seek to the start while paused shows an empty screen and stays paused.
    await page.$eval('.playback-scrubber', (s) => {
      s.value = '0';
      s.dispatchEvent(new Event('input'));
    });
    assert.equal(await page.textContent('.playback-play'), '▶');
    assert.match(await page.textContent('.playback-time'), /^0:00 \/ \d+:\d\d$/);
    await page.click('.modal-playback .modal-close');

    // Delete from the list.
    await page.evaluate(() => window.tessivaneQuorlApp.recordings.openBrowser());
    await page.waitForSelector('.recording-item');
    await page.click('.recording-delete');
    await waitToast(page, 'Recording deleted');
    assert.equal(await page.$$eval('.recording-item', (r) => r.length), 0);
    assert.deepEqual(await page.evaluate(() => window.TessivaneQuorl.serviceBridge.ListRecordings()), []);
    await page.click('.modal-recordings .modal-footer .btn');

    // Two more recordings (one per session); a clean-up that keeps the total under the newest one's size.
    for (const word of ['alpha', 'beta']) {
      const sid = await localShell(page);
      await page.evaluate((s) => window.TessivaneQuorl.serviceBridge.StartRecording(s, 80, 24), sid);
      await page.evaluate(([s, w]) => window.TessivaneQuorl.serviceBridge.WriteSession(s, btoa('echo ' + w + '-' + w + '\n')), [sid, word]);
      await waitOutput(page, sid, new RegExp('[\\r\\n]' + word + '-' + word + '\\r?\\n'), word);
      await page.evaluate((s) => window.TessivaneQuorl.serviceBridge.StopRecording(s), sid);
      // Creation times (whole seconds) apart, so newest-first is well defined:
      // the next one starts once the clock has left this one's second.
      const made = Math.max(...(await page.evaluate(() => window.TessivaneQuorl.serviceBridge.ListRecordings())).map((r) => Date.parse(r.createdAt)));
      assert.ok(Number.isFinite(made), 'a creation time');
      await waitFor(() => Date.now() >= made + 1000, { what: 'the clock to pass ' + new Date(made).toISOString() });
    }
    const list = await page.evaluate(() => window.TessivaneQuorl.serviceBridge.ListRecordings());
    assert.equal(list.length, 2);
    await page.evaluate(() => window.tessivaneQuorlApp.recordings.openBrowser());
    await page.waitForSelector('.recording-item');
    assert.equal(await page.textContent('.recording-count'), '2 recordings');
    // Ignore age, and a byte limit that only the newest fits under.
    await page.$eval('.recording-cleanup-size', (s, limit) => {
      const o = document.createElement('option');
      o.value = String(limit);
      o.textContent = 'test';
      s.appendChild(o);
      s.value = String(limit);
    }, list[0].size);
    await page.selectOption('.recording-cleanup-age', '0');
    await page.click('.recording-cleanup-btn');
    await waitFor(() => page.evaluate(() => /^Deleted 1; freed /.test((document.querySelector('.recording-cleanup-status') || {}).textContent || '')), { what: 'the clean-up status' });
    const left = await page.evaluate(() => window.TessivaneQuorl.serviceBridge.ListRecordings());
    assert.equal(left.length, 1);
    assert.ok(left[0].size <= list[0].size);
    // The dialog is replaced by one with the fresh list, keeping the status line.
    await waitFor(() => page.evaluate(() => document.querySelectorAll('.modal-recordings').length === 1), { what: 'the old dialog to go' });
    assert.equal(await page.textContent('.recording-count'), '1 recording');
    assert.match(await page.textContent('.recording-cleanup-status'), /^Deleted 1; freed [\d.]+ (B|KB)\.$/);
    await screenshot(page, 'recordings-cleanup');
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('the player shows its end when playback ends, though its timers fire before their mark', async () => {
    const { page, context, errors } = await openPage();
    const id = await localShell(page);
    await page.evaluate((sid) => window.TessivaneQuorl.serviceBridge.StartRecording(sid, 80, 24), id);
    // The last event stands a second apart from the one before it; the
    // recording stops while the shell still sleeps, so no prompt follows it.
    await page.evaluate((sid) => window.TessivaneQuorl.serviceBridge.WriteSession(sid, btoa('printf "first-%s\\n" mark; sleep 1; printf "last-%s" mark; sleep 600\n')), id);
    await waitOutput(page, id, /last-mark/, 'the last output');
    await page.evaluate((sid) => window.TessivaneQuorl.serviceBridge.StopRecording(sid), id);
    const rec = await page.evaluate((sid) => window.TessivaneQuorl.serviceBridge.GetRecording(sid), id);
    const last = rec.events[rec.events.length - 1];
    assert.deepEqual([last[1], last[2]], ['o', 'last-mark'], 'the last event: ' + JSON.stringify(rec.events.slice(-3)));
    // A timer may fire before its mark (Chromium's run up to a millisecond
    // early); here every timer of the page fires at three quarters of its delay.
    await page.evaluate(() => {
      const set = window.setTimeout;
      window.setTimeout = (fn, ms, ...rest) => set(fn, ms > 0 ? ms * 0.75 : ms, ...rest);
    });
    await page.evaluate((sid) => window.tessivaneQuorlApp.recordings.playback(sid), id);
    const state = () =>
      page.evaluate(() => {
        const p = window.tessivaneQuorlApp.recordings._players.values().next().value;
        return {
          ended: !p.playing && p.index === p.events.length,
          button: document.querySelector('.playback-play').textContent,
          scrubber: document.querySelector('.playback-scrubber').value,
          time: document.querySelector('.playback-time').textContent,
          total: window.TessivaneQuorl.RecordingManager.formatDuration(p.total),
        };
      });
    let seen;
    await waitFor(async () => (seen = await state()).ended, { what: 'playback to end', seen: () => JSON.stringify(seen) });
    assert.equal(seen.button, '▶');
    assert.equal(seen.scrubber, '1000', 'the scrubber at its end');
    assert.equal(seen.time, seen.total + ' / ' + seen.total, 'the time label at the total');
    const screen = await page.evaluate(() => window.TessivaneQuorl.TerminalManager.bufferLines(window.tessivaneQuorlApp.recordings._players.values().next().value.term).join('\n'));
    assert.match(screen, /^first-mark$[^]*last-mark/m);
    await screenshot(page, 'recordings-player-end');
    await page.click('.modal-playback .modal-close');
    await page.evaluate((sid) => window.TessivaneQuorl.serviceBridge.DisconnectSession(sid), id);
    assert.deepEqual(errors, []);
    await context.close();
  });
});

describe('recording shortcut', () => {
  test('Ctrl+Shift+R twice starts and stops recording, with the dot shown and removed', async () => {
    const { page, context, errors } = await openPage();
    const id = await localShell(page);
    const tab = `.tab[data-session-id="${id}"]`;
    await page.waitForSelector(tab);
    await page.keyboard.press('Control+Shift+R');
    await waitToast(page, 'Recording started');
    await page.waitForSelector(tab + ' .recording-dot');
    assert.equal(await page.getAttribute(tab + ' .recording-dot', 'title'), 'Recording');
    assert.equal(await page.$eval(tab + ' .recording-dot', (d) => d.nextElementSibling.classList.contains('tab-name')), true);
    assert.equal(await page.evaluate((sid) => window.TessivaneQuorl.serviceBridge.IsRecording(sid), id), true);
    await page.keyboard.press('Control+Shift+R');
    await waitToast(page, 'Recording saved');
    await waitFor(async () => !(await page.$(tab + ' .recording-dot')), { what: 'the dot to go' });
    assert.equal(await page.evaluate((sid) => window.TessivaneQuorl.serviceBridge.IsRecording(sid), id), false);
    assert.deepEqual(errors, []);
    await context.close();
  });
});

describe('palette, triggers and snippets', () => {
  test('every palette command is reached by typing', async () => {
    const { page, context, errors } = await openPage();
    await page.evaluate(() => window.TessivaneQuorl.serviceBridge.CreateProfile({ name: 'Build box', protocol: 'ssh', host: '10.9.8.7', port: 22, username: 'ops' }));
    await page.evaluate(() => window.tessivaneQuorlApp.loadProfiles());
    await localShell(page);
    await page.evaluate(() => window.tessivaneQuorlApp.commandPalette.open());
    await page.waitForSelector('.palette-input');
    const all = await page.$$eval('.palette-item', (r) => r.map((x) => [x.dataset.commandId, x.querySelector('.palette-item-label').textContent]));
    const ids = all.map((x) => x[0]);
    assert.equal(ids[0].startsWith('connect-'), true);
    assert.deepEqual(ids.slice(1), ['new-ssh', 'new-telnet', 'new-raw', 'quick-connect', 'local-terminal', 'close-tab', 'next-tab', 'prev-tab', 'settings', 'import-profiles', 'export-profiles', 'unlock-secrets', 'ssh-keys', 'trigger-rules', 'split-vertical', 'split-horizontal', 'clear-terminal', 'reset-terminal']);
    await screenshot(page, 'palette');
    for (const [id, label] of all) {
      await page.fill('.palette-input', label);
      const first = await page.$eval('.palette-item-active', (r) => r.dataset.commandId);
      assert.equal(first, id, 'typing ' + JSON.stringify(label));
    }
    // The profile is found by its host through the detail.
    await page.fill('.palette-input', '10.9.8.7');
    assert.equal(await page.$eval('.palette-item-active', (r) => r.dataset.commandId), ids[0]);
    await page.fill('.palette-input', 'zzz');
    assert.equal(await page.textContent('.palette-empty'), 'No commands found');
    await page.keyboard.press('Enter');
    assert.ok(await page.$('.palette-overlay'), 'Enter on nothing does nothing');
    // Running a command: Trigger Rules opens its dialog, by keyboard.
    await page.fill('.palette-input', 'trigger');
    await page.keyboard.press('Enter');
    await page.waitForSelector('.trigger-empty');
    assert.equal(await page.$('.palette-overlay'), null);
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('a trigger highlights the tab of a local shell and notifies; a runaway pattern is disabled', async () => {
    const { page, context, errors } = await openPage();
    const id = await localShell(page);
    await page.evaluate(() => window.tessivaneQuorlApp.triggers.open());
    const addRule = async (name, pattern, type, action) => {
      await page.click('.trigger-toolbar .btn');
      await page.fill('.trigger-form-name', name);
      await page.fill('.trigger-form-pattern', pattern);
      await page.selectOption('.trigger-form-type', type);
      await page.selectOption('.trigger-form-action', action);
      await page.click('.trigger-form-buttons .btn-accent');
    };
    await addRule('Failure', 'FAIL-[0-9]+', 'regex', 'both');
    await addRule('Broken', '(', 'regex', 'notify');
    await addRule('Runaway', '(a+)+b', 'regex', 'notify');
    await waitToast(page, 'Trigger "Broken" disabled: the pattern does not compile');
    await screenshot(page, 'triggers');
    const stored = await page.evaluate(() => JSON.parse(localStorage.getItem('quorl:trigger-rules')));
    assert.deepEqual(stored.map((r) => [r.name, r.enabled]), [['Failure', true], ['Broken', false], ['Runaway', true]]);
    await page.evaluate(() => window.tessivaneQuorlApp.triggers.close());

    // A tab for the session when the tab strip has none yet.
    await page.evaluate((sid) => {
      if (!Array.from(document.querySelectorAll('.tab')).some((t) => t.dataset.sessionId === sid)) {
        const tab = document.createElement('div');
        tab.className = 'tab';
        tab.dataset.sessionId = sid;
        document.getElementById('tab-list').appendChild(tab);
      }
    }, id);
    // The word arrives split and coloured: FA, then IL-<colour>42 and the line feed.
    await page.evaluate((sid) => window.TessivaneQuorl.serviceBridge.WriteSession(sid, btoa("printf 'FA'; sleep 0.2; printf 'IL-\\033[31m42\\033[0m\\n'\n")), id);
    await waitToast(page, 'Trigger: Failure');
    const flashed = await page.evaluate((sid) => Array.from(document.querySelectorAll('.tab')).find((t) => t.dataset.sessionId === sid).classList.contains('tab-trigger-flash'), id);
    assert.ok(flashed, 'the tab flashes');
    // A line that sends the nested quantifier into exponential backtracking.
    const started = Date.now();
    await page.evaluate((sid) => window.TessivaneQuorl.serviceBridge.WriteSession(sid, btoa("printf '%s!\\n' aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\n")), id);
    await waitToast(page, 'Trigger "Runaway" disabled: the pattern ran too long on a line');
    // The page kept answering while the pattern ran.
    const lag = await page.evaluate(() => new Promise((r) => { const t = performance.now(); setTimeout(() => r(performance.now() - t), 0); }));
    // Bounds far above a loaded machine's delays and far below the pattern's
    // run time (hours for 41 letters).
    assert.ok(lag < 2000, 'the page is not blocked: a timer came ' + Math.round(lag) + ' ms late');
    assert.ok(Date.now() - started < DEADLINE / 2, 'the runaway pattern was stopped');
    const after = await page.evaluate(() => JSON.parse(localStorage.getItem('quorl:trigger-rules')));
    assert.deepEqual(after.map((r) => r.enabled), [true, false, false]);
    // The remaining rule still fires.
    await page.evaluate((sid) => window.TessivaneQuorl.serviceBridge.WriteSession(sid, btoa('echo FAIL-7\n')), id);
    await waitFor(async () => (await toasts(page)).filter((t) => t.includes('Trigger: Failure')).length >= 2, { what: 'the second firing' });
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('a snippet with two variables is filled and sent to a local shell', async () => {
    const { page, context, errors } = await openPage();
    const id = await localShell(page);
    await page.evaluate(() => window.tessivaneQuorlApp.snippets.open());
    await page.click('.snippet-new');
    await page.fill('.snippet-edit-name', 'Greet');
    await page.fill('.snippet-edit-command', 'echo "{{ greeting }}-{{who}}-{{greeting}}" on {{HOSTNAME}}');
    await page.click('.snippet-save');
    await waitToast(page, 'Snippet created');
    const stored = await page.evaluate(() => window.TessivaneQuorl.serviceBridge.ListSnippets());
    assert.equal(stored.length, 1);
    await page.fill('.snippet-search', 'nothing-like-it');
    assert.equal(await page.textContent('.snippet-empty'), 'No snippets found');
    await page.fill('.snippet-search', 'GREET');
    await page.click('.snippet-item');
    await screenshot(page, 'snippets');
    await page.click('.snippet-send');
    await page.waitForSelector('.snippet-variables input');
    const fields = await page.$$eval('.snippet-variables input', (i) => i.map((x) => x.dataset.variable));
    assert.deepEqual(fields, ['greeting', 'who'], 'each name asked once, in order');
    await page.fill('.snippet-variables input[data-variable="greeting"]', 'héllo');
    await page.fill('.snippet-variables input[data-variable="who"]', '{{who}}');
    await screenshot(page, 'snippet-variables');
    await page.click('.snippet-variables .btn-primary');
    await waitToast(page, 'Snippet sent');
    const host = await page.evaluate((sid) => window.tessivaneQuorlApp.state.getSession(sid).host || 'unknown', id);
    await waitOutput(page, id, new RegExp('[\\r\\n]héllo-\\{\\{who\\}\\}-héllo on ' + host.replace(/[.]/g, '\\.')), 'the filled snippet');
    assert.deepEqual(errors, []);
    await context.close();
  });
});
