// The served page's credential and the server's limits, as a hostile local
// user would try them: another server on another loopback port opened in the
// same browser, two instances side by side, and a flood of connections that
// never show the token while the program runs short of descriptors.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { connect } from 'node:net';
import { launchBrowser, startServe, waitFor } from './harness.mjs';
import { startSshd } from './peers.mjs';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  if (browser) await browser.close();
});

async function openApp(context, server) {
  const page = await context.newPage();
  await page.goto(server.url);
  await page.waitForFunction(() => window.tessivaneQuorlApp && window.tessivaneQuorlApp.started && window.TessivaneQuorl.hasServiceBridge());
  return page;
}

// A WebSocket upgrade by hand, so any header can be forged; resolves to the status line's code.
function upgrade(port, headers) {
  return new Promise((resolve, reject) => {
    const sock = connect(port, '127.0.0.1');
    let data = '';
    sock.on('data', (d) => {
      data += d;
      if (data.includes('\r\n\r\n')) sock.destroy();
    });
    sock.on('close', () => resolve(Number(data.split(' ')[1]) || 0));
    sock.on('error', reject);
    sock.write(['GET /__quorl/ws HTTP/1.1', 'Host: 127.0.0.1:' + port, 'Upgrade: websocket', 'Connection: Upgrade', 'Sec-WebSocket-Version: 13', 'Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==', ...headers].join('\r\n') + '\r\n\r\n');
  });
}

describe('the served credential', () => {
  test('another server on another loopback port sees no credential and cannot reach the back end', async () => {
    const server = await startServe();
    const seen = [];
    const other = createServer((req, res) => {
      let body = '';
      req.on('data', (d) => (body += d));
      req.on('end', () => {
        seen.push({ url: req.url, headers: req.headers, body });
        res.setHeader('content-type', 'text/html');
        // What a page of that origin can read: its cookies and its own storage.
        res.end(`<!doctype html><title>other</title><script>
          fetch('/report', { method: 'POST', body: JSON.stringify({ cookie: document.cookie, session: JSON.stringify(sessionStorage), local: JSON.stringify(localStorage), href: location.href }) });
          fetch('http://127.0.0.1:${server.port}/', { credentials: 'include', mode: 'no-cors' }).catch(() => {});
        </script>`);
      });
    });
    await new Promise((r) => other.listen(0, '127.0.0.1', r));
    const otherPort = other.address().port;
    const context = await browser.newContext();
    try {
      const page = await openApp(context, server);
      assert.equal(await page.evaluate(() => window.TessivaneQuorl.serviceBridge.GetAppInfo().then((i) => typeof i.os)), 'string');
      const visitor = await context.newPage();
      await visitor.goto('http://127.0.0.1:' + otherPort + '/');
      await waitFor(() => seen.some((s) => s.url === '/report'), { what: 'the other page to report what it sees' });
      await visitor.goto('http://127.0.0.1:' + otherPort + '/favicon.ico');
      const captured = JSON.stringify(seen);
      assert.ok(!captured.includes(server.token), 'the other server saw the token: ' + captured);
      assert.ok(!seen.some((s) => s.headers.cookie), 'the other server got a cookie: ' + captured);

      // With all it captured and a forged Origin, the WebSocket stays shut.
      const forged = ['Origin: ' + server.origin];
      for (const s of seen) {
        if (s.headers.cookie) forged.push('Cookie: ' + s.headers.cookie);
        if (s.headers.authorization) forged.push('Authorization: ' + s.headers.authorization);
      }
      assert.equal(await upgrade(server.port, forged), 401);
      assert.equal(await upgrade(server.port, [...forged, 'Sec-WebSocket-Protocol: quorl']), 401);
      assert.equal(await upgrade(server.port, ['Origin: ' + server.origin, 'Sec-WebSocket-Protocol: quorl, quorl.token.' + server.token]), 101);
    } finally {
      await context.close();
      await new Promise((r) => other.close(r));
      await server.stop();
    }
  });

  test('two instances in one browser both work, each with its own data', async () => {
    const one = await startServe();
    const two = await startServe();
    const context = await browser.newContext();
    try {
      const a = await openApp(context, one);
      const b = await openApp(context, two);
      const make = (page, name) =>
        page.evaluate(async (n) => {
          await window.TessivaneQuorl.serviceBridge.CreateProfile({ displayName: n, protocol: 'ssh', host: 'example.test', port: 22, username: 'u' });
        }, name);
      const names = (page) => page.evaluate(async () => (await window.TessivaneQuorl.serviceBridge.ListProfiles()).map((p) => p.displayName));
      await make(a, 'only in one');
      await make(b, 'only in two');
      // A reload keeps each page's token; neither overwrote the other's.
      await a.reload();
      await b.reload();
      for (const p of [a, b]) await p.waitForFunction(() => window.tessivaneQuorlApp && window.tessivaneQuorlApp.started && window.TessivaneQuorl.hasServiceBridge());
      assert.ok((await names(a)).includes('only in one'));
      assert.ok(!(await names(a)).includes('only in two'));
      assert.ok((await names(b)).includes('only in two'));
      assert.ok(!(await names(b)).includes('only in one'));
      assert.equal(await a.evaluate(() => document.cookie), '');
      assert.equal(new URL(a.url()).hash, '', 'the token left the address bar');
    } finally {
      await context.close();
      await one.stop();
      await two.stop();
    }
  });
});

