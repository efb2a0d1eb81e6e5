// The page's main road in Chromium against the real back end: local shells in
// tabs, split panes, broadcast, the find bar, prompts and the terminal keys.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import { createServer } from 'node:http';
import { join } from 'node:path';
import { DEADLINE, focusTerminal, launchBrowser, screenshot, startServe, top, waitFor } from './harness.mjs';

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
  const context = await browser.newContext({ viewport: { width: 1200, height: 760 } });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  await page.goto(server.url);
  // The status bar shows its count at once; start-up has subscribed to the
  // back end and read the profiles, preferences and vault only once started.
  await page.waitForFunction(() => window.tessivaneQuorlApp && window.tessivaneQuorlApp.started && window.TessivaneQuorl.hasServiceBridge());
  assert.equal(await page.textContent('#status-session-count'), '0/0 sessions');
  return { page, context, errors };
}

// The text of a session's terminal buffer (every line, trailing blanks cut).
function bufferText(page, id) {
  return page.evaluate((sid) => {
    const e = window.tessivaneQuorlApp.terminals.terminals.get(sid);
    return e ? window.TessivaneQuorl.TerminalManager.bufferLines(e.term).join('\n') : null;
  }, id);
}

async function waitForText(page, id, pattern, what) {
  let last = null;
  return waitFor(
    async () => {
      last = await bufferText(page, id);
      return last && pattern.test(last) ? last : null;
    },
    { what, seen: () => 'the screen ended ' + JSON.stringify(String(last).slice(-400)) },
  );
}

// The last lines of a session's buffer, read in the page: cheap enough to poll
// while megabytes scroll through.
function tailText(page, id, n) {
  return page.evaluate(([sid, count]) => {
    const e = window.tessivaneQuorlApp.terminals.terminals.get(sid);
    if (!e) return null;
    const b = e.term.buffer.active;
    const lines = [];
    for (let y = Math.max(0, b.length - count); y < b.length; y++) lines.push(b.getLine(y).translateToString(true));
    return lines.join('\n');
  }, [id, n]);
}

// Makes the shell of a session silent: echo off and `cat` reading the
// terminal, waiting until the marker's line has ended. From then on nothing
// but the test writes to that terminal, so output injected into it cannot
// meet a late prompt or echo.
async function silence(page, id) {
  await typeAndRead(page, id, 'stty -echo; echo QUIET_$((2*2)); cat >/dev/null', /^QUIET_4$/m);
  await waitFor(
    () =>
      page.evaluate((sid) => {
        const b = window.tessivaneQuorlApp.terminals.terminals.get(sid).term.buffer.active;
        const above = b.getLine(b.baseY + b.cursorY - 1);
        return b.cursorX === 0 && above && above.translateToString(true) === 'QUIET_4';
      }, id),
    { what: 'the cursor on the line after QUIET_4', seen: async () => JSON.stringify(await tailText(page, id, 4)) },
  );
}

// Opens a local shell from the empty state's road and waits for its prompt.
async function openLocal(page) {
  const before = await page.evaluate(() => window.tessivaneQuorlApp.tabs.getTabOrder());
  await page.evaluate(() => window.tessivaneQuorlApp.connectLocal());
  const id = await waitFor(
    () => page.evaluate((b) => window.tessivaneQuorlApp.tabs.getTabOrder().find((x) => !b.includes(x)), before),
    { what: 'the new tab' },
  );
  await waitFor(() => page.evaluate((sid) => window.tessivaneQuorlApp.state.getSession(sid).state === 'connected', id), {
    what: 'the local shell to connect',
  });
  await waitForText(page, id, /\S/, 'the first prompt');
  return id;
}

// A marker that the shell prints only when it runs the line (the typed echo differs).
async function typeAndRead(page, id, cmd, expect) {
  await focusTerminal(page, id);
  await page.keyboard.type(cmd);
  await page.keyboard.press('Enter');
  return waitForText(page, id, expect, cmd);
}


