// The workbench mode in Chromium: switching to it, loading a file through
// the dialog, running tools, editing bytes in the hex editor with undo and
// redo, saving, and paging through a large sparse file.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { launchBrowser, screenshot, startServe, waitFor } from './harness.mjs';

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

// A page in the workbench mode; `answers` maps a dialog title to the path typed into it.
async function openWorkbench(answers) {
  const context = await browser.newContext({ viewport: { width: 1400, height: 900 } });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  page.on('dialog', async (d) => {
    const key = Object.keys(answers).find((k) => d.message().includes(k));
    if (key) await d.accept(answers[key]);
    else await d.dismiss();
  });
  await page.goto(server.url);
  await page.waitForFunction(() => window.TessivaneQuorl && window.TessivaneQuorl.hasServiceBridge() && window.tessivaneQuorlApp);
  await page.evaluate(async () => {
    const b = window.TessivaneQuorl.serviceBridge;
    const prefs = await b.GetPreferences();
    prefs.keelmawEnabled = true;
    await b.SavePreferences(prefs);
  });
  // The mode button shows once the page has read the preference.
  await page.reload();
  await page.waitForSelector('#mode-keelmaw:not([hidden])');
  await page.click('#mode-keelmaw');
  assert.equal(await page.evaluate(() => window.tessivaneQuorlApp.mode), 'keelmaw');
  await page.waitForSelector('.keelmaw-tool[data-tool="hex"]');
  return { page, context, errors };
}

const cellCount = (page) => page.evaluate(() => document.querySelectorAll('.keelmaw-hex-cell').length);

