// The data folder is private from the first start of --serve: the folder
// 0700, the database with its -wal and -shm and every other file 0600.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { DEADLINE, launchBrowser, looseModes, startServe } from './harness.mjs';

test('a first start of --serve leaves the data folder private', { timeout: 4 * DEADLINE }, async () => {
  const server = await startServe();
  const browser = await launchBrowser();
  try {
    const page = await browser.newPage();
    await page.goto(server.url);
    await page.waitForFunction(() => window.tessivaneQuorlApp && window.TessivaneQuorl.hasServiceBridge());
    // Something written: a snippet goes into the database (and its WAL).
    const made = await page.evaluate(() => window.TessivaneQuorl.serviceBridge.CreateSnippet({ name: 'n', command: 'echo' }));
    assert.ok(made && made.id);
    const data = join(server.dir, 'appdata', 'TessivaneQuorl');
    assert.deepEqual(await looseModes(data), []);
  } finally {
    await browser.close();
    await server.stop();
  }
});
