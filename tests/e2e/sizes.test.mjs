// Sizes and places the dialog styles give, checked where a later rule used to
// win: the recording player, the confirmation dialogs, the command palette,
// and toasts that leave the tab bar's buttons free.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { DEADLINE, pageSuite, screenshot, waitFor } from './harness.mjs';

const { openPage } = pageSuite();

const box = (page, sel) =>
  page.evaluate((s) => {
    const e = document.querySelector(s);
    if (!e) return null;
    const r = e.getBoundingClientRect();
    return { left: r.left, top: r.top, width: Math.round(r.width), height: Math.round(r.height), right: r.right, bottom: r.bottom };
  }, sel);

describe('sizes', () => {
  test('the player is 90 % of the window up to 900 px, so a 90-column recording does not wrap', async () => {
    const { page, context, errors } = await openPage();
    // A real recording of a local shell with a 90-character line.
    const line = '0'.repeat(89) + '7';
    const recId = await page.evaluate(async ([deadline, want]) => {
      const b = window.TessivaneQuorl.serviceBridge;
      let out = '';
      window.QuorlShell.on('session:data', (p) => (out += atob(p.data || '')));
      const info = await b.ConnectLocal();
      const end = Date.now() + deadline;
      const until = async (cond, what) => {
        while (!(await cond())) {
          if (Date.now() > end) throw new Error('timed out waiting for ' + what + '; the shell wrote ' + JSON.stringify(out.slice(-300)));
          await new Promise((r) => setTimeout(r, 50));
        }
      };
      // The shell is started after ConnectLocal answers; a recording needs it running.
      await until(async () => ((await b.ListSessions()) || []).find((x) => x.id === info.id)?.state === 'connected', 'the local shell to connect');
      await b.StartRecording(info.id, 100, 24);
      await b.WriteSession(info.id, btoa('printf "%090d\\n" 7\r'));
      await until(() => out.includes(want + '\r\n'), 'the 90-column line');
      await b.StopRecording(info.id);
      await b.DisconnectSession(info.id);
      return info.id;
    }, [DEADLINE, line]);
    const rec = await page.evaluate((id) => window.TessivaneQuorl.serviceBridge.GetRecording(id), recId);
    assert.ok(rec.events.some((e) => e[1] === 'o' && e[2].includes(line)), 'the line is in the recording: ' + JSON.stringify(rec.events.slice(-4)));
    for (const [w, h, expect] of [[1280, 800, 900], [800, 700, 720]]) {
      await page.setViewportSize({ width: w, height: h });
      await page.evaluate((id) => window.tessivaneQuorlApp.recordings.playback(id), recId);
      await waitFor(async () => {
        const b = await box(page, '.modal-playback');
        return b && b.width === expect;
      }, { what: 'a player ' + expect + ' px wide at ' + w + ' (seen ' + JSON.stringify(await box(page, '.modal-playback')) + ')' });
      const cols = await waitFor(() => page.evaluate(() => {
        const p = [...window.tessivaneQuorlApp.recordings._players][0];
        return p && p.term && p.term.cols !== 100 ? p.term.cols : null;
      }), { what: 'the player fitted' });
      if (w === 1280) {
        assert.ok(cols >= 90, 'the fitted player has ' + cols + ' columns');
        // Played to its end, the line stands on one row of the player.
        let rows = [];
        await waitFor(
          async () => {
            rows = await page.evaluate(() => {
              const p = [...window.tessivaneQuorlApp.recordings._players][0];
              return p.playing || p.index < p.events.length ? null : window.TessivaneQuorl.TerminalManager.bufferLines(p.term);
            });
            return rows && rows.includes(line);
          },
          { what: 'the 90-column line on one row', seen: () => JSON.stringify(rows) },
        );
        await screenshot(page, 'player');
      }
      await page.evaluate(() => [...window.tessivaneQuorlApp.recordings._players].forEach((p) => p.close()));
      await waitFor(() => page.evaluate(() => !document.querySelector('.modal-playback')), { what: 'the player closed' });
    }
    await page.evaluate((id) => window.TessivaneQuorl.serviceBridge.DeleteRecording(id), recId);
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('a confirmation dialog is 400 px with its message centred and at most 300 px', async () => {
    const { page, context, errors } = await openPage();
    await page.evaluate(() =>
      window.tessivaneQuorlApp.sftp._confirm(
        { title: 'Delete 12 Items', message: ['Permanently delete ', Object.assign(document.createElement('strong'), { textContent: '12 selected items with rather long names to wrap' }), '?'], action: 'Delete All', danger: true },
        () => {},
      ),
    );
    await waitFor(async () => (await box(page, '.confirm-dialog')) && (await page.evaluate(() => getComputedStyle(document.querySelector('.confirm-dialog')).opacity)) === '1', { what: 'the confirmation shown' });
    const d = await box(page, '.confirm-dialog');
    const m = await box(page, '.confirm-dialog .confirm-dialog-message');
    assert.equal(d.width, 400);
    assert.ok(m.width <= 300, 'message ' + m.width + ' px');
    assert.ok(Math.abs(m.left + m.width / 2 - (d.left + d.width / 2)) < 2, 'message centred');
    assert.equal(await page.evaluate(() => getComputedStyle(document.querySelector('.confirm-dialog .modal-body')).textAlign), 'center');
    await screenshot(page, 'tq-confirm');
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('the palette: 520 px or the window less 32 px, centred, 20 % down, over the whole window; Ctrl (not ⌘) on Linux', async () => {
    const { page, context, errors } = await openPage();
    for (const [w, h] of [[1280, 800], [500, 600]]) {
      await page.setViewportSize({ width: w, height: h });
      await page.evaluate(() => window.tessivaneQuorlApp.commandPalette.open());
      const p = await box(page, '.palette');
      const at = w + 'x' + h + ': ' + JSON.stringify(p);
      assert.equal(p.width, Math.min(520, w - 32), at);
      assert.ok(Math.abs(p.left + p.width / 2 - w / 2) <= 1, 'centred, ' + at);
      assert.ok(Math.abs(p.top - 0.2 * h) <= 1, '20 % down, ' + at);
      assert.ok(p.height > 0 && p.height <= 400 && p.bottom <= h, at);
      // The overlay lies over everything else: the window's corners (sidebar,
      // tab bar, status bar) and a point beside the panel are the overlay's.
      const hits = await page.evaluate(() => {
        const r = document.querySelector('.palette').getBoundingClientRect();
        const points = [[1, 1], [innerWidth - 2, 1], [1, innerHeight - 2], [innerWidth - 2, innerHeight - 2], [r.left - 4 > 0 ? r.left - 4 : 1, r.top + 10]];
        return points.map(([x, y]) => (document.elementFromPoint(x, y) || {}).className);
      });
      assert.deepEqual(hits, Array(5).fill('palette-overlay'), at);
      if (w === 1280) {
        const chips = await page.$$eval('.palette-item-shortcut', (c) => c.map((x) => x.textContent));
        assert.ok(chips.includes('Ctrl+N') && chips.includes('Ctrl+Shift+Tab'), chips.join());
        assert.ok(!chips.some((c) => c.includes('⌘')), chips.join());
        await screenshot(page, 'palette-' + w);
      }
      await page.keyboard.press('Escape');
      await waitFor(() => page.evaluate(() => !document.querySelector('.palette-overlay')), { what: 'the palette closed' });
    }
    assert.equal(await page.textContent('#btn-command-palette'), 'Ctrl+K');
    assert.equal(await page.getAttribute('#btn-command-palette', 'title'), 'Command Palette (Ctrl+K)');
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('toasts leave the tab bar buttons and a pane close button free; the page never scrolls', async () => {
    const { page, context, errors } = await openPage();
    await page.evaluate(() => {
      const n = window.tessivaneQuorlApp.notifications;
      for (let i = 0; i < 3; i++) n.error('a long error message that takes the whole width of a toast ' + i);
    });
    for (const sel of ['#btn-new-tab', '#btn-broadcast']) {
      const free = await page.evaluate((s) => {
        const r = document.querySelector(s).getBoundingClientRect();
        const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
        return hit === document.querySelector(s) || document.querySelector(s).contains(hit);
      }, sel);
      assert.ok(free, sel + ' is not covered by a toast');
    }
    const t = await box(page, '.notification');
    // A pane's close button sits 4 px below the tab bar, 18 px high.
    assert.ok(t.top >= 44 + 4 + 18, 'toasts start below the pane close buttons: ' + t.top);
    await screenshot(page, 'tq-toasts');
    for (const [w, h] of [[1024, 600], [800, 500], [640, 420]]) {
      await page.setViewportSize({ width: w, height: h });
      const over = await page.evaluate(() => [document.documentElement.scrollHeight - innerHeight, document.documentElement.scrollWidth - innerWidth, scrollY]);
      assert.deepEqual(over, [0, 0, 0], 'no page scroll at ' + w + 'x' + h);
    }
    assert.deepEqual(errors, []);
    await context.close();
  });
});
