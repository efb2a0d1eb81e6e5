// The remote folder picker of a file dropped on an SSH terminal, against a real
// sshd: folders only, READ ONLY and NO READ marks from their permission text,
// filtering, keys, "No write permission", Cancel and "Use this folder".
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdir, readFile, chmod, writeFile, stat } from 'node:fs/promises';
import { join } from 'node:path';
import { connectQuick, pageSuite, screenshot, waitFor, waitToast } from './harness.mjs';
import { startSshd } from './peers.mjs';

const { openPage } = pageSuite();

const sshProfile = (sshd) => ({
  protocol: 'ssh', host: '127.0.0.1', port: sshd.port, username: 'root', displayName: 'sshd',
  ssh: { authMethods: ['publickey'], privateKeyPath: sshd.key, hostKeyPolicy: 'accept-new' },
});

const rows = (page) =>
  page.$$eval('.sftp-picker .sftp-picker-row', (r) => r.map((x) => [x.querySelector('.sftp-file-name').textContent, x.querySelector('.sftp-file-meta').textContent, x.classList.contains('is-selected')]));

describe('upload folder picker', () => {
  test('browse, marks, filter, keys, refusal of a read-only folder, cancel and upload', async () => {
    const sshd = await startSshd();
    const { page, context, errors } = await openPage();
    try {
      const base = join(sshd.dir, 'drop');
      for (const [name, mode] of [['alpha', 0o755], ['Beta', 0o755], ['locked', 0o000], ['readonly', 0o555], ['writeonly', 0o333]]) {
        await mkdir(join(base, name), { recursive: true });
        await chmod(join(base, name), mode);
      }
      await writeFile(join(base, 'plain.txt'), 'not a folder');
      const r = await connectQuick(page, sshProfile(sshd));
      assert.ok(r.id, r.error);
      // The SFTP panel's folder is where the picker starts.
      const panel = '#panel-' + r.id;
      await page.evaluate((id) => window.tessivaneQuorlApp.sftp.open(id), r.id);
      await waitFor(() => page.$(panel + ' .sftp-breadcrumb-segment'), { what: 'the first listing' });
      await page.evaluate(([id, p]) => window.tessivaneQuorlApp.sftp.navigate(id, p), [r.id, base]);
      await waitFor(() => page.evaluate((id) => window.tessivaneQuorlApp.sftp.getCwd(id), r.id).then((c) => c === base), { what: 'the panel at ' + base });
      // The panel's breadcrumb keeps each name whole (up to its 100 px), and New folder is a plain "+".
      const cut = await page.$$eval(panel + ' .sftp-breadcrumb-segment', (b) => b.filter((x) => x.clientWidth + 1 < Math.min(x.scrollWidth, 100)).map((x) => x.textContent));
      assert.deepEqual(cut, [], 'segments cut short');
      assert.equal(await page.textContent(panel + ' .sftp-toolbar-btn[title="New folder"]'), '+');
      await page.waitForSelector(panel + ' .sftp-file-row[data-path$="/alpha"]');
      await screenshot(page, 'sftp-panel');

      const drop = () =>
        page.evaluate((id) => {
          window.tessivaneQuorlApp.terminals._showDropDialog(id, [new File(['hello picker\n'], 'up.txt', { type: 'text/plain' })]);
        }, r.id);
      await drop();
      await page.click('.modal button:text-is("Upload to current directory")');
      await waitFor(async () => (await rows(page)).length === 6, { what: 'the folders listed (seen ' + JSON.stringify(await rows(page)) + ')' });
      assert.deepEqual(await rows(page), [
        ['..', '', false],
        ['alpha', '', false],
        ['Beta', '', false],
        ['locked', 'NO READ', false],
        ['readonly', 'READ ONLY', false],
        ['writeonly', 'NO READ', false],
      ]);
      assert.equal(await page.textContent('.sftp-picker-path'), base);
      assert.equal(await page.isEnabled('.sftp-picker-use'), true);
      assert.deepEqual(await page.$$eval('.sftp-picker-legend .sftp-picker-badge', (b) => b.map((x) => x.textContent)), ['READ ONLY', 'NO READ']);
      const crumbs = await page.$$eval('.sftp-picker-breadcrumb > *', (c) => c.map((x) => x.textContent));
      assert.deepEqual(crumbs.slice(0, 2), ['/', 'tmp']);
      assert.equal(crumbs[crumbs.length - 1], 'drop');
      await screenshot(page, 'upload-picker');

      // A read-only folder can be selected but not chosen.
      await page.click('.sftp-picker-row[data-path$="/readonly"]');
      assert.equal(await page.isEnabled('.sftp-picker-use'), false);
      assert.equal(await page.getAttribute('.sftp-picker-use', 'title'), 'No write permission');
      assert.equal(await page.textContent('.sftp-picker-status'), 'No write permission');
      // An unreadable one cannot even be selected.
      await page.click('.sftp-picker-row[data-path$="/locked"]', { force: true });
      assert.equal((await rows(page)).find((x) => x[2])[0], 'readonly');
      // Arrows move through the readable rows, wrapping; the filter narrows the list.
      await page.focus('.sftp-picker-list');
      await page.keyboard.press('ArrowDown');
      assert.equal((await rows(page)).find((x) => x[2])[0], 'alpha');
      await page.keyboard.press('ArrowUp');
      await page.keyboard.press('ArrowUp');
      assert.equal((await rows(page)).find((x) => x[2])[0], 'Beta');
      await page.fill('.sftp-picker-filter', 'ALP');
      assert.deepEqual((await rows(page)).map((x) => x[0]), ['..', 'alpha']);
      await page.fill('.sftp-picker-filter', 'zzz');
      assert.ok(await page.$('.sftp-picker-empty:text-is("No folders found")'));
      await page.fill('.sftp-picker-filter', '');
      // Escape cancels: nothing is uploaded.
      await page.focus('.sftp-picker-list');
      await page.keyboard.press('Escape');
      await waitFor(() => page.evaluate(() => !document.querySelector('.sftp-picker')), { what: 'the picker closed' });

      // Again: open "alpha" by a double click and use it.
      await drop();
      await page.click('.modal button:text-is("Upload to current directory")');
      await waitFor(async () => (await rows(page)).length === 6, { what: 'the folders again' });
      await page.dblclick('.sftp-picker-row[data-path$="/alpha"]');
      await waitFor(async () => (await page.textContent('.sftp-picker-path')) === join(base, 'alpha'), { what: 'alpha opened' });
      await page.click('.sftp-picker-use');
      await waitToast(page, 'Uploaded up.txt');
      assert.equal(await readFile(join(base, 'alpha', 'up.txt'), 'utf8'), 'hello picker\n');
      await assert.rejects(stat(join(base, 'up.txt')));
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
      await sshd.stop();
    }
  });
});