describe('local shell in a tab', () => {
  test('a local shell from the empty state computes 42', async () => {
    const { page, context, errors } = await openPage();
    assert.equal(await page.isVisible('#empty-state'), true);
    const id = await openLocal(page);
    assert.equal(await page.isVisible('#empty-state'), false);
    const tab = page.locator('.tab[data-session-id="' + id + '"]');
    assert.equal(await tab.locator('.tab-badge').textContent(), 'Local');
    assert.match(await tab.getAttribute('class'), /tab-active/);
    await typeAndRead(page, id, 'echo $((6*7))', /^42$/m);
    assert.equal(await page.textContent('#status-session-count'), '1/1 sessions');
    assert.equal(await page.textContent('#status-connection'), 'Connected');
    // Ctrl+W in the focused terminal deletes a word in bash and keeps the tab.
    await page.keyboard.type('echo keep dropme');
    await page.keyboard.press('Control+w');
    await page.keyboard.type('tail_$((1+1))');
    await page.keyboard.press('Enter');
    await waitForText(page, id, /^keep tail_2$/m, 'the word to be deleted');
    assert.deepEqual(await page.evaluate(() => window.tessivaneQuorlApp.tabs.getTabOrder()), [id]);
    // Ctrl+Shift+W runs the shortcut instead: the tab closes after its confirmation.
    // (Chromium keeps Ctrl+Shift+W for itself under --serve, so the key event is dispatched.)
    await page.evaluate(() =>
      document.activeElement.dispatchEvent(new KeyboardEvent('keydown', { key: 'W', code: 'KeyW', ctrlKey: true, shiftKey: true, bubbles: true, cancelable: true })),
    );
    if (await page.evaluate(() => window.tessivaneQuorlApp.state.preferences.confirmOnDisconnect)) {
      await page.click('.modal.is-visible button:has-text("Disconnect")');
    }
    await waitFor(() => page.evaluate(() => window.tessivaneQuorlApp.tabs.getTabOrder().length === 0), { what: 'the tab to close' });
    assert.equal(await page.isVisible('#empty-state'), true);
    assert.equal(await page.textContent('#status-connection'), 'No active session');
    assert.equal(await page.textContent('#status-session-count'), '0/0 sessions');
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('resize keeps the shell size in step with the view', async () => {
    const { page, context } = await openPage();
    const id = await openLocal(page);
    const sizeOf = () => page.evaluate((sid) => {
      const t = window.tessivaneQuorlApp.terminals.terminals.get(sid).term;
      return t.rows + ' ' + t.cols;
    }, id);
    // The shell reports the view's size; fits right after connecting may still
    // be on their way, so the check asks again until its deadline. bash's own
    // LINES and COLUMNS follow the terminal without a child: a child's reap
    // makes bash write back the size it read, which could undo a resize.
    let n = 0;
    const shellAgrees = () =>
      waitFor(
        async () => {
          const size = await sizeOf();
          const tag = 'SZ' + ++n;
          await page.keyboard.type('echo ' + tag + '=$LINES $COLUMNS');
          await page.keyboard.press('Enter');
          const seen = await waitForText(page, id, new RegExp('^' + tag + '=\\d+ \\d+$', 'm'), tag);
          return seen.match(new RegExp('^' + tag + '=(\\d+ \\d+)$', 'm'))[1] === size && size;
        },
        { timeout: 2 * DEADLINE, interval: 200, what: 'stty size to match the view' },
      );
    await focusTerminal(page, id);
    const first = await shellAgrees();
    await page.setViewportSize({ width: 900, height: 500 });
    await waitFor(async () => (await sizeOf()) !== first, { what: 'the terminal to refit' });
    await page.keyboard.type('clear');
    await page.keyboard.press('Enter');
    const second = await shellAgrees();
    assert.notEqual(second, first);
    await context.close();
  });

  test('an ended local shell restarts on Enter', async () => {
    const { page, context } = await openPage();
    const id = await openLocal(page);
    await typeAndRead(page, id, 'exit', /\[Exited - press enter to restart\]/);
    assert.equal(await page.isVisible('#panel-' + id + ' .terminal-disconnect-overlay.is-visible'), false);
    await page.keyboard.press('Enter');
    await waitFor(() => page.evaluate((sid) => window.tessivaneQuorlApp.state.getSession(sid).state === 'connected' && !window.tessivaneQuorlApp.terminals.terminals.get(sid).localExited, id), {
      what: 'the restart',
    });
    await typeAndRead(page, id, 'echo again_$((2+3))', /^again_5$/m);
    await context.close();
  });
});

describe('terminal output', () => {
  test('split characters stay whole, writes keep their order, and a fast source is acknowledged in full', async () => {
    const { page, context, errors } = await openPage();
    const id = await openLocal(page);

    // 24 MB through the shell: far more than the back end lets run ahead of
    // the page, so it all arrives only if the page acknowledges it.
    await page.evaluate(() => {
      const shell = window.QuorlShell;
      const emit = shell.emit;
      window.__acked = 0;
      shell.emit = (name, data) => {
        if (name === 'session:data:ack') window.__acked += data.bytes;
        return emit(name, data);
      };
    });
    const acked = () => page.evaluate(() => window.__acked);
    await focusTerminal(page, id);
    await page.keyboard.type("head -c 24000000 /dev/zero | tr '\\0' x; echo; echo FLOW_$((6*7))");
    await page.keyboard.press('Enter');
    await waitFor(async () => /^FLOW_42$/m.test((await tailText(page, id, 6)) || ''), {
      what: 'FLOW_42 after the flood',
      seen: async () => JSON.stringify(((await tailText(page, id, 3)) || '').slice(-300)) + ', ' + (await acked()) + ' bytes acknowledged',
    });
    await waitFor(async () => (await acked()) >= 24000000, { what: 'every byte acknowledged', seen: async () => (await acked()) + ' bytes' });

    // Injected output: nothing else may write to the terminal meanwhile, or a
    // late prompt could land between the halves of the character.
    await silence(page, id);
    // "€" split over two events on two tasks; then output and the exit mark in one task.
    await page.evaluate((sid) => {
      const tm = window.tessivaneQuorlApp.terminals;
      const b64 = (bytes) => btoa(String.fromCharCode(...bytes));
      tm.handleData(sid, b64([0x0d, 0x0a, 0x53, 0x50, 0x3d, 0xe2]));
      return new Promise((r) => setTimeout(() => {
        tm.handleData(sid, b64([0x82, 0xac, 0x21, 0x0d, 0x0a]));
        r();
      }, 20));
    }, id);
    await waitForText(page, id, /^SP=€!$/m, 'the split character');
    await page.evaluate((sid) => {
      const tm = window.tessivaneQuorlApp.terminals;
      tm.handleData(sid, btoa('\r\nLAST-OUTPUT'));
      tm.setLocalExited(sid, true);
      tm.setLocalExited(sid, false);
    }, id);
    const t = await waitForText(page, id, /\[Exited/, 'the exit mark');
    assert.match(t, /LAST-OUTPUT\s*\n\[Exited - press enter to restart\]/);
    assert.deepEqual(errors, []);
    await context.close();
  });
});

describe('links in output', () => {
  test('an OSC 8 link opens only an http(s) address, through the program', async () => {
    const { page, context, errors } = await openPage();
    const id = await openLocal(page);
    // Where the web link leads: a page that answers.
    const target = createServer((_req, res) => res.end('ok'));
    await new Promise((r) => target.listen(0, '127.0.0.1', r));
    target.unref();
    const good = 'http://127.0.0.1:' + target.address().port + '/osc8-target';
    await page.evaluate(
      ([sid, url]) => {
        const link = (u, text) => '\x1b]8;;' + u + '\x07' + text + '\x1b]8;;\x07';
        const tm = window.tessivaneQuorlApp.terminals;
        tm.handleData(sid, btoa('\r\n' + link('file:///etc/passwd', 'FILELINK') + ' ' + link('javascript:alert(1)', 'JSLINK') + '\r\n' + link(url, 'WEBLINK') + '\r\n'));
      },
      [id, good],
    );
    await waitForText(page, id, /WEBLINK/, 'the links in the buffer');
    // Hover, then click, on the middle of a word's first cell.
    const clickWord = async (word) => {
      const at = await page.evaluate(
        ([sid, w]) => {
          const e = window.tessivaneQuorlApp.terminals.terminals.get(sid);
          const buf = e.term.buffer.active;
          const rect = e.term.element.querySelector('.xterm-screen').getBoundingClientRect();
          const cw = rect.width / e.term.cols;
          const ch = rect.height / e.term.rows;
          for (let y = buf.viewportY; y < buf.viewportY + e.term.rows; y++) {
            const line = buf.getLine(y);
            const x = line ? line.translateToString(true).indexOf(w) : -1;
            if (x >= 0) return [rect.left + (x + 1.5) * cw, rect.top + (y - buf.viewportY + 0.5) * ch];
          }
          return null;
        },
        [id, word],
      );
      assert.ok(at, word + ' on screen');
      await page.mouse.move(at[0] - 3, at[1]);
      await page.mouse.move(at[0], at[1]);
      await page.mouse.click(at[0], at[1]);
    };
    const trace = join(server.dir, 'trace');
    const opens = async () => (await readFile(trace, 'utf8').catch(() => '')).split('\n').filter((l) => l.endsWith(' call BrowserOpenURL')).length;
    const before = await opens();
    await clickWord('FILELINK');
    await clickWord('JSLINK');
    const popup = context.waitForEvent('page', { timeout: 15000 });
    await clickWord('WEBLINK');
    // The program's opener hands the address to this browser (the served page's way of opening it).
    const opened = await popup;
    await opened.waitForLoadState();
    assert.equal(opened.url(), good);
    assert.equal((await opens()) - before, 1, 'one address opened: the web one');
    assert.deepEqual(errors, []);
    await context.close();
    await new Promise((r) => target.close(r));
  });
});

describe('tabs', () => {
  test('rename, pin, move and close with confirmation', async () => {
    const { page, context, errors } = await openPage();
    const a = await openLocal(page);
    const b = await openLocal(page);
    const c = await openLocal(page);
    const shown = () => page.evaluate(() => Array.from(document.querySelectorAll('#tab-list .tab')).map((t) => t.dataset.sessionId));
    const order = () => page.evaluate(() => window.tessivaneQuorlApp.tabs.getTabOrder());
    assert.deepEqual(await order(), [a, b, c]);

    // Rename through the context menu and the one-field prompt; markup stays text.
    await page.click('.tab[data-session-id="' + b + '"]', { button: 'right' });
    await page.click('.context-menu-item:has-text("Rename…")');
    const field = page.locator('.input-prompt .input-prompt-field');
    await field.waitFor();
    await field.fill('  <b>build</b> box ');
    await page.keyboard.press('Enter');
    await waitFor(async () => (await page.textContent('.tab[data-session-id="' + b + '"] .tab-name')) === '<b>build</b> box', { what: 'the new name' });
    assert.equal(await page.locator('.tab[data-session-id="' + b + '"] .tab-name b').count(), 0);
    // A closed dialog fades out before it leaves the page; the next one waits for that.
    await waitFor(async () => (await page.locator('.input-prompt').count()) === 0, { what: 'the prompt to go' });
    // The prompt shows the current name as plain text in its placeholder.
    await page.click('.tab[data-session-id="' + b + '"]', { button: 'right' });
    await page.click('.context-menu-item:has-text("Rename…")');
    await field.waitFor();
    assert.equal(await field.getAttribute('placeholder'), '<b>build</b> box');
    await page.keyboard.press('Escape');
    await waitFor(async () => (await page.locator('.input-prompt').count()) === 0, { what: 'the prompt to close' });
    assert.equal(await page.textContent('.tab[data-session-id="' + b + '"] .tab-name'), '<b>build</b> box');

    // Pin C: the bar shows it first, the order stays.
    await page.click('.tab[data-session-id="' + c + '"]', { button: 'right' });
    await page.click('.context-menu-item:has-text("Pin")');
    assert.deepEqual(await shown(), [c, a, b]);
    assert.deepEqual(await order(), [a, b, c]);
    // Move Left on B swaps A and B.
    await page.click('.tab[data-session-id="' + b + '"]', { button: 'right' });
    await page.click('.context-menu-item:has-text("Move Left")');
    assert.deepEqual(await order(), [b, a, c]);
    assert.deepEqual(await shown(), [c, b, a]);
    // Mod+1 activates the first of the order (from outside a terminal).
    await page.click('#status-bar');
    await page.keyboard.press('Control+1');
    assert.equal(await page.evaluate(() => window.tessivaneQuorlApp.state.activeSessionId), b);

    // With confirmOnDisconnect a connected tab asks first; Cancel keeps it.
    await page.evaluate(() => (window.tessivaneQuorlApp.state.preferences.confirmOnDisconnect = true));
    await page.click('.tab[data-session-id="' + a + '"] .tab-close', { force: true });
    await page.locator('.modal.is-visible:has-text("Close Session")').waitFor();
    assert.match(await page.textContent('.modal.is-visible .modal-body'), /^Disconnect and close Local\?$/);
    await page.click('.modal.is-visible button:has-text("Cancel")');
    await waitFor(async () => (await page.locator('.modal-backdrop').count()) === 0, { what: 'the dialog to go' });
    assert.deepEqual(await order(), [b, a, c]);
    await page.click('.tab[data-session-id="' + a + '"] .tab-close', { force: true });
    await page.click('.modal.is-visible button:has-text("Disconnect")');
    await waitFor(async () => (await order()).length === 2, { what: 'the tab to close' });
    assert.deepEqual(await order(), [b, c]);
    assert.equal(await page.evaluate((id) => !!window.tessivaneQuorlApp.state.getSession(id), a), false);
    assert.equal(await page.locator('#panel-' + a).count(), 0);
    assert.equal(await page.textContent('#status-session-count'), '2/2 sessions');
    assert.deepEqual(errors, []);
    await context.close();
  });
});

describe('split panes and broadcast', () => {
  test('a split pane runs a second session; broadcast reaches both, then only the chosen one', async () => {
    const { page, context, errors } = await openPage();
    const a = await openLocal(page);
    await page.click('#status-bar');
    await page.keyboard.press('Control+Shift+D');
    await page.locator('.split-pane-placeholder').waitFor();
    assert.match(await page.textContent('.split-pane-placeholder'), /Select a connection for this pane/);
    await page.click('.split-pane-profile-btn:has-text("Local Machine")');
    const b = await waitFor(
      () => page.evaluate((owner) => window.tessivaneQuorlApp.state.getAllSessions().map((s) => s.id).find((id) => id !== owner), a),
      { what: 'the pane session' },
    );
    await waitFor(() => page.evaluate((id) => window.tessivaneQuorlApp.state.getSession(id).state === 'connected', b), { what: 'the pane shell' });
    await waitForText(page, b, /\S/, 'the pane prompt');
    assert.equal(await page.locator('#panel-' + a + ' .split-container.split-vertical > .split-pane').count(), 2);
    assert.deepEqual(await page.evaluate(() => window.tessivaneQuorlApp.tabs.getTabOrder()), [a], 'a pane session has no tab');
    assert.equal(await page.textContent('#status-session-count'), '2/2 sessions');
    // Both panes have a width; the pane shell typed into works on its own.
    const widths = await page.evaluate((owner) => Array.from(document.querySelectorAll('#panel-' + owner + ' .split-pane')).map((p) => p.getBoundingClientRect().width), a);
    assert.ok(widths.every((w) => w >= 100), String(widths));
    await typeAndRead(page, b, 'echo pane_$((3*3))', /^pane_9$/m);
    assert.doesNotMatch(await bufferText(page, a), /pane_9/);

    // Broadcast on: typing in A reaches B too.
    await page.click('#btn-broadcast');
    assert.match(await page.getAttribute('#btn-broadcast', 'class'), /is-active/);
    assert.equal(await page.getAttribute('#btn-broadcast', 'title'), 'Broadcast Mode ON — keystrokes sent to all sessions (Ctrl+Shift+B)');
    await typeAndRead(page, a, 'echo both_$((5*5))', /^both_25$/m);
    await waitForText(page, b, /^both_25$/m, 'the broadcast copy');

    // A third session (another tab): targets chosen to the pane session only.
    const c = await openLocal(page);
    await page.click('.tab[data-session-id="' + a + '"]');
    await page.click('#btn-broadcast', { button: 'right' });
    await page.locator('.modal.is-visible:has-text("Broadcast Targets")').waitFor();
    assert.equal(await page.locator('.broadcast-target-check').count(), 2);
    await page.uncheck('.broadcast-target-check[data-session-id="' + c + '"]');
    await page.click('.modal.is-visible button:has-text("Apply & Enable")');
    await waitFor(async () => (await page.locator('.modal-backdrop').count()) === 0, { what: 'the dialog to go' });
    assert.deepEqual(await page.evaluate(() => Array.from(window.tessivaneQuorlApp.state.broadcastTargets)), [b]);
    await typeAndRead(page, a, 'echo only_$((6*6))', /^only_36$/m);
    await waitForText(page, b, /^only_36$/m, 'the chosen target');
    // A marker typed afterwards into C proves C's output has caught up without the broadcast.
    await page.click('.tab[data-session-id="' + c + '"]');
    await page.keyboard.press('Control+Shift+B');
    assert.equal(await page.evaluate(() => window.tessivaneQuorlApp.state.broadcastMode), false);
    assert.equal(await page.evaluate(() => window.tessivaneQuorlApp.state.broadcastTargets), null);
    await typeAndRead(page, c, 'echo mark_$((7*7))', /^mark_49$/m);
    assert.doesNotMatch(await bufferText(page, c), /only_36/);

    // Closing the split tab closes the pane session too.
    await page.evaluate((id) => window.tessivaneQuorlApp.closeSessionImmediate(id), a);
    assert.equal(await page.evaluate((id) => !!window.tessivaneQuorlApp.state.getSession(id), b), false);
    assert.equal(await page.evaluate((id) => window.tessivaneQuorlApp.terminals.terminals.has(id), b), false);
    assert.deepEqual(errors, []);
    await context.close();
  });
});

describe('find bar', () => {
  test('finds text in the scrollback and counts the matches', async () => {
    const { page, context, errors } = await openPage();
    const id = await openLocal(page);
    // 120 lines push the first marks into the scrollback.
    await typeAndRead(page, id, 'for i in $(seq 1 120); do [ $((i%40)) -eq 1 ] && echo zq-mark-$i || echo line $i; done; echo done_$((1+1))', /^done_2$/m);
    const scrolled = await page.evaluate((sid) => window.tessivaneQuorlApp.terminals.terminals.get(sid).term.buffer.active.baseY > 0, id);
    assert.ok(scrolled, 'the output reaches into the scrollback');
    await page.keyboard.press('Control+Shift+F');
    const input = page.locator('#panel-' + id + ' .terminal-search.is-visible .terminal-search-input');
    await input.waitFor();
    assert.equal(await input.getAttribute('placeholder'), 'Find in terminal…');
    // The typed command holds the query once too: 3 printed + 1 in the command line.
    await input.fill('zq-mark-');
    const count = page.locator('#panel-' + id + ' .terminal-search-count');
    await waitFor(async () => (await count.textContent()) === '1 of 4', { what: '1 of 4' });
    await page.keyboard.press('Enter');
    assert.equal(await count.textContent(), '2 of 4');
    const sel = await page.evaluate((sid) => window.tessivaneQuorlApp.terminals.terminals.get(sid).term.getSelection(), id);
    assert.equal(sel, 'zq-mark-');
    // Regular expression mode counts only the printed lines.
    await input.fill('^zq-mark-[0-9]+$');
    await page.click('#panel-' + id + ' .terminal-search button[title="Toggle regular expression"]');
    await waitFor(async () => / of 3$/.test(await count.textContent()), { what: 'three regex matches' });
    await input.fill('nothing-like-this');
    await waitFor(async () => (await count.textContent()) === 'No matches', { what: 'No matches' });
    await page.keyboard.press('Escape');
    await waitFor(async () => (await page.locator('#panel-' + id + ' .terminal-search').count()) === 0, { what: 'the bar to go' });
    assert.deepEqual(errors, []);
    await context.close();
  });
});

describe('prompts and errors', () => {
  test('two prompts at once are shown one at a time and each answer keeps its own request', async () => {
    const { page, context } = await openPage();
    await page.evaluate(() => {
      const app = window.tessivaneQuorlApp;
      window.__sent = [];
      app._emit = (name, payload) => window.__sent.push([name, payload]);
      app._queuePrompt('secret', { requestID: 'req-A', title: 'Password for A', message: 'first' });
      app._queuePrompt('hostkey', { requestID: 'req-B', sessionID: 's-B', host: 'b.example', keyType: 'ssh-ed25519', fingerprint: 'SHA256:abc' });
      app._queuePrompt('secret', { requestID: 'req-C', title: 'Password for C', message: 'third' });
    });
    const visible = () => page.locator('.modal-backdrop').count();
    await page.locator('.modal-secret.is-visible').waitFor();
    assert.equal(await visible(), 1, 'one dialog at a time');
    assert.match(await page.textContent('.modal.is-visible .modal-title'), /Password for A/);
    // Cancel the first: the answer is cancelled, with an empty value.
    await page.keyboard.press('Escape');
    await page.locator('.modal-hostkey.is-visible').waitFor();
    assert.match(await page.textContent('.modal-hostkey'), /SHA256:abc/);
    await page.click('.modal-hostkey button:has-text("Accept & Save")');
    await page.locator('.modal-secret.is-visible:has-text("Password for C")').waitFor();
    await page.fill('.modal-secret .secret-input', 'pw-for-C');
    await page.press('.modal-secret .secret-input', 'Enter');
    await waitFor(() => page.evaluate(() => window.__sent.length === 3), { what: 'three answers' });
    const sent = await page.evaluate(() => window.__sent);
    assert.deepEqual(sent, [
      ['session:secret:response', { requestID: 'req-A', value: '', cancelled: true }],
      ['session:hostkey:response', { requestID: 'req-B', sessionID: 's-B', accepted: true }],
      ['session:secret:response', { requestID: 'req-C', value: 'pw-for-C' }],
    ]);
    await waitFor(async () => (await visible()) === 0, { what: 'every dialog to go' });
    await context.close();
  });

  test('a refused quick connection reports the failure; error texts pick the guided dialog', async () => {
    const { page, context } = await openPage();
    // A port nobody listens on: bind one from the kernel and close it again.
    const { createServer } = await import('node:net');
    const port = await new Promise((resolve) => {
      const s = createServer();
      s.listen(0, '127.0.0.1', () => {
        const p = s.address().port;
        s.close(() => resolve(p));
      });
    });
    await page.click('#btn-empty-quick');
    await page.locator('.modal.is-visible:has-text("Quick Connect")').waitFor();
    await page.selectOption('.qc-protocol', 'telnet');
    assert.equal(await page.inputValue('.qc-port'), '23');
    await page.fill('.qc-host', '127.0.0.1');
    await page.fill('.qc-port', String(port));
    await page.click('.modal.is-visible button:has-text("Connect")');
    // Either the call fails or the session turns to "error": both are reported.
    await waitFor(
      async () =>
        (await page.locator('.notification-error').count()) > 0 ||
        (await page.evaluate(() => window.tessivaneQuorlApp.state.getAllSessions().some((s) => s.state === 'error'))),
      { what: 'the refusal to be reported' },
    );
    const kinds = await page.evaluate(() => {
      const app = window.tessivaneQuorlApp;
      return ['ssh: handshake failed: ssh: unable to authenticate', 'Permission Denied (publickey)', 'host key mismatch for 10.0.0.1', 'fingerprint and permission denied', 'connection refused'].map((t) => {
        const c = app._classifyError(t);
        return c ? c.title : null;
      });
    });
    assert.deepEqual(kinds, ['Authentication Failed', 'Authentication Failed', 'Host Key Verification Failed', 'Authentication Failed', null]);
    await context.close();
  });
});

describe('themes', () => {
  test('eleven themes; a dark and the light one colour the terminal', async () => {
    const { page, context } = await openPage();
    const list = await page.evaluate(() => window.TessivaneQuorl.listTerminalThemes());
    assert.equal(list.length, 11);
    assert.deepEqual(list[0], { value: 'charcoal', label: 'Charcoal (Default)' });
    assert.deepEqual(list[10], { value: 'solarized-light', label: 'Solarized Light' });
    assert.equal(await page.evaluate(() => window.TessivaneQuorl.getTerminalTheme('nope').background), '#1c1c1c');
    const id = await openLocal(page);
    await typeAndRead(page, id, "printf '\\033[31mred\\033[0m theme_%s\\n' ok", /^red theme_ok$/m);
    const bg = () => page.evaluate((sid) => getComputedStyle(document.querySelector('#panel-' + sid + ' .xterm-viewport')).backgroundColor, id);
    for (const [name, rgb] of [['charcoal', 'rgb(28, 28, 28)'], ['dracula', 'rgb(40, 42, 54)'], ['solarized-light', 'rgb(253, 246, 227)']]) {
      await page.evaluate((n) => window.tessivaneQuorlApp.terminals.applyTheme(n), name);
      await waitFor(async () => (await bg()) === rgb, { what: name + ' background' });
      await screenshot(page, 'terminal-' + name);
    }
    await context.close();
  });
});

export { top };