describe('workbench', () => {
  test('the mode is refused while the preference is off', async () => {
    const context = await browser.newContext();
    const page = await context.newPage();
    await page.goto(server.url);
    await page.waitForFunction(() => window.tessivaneQuorlApp && window.TessivaneQuorl.hasServiceBridge());
    await page.evaluate(async () => {
      const b = window.TessivaneQuorl.serviceBridge;
      const prefs = await b.GetPreferences();
      prefs.keelmawEnabled = false;
      await b.SavePreferences(prefs);
    });
    await page.reload();
    await page.waitForFunction(() => window.tessivaneQuorlApp && window.tessivaneQuorlApp.state.preferences);
    assert.equal(await page.locator('#mode-keelmaw').isHidden(), true);
    await page.evaluate(() => window.tessivaneQuorlApp.setMode('keelmaw'));
    assert.equal(await page.evaluate(() => window.tessivaneQuorlApp.mode), 'quorl');
    assert.equal(await page.locator('.keelmaw-tool').count(), 0);
    await context.close();
  });

  test('load, run tools, edit bytes, undo, redo and save', async () => {
    const src = join(server.dir, 'sample.bin');
    const bytes = Buffer.alloc(300);
    for (let i = 0; i < bytes.length; i++) bytes[i] = (i * 13) & 0xff;
    bytes.write('MZ hello http://example.org/ ', 40, 'latin1');
    writeFileSync(src, bytes);
    const out = join(server.dir, 'saved.bin');
    const { page, context, errors } = await openWorkbench({ 'Open Binary': src, 'Save Working Copy': out });

    await page.click('.keelmaw-actions .btn-primary');
    await waitFor(() => page.evaluate(() => (document.querySelector('.keelmaw-state-label') || {}).textContent), { what: 'state label' });
    await page.waitForFunction(() => document.querySelector('.keelmaw-state-label').textContent === 'sample.bin · 300 B · clean');
    await waitFor(async () => (await cellCount(page)) === 300, { what: 'hex rows' });
    assert.equal(await page.locator('.keelmaw-hex-cell').first().getAttribute('aria-label'), 'Byte 0x00000000');

    // One tool of each group that renders: a table, cards, a tree, JSON.
    await page.click('.keelmaw-tool[data-tool="hashes"]');
    const sha = createHash('sha256').update(bytes).digest('hex');
    await page.waitForFunction((d) => document.body.innerText.includes(d), sha);
    await page.click('.keelmaw-tool[data-tool="overview"]');
    await page.waitForFunction(() => [...document.querySelectorAll('.keelmaw-card-label')].some((n) => n.textContent === 'Entropy mean'));
    await page.click('.keelmaw-tool[data-tool="strings"]');
    await page.waitForFunction(() => document.body.innerText.includes('http://example.org/'));
    await page.click('.keelmaw-tool[data-tool="transform"]');
    await page.waitForFunction(() => [...document.querySelectorAll('.keelmaw-pill-label')].some((n) => n.textContent === 'steps'));
    await page.click('.keelmaw-tool[data-tool="parse"]');
    await page.waitForFunction(() => document.body.innerText.includes('no parser matched'));
    await screenshot(page, 'keelmaw-tool');

    // Back to the hex editor: type two bytes, undo one, redo it.
    await page.click('.keelmaw-tool[data-tool="hex"]');
    const visible = page.locator('.keelmaw-panel:visible .keelmaw-hex-cell');
    await visible.nth(0).click();
    await page.keyboard.type('41');
    await page.keyboard.type('4');
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => document.querySelector('.keelmaw-panel:not([hidden]) .keelmaw-state-label').textContent.endsWith('modified'));
    const state = () => page.evaluate(() => window.TessivaneQuorl.serviceBridge.KeelmawState());
    await waitFor(async () => (await state()).undoLen === 2, { what: 'two edits' });
    assert.equal((await state()).previewHex[0].bytes.slice(0, 2).join(' '), '41 04');

    await page.locator('.keelmaw-panel:visible button', { hasText: 'Undo' }).click();
    await waitFor(async () => (await state()).undoLen === 1, { what: 'undo' });
    await waitFor(async () => (await visible.nth(1).inputValue()) === bytes[1].toString(16).padStart(2, '0'), { what: 'undone cell' });
    await page.locator('.keelmaw-panel:visible button', { hasText: 'Redo' }).click();
    await waitFor(async () => (await visible.nth(1).inputValue()) === '04', { what: 'redone cell' });
    await screenshot(page, 'keelmaw-hex');

    await page.click('.keelmaw-actions .btn-secondary');
    await waitFor(() => {
      try {
        return readFileSync(out).length === 300;
      } catch {
        return false;
      }
    }, { what: 'the saved file' });
    const want = Buffer.from(bytes);
    want[0] = 0x41;
    want[1] = 0x04;
    writeFileSync(join(server.dir, 'want.bin'), want);
    execFileSync('cmp', [out, join(server.dir, 'want.bin')]);
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('every tool group renders, the hex editor pastes and searches', async () => {
    const src = join(server.dir, 'groups.bin');
    execFileSync('sh', ['-c', 'printf "MZ start http://example.org/a " > "$1"; printf "hello" | gzip -c >> "$1"; printf " MZ again MZ" >> "$1"', 'sh', src]);
    const cmpFile = join(server.dir, 'other.bin');
    writeFileSync(cmpFile, Buffer.from('NZ start http://example.org/b'));
    const tone = join(server.dir, 'tone.wav');
    execFileSync('sox', ['-n', '-r', '8000', '-c', '1', tone, 'synth', '0.3', 'sine', '440']);
    const zip = join(server.dir, 'groups.case.zip');
    const { page, context, errors } = await openWorkbench({ 'Open Binary': src, 'Open Compare Binary': cmpFile, 'Export Keelmaw Case': zip });
    await page.click('.keelmaw-actions .btn-primary');
    await page.waitForFunction(() => document.querySelector('.keelmaw-state-label').textContent.startsWith('groups.bin'));
    const panel = '.keelmaw-panel:visible';
    const open = (id) => page.click('.keelmaw-tool[data-tool="' + id + '"]');

    await open('search'); // Find: runs on opening with the query MZ
    await page.waitForFunction(() => [...document.querySelectorAll('.keelmaw-pill')].some((n) => n.textContent === 'hits3'));
    await open('carve'); // Recover
    await page.waitForSelector(panel + ' .keelmaw-table, ' + panel + ' .keelmaw-muted');
    await open('scrydle'); // Advanced
    await page.waitForFunction(() => [...document.querySelectorAll('.keelmaw-pill-label')].some((n) => n.textContent === 'scanned'));
    await open('diff'); // Compare: loads the compare file through its dialog first
    await page.locator(panel + ' .keelmaw-run').click();
    await page.waitForFunction(() => [...document.querySelectorAll('.keelmaw-pill-label')].some((n) => n.textContent === 'regionCount'));
    await open('case'); // Case
    await page.locator(panel + ' .keelmaw-run').click();
    await waitFor(() => page.evaluate(() => document.body.innerText.includes('groups.case.zip')), { what: 'case result' });
    const listing = execFileSync('unzip', ['-l', zip]).toString();
    for (const name of ['manifest.json', 'working.bin', 'overview.json', 'patches.json']) assert.match(listing, new RegExp(name));

    // Hex editor: paste three bytes, then search and step through the hits.
    await open('hex');
    const cells = page.locator(panel + ' .keelmaw-hex-cell');
    await waitFor(async () => (await cells.count()) > 40, { what: 'hex rows' });
    await cells.nth(15).focus();
    await page.evaluate(() => {
      const cell = document.activeElement;
      const data = new DataTransfer();
      data.setData('text/plain', '0x41 0x42 43');
      cell.dispatchEvent(new ClipboardEvent('paste', { clipboardData: data, bubbles: true, cancelable: true }));
    });
    const state = () => page.evaluate(() => window.TessivaneQuorl.serviceBridge.KeelmawState());
    await waitFor(async () => (await state()).undoLen === 3, { what: 'three pasted bytes' });
    const row = (await state()).previewHex;
    assert.equal(row[1].bytes[7], '41'); // offset 15
    assert.equal(row[2].bytes[0], '42'); // the next row goes on
    assert.equal(row[2].bytes[1], '43');

    await page.locator(panel + ' button', { hasText: 'Search' }).click();
    await page.waitForSelector('.keelmaw-search-modal.is-visible');
    await page.fill('.keelmaw-search-modal input[name="query"]', 'MZ');
    await page.keyboard.press('Enter');
    await page.waitForSelector('.keelmaw-search-modal', { state: 'detached' });
    await waitFor(async () => (await page.locator(panel + ' .is-search-hit').count()) === 2, { what: 'first hit marked' });
    const firstOffset = async () => page.locator(panel + ' .is-search-hit').first().getAttribute('data-offset');
    assert.equal(await firstOffset(), '0');
    await page.locator(panel + ' button', { hasText: 'Next' }).click();
    await waitFor(async () => (await firstOffset()) !== '0', { what: 'second hit' });
    await page.locator(panel + ' button', { hasText: 'Prev' }).click();
    await waitFor(async () => (await firstOffset()) === '0', { what: 'back to the first hit' });
    await screenshot(page, 'keelmaw-search');

    // Audio: the spectrogram of a WAV renders as a picture.
    await page.evaluate((p) => window.TessivaneQuorl.serviceBridge.KeelmawLoadFile(p, false), tone);
    await open('spectrogram-view');
    await page.waitForSelector(panel + ' img.keelmaw-spectrogram');
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('a 6 GiB sparse file pages to its end holding one page of rows', async () => {
    const big = join(server.dir, 'sparse.img');
    execFileSync('truncate', ['-s', '6G', big]);
    const { page, context, errors } = await openWorkbench({ 'Open Binary': big });
    await page.click('.keelmaw-actions .btn-primary');
    await page.waitForFunction(() => document.querySelector('.keelmaw-state-label').textContent.startsWith('sparse.img · 6.00 GB'));
    await waitFor(async () => (await cellCount(page)) === 2048, { what: 'first page' });
    const size = 6 * 1024 ** 3;
    const grid = page.locator('.keelmaw-panel:visible .keelmaw-hex-grid');
    // Wheel paging: each page replaces the rows.
    await grid.hover();
    for (let i = 0; i < 3; i++) {
      await page.mouse.wheel(0, 100000);
      await page.waitForTimeout(50);
    }
    await waitFor(async () => {
      const first = await page.locator('.keelmaw-panel:visible .keelmaw-hex-offset').first().textContent();
      return first !== '0x00000000';
    }, { what: 'the next page' });
    assert.ok((await cellCount(page)) <= 2048);
    // Jump to the end through the start box.
    const start = page.locator('.keelmaw-panel:visible .keelmaw-hex-start');
    await start.fill(String(size - 2048));
    await start.dispatchEvent('change');
    await waitFor(async () => (await page.locator('.keelmaw-panel:visible .keelmaw-hex-offset').last().textContent()) ===
      '0x' + (size - 16).toString(16).padStart(8, '0'), { what: 'the last row' });
    assert.equal(await cellCount(page), 2048);
    await screenshot(page, 'keelmaw-sparse');
    assert.deepEqual(errors, []);
    await context.close();
  });
});

describe('workbench at the edge of its resources', () => {
  test('a burst of 200 tool runs in a small address space: some fail with a clear error, the program goes on', async () => {
    // 1 GiB holds far fewer than the workers the burst asks for (each
    // thread's stack alone takes 8 MiB of it).
    const small = await startServe({ addressSpace: 1 << 30 });
    try {
      const file = join(small.dir, 'blob.bin');
      writeFileSync(file, Buffer.alloc(8 << 20, 0x5a));
      const context = await browser.newContext();
      const page = await context.newPage();
      await page.goto(small.url);
      await page.waitForFunction(() => window.tessivaneQuorlApp && window.tessivaneQuorlApp.started);
      const out = await page.evaluate(async (path) => {
        const b = window.TessivaneQuorl.serviceBridge;
        await b.KeelmawLoadFile(path, false);
        const runs = await Promise.allSettled(Array.from({ length: 200 }, () => b.KeelmawRunTool('hashes', {})));
        const sums = new Set(runs.filter((r) => r.status === 'fulfilled').map((r) => r.value.sha256));
        const errors = [...new Set(runs.filter((r) => r.status === 'rejected').map((r) => String(r.reason)))];
        return { ok: runs.filter((r) => r.status === 'fulfilled').length, sums: [...sums], errors, after: await b.GetAppInfo() };
      }, file);
      assert.ok(out.ok > 0 && out.ok < 200, out.ok + ' of 200 runs succeeded');
      assert.deepEqual(out.sums, [createHash('sha256').update(readFileSync(file)).digest('hex')]);
      for (const e of out.errors) assert.match(e, /^(cannot start a worker for the call|KeelmawRunTool: out of (memory|resources))/);
      assert.ok(out.after && out.after.version, 'the program still answers');
      assert.ok(small.alive(), 'the program ended: ' + small.errors());
      await context.close();
    } finally {
      await small.stop();
    }
  });
});
