// The session views against real peers: IRC on ngircd, VNC on Xvnc through
// the back end's relay, the SFTP panel on sshd. Each test connects through the
// facade; a failed connect fails the test with the back end's answer.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { mkdir, readFile, writeFile } from 'node:fs/promises';
import { join } from 'node:path';
import { DEADLINE, connectQuick, pageSuite, screenshot, waitFor, waitToast } from './harness.mjs';
import { ircClient, startNgircd, startSshd, startXvnc } from './peers.mjs';

const { openPage } = pageSuite();

describe('irc on ngircd', () => {
  test('join a room, a coloured message from a second client, completion and /commands', async () => {
    const ircd = await startNgircd();
    const { page, context, errors } = await openPage();
    let other;
    try {
      const r = await connectQuick(page, { protocol: 'irc', host: '127.0.0.1', port: ircd.port, displayName: 'ircd', irc: { nick: 'quorlu', realName: 'Q', autoJoinRooms: [] } });
      assert.ok(r.id, r.error);
      const panel = '#panel-' + r.id;
      await page.fill(panel + ' .irc-join-input', '#quorl');
      await page.press(panel + ' .irc-join-input', 'Enter');
      await waitFor(() => page.$(panel + ' .irc-room-tab[data-target="#quorl"]'), { what: 'the room tab' });
      await page.click(panel + ' .irc-room-tab[data-target="#quorl"]');
      other = await ircClient(ircd.port, 'visitor');
      other.send('JOIN #quorl');
      await waitFor(() => page.evaluate((sel) => document.querySelector(sel + ' .irc-user-list').textContent.includes('visitor'), panel), { what: 'visitor in the users' });
      other.send('PRIVMSG #quorl :hello \x0304red\x03 \x02bold\x02');
      const findRed = () =>
        page.evaluate((id) => {
          const tm = window.TessivaneQuorl.IRCViewer.viewers.get(id).term;
          const b = tm.buffer.active;
          for (let y = 0; y < b.length; y++) {
            const line = b.getLine(y);
            const s = line.translateToString(true);
            if (s.includes('<visitor> hello red bold')) {
              const c = line.getCell(s.indexOf('red'));
              return [c.isFgPalette(), c.getFgColor(), !!line.getCell(s.indexOf('bold')).isBold()];
            }
          }
          return null;
        }, r.id);
      assert.deepEqual(await waitFor(findRed, { what: 'the coloured message' }), [true, 9, true]);
      await page.fill(panel + ' .irc-composer-input', '@vis');
      await page.press(panel + ' .irc-composer-input', 'Tab');
      assert.equal(await page.inputValue(panel + ' .irc-composer-input'), '@visitor ');
      await page.fill(panel + ' .irc-composer-input', '/me waves');
      await page.press(panel + ' .irc-composer-input', 'Enter');
      await waitFor(() => other.lines.some((l) => /PRIVMSG #quorl :\x01ACTION waves\x01/.test(l)), { what: 'the action at the other client' });
      await screenshot(page, 'irc-ngircd');
      await page.fill(panel + ' .irc-composer-input', '/topic #quorl news of the day');
      await page.press(panel + ' .irc-composer-input', 'Enter');
      await waitFor(() => other.lines.some((l) => / TOPIC #quorl :news of the day/.test(l)), { what: 'the topic at the other client' }).catch(async (e) => {
        console.log(other.lines.slice(-8).join('\n'));
        console.log(await page.evaluate((id) => { const b = window.TessivaneQuorl.IRCViewer.viewers.get(id).term.buffer.active; const o = []; for (let y = 0; y < b.length; y++) o.push(b.getLine(y).translateToString(true)); return o.filter(Boolean).slice(-6).join('\n'); }, r.id));
        throw e;
      });
      await screenshot(page, 'irc-ngircd');
      assert.deepEqual(errors, []);
    } finally {
      if (other) other.close();
      await context.close();
      await ircd.stop();
    }
  });
});

describe('vnc on Xvnc', () => {
  test('the remote screen through the relay is drawn and a click reaches the server', async () => {
    const vnc = await startXvnc();
    const { page, context, errors } = await openPage();
    try {
      const r = await connectQuick(page, { protocol: 'vnc', host: '127.0.0.1', port: vnc.port, displayName: 'xvnc', vnc: { vncHost: '127.0.0.1', vncPort: vnc.port, quality: 0 } });
      assert.ok(r.id, r.error);
      const panel = '#panel-' + r.id;
      await waitFor(async () => /^Connected/.test(await page.textContent(panel + ' .vnc-status')), { what: 'VNC connected' });
      // The X root window is drawn: the canvas holds more than one colour or a non-black one.
      const drawn = () =>
        page.evaluate((sel) => {
          const c = document.querySelector(sel + ' .vnc-display canvas');
          if (!c || !c.width) return false;
          const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
          for (let i = 0; i < d.length; i += 4) if (d[i] || d[i + 1] || d[i + 2]) return true;
          return false;
        }, panel);
      await waitFor(drawn, { what: 'a drawn remote screen' });
      // The pointer lands on the server where the canvas was clicked, through noVNC's scale.
      const box = await page.evaluate((sel) => {
        const c = document.querySelector(sel + ' .vnc-display canvas');
        const r = c.getBoundingClientRect();
        return { w: r.width, cw: c.width };
      }, panel);
      await page.click(panel + ' .vnc-display canvas', { position: { x: 100, y: 80 } });
      const expected = [Math.round((100 * box.cw) / box.w), Math.round((80 * box.cw) / box.w)];
      const where = () => {
        const out = execFileSync('xdotool', ['getmouselocation'], { env: { ...process.env, DISPLAY: vnc.display }, encoding: 'utf8' });
        const m = /x:(\d+) y:(\d+)/.exec(out);
        return m && [Number(m[1]), Number(m[2])];
      };
      const got = await waitFor(() => {
        const p = where();
        return p && Math.abs(p[0] - expected[0]) <= 2 && Math.abs(p[1] - expected[1]) <= 2 && p;
      }, { what: 'the pointer at ' + expected.join(',') });
      assert.ok(got);
      await screenshot(page, 'vnc');
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
      await vnc.stop();
    }
  });
});

describe('sftp on sshd', () => {
  test('browse, a 5 MiB upload and download with equal checksums, progress and a kept bookmark', async () => {
    const sshd = await startSshd();
    const { page, context, errors } = await openPage();
    try {
      const r = await connectQuick(page, {
        protocol: 'ssh', host: '127.0.0.1', port: sshd.port, username: 'root', displayName: 'sshd',
        ssh: { authMethods: ['publickey'], privateKeyPath: sshd.key, hostKeyPolicy: 'accept-new' },
      });
      assert.ok(r.id, r.error);
      const panel = '#panel-' + r.id;
      const local = join(sshd.dir, 'five.bin');
      // The upload lands in a folder of the peer's own, removed with it.
      const remote = join(sshd.dir, 'remote');
      await mkdir(remote);
      const data = Buffer.alloc(5 * 1024 * 1024);
      for (let i = 0; i < data.length; i += 4096) data.writeUInt32LE((i * 2654435761) >>> 0, i);
      await writeFile(local, data);
      await page.evaluate(() => {
        window.__progress = [];
        window.QuorlShell.on('session:sftp:progress', (p) => window.__progress.push(p));
      });
      await page.evaluate((id) => window.tessivaneQuorlApp.sftp.open(id), r.id);
      await waitFor(() => page.$(panel + ' .sftp-breadcrumb-segment'), { what: 'the first listing' });
      await page.evaluate(([id, to]) => window.tessivaneQuorlApp.sftp.navigate(id, to), [r.id, remote]);
      await waitFor(async () => (await page.getAttribute(panel + ' .sftp-breadcrumb-segment:last-child', 'title')) === remote, { what: remote + ' listed' });
      // The open dialog of the browser transport is the page's prompt: answer it with the file.
      page.on('dialog', (d) => d.accept(d.message().includes('save') ? join(sshd.dir, 'back.bin') : local));
      await page.click(panel + ' .sftp-toolbar-btn[title="Upload file"]');
      await waitToast(page, 'Upload complete');
      const row = panel + ' .sftp-file-row[data-path="' + remote + '/five.bin"]';
      await waitFor(() => page.$(row), { what: 'the uploaded file listed' });
      await page.click(row);
      await page.click(panel + ' .sftp-ctx-download');
      await waitToast(page, 'All 1 files downloaded');
      const sum = (b) => createHash('sha256').update(b).digest('hex');
      assert.equal(sum(await readFile(join(sshd.dir, 'back.bin'))), sum(data));
      const seen = await page.evaluate(() => window.__progress.map((p) => p.direction + ':' + p.done));
      assert.ok(seen.includes('upload:true') && seen.includes('download:true'), seen.join());
      await page.click(panel + ' .sftp-toolbar-btn[title=Bookmarks]');
      await page.click('.sftp-bookmark-add');
      await waitToast(page, 'Bookmarked: ' + remote);
      // Names with controls that reorder or break what is shown appear as escapes.
      await writeFile(join(sshd.dir, 'invoice\u202efdp.exe'), 'x');
      await writeFile(join(sshd.dir, 'two\nlines\x1b[31m'), 'x');
      await page.evaluate(([id, d]) => window.tessivaneQuorlApp.sftp.navigate(id, d), [r.id, sshd.dir]);
      const names = await waitFor(
        async () => {
          const n = await page.$$eval(panel + ' .sftp-file-name', (els) => els.map((e) => e.textContent));
          return n.some((x) => x.startsWith('invoice')) && n;
        },
        { what: 'the listing with the odd names' },
      );
      assert.ok(names.includes('invoice\\u202efdp.exe'), names.join(' | '));
      assert.ok(names.includes('two\\u000alines\\u001b[31m'), names.join(' | '));
      assert.ok(!names.some((x) => /[\u0000-\u001f\u202a-\u202e]/.test(x)), 'no raw controls are shown');
      await screenshot(page, 'sftp');
      const key = 'sftp-bookmarks-' + r.id;
      await page.reload();
      await page.waitForFunction(() => window.tessivaneQuorlApp);
      assert.equal(await page.evaluate((k) => localStorage.getItem(k), key), JSON.stringify([remote]));
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
      await sshd.stop();
    }
  });
});
