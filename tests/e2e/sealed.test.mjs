// Stored secrets whose key is away: the editor says why a field is
// unavailable, a save of the profile keeps the sealed value as it is, and
// the value reads back once the key is there again.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { rename, rm } from 'node:fs/promises';
import { join } from 'node:path';
import { DEADLINE, launchBrowser, screenshot, startServe, waitFor } from './harness.mjs';

const ID = 'cccccccc-3333-4333-8333-333333333333';

async function openPage(browser, srv) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 900 } });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  await page.goto(srv.url);
  await page.waitForFunction(() => window.TessivaneQuorl && window.TessivaneQuorl.hasServiceBridge() && window.tessivaneQuorlApp);
  return { page, context, errors };
}

const call = (page, method, ...args) => page.evaluate(([m, a]) => window.TessivaneQuorl.serviceBridge[m](...a), [method, args]);

test('a secret whose key is away is shown as unavailable, kept by a save, and read back later', { timeout: 4 * DEADLINE }, async () => {
  // No session bus: the key stays in the file beside the database.
  const env = { DBUS_SESSION_BUS_ADDRESS: 'unix:path=/nonexistent/tq-no-bus' };
  const browser = await launchBrowser();
  let srv = await startServe({ env });
  const dir = srv.dir;
  const keyFile = join(dir, 'appdata', 'TessivaneQuorl', 'quorl-field.key');
  try {
    let { page, context } = await openPage(browser, srv);
    await page.evaluate(async (id) => {
      const ns = window.TessivaneQuorl;
      const p = ns.ProfileEditor.newProfile('ssh');
      Object.assign(p, { id, displayName: 'Behind proxy', host: 'h.example.org', port: 22, username: 'u' });
      Object.assign(p.ssh, { proxyType: 'socks5', proxyHost: '127.0.0.1', proxyPort: 1080, proxyUsername: 'pu', proxyPassword: 'proxy-secret', totpSecret: 'JBSWY3DPEHPK3PXP' });
      await ns.serviceBridge.CreateProfile(p);
    }, ID);
    await context.close();
    await srv.stop({ keep: true });

    // The key is taken away; the next start cannot open the two secrets.
    await rename(keyFile, keyFile + '.away');
    srv = await startServe({ dir, env });
    ({ page, context } = await openPage(browser, srv));
    const read = await call(page, 'GetProfile', ID);
    assert.equal(read.ssh.proxyPassword, '');
    assert.deepEqual(Object.keys(read.unavailableSecrets).sort(), ['ssh.proxyPassword', 'ssh.totpSecret']);
    await page.waitForSelector('#sidebar-profiles .sidebar-item[data-profile-id="' + ID + '"]');
    await page.evaluate((id) => window.tessivaneQuorlApp.profileEditor.openEdit(id), ID);
    await page.waitForSelector('.drawer.is-visible');
    const field = page.locator('[name="ssh.proxyPassword"]');
    assert.equal(await field.getAttribute('placeholder'), 'Unavailable (kept as stored)');
    assert.equal(await field.inputValue(), '');
    const notes = await page.$$eval('.form-unavailable', (els) => els.map((e) => e.textContent));
    assert.equal(notes.length, 2, notes.join(' | '));
    for (const n of notes) {
      assert.match(n, /^Stored value unavailable: sealed with a key that cannot be reached now \(.*the key file quorl-field\.key holds no key\)\. Leave this empty to keep it as stored\.$/);
    }
    await field.scrollIntoViewIfNeeded();
    await screenshot(page, 'unavailable-secret');

    // Saved with another name, as the user would: the sealed values stay.
    await page.fill('[name="displayName"]', 'Behind proxy, renamed');
    await page.locator('.drawer-footer button', { hasText: /^Save$/ }).click();
    await waitFor(async () => (await page.$$eval('.notification-message', (els) => els.map((e) => e.textContent))).includes('Profile updated'), { what: 'the update toast' });
    const saved = await call(page, 'GetProfile', ID);
    assert.equal(saved.displayName, 'Behind proxy, renamed');
    assert.ok(saved.unavailableSecrets['ssh.proxyPassword']);
    // And a new secret is refused rather than sealed under a new key.
    const refused = await page.evaluate(async (id) => {
      const ns = window.TessivaneQuorl;
      const p = ns.ProfileEditor.newProfile('ssh');
      Object.assign(p, { displayName: 'Another', host: 'x.example.org', port: 22, username: 'u' });
      Object.assign(p.ssh, { proxyType: 'socks5', proxyHost: '127.0.0.1', proxyPort: 1080, proxyPassword: 'p' });
      try {
        await ns.serviceBridge.CreateProfile(p);
        return '';
      } catch (e) {
        return String(e && e.message ? e.message : e);
      }
    }, ID);
    assert.match(refused, /no new key is made while sealed secrets are stored$/);
    await context.close();
    await srv.stop({ keep: true });

    // The key is back: both secrets read as they were written.
    await rename(keyFile + '.away', keyFile);
    srv = await startServe({ dir, env });
    ({ page, context } = await openPage(browser, srv));
    const back = await call(page, 'GetProfile', ID);
    assert.equal(back.unavailableSecrets, undefined);
    assert.equal(back.ssh.proxyPassword, 'proxy-secret');
    assert.equal(back.ssh.totpSecret, 'JBSWY3DPEHPK3PXP');
    assert.equal(back.displayName, 'Behind proxy, renamed');
    await context.close();
  } finally {
    await browser.close();
    await srv.stop({ keep: true });
    await rm(dir, { recursive: true, force: true });
  }
});