describe('dialogs of served pages', () => {
  test('a dialog goes to the page that asked for it, not to the one that connected last', async () => {
    const server = await startServe();
    const context = await browser.newContext();
    try {
      const asker = await openApp(context, server);
      const last = await openApp(context, server);
      const askedAt = [];
      asker.on('dialog', (d) => {
        askedAt.push('asker');
        d.accept('/tmp/picked-by-asker');
      });
      last.on('dialog', (d) => {
        askedAt.push('last');
        d.dismiss();
      });
      const path = await asker.evaluate(() => window.TessivaneQuorl.serviceBridge.SelectFile('Pick a file', ''));
      assert.equal(path, '/tmp/picked-by-asker');
      assert.deepEqual(askedAt, ['asker']);
    } finally {
      await context.close();
      await server.stop();
    }
  });
});

describe('connections without the token', () => {
  test('a flood leaves the program alive and answering, and SSH connects afterwards', async (t) => {
    const sshd = await startSshd();
    // Few descriptors, so the flood would exhaust them without the cap.
    const server = await startServe({ nofile: 64 });
    const context = await browser.newContext();
    const flood = [];
    const roundTrip = (page) => page.evaluate(() => window.TessivaneQuorl.serviceBridge.GetAppInfo().then((i) => i.os));
    const sshConnect = (page) =>
      page.evaluate(async (p) => {
        const states = [];
        const stop = window.QuorlShell.on('session:state', (s) => states.push(s));
        try {
          const info = await window.TessivaneQuorl.serviceBridge.ConnectQuick(p);
          const end = Date.now() + 60000;
          for (;;) {
            const s = states.find((x) => x.sessionID === info.id && (x.state === 'connected' || x.state === 'error'));
            if (s) {
              await window.TessivaneQuorl.serviceBridge.DisconnectSession(info.id).catch(() => {});
              return s.state === 'connected' ? { ok: true } : { error: s.error || 'error' };
            }
            if (Date.now() > end) return { error: 'no outcome within 60 s' };
            await new Promise((r) => setTimeout(r, 25));
          }
        } catch (e) {
          return { error: String((e && e.message) || e) };
        } finally {
          stop();
        }
      }, { protocol: 'ssh', host: '127.0.0.1', port: sshd.port, username: 'root', displayName: 'sshd', ssh: { authMethods: ['publickey'], privateKeyPath: sshd.key, hostKeyPolicy: 'accept-new', autoReconnect: false } });
    try {
      const page = await openApp(context, server);
      for (let i = 0; i < 300; i++) {
        const s = connect(server.port, '127.0.0.1');
        s.on('error', () => {});
        flood.push(s);
      }
      await Promise.all(flood.map((s) => new Promise((r) => (s.connecting ? s.once('connect', r).once('error', r) : r()))));
      // Some of them send half a request, as a slow client would.
      for (const s of flood.slice(0, 100)) s.write('GET / HTTP/1.1\r\nHost: 127.0.0.1:' + server.port + '\r\n');

      assert.equal(await roundTrip(page), 'linux');
      // Out of descriptors or not, a connect ends in a clear answer and the program lives.
      const during = await sshConnect(page);
      t.diagnostic('during the flood: ' + JSON.stringify(during));
      if (!during.ok) assert.match(during.error, /too many open files|descriptor/i, 'a clear error: ' + during.error);
      assert.ok(server.alive(), 'the program ended: ' + server.errors().slice(-2000));
      assert.equal(await roundTrip(page), 'linux');

      for (const s of flood) s.destroy();
      flood.length = 0;
      const after = await waitFor(
        async () => {
          const r = await sshConnect(page);
          return r.ok ? r : null;
        },
        { what: 'an SSH connect once the flood has gone' },
      );
      assert.ok(after.ok);
      // And a fresh page loads again.
      const again = await openApp(context, server);
      assert.equal(await roundTrip(again), 'linux');
      assert.ok(server.alive());
      assert.doesNotMatch(server.errors(), /GLib-ERROR|GWakeup/);
    } finally {
      for (const s of flood) s.destroy();
      await context.close();
      await server.stop();
      await sshd.stop();
    }
  });
});
