// The page in Chromium against the program's browser transport.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { DEADLINE, launchBrowser, startServe, waitFor } from './harness.mjs';

let server;
let browser;

before(async () => {
  server = await startServe();
  browser = await launchBrowser();
});

after(async () => {
  if (browser) await browser.close();
  if (server) {
    const r = await server.stop();
    assert.equal(r.code, 0, 'the program ends cleanly on SIGTERM: ' + server.errors());
  }
});

async function openPage(initScript) {
  const context = await browser.newContext();
  const page = await context.newPage();
  if (initScript) await page.addInitScript(initScript);
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  await page.goto(server.url);
  await page.waitForFunction(() => window.TessivaneQuorl && window.TessivaneQuorl.hasServiceBridge());
  return { page, context, errors };
}

describe('skeleton', () => {
  test('the skeleton: its regions tile the window, each button opens what it is named, the start state is shown', async () => {
    const { page, context, errors } = await openPage();
    assert.equal(await page.title(), 'Tessivane Quorl');
    assert.equal(new URL(page.url()).hash, '', 'the token leaves the address bar');
    assert.equal(await page.evaluate(() => document.cookie), '', 'no cookie carries the token');
    await page.waitForFunction(() => window.tessivaneQuorlApp && window.tessivaneQuorlApp.started);
    // The sidebar runs the window's height down the left; beside it the tab
    // bar, the workspace and the status bar stack to the window's foot.
    for (const [w, h] of [[1280, 800], [1024, 600]]) {
      await page.setViewportSize({ width: w, height: h });
      const r = await page.evaluate(() => {
        const box = (id) => {
          const b = document.getElementById(id).getBoundingClientRect();
          return { l: Math.round(b.left), t: Math.round(b.top), r: Math.round(b.right), b: Math.round(b.bottom) };
        };
        return { side: box('sidebar'), tabs: box('tab-bar'), work: box('workspace'), status: box('status-bar') };
      });
      const at = w + 'x' + h + ': ' + JSON.stringify(r);
      assert.deepEqual([r.side.l, r.side.t, r.side.b], [0, 0, h], at);
      assert.ok(r.side.r > 0 && r.side.r < w / 2, at);
      assert.deepEqual([r.tabs.l, r.tabs.t, r.tabs.r], [r.side.r, 0, w], at);
      assert.deepEqual([r.work.l, r.work.t, r.work.r, r.work.b], [r.side.r, r.tabs.b, w, r.status.t], at);
      assert.deepEqual([r.status.l, r.status.r, r.status.b], [r.side.r, w, h], at);
      assert.ok(r.work.b - r.work.t > h / 2, at);
    }
    // What the controller shows once started, with no session and a locked vault.
    const texts = await page.evaluate(() => ['status-connection', 'status-session-count', 'status-vault'].map((id) => document.getElementById(id).textContent.trim()));
    assert.deepEqual(texts, ['No active session', '0/0 sessions', '🔒 Locked']);
    assert.equal(await page.isVisible('#empty-state'), true);
    assert.equal(await page.isVisible('#mode-keelmaw'), false, 'the workbench stays hidden until enabled');
    // Each button, found by the name a person sees (its text or tooltip), opens what that name says.
    const openedTitle = () =>
      page.evaluate(() => {
        if (document.querySelector('.palette-overlay .palette-input') === document.activeElement) return 'palette';
        const titles = [...document.querySelectorAll('.modal-backdrop .modal-title, .drawer-backdrop .drawer-title')];
        return titles.length ? titles[titles.length - 1].textContent : null;
      });
    for (const [selector, name, opens] of [
      ['#btn-new-connection', 'New Connection', 'New Connection'],
      ['#btn-new-tab', 'New Tab', 'New Connection'],
      ['#btn-empty-connect', 'New Connection', 'New Connection'],
      ['#btn-empty-quick', 'Quick Connect', 'Quick Connect'],
      ['#btn-command-palette', 'Command Palette (Ctrl+K)', 'palette'],
      ['#btn-recordings', 'Session Recordings', 'Session Recordings'],
      ['#btn-settings', 'Settings', 'Settings'],
    ]) {
      const named = await page.$eval(selector, (b) => [b.title, b.textContent.trim()]);
      assert.ok(named.includes(name), selector + ' is named ' + JSON.stringify(named));
      await page.click(selector);
      let seen;
      await waitFor(async () => (seen = await openedTitle()) === opens, { what: selector + ' to open ' + opens, seen: () => String(seen) });
      await page.evaluate(() => {
        const app = window.tessivaneQuorlApp;
        app.commandPalette.close();
        app.profileEditor.close();
        document.querySelectorAll('.modal-backdrop').forEach((b) => b.remove());
      });
    }
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('style sheets and scripts load in order, each registering its names', async () => {
    const { page, context } = await openPage();
    const loaded = await page.evaluate(() => ({
      sheets: Array.from(document.styleSheets).map((s) => new URL(s.href).pathname),
      statuses: performance.getEntriesByType('resource').filter((e) => new URL(e.name).pathname.startsWith('/src/')).map((e) => [new URL(e.name).pathname, e.responseStatus]),
      scripts: Array.from(document.querySelectorAll('body > script')).map((s) => new URL(s.src).pathname),
      ns: Object.keys(window.TessivaneQuorl),
      types: Object.fromEntries(Object.entries(window.TessivaneQuorl).map(([k, v]) => [k, typeof v])),
      libs: [typeof window.Terminal, typeof window.FitAddon, typeof window.SearchAddon, typeof window.Unicode11Addon, typeof window.WebLinksAddon, typeof window.RFB],
    }));
    const css = ['lib/xterm', 'tokens', 'base', 'components', 'layout', 'sidebar', 'tabs', 'terminal', 'splitpane', 'recordings', 'sftp', 'forms', 'modals', 'github', 'vnc', 'irc', 'keelmaw'];
    assert.deepEqual(loaded.sheets, css.map((n) => '/src/css/' + n + '.css'));
    assert.equal(loaded.statuses.length, 17 + 39 + 1, 'every sheet and script was fetched, and the shell runtime');
    for (const [path, status] of loaded.statuses) assert.equal(status, 200, path);
    const lib = ['xterm.min.js', 'xterm-addon-fit.min.js', 'xterm-addon-search.min.js', 'xterm-addon-unicode11.min.js', 'xterm-addon-web-links.min.js'].map((n) => '/src/js/lib/' + n);
    const own = (names) => names.map((n) => '/src/js/' + n + '.js');
    assert.deepEqual(loaded.scripts, [
      ...lib,
      ...own(['service-bridge', 'utils', 'state', 'notifications', 'sidebar', 'tabs', 'themes', 'terminal', 'profiles', 'profile-lists', 'profile-save', 'raw', 'github']),
      '/src/js/lib/novnc.min.js',
      ...own(['vnc', 'irc', 'settings', 'commands', 'secrets', 'recordings', 'sftp', 'splitpane', 'snippets', 'sshkeys', 'triggers', 'keelmaw', 'keelmaw-results', 'keelmaw-hex', 'app-events', 'app-prompts', 'app-statusbar', 'app-broadcast', 'findbar', 'app']),
    ]);
    assert.deepEqual(loaded.libs, ['function', 'object', 'object', 'object', 'object', 'function']);
    // What each script registers, in load order.
    const registered = [
      ['serviceBridge', 'serviceBridgeReady', 'hasServiceBridge'],
      ['$', '$$', 'createElement', 'createModalShell', 'dialogOpen', 'isTopmostDialog', 'focusTopDialog', 'escapeHtml', 'formatTimestamp', 'debounce', 'fuzzyMatch', 'base64Encode', 'utf8ToBase64', 'base64Decode', 'generateId', 'formatBytes', 'truncate', 'dismissContextMenus', 'protocolColour', 'stateLabel', 'relativeTime', 'sleep', 'errorText', 'callIfPresent'],
      ['State'],
      ['Notifications'],
      ['Sidebar', 'openModal', 'confirmDialog', 'keepStoredSecrets', 'offerClearUnreadableSecrets'],
      ['TabManager'],
      ['getTerminalTheme', 'listTerminalThemes'],
      ['TerminalManager'],
      ['ProfileEditor'],
      ['RawViewer'],
      ['GitHubViewer'],
      ['VNCViewer'],
      ['IRCViewer', 'IRCFormatting'],
      ['Settings'],
      ['CommandPalette'],
      ['SecretPrompt', 'ExportImportUI', 'modalShell'],
      ['RecordingManager'],
      ['SFTPBrowser'],
      ['SplitPaneManager'],
      ['SnippetLibrary'],
      ['SSHKeyManager'],
      ['TriggerEngine'],
      ['KeelmawWorkbench', 'KeelmawTools'],
      ['AppEvents'],
      ['KEEP_OPEN', 'AppPrompts'],
      ['AppStatusBar'],
      ['AppBroadcast'],
      ['AppFindBar'],
      ['App'],
    ].flat();
    assert.deepEqual(loaded.ns, registered);
    for (const cls of ['State', 'Notifications', 'Sidebar', 'TabManager', 'TerminalManager', 'App', 'KeelmawWorkbench'])
      assert.equal(loaded.types[cls], 'function', cls);
    for (const single of ['GitHubViewer', 'VNCViewer', 'IRCViewer']) assert.equal(loaded.types[single], 'object', single);
    await context.close();
  });
});

describe('bridge', () => {
  test('a call reaches the back end and an event comes back', async () => {
    // Subscribed while the page loads, before the back end's page-loaded hook runs.
    const { page, context } = await openPage(() => {
      window.__events = [];
      document.addEventListener('DOMContentLoaded', () => {
        window.QuorlShell.on('backend:ready', (d) => window.__events.push(d));
      });
    });
    const r = await page.evaluate(async (deadline) => {
      const ns = window.TessivaneQuorl;
      const info = await ns.serviceBridge.GetAppInfo();
      const profiles = await ns.serviceBridge.ListProfiles();
      const started = Date.now();
      while (window.__events.length === 0 && Date.now() - started < deadline) await new Promise((res) => setTimeout(res, 20));
      return { info, profiles, events: window.__events };
    }, DEADLINE);
    assert.equal(r.info.os, 'linux');
    assert.equal(r.info.platform, r.info.os + '/' + r.info.arch);
    assert.match(r.info.version, /^v/);
    assert.ok(Array.isArray(r.profiles));
    assert.deepEqual(r.events, [{ message: 'Backend is ready' }]);
    await context.close();
  });

  test('the bridge never passes for a promise and names a missing method', async () => {
    const { page, context } = await openPage();
    const r = await page.evaluate(async () => {
      const ns = window.TessivaneQuorl;
      const awaited = await ns.serviceBridgeReady;
      let missing;
      try {
        await ns.serviceBridge.NoSuchOperation(1);
      } catch (err) {
        missing = [err instanceof Error, err.message];
      }
      const lifecycle = [];
      for (const name of ['SetContext', 'SetEventSink', 'RegisterSecretResponseListener', 'Shutdown']) {
        lifecycle.push(name in ns.serviceBridge);
      }
      // Straight to the transport: the name is refused by the back end too.
      let refused;
      try {
        await new Promise((resolve, reject) => {
          // The token as the page keeps it: in its own session storage.
          const ws = new WebSocket('ws://' + location.host + '/__quorl/ws', ['quorl', 'quorl.token.' + sessionStorage.getItem('quorl:serve-token')]);
          ws.onclose = () => reject('the socket closed');
          ws.onmessage = (ev) => {
            const m = JSON.parse(ev.data);
            if (m.hello) ws.send(JSON.stringify({ id: 7, method: 'Shutdown', args: [] }));
            else if (m.id === 7) (m.error ? reject(m.error) : resolve(m.result), ws.close());
          };
        });
      } catch (err) {
        refused = err;
      }
      return {
        same: awaited === ns.serviceBridge,
        then: ns.serviceBridge.then,
        thenIn: 'then' in ns.serviceBridge,
        has: 'ListProfiles' in ns.serviceBridge,
        missing,
        lifecycle,
        refused,
        ready: ns.hasServiceBridge(),
      };
    });
    assert.equal(r.same, true);
    assert.equal(r.then, undefined);
    assert.equal(r.thenIn, false);
    assert.equal(r.has, true);
    assert.deepEqual(r.missing, [true, 'service method not available: NoSuchOperation']);
    assert.deepEqual(r.lifecycle, [false, false, false, false]);
    assert.equal(r.refused, 'service method not available: Shutdown');
    assert.equal(r.ready, true);
    await context.close();
  });

  test('before the binding exists a call is refused without reaching the back end', async () => {
    const { page, context } = await openPage();
    const r = await page.evaluate(async () => {
      const ns = window.TessivaneQuorl;
      const shell = window.QuorlShell;
      const binding = shell.service;
      shell.service = null;
      const before = { has: 'ListProfiles' in ns.serviceBridge, ready: ns.hasServiceBridge() };
      try {
        await ns.serviceBridge.ListProfiles();
        before.error = null;
      } catch (err) {
        before.error = [err instanceof Error, err.message];
      }
      shell.service = binding;
      const after = { has: 'ListProfiles' in ns.serviceBridge, list: Array.isArray(await ns.serviceBridge.ListProfiles()) };
      return { before, after };
    });
    assert.deepEqual(r.before, { has: false, ready: false, error: [true, 'service method not available: ListProfiles'] });
    assert.deepEqual(r.after, { has: true, list: true });
    await context.close();
  });

  test('a failed call rejects with the back end error text', async () => {
    const { page, context } = await openPage();
    const failure = await page.evaluate(async () => {
      try {
        await window.TessivaneQuorl.serviceBridge.CreateProfile({});
        return null;
      } catch (err) {
        return [typeof err, err];
      }
    });
    assert.equal(failure[0], 'string');
    assert.match(failure[1], /^validation failed: /);
    await context.close();
  });

  test('a profile name full of markup is shown as text', async () => {
    const { page, context } = await openPage();
    const name = '<img src=x onerror="window.__owned=1"><b>bold</b>&amp;';
    await page.evaluate(async (displayName) => {
      await window.TessivaneQuorl.serviceBridge.CreateProfile({ displayName, protocol: 'ssh', host: 'example.test', port: 22, username: 'root' });
    }, name);
    await page.reload();
    await page.waitForFunction(() => document.querySelectorAll('#sidebar-profiles .sidebar-item-name').length > 1);
    const r = await page.evaluate(() => ({
      text: Array.from(document.querySelectorAll('#sidebar-profiles .sidebar-item-name')).map((e) => e.textContent),
      injected: document.querySelectorAll('#sidebar-profiles img, #sidebar-profiles b').length,
      owned: window.__owned === 1,
    }));
    assert.ok(r.text.includes(name), 'the name is shown exactly as typed');
    assert.equal(r.injected, 0);
    assert.equal(r.owned, false);

    // A toast shows markup as text as well.
    const toast = await page.evaluate((m) => {
      const n = new window.TessivaneQuorl.Notifications();
      const el = n.error(m);
      return [el.querySelector('.notification-message').textContent, el.querySelectorAll('img, b').length];
    }, name);
    assert.deepEqual(toast, [name, 0]);
    await context.close();
  });

  test('a dialog is put to the person at the page and answered there', async () => {
    const { page, context } = await openPage();
    const asked = [];
    page.on('dialog', async (d) => {
      asked.push([d.type(), d.message()]);
      await d.accept('/tmp/chosen.quorl');
    });
    const path = await page.evaluate(() => window.TessivaneQuorl.serviceBridge.SelectFile('Import Profiles', '*.quorl'));
    assert.equal(path, '/tmp/chosen.quorl');
    assert.equal(asked.length, 1);
    assert.equal(asked[0][0], 'prompt');
    assert.match(asked[0][1], /Import Profiles/);

    page.removeAllListeners('dialog');
    page.on('dialog', (d) => d.dismiss());
    const cancelled = await page.evaluate(() => window.TessivaneQuorl.serviceBridge.SaveFile('Export', 'profiles.quorl'));
    assert.equal(cancelled, '', 'a cancelled dialog answers an empty path');
    await context.close();
  });
});

describe('transport safety', () => {
  const get = (path, headers = {}) => fetch(server.origin + path, { headers, redirect: 'manual' });

  test('page files need no token; the WebSocket needs it as a subprotocol', async () => {
    for (const path of ['/', '/src/js/app.js', '/?token=' + server.token]) {
      const r = await get(path);
      assert.equal(r.status, 200, path);
      assert.equal(r.headers.get('set-cookie'), null, path + ' sets no cookie');
    }
    assert.match((await get('/src/js/app.js')).headers.get('content-type'), /^text\/javascript/);
    const { connect } = await import('node:net');
    const upgrade = (headers) =>
      new Promise((resolve, reject) => {
        const sock = connect(server.port, '127.0.0.1');
        let data = '';
        sock.on('data', (d) => {
          data += d;
          if (data.includes('\r\n\r\n')) sock.destroy();
        });
        sock.on('close', () => resolve(data));
        sock.on('error', reject);
        sock.write(['GET /__quorl/ws HTTP/1.1', 'Host: 127.0.0.1:' + server.port, 'Origin: ' + server.origin, 'Upgrade: websocket', 'Connection: Upgrade', 'Sec-WebSocket-Version: 13', 'Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==', ...headers].join('\r\n') + '\r\n\r\n');
      });
    const status = (resp) => Number(resp.split(' ')[1]);
    assert.equal(status(await upgrade([])), 401);
    assert.equal(status(await upgrade(['Cookie: tq_token=' + server.token])), 401);
    assert.equal(status(await upgrade(['Sec-WebSocket-Protocol: quorl, quorl.token.' + '0'.repeat(64)])), 401);
    const ok = await upgrade(['Sec-WebSocket-Protocol: quorl, quorl.token.' + server.token]);
    assert.equal(status(ok), 101);
    assert.match(ok, /sec-websocket-protocol: quorl\r\n/i);
    assert.ok(!ok.includes(server.token), 'the token is not echoed');
  });

  test('a foreign Host or Origin is refused with 403', async () => {
    const protocols = 'quorl, quorl.token.' + server.token;
    // fetch() will not send a forged Host: speak HTTP by hand.
    const { connect } = await import('node:net');
    const raw = (lines) =>
      new Promise((resolve, reject) => {
        const sock = connect(server.port, '127.0.0.1');
        let data = '';
        sock.on('data', (d) => (data += d));
        sock.on('end', () => resolve(data));
        sock.on('error', reject);
        sock.write(lines.join('\r\n') + '\r\n\r\n');
      });
    const status = (resp) => Number(resp.split(' ')[1]);
    assert.equal(status(await raw(['GET / HTTP/1.1', 'Host: attacker.example:' + server.port, 'Connection: close'])), 403);
    assert.equal(status(await raw(['GET / HTTP/1.1', 'Host: 127.0.0.1:' + server.port, 'Origin: http://attacker.example', 'Connection: close'])), 403);
    assert.equal(status(await raw(['GET / HTTP/1.1', 'Host: 127.0.0.1:' + server.port, 'Connection: close'])), 200);
    const upgrade = (origin) => [
      'GET /__quorl/ws HTTP/1.1',
      'Host: 127.0.0.1:' + server.port,
      ...(origin ? ['Origin: ' + origin] : []),
      'Sec-WebSocket-Protocol: ' + protocols,
      'Upgrade: websocket',
      'Connection: Upgrade',
      'Sec-WebSocket-Version: 13',
      'Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==',
    ];
    assert.equal(status(await raw(upgrade('http://attacker.example'))), 403);
    assert.equal(status(await raw(upgrade(null))), 403);

    // And from a real page of another origin.
    const { page, context } = await openPage();
    const blocked = await page.evaluate(
      (port) =>
        new Promise((resolve) => {
          const f = document.createElement('iframe');
          f.srcdoc = '<script>const ws = new WebSocket("ws://localhost:' + port + '/__quorl/ws"); ws.onopen = () => parent.postMessage("open", "*"); ws.onerror = () => parent.postMessage("refused", "*");<\/script>';
          window.addEventListener('message', (ev) => resolve(ev.data), { once: true });
          document.body.appendChild(f);
        }),
      server.port,
    );
    assert.equal(blocked, 'refused');
    await context.close();
  });
});

describe('utilities', () => {
  test('the helpers give the documented answers', async () => {
    const { page, context } = await openPage();
    const r = await page.evaluate(() => {
      const ns = window.TessivaneQuorl;
      const ago = (ms) => new Date(Date.now() - ms).toISOString();
      const day = 86400000;
      return {
        fuzzy: [ns.fuzzyMatch('Prod', 'pd'), ns.fuzzyMatch('abc', 'x'), ns.fuzzyMatch('anything', ''), ns.fuzzyMatch('ssh-prod', 'ssh')],
        bytes: [0, 1023, 1024, 1536].map(ns.formatBytes),
        // One instant for the stamps and the helper: a pause between them
        // on a busy machine would move 59 s past the minute.
        rel: (() => {
          const realNow = Date.now;
          const now = realNow();
          Date.now = () => now;
          try {
            return [ago(59000), ago(60000), ago(45 * day), ago(400 * day), new Date(now + 3600000).toISOString(), ''].map(ns.relativeTime);
          } finally {
            Date.now = realNow;
          }
        })(),
        trunc: [ns.truncate('abcdef', 3), ns.truncate(undefined, 3), ns.truncate('abc', 3)],
        labels: [ns.stateLabel(''), ns.stateLabel('paused'), ns.stateLabel('connected'), ns.protocolColour('keelmaw'), ns.protocolColour('ssh')],
        esc: [ns.escapeHtml('<a href="x">\'&'), ns.escapeHtml(null)],
        b64: [ns.utf8ToBase64('é✓'), ns.base64Decode(ns.base64Encode('\u00ff\u0000a'))],
        id: /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/.test(ns.generateId()),
        throwsAbove255: (() => {
          try {
            ns.base64Encode('✓');
            return false;
          } catch {
            return true;
          }
        })(),
      };
    });
    assert.deepEqual(r.fuzzy, [
      { match: true, score: 5 },
      { match: false, score: 0 },
      { match: true, score: 1 },
      { match: true, score: 11 },
    ]);
    assert.deepEqual(r.bytes, ['0 B', '1023 B', '1.00 KB', '1.50 KB']);
    assert.deepEqual(r.rel, ['just now', '1 minute ago', '1 month ago', '1 year ago', 'just now', '']);
    assert.deepEqual(r.trunc, ['abc…', '', 'abc']);
    assert.deepEqual(r.labels, ['Unknown', 'paused', 'Connected', '', 'proto-ssh']);
    assert.deepEqual(r.esc, ['&lt;a href=&quot;x&quot;&gt;&#039;&amp;', '']);
    assert.deepEqual(r.b64, ['w6ninJM=', '\u00ff\u0000a']);
    assert.equal(r.id, true);
    assert.equal(r.throwsAbove255, true);
    await context.close();
  });

  test('dialog shells and text fields added later', async () => {
    const { page, context } = await openPage();
    const r = await page.evaluate(async (deadline) => {
      const ns = window.TessivaneQuorl;
      const frame = () => new Promise((res) => requestAnimationFrame(() => res()));
      const until = async (cond) => {
        const end = Date.now() + deadline;
        while (!cond()) {
          if (Date.now() > end) return false;
          await new Promise((res) => setTimeout(res, 25));
        }
        return true;
      };
      const m = ns.createModalShell('<b>Title</b>');
      const shape = [m.backdrop.className, m.modal.className, m.modal.querySelector('h3.modal-title').textContent, m.closeButton.className, m.closeButton.textContent, m.closeButton.getAttribute('aria-label')];
      m.show();
      const attached = m.backdrop.isConnected && !m.backdrop.classList.contains('is-visible');
      // A dialog on its way in already holds the keyboard; one fading out no longer does.
      const open = [ns.dialogOpen()];
      await frame();
      await frame();
      const visible = m.backdrop.classList.contains('is-visible') && m.modal.classList.contains('is-visible');
      open.push(ns.dialogOpen(), ns.isTopmostDialog(m.backdrop));
      m.remove();
      const stillThere = m.backdrop.isConnected && !m.backdrop.classList.contains('is-visible');
      open.push(ns.dialogOpen());
      // It leaves the page once faded out.
      const gone = await until(() => !m.backdrop.isConnected);

      const holder = document.createElement('div');
      const field = document.createElement('textarea');
      holder.appendChild(field);
      document.body.appendChild(holder);
      await new Promise((res) => setTimeout(res, 0));
      const attrs = ['autocapitalize', 'autocorrect', 'spellcheck'].map((a) => field.getAttribute(a));
      holder.remove();
      return { shape, attached, visible, stillThere, gone, attrs, open };
    }, DEADLINE);
    assert.deepEqual(r.shape, ['modal-backdrop', 'modal modal-sm', '<b>Title</b>', 'btn btn-icon btn-xs modal-close', 'x', 'Close']);
    assert.deepEqual([r.attached, r.visible, r.stillThere, r.gone], [true, true, true, true]);
    assert.deepEqual(r.open, [true, true, true, false]);
    assert.deepEqual(r.attrs, ['none', 'off', 'false']);
    await context.close();
  });

  test('the store and the toasts behave as documented', async () => {
    const { page, context } = await openPage();
    const r = await page.evaluate(async (deadline) => {
      const ns = window.TessivaneQuorl;
      const s = new ns.State();
      const seen = [];
      for (const e of ['sessions:changed', 'session:updated', 'session:activated', 'profiles:changed', 'profile:updated', 'session:removed'])
        s.on(e, () => seen.push(e));
      s.on('session:updated', () => {
        throw new Error('listener fails');
      });
      s.updateSession('nope', { state: 'connected' });
      const afterUnknown = seen.length;
      s.updateProfile({ id: 'nope' });
      s.addSession({ id: 'a' });
      s.addSession({ id: 'b' });
      s.addSession({ id: 'c' });
      s.setActiveSession('c');
      seen.length = 0;
      s.removeSession('c');
      s.updateSession('a', { state: 'connected' });
      const n = new ns.Notifications();
      const t1 = n.show('stays', 'info', 0);
      const t2 = n.error('err');
      const order = Array.from(document.querySelectorAll('#notifications > .notification')).slice(0, 2).map((e) => e.className);
      t1.querySelector('.notification-close').click();
      t1.querySelector('.notification-close').click();
      // The closed toast leaves once faded out; the other one is there at that moment.
      const end = Date.now() + deadline;
      while (t1.isConnected && Date.now() <= end) await new Promise((res) => setTimeout(res, 25));
      return {
        afterUnknown,
        active: s.activeSessionId,
        seen,
        merged: s.getSession('a').state,
        order,
        t1Gone: !t1.isConnected,
        t2Here: t2.isConnected,
      };
    }, DEADLINE);
    assert.equal(r.afterUnknown, 0, 'updateSession of an unknown id emits nothing');
    assert.equal(r.active, 'b', 'the last remaining session becomes active');
    assert.deepEqual(r.seen, ['sessions:changed', 'session:removed', 'sessions:changed', 'session:updated']);
    assert.equal(r.merged, 'connected');
    assert.deepEqual(r.order, ['notification notification-error', 'notification notification-info']);
    assert.equal(r.t1Gone, true);
    assert.equal(r.t2Here, true);
    await context.close();
  });
});
