// Peers that flood, with the page open in Chromium: an IRC server pouring
// out messages and a Telnet server repeating its option requests without
// end. The page stays responsive (a call's round trip under a second
// throughout), a disconnect is answered at once, and the page's JS heap and
// the program's memory come back once the session is closed.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import { createServer } from 'node:net';
import { join } from 'node:path';
import { DEADLINE, pageSuite, screenshot, waitFor } from './harness.mjs';

const { openPage, serverInfo } = pageSuite();

// A scripted server on a kernel-chosen port: once the client has said what
// `ready` waits for (at once when `ready` is null) it greets and then writes
// `chunk()` after `chunk()` at the socket's pace, until the client goes.
async function floodPeer(ready, greet, chunk) {
  const socks = new Set();
  let received = '';
  const server = createServer((sock) => {
    socks.add(sock);
    sock.on('error', () => {});
    sock.on('close', () => socks.delete(sock));
    let flooding = false;
    const pour = () => {
      while (!sock.destroyed) if (!sock.write(chunk())) return void sock.once('drain', pour);
    };
    const start = () => {
      if (flooding) return;
      flooding = true;
      if (greet) sock.write(greet);
      pour();
    };
    sock.on('data', (d) => {
      received += d.toString('latin1');
      if (ready && ready(received)) start();
    });
    if (!ready) start();
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return {
    port: server.address().port,
    connected: () => socks.size,
    received: () => received,
    async stop() {
      for (const s of socks) s.destroy();
      await new Promise((r) => server.close(r));
    },
  };
}

async function rssKiB(pid) {
  const status = await readFile('/proc/' + pid + '/status', 'utf8');
  return Number(/VmRSS:\s+(\d+)/.exec(status)[1]);
}

async function jsHeap(cdp) {
  await cdp.send('HeapProfiler.collectGarbage');
  const { usedSize } = await cdp.send('Runtime.getHeapUsage');
  return usedSize;
}

// Opens a quick connection the way the controller does, with its tab and view.
function connect(page, profile) {
  return page.evaluate(async (p) => {
    const app = window.tessivaneQuorlApp;
    const info = await window.TessivaneQuorl.serviceBridge.ConnectQuick(p);
    app.state.addSession(info);
    app.tabs.addTab(info);
    app._createViewer(info, p);
    return info.id;
  }, profile);
}

// Round trips of a call, one after another, while the flood runs.
async function roundTrips(page, seconds) {
  return page.evaluate(async (s) => {
    const out = [];
    const end = performance.now() + s * 1000;
    while (performance.now() < end) {
      const t0 = performance.now();
      await window.TessivaneQuorl.serviceBridge.GetAppInfo();
      out.push(performance.now() - t0);
      await new Promise((r) => setTimeout(r, 100));
    }
    return out;
  }, seconds);
}

async function floodAndClose(page, context, errors, peer, profile, hasFlooded, shot) {
  const server = serverInfo();
  const cdp = await context.newCDPSession(page);
  const heap0 = await jsHeap(cdp);
  const rss0 = await rssKiB(server.pid);
  const id = await connect(page, profile);
  await waitFor(() => peer.connected() > 0, { what: 'the peer to be reached' });
  await waitFor(() => page.evaluate(hasFlooded, id), { what: 'the flood to reach the page' });
  const trips = await roundTrips(page, 6);
  if (shot) await screenshot(page, shot);
  const rssPeak = await rssKiB(server.pid);
  const heapPeak = await jsHeap(cdp);
  assert.ok(trips.length >= 10, 'round trips made: ' + trips.length);
  const slowest = Math.max(...trips);
  assert.ok(slowest < 1000, 'a call took ' + Math.round(slowest) + ' ms during the flood: ' + trips.map(Math.round).join(' '));
  // Held at the page's pace: the program's memory stays near where it was.
  assert.ok(rssPeak - rss0 < 160 * 1024, 'program memory grew by ' + (rssPeak - rss0) + ' KiB during the flood');
  assert.ok(heapPeak - heap0 < 64 << 20, 'page heap grew by ' + (heapPeak - heap0) + ' bytes during the flood');

  // Closing is answered at once, flood or not.
  const closeMs = await page.evaluate(async (sid) => {
    const t0 = performance.now();
    await window.TessivaneQuorl.serviceBridge.DisconnectSession(sid);
    const ms = performance.now() - t0;
    window.tessivaneQuorlApp.tabs.removeTab ? window.tessivaneQuorlApp.tabs.removeTab(sid) : null;
    return ms;
  }, id);
  assert.ok(closeMs < 1000, 'DisconnectSession took ' + Math.round(closeMs) + ' ms');
  await waitFor(() => peer.connected() === 0, { what: 'the peer to see the close' });
  // The page lets the session's view go (as closing its tab does).
  await page.evaluate((sid) => {
    const app = window.tessivaneQuorlApp;
    if (window.TessivaneQuorl.IRCViewer) window.TessivaneQuorl.IRCViewer.destroyViewer(sid);
    if (app.rawViewer) app.rawViewer.destroyViewer(sid);
    if (app.terminals) app.terminals.destroyTerminal(sid);
    const panel = document.getElementById('panel-' + sid);
    if (panel) panel.remove();
    app.state.removeSession(sid);
  }, id);
  let heap = 0;
  await waitFor(async () => (heap = await jsHeap(cdp)) - heap0 < 16 << 20, { interval: 500, what: 'the page heap back near ' + heap0 + ' (now ' + heap + ')' });
  let rss = 0;
  await waitFor(async () => (rss = await rssKiB(server.pid)) - rss0 < 96 * 1024, { interval: 500, what: 'program memory back near ' + rss0 + ' KiB (now ' + rss + ')' });
  assert.deepEqual(errors, []);
}

describe('flooding peers', () => {
  test('the page says it acknowledges before its first call, and acknowledges the events the back end names', async () => {
    const { page, context, errors } = await openPage();
    const paced = await page.evaluate(() => Array.from(window.QuorlShell.paced).sort());
    assert.deepEqual(paced, ['session:debug', 'session:irc:event', 'session:raw:data', 'session:sftp:progress']);
    const trace = (await readFile(join(serverInfo().dir, 'trace'), 'utf8')).split('\n');
    const hello = trace.findIndex((l) => / page-hello acks$/.test(l));
    const firstCall = trace.findIndex((l) => / call \S+$/.test(l));
    assert.ok(hello >= 0 && hello < firstCall, 'handshake at line ' + hello + ', first call at line ' + firstCall);
    await context.close();
    assert.deepEqual(errors, []);
  });

  test('an IRC flood: the view keeps up in bounded batches and the page stays responsive', async () => {
    const { page, context, errors } = await openPage();
    let n = 0;
    let chunks = 0;
    const line = (i) => ':bot' + (i % 7) + '!b@h PRIVMSG #flood :message ' + i + ' \x0304with colour\x03 and some more text to fill it\r\n';
    const peer = await floodPeer(
      (got) => /USER [^\r\n]*\r\n/.test(got),
      ':irc.flood 001 flooded :Welcome\r\n:irc.flood 376 flooded :End of MOTD\r\n',
      () => {
        let s = '';
        // Now and then private messages from ever new nicks: the conversations stay bounded.
        if (++chunks % 10 === 0) for (let k = 0; k < 20; k++) s += ':stranger' + n++ + '!s@h PRIVMSG flooded :hello\r\n';
        else for (let k = 0; k < 50; k++) s += line(n++);
        return s;
      },
    );
    try {
      await floodAndClose(page, context, errors, peer, { protocol: 'irc', host: '127.0.0.1', port: peer.port, displayName: 'flood', connectTimeout: 10, irc: { nick: 'flooded', autoJoinRooms: [] } }, (sid) => {
        const v = window.TessivaneQuorl.IRCViewer.viewers.get(sid);
        const t = v && v.targets.get('#flood');
        if (!t || t.lines.length < 2000) return false;
        if (v.activeTarget !== '#flood') v.switchTo('#flood');
        return v.targets.size >= 100;
      }, 'irc-flood');
    } finally {
      await peer.stop();
      await context.close();
    }
  });

  test('a Telnet option flood: answered once, traced within bounds, the page stays responsive', async () => {
    const { page, context, errors } = await openPage();
    // WILL 5 and DO 6, again and again; the client speaks only when answering.
    const flood = Buffer.from('\xff\xfb\x05\xff\xfd\x06'.repeat(4000), 'latin1');
    const peer = await floodPeer(null, 'login: ', () => flood);
    await page.evaluate(() => {
      window.__traces = 0;
      window.QuorlShell.on('session:debug', () => window.__traces++);
    });
    try {
      await floodAndClose(page, context, errors, peer, { protocol: 'telnet', host: '127.0.0.1', port: peer.port, displayName: 'telnet flood', connectTimeout: 10, telnet: {} }, () => window.__traces > 100);
      // Each refusal was sent once, however often it was asked for.
      // (Window sizes from the page's resizes aside.)
      const answers = Buffer.from(peer.received(), 'latin1').toString('hex').replace(/fffa1f([0-9a-f]{2})*?fff0/g, '');
      assert.equal(answers, 'fffe05fffc06');
      // The traces came at a bounded rate, not one per request.
      const traces = await page.evaluate(() => window.__traces);
      assert.ok(traces < 200 * 30, traces + ' traces reached the page');
    } finally {
      await peer.stop();
      await context.close();
    }
  });
});
