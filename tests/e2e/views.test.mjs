// The raw TCP, GitHub, IRC and VNC views in Chromium against the program's
// browser transport. View logic is driven with the payloads the back end
// sends; sessions to real peers run where the connectors exist.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:net';
import { DEADLINE, pageSuite, screenshot, waitFor, waitToast } from './harness.mjs';

const { openPage } = pageSuite();

// A panel of its own in the main area, the way a session tab's panel is.
async function addPanel(page, id) {
  await page.evaluate((pid) => {
    const host = document.body;
    const p = document.createElement('div');
    p.id = pid;
    p.className = 'test-panel';
    p.style.cssText = 'position:fixed;left:280px;top:44px;right:0;height:calc(100vh - 68px);z-index:100;display:flex;flex-direction:column;';
    host.appendChild(p);
  }, id);
}

const b64 = (s) => Buffer.from(s, 'latin1').toString('base64');

describe('raw view', () => {
  test('hex dump, payload encodings and their failures', async () => {
    const { page, context, errors } = await openPage();
    const r = await page.evaluate(() => {
      const R = window.TessivaneQuorl.RawViewer;
      const enc = (t, f) => {
        try {
          return Array.from(R.encodePayload(t, f));
        } catch (e) {
          return 'error: ' + e.message;
        }
      };
      return {
        dump: R.formatHexDump(new TextEncoder().encode('Hello, world!\r\n')),
        long: R.formatHexDump(new Uint8Array(17).map((_, i) => i + 0x41)),
        empty: R.formatHexDump(new Uint8Array(0)),
        hex: [enc('de ad  be\tef', 'hex'), enc('deadbeef', 'hex'), enc('abc', 'hex'), enc('zz', 'hex'), enc('1z', 'hex'), enc('A', 'hex')],
        esc: [enc('a\\r\\n\\t\\0\\\\\\x41\\q\\', 'escaped'), enc('é', 'escaped'), enc('€', 'escaped'), enc('\\xZ1', 'escaped')],
        text: enc('é€', 'text'),
      };
    });
    assert.equal(r.dump, '00000000  48 65 6c 6c 6f 2c 20 77  6f 72 6c 64 21 0d 0a     |Hello, world!..|');
    assert.equal(
      r.long,
      '00000000  41 42 43 44 45 46 47 48  49 4a 4b 4c 4d 4e 4f 50  |ABCDEFGHIJKLMNOP|\n' +
        '00000010  51                                                |Q|',
    );
    assert.equal(r.empty, '');
    assert.deepEqual(r.hex, [[0xde, 0xad, 0xbe, 0xef], [0xde, 0xad, 0xbe, 0xef], [0xab, 0x0c], [0], [1], [0x0a]]);
    assert.deepEqual(r.esc[0], [0x61, 13, 10, 9, 0, 0x5c, 0x41, 0x5c, 0x71, 0x5c]);
    assert.deepEqual(r.esc[1], [0xe9]);
    assert.match(r.esc[2], /^error: .*U\+20AC/);
    assert.deepEqual(r.esc[3], [0x5c, 0x78, 0x5a, 0x31]);
    assert.deepEqual(r.text, [0xc3, 0xa9, 0xe2, 0x82, 0xac]);
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('traffic in text, hex and split modes, pause, bound, presets, send and save failures', async () => {
    const { page, context, errors } = await openPage();
    await addPanel(page, 'panel-raw-1');
    await page.evaluate(() => {
      const app = window.tessivaneQuorlApp;
      app.rawViewer.createViewer('raw-1', 'panel-raw-1', {
        protocol: 'raw',
        raw: {
          showTimestamps: false,
          showDirection: true,
          payloadPresets: [
            { name: 'Ping', payload: '50 49 4e 47 0d 0a', format: 'hex' },
            { name: 'Hello', payload: 'HELO\\r\\n', format: 'escaped' },
          ],
        },
      });
    });
    const feed = (data, direction) =>
      page.evaluate(([d, dir]) => window.tessivaneQuorlApp.rawViewer.handleData({ sessionID: 'raw-1', data: d, direction: dir, timestamp: Date.now() }), [data, direction]);
    await feed(b64('<b>hello</b>\u00e9'), 'recv');
    await feed(b64('PING\r\n'), 'send');
    await feed('not base64 !!', 'recv');
    await feed(b64('x'), 'recv'); // for an unknown session below
    await page.evaluate(() => window.tessivaneQuorlApp.rawViewer.handleData({ sessionID: 'nobody', data: 'eA==' }));
    // Rows are drawn on the next animation frame.
    const texts = async () => {
      await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => r())));
      return page.$$eval('#panel-raw-1 .raw-entry', (rows) => rows.map((r) => [r.className, r.textContent]));
    };
    let rows = await texts();
    assert.deepEqual(rows, [
      ['raw-entry raw-entry-recv', '[RX] <b>hello</b>\u00e9'],
      ['raw-entry raw-entry-send', '[TX] PING\r\n'],
      ['raw-entry raw-entry-recv', '[RX] not base64 !!'],
      ['raw-entry raw-entry-recv', '[RX] x'],
    ]);
    assert.equal(await page.$$eval('#panel-raw-1 .raw-entry b', (x) => x.length), 0, 'traffic is text, not markup');
    assert.equal(await page.textContent('#panel-raw-1 .raw-counter'), '33 B');
    await screenshot(page, 'raw-text');

    await page.click('#panel-raw-1 .raw-mode-btn[data-mode=hex]');
    rows = await texts();
    assert.equal(rows.length, 4);
    assert.equal(rows[1][1], '00000000  50 49 4e 47 0d 0a' + ' '.repeat(33) + '|PING..|');
    await page.click('#panel-raw-1 .raw-mode-btn[data-mode=split]');
    assert.equal(await page.textContent('#panel-raw-1 .raw-entry-send .raw-split-header'), '▲ TX');
    assert.equal(await page.textContent('#panel-raw-1 .raw-entry-send .raw-split-text'), 'PING\r\n');
    await screenshot(page, 'raw-split');
    await page.click('#panel-raw-1 .raw-mode-btn[data-mode=text]');

    // Pause: the counter grows, the display does not; Resume shows everything.
    await page.click('#panel-raw-1 .raw-pause');
    assert.equal(await page.textContent('#panel-raw-1 .raw-pause'), '▶ Resume');
    await feed(b64('later'), 'recv');
    assert.equal((await texts()).length, 4);
    assert.equal(await page.textContent('#panel-raw-1 .raw-counter'), '38 B');
    await page.click('#panel-raw-1 .raw-pause');
    assert.equal((await texts()).length, 5);

    // The bound: 5001 more payloads keep the newest 5000 rows and count all bytes.
    const bound = await page.evaluate(async () => {
      const rv = window.tessivaneQuorlApp.rawViewer;
      for (let i = 0; i < 5001; i++) rv.handleData({ sessionID: 'raw-1', data: btoa('n' + i), direction: 'recv', timestamp: 1 });
      await new Promise((r) => requestAnimationFrame(() => r()));
      const v = rv.viewers.get('raw-1');
      const rows = document.querySelectorAll('#panel-raw-1 .raw-entry');
      return [v.buffer.length, rows.length, rows[0].textContent, v.totalBytes];
    });
    assert.deepEqual(bound.slice(0, 3), [5000, 5000, '[RX] n1']);
    let extra = 0;
    for (let i = 0; i < 5001; i++) extra += ('n' + i).length;
    assert.equal(bound[3], 38 + extra);

    // Presets fill the input and the format; quick inserts append escapes.
    await page.selectOption('#panel-raw-1 .raw-preset-select', '1');
    assert.equal(await page.inputValue('#panel-raw-1 .raw-send-input'), 'HELO\\r\\n');
    assert.equal(await page.inputValue('#panel-raw-1 .raw-send-format'), 'escaped');
    assert.equal(await page.inputValue('#panel-raw-1 .raw-preset-select'), '');
    await page.click('#panel-raw-1 .raw-quick-btns button:text-is("NUL")');
    assert.equal(await page.inputValue('#panel-raw-1 .raw-send-input'), 'HELO\\r\\n\\x00');

    // Writing to a session the back end does not know fails and keeps the text.
    await page.click('#panel-raw-1 .raw-send');
    await waitToast(page, 'Send failed: ');
    assert.equal(await page.inputValue('#panel-raw-1 .raw-send-input'), 'HELO\\r\\n\\x00');
    await page.selectOption('#panel-raw-1 .raw-send-format', 'escaped');
    await page.fill('#panel-raw-1 .raw-send-input', 'euro €');
    await page.press('#panel-raw-1 .raw-send-input', 'Enter');
    await waitToast(page, 'U+20AC');

    // Clear, then Save with nothing buffered.
    await page.click('#panel-raw-1 .raw-clear');
    assert.equal(await page.textContent('#panel-raw-1 .raw-counter'), '0 B');
    assert.equal((await texts()).length, 0);
    await page.click('#panel-raw-1 .raw-save');
    await waitToast(page, 'Nothing to save');
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('a raw session to a loopback echo peer', async () => {
    const peer = createServer((sock) => sock.on('data', (d) => sock.write(d)));
    await new Promise((r) => peer.listen(0, '127.0.0.1', r));
    const port = peer.address().port;
    const { page, context, errors } = await openPage();
    try {
      const started = await page.evaluate(async ([p, deadline]) => {
        const states = [];
        window.QuorlShell.on('session:state', (s) => states.push(s));
        try {
          const info = await window.TessivaneQuorl.serviceBridge.ConnectQuick({ protocol: 'raw', host: '127.0.0.1', port: p, displayName: 'echo', raw: {} });
          const end = Date.now() + deadline;
          for (;;) {
            const s = states.find((x) => x.sessionID === info.id && (x.state === 'connected' || x.state === 'error'));
            if (s) return s.state === 'connected' ? { id: info.id } : { error: s.error };
            if (Date.now() > end) return { error: 'no connected state' };
            await new Promise((r) => setTimeout(r, 25));
          }
        } catch (e) {
          return { error: String((e && e.message) || e) };
        }
      }, [port, DEADLINE]);
      assert.ok(started.id, 'connected: ' + started.error);
      await addPanel(page, 'panel-echo');
      await screenshot(page, 'raw-echo-start');
      await page.evaluate((id) => {
        const app = window.tessivaneQuorlApp;
        // The controller routes the session's data events to the view.
        app.rawViewer.createViewer(id, 'panel-echo', { protocol: 'raw', raw: { showDirection: true } });
      }, started.id);
      const send = async (text, format) => {
        await page.selectOption('#panel-echo .raw-send-format', format);
        await page.fill('#panel-echo .raw-send-input', text);
        await page.click('#panel-echo .raw-send');
      };
      await send('hello é', 'text');
      await send('41 42 0a', 'hex');
      await send('C\\x44\\r\\n', 'escaped');
      const rows = () => page.$$eval('#panel-echo .raw-entry', (r) => r.map((x) => x.textContent));
      await waitFor(async () => (await rows()).length >= 6, { what: 'three sends and three echoes' });
      const all = await rows();
      assert.deepEqual(all.filter((x) => x.startsWith('[TX]')), ['[TX] hello \u00c3\u00a9', '[TX] AB\n', '[TX] CD\r\n']);
      assert.equal(all.filter((x) => x.startsWith('[RX]')).join('').replace(/\[RX\] /g, ''), 'hello \u00c3\u00a9AB\nCD\r\n');
      assert.equal(await page.inputValue('#panel-echo .raw-send-input'), '');
      await page.click('#panel-echo .raw-mode-btn[data-mode=hex]');
      assert.match((await rows())[0], /^00000000  68 65 6c 6c 6f 20 c3 a9/);
      await screenshot(page, 'raw-echo');
      await page.evaluate((id) => window.TessivaneQuorl.serviceBridge.DisconnectSession(id), started.id);
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
      peer.close();
    }
  });
});

const REPOS = [
  {
    fullName: 'dev-team/api', name: 'api', owner: 'dev-team', description: '<img src=x onerror="window.__pwned=1"><b>bold</b>',
    htmlURL: 'https://example.invalid/dev-team/api', defaultBranch: 'main', latestCommitter: 'ana', latestCommitAt: '2026-12-20T10:00:00Z',
    private: true, fork: false, archived: false, language: 'Go', stars: 1234, pushedAt: '2026-12-20T10:00:00Z', updatedAt: '2026-12-20T10:00:00Z',
  },
  {
    fullName: 'dev-team/old', name: 'old', owner: 'dev-team', description: 'legacy code', htmlURL: 'javascript:window.__pwned=2',
    defaultBranch: '', private: false, fork: true, archived: true, language: 'Brainfuck', stars: 0, pushedAt: '2020-01-01T00:00:00Z',
  },
  { fullName: 'me/tools', name: 'tools', owner: 'me', description: 'handy scripts', language: 'Shell', stars: 3, pushedAt: '2026-12-20T10:00:00Z' },
  { fullName: 'zed/thing', name: 'thing', owner: 'zed', description: '', language: '', pushedAt: 'garbage' },
];

describe('github view', () => {
  test('list, grouping, filter, markup shown as text, refresh and download failures, links', async () => {
    const { page, context, errors } = await openPage();
    await addPanel(page, 'panel-gh-1');
    await page.evaluate(() => window.TessivaneQuorl.GitHubViewer.createViewer('gh-1', document.getElementById('panel-gh-1'), 'Work'));
    assert.equal(await page.textContent('#panel-gh-1 .github-viewer-title'), 'Work');
    assert.equal(await page.textContent('#panel-gh-1 .github-viewer-status'), 'Connecting…');
    await page.evaluate((repos) => window.TessivaneQuorl.GitHubViewer.updateRepos('gh-1', 'me', repos), REPOS);
    assert.match(await page.textContent('#panel-gh-1 .github-viewer-status'), /^me · 4 repositories · updated \d/);
    const groups = await page.$$eval('#panel-gh-1 .github-group', (gs) =>
      gs.map((g) => [g.querySelector('.github-group-name').textContent, g.querySelector('.github-group-count').textContent, Array.from(g.querySelectorAll('.github-repo-name'), (n) => n.textContent)]),
    );
    // Equal newest times: the signed-in account first; then by time.
    assert.deepEqual(groups, [
      ['me', '1', ['tools']],
      ['dev-team', '2', ['api', 'old']],
      ['zed', '1', ['thing']],
    ]);
    const card = await page.$eval('#panel-gh-1 .github-repo-card', () => {
      const c = document.querySelectorAll('#panel-gh-1 .github-group')[1].querySelector('.github-repo-card');
      return {
        desc: c.querySelector('.github-repo-desc').textContent,
        markup: c.querySelectorAll('.github-repo-desc *').length,
        badges: Array.from(c.querySelectorAll('.github-repo-badge'), (b) => b.textContent),
        commit: c.querySelector('.github-repo-commit').textContent,
        stars: c.querySelector('.github-repo-stars').textContent,
        lang: c.querySelector('.github-repo-lang').textContent,
      };
    });
    assert.equal(card.desc, REPOS[0].description);
    assert.equal(card.markup, 0);
    assert.deepEqual(card.badges, ['Private']);
    assert.match(card.commit, /^Last commit: .+ by ana$/);
    assert.equal(card.stars, '★ 1,234');
    assert.equal(card.lang, 'Go');
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    await screenshot(page, 'github');

    // A filter that matches only a description; then no match; then cleared.
    await page.fill('#panel-gh-1 .github-viewer-search-input', 'LEGACY');
    assert.deepEqual(await page.$$eval('#panel-gh-1 .github-repo-name', (n) => n.map((x) => x.textContent)), ['old']);
    await page.fill('#panel-gh-1 .github-viewer-search-input', 'nothing-like-this');
    assert.equal(await page.textContent('#panel-gh-1 .github-viewer-empty'), 'No matching repositories.');
    await page.fill('#panel-gh-1 .github-viewer-search-input', '');
    assert.equal(await page.$$eval('#panel-gh-1 .github-repo-card', (n) => n.length), 4);

    // Only http(s) pages open; a javascript: link does nothing.
    const opened = await page.evaluate(() => {
      const got = [];
      const orig = window.open;
      window.open = (u) => got.push(u);
      for (const c of document.querySelectorAll('#panel-gh-1 .github-repo-card')) c.click();
      window.open = orig;
      return got;
    });
    assert.deepEqual(opened, ['https://example.invalid/dev-team/api']);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);

    // Manual refresh and download on a session the back end does not know.
    await page.click('#panel-gh-1 .github-viewer-refresh');
    await waitFor(async () => (await page.textContent('#panel-gh-1 .github-viewer-status')).startsWith('⚠ '), { what: 'refresh failure' });
    assert.ok(await page.$('#panel-gh-1 .github-viewer-status-error'));
    await page.click('#panel-gh-1 .github-repo-download >> nth=0');
    await waitFor(async () => (await page.textContent('#panel-gh-1 .github-viewer-status')).startsWith('⚠ Download failed: '), { what: 'download failure' });
    await page.evaluate(() => window.TessivaneQuorl.GitHubViewer.setStatus('gh-1', 'Refreshing in background'));
    assert.equal(await page.textContent('#panel-gh-1 .github-viewer-status'), 'Refreshing in background');
    assert.equal(await page.$('#panel-gh-1 .github-viewer-status-error'), null);
    await page.evaluate(() => window.TessivaneQuorl.GitHubViewer.updateRepos('gh-1', 'me', [{ fullName: 'me/a', name: 'a', owner: 'me' }]));
    assert.match(await page.textContent('#panel-gh-1 .github-viewer-status'), /^me · 1 repository · updated /);
    await page.evaluate(() => window.TessivaneQuorl.GitHubViewer.updateRepos('gh-1', 'me', null));
    assert.equal(await page.textContent('#panel-gh-1 .github-viewer-empty'), 'No repositories found.');
    await page.evaluate(() => window.TessivaneQuorl.GitHubViewer.destroyViewer('gh-1'));
    assert.equal(await page.$('#panel-gh-1 .github-viewer'), null);
    assert.deepEqual(errors, []);
    await context.close();
  });
});

describe('irc view', () => {
  test('formatting of IRC codes, escapes and events', async () => {
    const { page, context, errors } = await openPage();
    const r = await page.evaluate(() => {
      const F = window.TessivaneQuorl.IRCFormatting;
      const vis = (s) => s.replace(/\x1b/g, 'E');
      return {
        frozen: Object.isFrozen(F),
        bold: vis(F.formatText('\x02one\x02 \x0304two')),
        bg: vis(F.formatText('\x0399,01x')),
        comma: vis(F.formatText('\x03,x')),
        keepComma: vis(F.formatText('\x0304,y')),
        hex: vis(F.formatText('\x04ff8000,000010z\x04zz')),
        escapes: vis(F.formatText('a\x1b]0;title\x07b\x1b[31mc\x1bZd\u0085e\x01\x7f\x11f')),
        plain: F.plainText('\x02\x0304red\x0f \x1b[1mx'),
        action: vis(F.formatEvent({ type: 'action', from: 'bob', text: 'waves' }, '10:00:00')),
        part: vis(F.formatEvent({ type: 'part', from: 'bob' }, '10:00:00')),
        sameColour: F.formatEvent({ type: 'message', from: 'ann', text: '' }, 't') === F.formatEvent({ type: 'message', from: 'ann', text: '' }, 't'),
      };
    });
    assert.ok(r.frozen);
    assert.equal(r.bold, 'E[1moneE[22m E[38;5;9mtwo');
    assert.equal(r.bg, 'E[39mE[48;5;0mx');
    assert.equal(r.comma, 'E[39;49m,x');
    assert.equal(r.keepComma, 'E[38;5;9m,y');
    assert.equal(r.hex, 'E[38;2;255;128;0mE[48;2;0;0;16mzE[39;49mzz');
    assert.equal(r.escapes, 'abcdef');
    assert.equal(r.plain, 'red x');
    assert.match(r.action, /E\[38;5;177mE\[3m\* E\[1mE\[38;5;\d+mbobE\[0mE\[38;5;177mE\[3m waves/);
    assert.match(r.part, / left\x1b?E\[0m$|left(E\[0m)$/);
    assert.doesNotMatch(r.part, /\(/);
    assert.ok(r.sameColour);
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('conversations, colours in the stream, users, completion, room list and commands', async () => {
    const { page, context, errors } = await openPage();
    await addPanel(page, 'panel-irc-1');
    await page.evaluate(() => window.TessivaneQuorl.IRCViewer.createViewer('irc-1', document.getElementById('panel-irc-1'), { protocol: 'irc' }));
    const ev = (event) => page.evaluate((e) => window.TessivaneQuorl.IRCViewer.handleEvent({ sessionID: 'irc-1', event: e }), event);
    const lines = () =>
      page.evaluate(() => {
        const t = window.TessivaneQuorl.IRCViewer.viewers.get('irc-1').term;
        const out = [];
        const b = t.buffer.active;
        for (let y = 0; y < b.length; y++) {
          const s = b.getLine(y).translateToString(true);
          if (s) out.push(s);
        }
        return out;
      });
    await waitFor(async () => (await lines()).some((l) => l.endsWith('Connecting...')), { what: 'the first line' });
    await ev({ type: 'rooms', rooms: [{ name: '#dev', topic: '\x02build\x02 <b>news</b>', users: 3 }] });
    await ev({ type: 'users', target: '#dev', users: ['@Operator', '+voiced', 'ann'] });
    await ev({ type: 'message', target: '#dev', from: 'ann', text: 'plain \x0304red\x03 \x1b]0;owned\x07<script>x</script>', timestamp: Date.now() });
    const tabs = () => page.$$eval('#panel-irc-1 .irc-room-tab', (t) => t.map((x) => [x.textContent, x.className]));
    assert.deepEqual(await tabs(), [
      ['Server', 'irc-room-tab active'],
      ['#dev', 'irc-room-tab has-unread'],
    ]);
    assert.equal(await page.getAttribute('#panel-irc-1 .irc-joined-row', 'title'), 'build <b>news</b>');
    await page.click('#panel-irc-1 .irc-joined-row');
    assert.deepEqual((await tabs())[1], ['#dev', 'irc-room-tab active']);
    await waitFor(async () => (await lines()).some((l) => l.includes('<ann> plain red <script>x</script>')), { what: 'the message in the stream' });
    const colour = await page.evaluate(() => {
      const t = window.TessivaneQuorl.IRCViewer.viewers.get('irc-1').term;
      const b = t.buffer.active;
      for (let y = 0; y < b.length; y++) {
        const line = b.getLine(y);
        const s = line.translateToString(true);
        const x = s.indexOf('red');
        if (x >= 0 && s.includes('<ann>')) {
          const c = line.getCell(x);
          const p = line.getCell(s.indexOf('plain'));
          return [c.isFgPalette(), c.getFgColor(), p.isFgDefault()];
        }
      }
      return null;
    });
    assert.deepEqual(colour, [true, 9, true]);
    assert.deepEqual(await page.$$eval('#panel-irc-1 .irc-user-row', (u) => u.map((x) => [x.textContent, x.title])), [
      ['Operator', '@Operator'],
      ['voiced', '+voiced'],
      ['ann', 'ann'],
    ]);
    await screenshot(page, 'irc');

    // Completion: "@op" + Tab gives "@Operator " with the caret after the blank.
    await page.fill('#panel-irc-1 .irc-composer-input', 'hi @op');
    await page.press('#panel-irc-1 .irc-composer-input', 'Tab');
    assert.equal(await page.inputValue('#panel-irc-1 .irc-composer-input'), 'hi @Operator ');
    assert.equal(await page.evaluate(() => document.activeElement.classList.contains('irc-composer-input') && document.activeElement.selectionStart), 13);
    await page.click('#panel-irc-1 .irc-user-row >> nth=2');
    assert.equal(await page.inputValue('#panel-irc-1 .irc-composer-input'), 'hi @Operator @ann ');

    // A private conversation from a nick, and the 2000-line bound.
    await ev({ type: 'message', target: 'bob', from: 'bob', text: 'psst' });
    assert.deepEqual((await tabs()).map((t) => t[0]), ['Server', '#dev', 'bob']);
    const kept = await page.evaluate(() => {
      const V = window.TessivaneQuorl.IRCViewer;
      for (let i = 0; i < 2001; i++) V.handleEvent({ sessionID: 'irc-1', event: { type: 'system', target: 'bob', text: 'l' + i } });
      const t = V.viewers.get('irc-1').targets.get('bob');
      return [t.lines.length, t.lines[0].includes('l1')];
    });
    assert.deepEqual(kept, [2000, true]);
    await page.click('#panel-irc-1 .irc-room-tab >> nth=2');
    assert.equal(await page.textContent('#panel-irc-1 .irc-user-list'), 'No room selected');

    // Room list: 500 rooms, a filter matching 300, the first 200 of those.
    await page.evaluate(() => {
      const rooms = [];
      for (let i = 0; i < 500; i++) rooms.push({ name: '#r' + i, topic: i % 5 < 3 ? 'match me' : 'other', users: i });
      window.TessivaneQuorl.IRCViewer.handleEvent({ sessionID: 'irc-1', event: { type: 'room-list', rooms } });
    });
    await page.fill('#panel-irc-1 .irc-room-filter', 'MATCH');
    const listed = await page.$$eval('#panel-irc-1 .irc-roomlist-row .irc-row-name', (n) => n.map((x) => x.textContent));
    assert.equal(listed.length, 200);
    assert.deepEqual(listed.slice(0, 4), ['#r0', '#r1', '#r2', '#r5']);

    // A /command to a session the back end does not know: a toast and an error line.
    await page.click('#panel-irc-1 .irc-room-tab >> nth=1');
    await page.fill('#panel-irc-1 .irc-composer-input', '/topic hello');
    await page.press('#panel-irc-1 .irc-composer-input', 'Enter');
    await waitFor(async () => (await lines()).some((l) => l.includes('error:')), { what: 'the error line' });
    assert.equal(await page.inputValue('#panel-irc-1 .irc-composer-input'), '');
    await page.click('#panel-irc-1 .irc-list-btn');
    await waitFor(async () => (await page.textContent('#panel-irc-1 .irc-room-list')) === 'Room list failed', { what: 'room list failure' });
    await waitToast(page, 'Room list failed: ');
    await page.evaluate(() => window.TessivaneQuorl.IRCViewer.destroyViewer('irc-1'));
    assert.equal(await page.$eval('#panel-irc-1', (p) => [p.children.length, p.className].join()), '0,test-panel');
    assert.equal(await page.evaluate(() => document.title), 'Tessivane Quorl');
    assert.deepEqual(errors, []);
    await context.close();
  });
});

describe('vnc view', () => {
  test('toolbar, status and a lost connection', async () => {
    const { page, context, errors } = await openPage();
    await addPanel(page, 'panel-vnc-1');
    await page.evaluate(() => window.TessivaneQuorl.VNCViewer.createViewer('vnc-1', document.getElementById('panel-vnc-1'), { protocol: 'vnc', vnc: { quality: 0 } }));
    assert.equal(await page.textContent('#panel-vnc-1 .vnc-status'), 'Connecting…');
    assert.deepEqual(await page.$$eval('#panel-vnc-1 .vnc-btn', (b) => b.map((x) => [x.textContent, x.title])), [
      ['Ctrl+Alt+Del', 'Send Ctrl+Alt+Del'],
      ['Clipboard', 'Sync clipboard'],
      ['Fullscreen', 'Toggle fullscreen'],
    ]);
    // Nothing listens there: the connection ends unclean.
    const closed = createServer();
    await new Promise((r) => closed.listen(0, '127.0.0.1', r));
    const port = closed.address().port;
    await new Promise((r) => closed.close(r));
    await page.evaluate((p) => window.TessivaneQuorl.VNCViewer.connect('vnc-1', 'ws://127.0.0.1:' + p + '/'), port);
    const opts = await page.evaluate(() => {
      const r = window.TessivaneQuorl.VNCViewer.viewers.get('vnc-1').rfb;
      return r && [r.qualityLevel, r.compressionLevel, r.scaleViewport, r.resizeSession, r.viewOnly];
    });
    assert.deepEqual(opts, [6, 2, true, false, false]);
    await waitFor(async () => (await page.textContent('#panel-vnc-1 .vnc-status')) === 'Connection lost', { what: 'connection lost' });
    assert.ok(await page.$('#panel-vnc-1 .vnc-status-error'));
    await page.evaluate(() => window.TessivaneQuorl.VNCViewer.destroyViewer('vnc-1'));
    assert.equal(await page.$eval('#panel-vnc-1', (p) => p.children.length), 0);
    assert.deepEqual(errors, []);
    await context.close();
  });
});

describe('sftp panel', () => {
  test('paths, listing failure with Retry, progress queue, completion toasts and bookmarks', async () => {
    const { page, context, errors } = await openPage();
    const paths = await page.evaluate(() => {
      const P = window.TessivaneQuorl.SFTPBrowser.paths;
      return {
        join: [P.join('/', 'a'), P.join('/x//', 'b')],
        parent: [P.parent('/'), P.parent('/a'), P.parent('/a/b/'), P.parent('/a/b')],
        segs: P.segments('/usr//local/bin').map((s) => s.name + '=' + s.path),
        icons: ['a.PNG', 'x.tar.gz', 'Makefile', 'id.pub', 'notes.md'].map((n) => P.fileIcon({ name: n })).concat([P.fileIcon({ name: 'd', isDir: true })]),
      };
    });
    assert.deepEqual(paths.join, ['/a', '/x/b']);
    assert.deepEqual(paths.parent, ['/', '/', '/a', '/a']);
    assert.deepEqual(paths.segs, ['/=/', 'usr=/usr', 'local=/usr/local', 'bin=/usr/local/bin']);
    assert.deepEqual(paths.icons, ['🖼', '📦', '📄', '🔑', '📝', '📁']);

    // Without the session's panel area: a toast and no panel.
    await page.evaluate(() => window.tessivaneQuorlApp.sftp.open('missing'));
    await waitToast(page, 'Cannot open file browser: session panel not found.');

    await addPanel(page, 'panel-sftp-1');
    await page.evaluate(() => window.tessivaneQuorlApp.sftp.open('sftp-1'));
    assert.deepEqual(await page.$$eval('#panel-sftp-1 .sftp-toolbar-btn', (b) => b.map((x) => x.title)), ['Go to path', 'Bookmarks', 'New folder', 'Upload file', 'Refresh', 'Close']);
    await waitFor(() => page.$('#panel-sftp-1 .sftp-state-error'), { what: 'the listing error state' });
    assert.ok(await page.$('#panel-sftp-1 .sftp-state-error button:text-is("Retry")'));

    // Progress: a queue with per-cent and "?" for an unknown total, removed when done.
    const progress = (p) => page.evaluate((x) => window.tessivaneQuorlApp.sftp.handleTransferProgress(x), p);
    await progress({ sessionID: 'sftp-1', direction: 'download', path: '/srv/big.bin', transferred: 1048576, total: 4194304, done: false });
    await progress({ sessionID: 'sftp-1', direction: 'upload', path: '/srv/up.txt', transferred: 10, total: 0, done: false });
    assert.equal(await page.textContent('#panel-sftp-1 .sftp-transfer-header'), 'Transfers (2)');
    assert.deepEqual(await page.$$eval('#panel-sftp-1 .sftp-transfer-meta', (m) => m.map((x) => x.textContent)), ['1.00 MB / 4.00 MB (25%)', '10 B / ? (0%)']);
    assert.equal(await page.$eval('#panel-sftp-1 .sftp-transfer-bar', (b) => b.style.width), '25%');
    await screenshot(page, 'sftp-queue');
    await progress({ sessionID: 'sftp-1', direction: 'download', path: '/srv/big.bin', transferred: 4194304, total: 4194304, done: true });
    await progress({ sessionID: 'sftp-1', direction: 'upload', path: '/srv/up.txt', transferred: 10, total: 10, done: true });
    assert.equal(await page.$('#panel-sftp-1 .sftp-transfer-queue'), null);
    await progress({ sessionID: 'elsewhere', direction: 'download', path: '/home/u/report.pdf', transferred: 5, total: 5, done: true });
    await waitToast(page, '↓ Downloaded report.pdf');

    // Bookmarks: add twice (one entry), kept in local storage across a reload.
    await page.click('#panel-sftp-1 .sftp-toolbar-btn[title=Bookmarks]');
    await waitFor(() => page.$('.sftp-bookmark-empty'), { what: 'the empty bookmarks dialog' });
    await page.click('.sftp-bookmark-add');
    await waitToast(page, 'Bookmarked: /');
    await waitFor(async () => (await page.$$('.sftp-bookmark-row')).length === 1, { what: 'one bookmark row' });
    await page.click('.sftp-bookmark-add');
    await waitToast(page, 'Already bookmarked');
    assert.equal(await page.evaluate(() => localStorage.getItem('sftp-bookmarks-sftp-1')), '["/"]');
    await page.reload();
    await page.waitForFunction(() => window.tessivaneQuorlApp);
    assert.equal(await page.evaluate(() => localStorage.getItem('sftp-bookmarks-sftp-1')), '["/"]');
    assert.deepEqual(errors, []);
    await context.close();
  });
});
