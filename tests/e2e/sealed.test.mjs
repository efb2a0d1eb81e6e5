// Stored secrets whose key is away: the editor says why a field is
// unavailable, a save of the profile keeps the sealed value as it is, and
// the value reads back once the key is there again.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { rename, rm } from 'node:fs/promises';
import { join } from 'node:path';
import { DEADLINE, launchBrowser, screenshot, startServe, waitFor, waitToast } from './harness.mjs';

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
    const notes = await page.$$eval('.form-unavailable > span', (els) => els.map((e) => e.textContent));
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
    assert.match(refused, /no new key is made while sealed secrets are stored; to save new secrets, clear the ones no key opens: "Behind proxy, renamed" ssh\.totpSecret, ssh\.proxyPassword$/);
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

// No session bus in these runs: the key stays in the file beside the database.
const NO_BUS = { DBUS_SESSION_BUS_ADDRESS: 'unix:path=/nonexistent/tq-no-bus' };

async function createSealed(page, id, name) {
  await page.evaluate(async ([pid, displayName]) => {
    const ns = window.TessivaneQuorl;
    const p = ns.ProfileEditor.newProfile('ssh');
    Object.assign(p, { id: pid, displayName, host: 'h.example.org', port: 22, username: 'u', folder: 'Sealed' });
    Object.assign(p.ssh, { proxyType: 'socks5', proxyHost: '127.0.0.1', proxyPort: 1080, proxyUsername: 'pu', proxyPassword: 'proxy-secret', totpSecret: 'JBSWY3DPEHPK3PXP' });
    await ns.serviceBridge.CreateProfile(p);
  }, [id, name]);
}

async function openEditor(page, id) {
  await page.waitForSelector('#sidebar-profiles .sidebar-item[data-profile-id="' + id + '"]');
  await page.evaluate((pid) => window.tessivaneQuorlApp.profileEditor.openEdit(pid), id);
  await page.waitForSelector('.drawer.is-visible');
}

const saveButton = (page) => page.locator('.drawer-footer button', { hasText: /^Save$/ });

test('the key comes back between the read and the save: neither the editor nor a bulk tag edit erases a secret', { timeout: 4 * DEADLINE }, async () => {
  const browser = await launchBrowser();
  let srv = await startServe({ env: NO_BUS });
  const dir = srv.dir;
  const keyFile = join(dir, 'appdata', 'TessivaneQuorl', 'quorl-field.key');
  try {
    let { page, context } = await openPage(browser, srv);
    await createSealed(page, ID, 'Behind proxy');
    await context.close();
    await srv.stop({ keep: true });

    // The page reads while the key is away; the key is back before the save.
    await rename(keyFile, keyFile + '.away');
    srv = await startServe({ dir, env: NO_BUS });
    ({ page, context } = await openPage(browser, srv));
    await openEditor(page, ID);
    assert.equal((await page.$$('.form-unavailable')).length, 2);
    await rename(keyFile + '.away', keyFile);
    await waitFor(async () => !(await call(page, 'GetProfile', ID)).unavailableSecrets, { what: 'the key to be found again' });
    await page.fill('[name="displayName"]', 'Behind proxy, renamed');
    await saveButton(page).click();
    await waitToast(page, 'Profile updated');
    let saved = await call(page, 'GetProfile', ID);
    assert.equal(saved.displayName, 'Behind proxy, renamed');
    assert.equal(saved.ssh.proxyPassword, 'proxy-secret');
    assert.equal(saved.ssh.totpSecret, 'JBSWY3DPEHPK3PXP');
    await context.close();
    await srv.stop({ keep: true });

    // The same for a bulk tag edit of the list the page read while the key was away.
    await rename(keyFile, keyFile + '.away');
    srv = await startServe({ dir, env: NO_BUS });
    ({ page, context } = await openPage(browser, srv));
    const item = '#sidebar-profiles .sidebar-item[data-profile-id="' + ID + '"]';
    await page.waitForSelector(item);
    assert.ok(await page.evaluate((id) => !!window.tessivaneQuorlApp.state.getProfile(id).unavailableSecrets, ID));
    await rename(keyFile + '.away', keyFile);
    await waitFor(async () => !(await call(page, 'GetProfile', ID)).unavailableSecrets, { what: 'the key to be found again' });
    await page.click(item, { modifiers: ['Control'] });
    await page.click('.sidebar-bulk-bar >> text=Tags');
    await page.fill('.modal input', 'bulk');
    await page.click('.modal-footer >> text=Add Tags');
    await waitFor(async () => (await call(page, 'GetProfile', ID)).tags.includes('bulk'), { what: 'the tag to be stored' });
    saved = await call(page, 'GetProfile', ID);
    assert.equal(saved.ssh.proxyPassword, 'proxy-secret');
    assert.equal(saved.ssh.totpSecret, 'JBSWY3DPEHPK3PXP');
    // The list now holds the profile as stored.
    const cached = await page.evaluate((id) => window.tessivaneQuorlApp.state.getProfile(id), ID);
    assert.equal(cached.unavailableSecrets, undefined);
    assert.equal(cached.ssh.proxyPassword, 'proxy-secret');
    await context.close();
  } finally {
    await browser.close();
    await srv.stop({ keep: true });
    await rm(dir, { recursive: true, force: true });
  }
});

test('a key gone for good: a value is cleared from the editor, the rest only after confirming, then a new secret saves', { timeout: 4 * DEADLINE }, async () => {
  const browser = await launchBrowser();
  let srv = await startServe({ env: NO_BUS });
  const dir = srv.dir;
  const keyFile = join(dir, 'appdata', 'TessivaneQuorl', 'quorl-field.key');
  const OTHER = 'dddddddd-4444-4444-8444-444444444444';
  try {
    let { page, context } = await openPage(browser, srv);
    await createSealed(page, ID, 'Behind proxy');
    await createSealed(page, OTHER, 'Second');
    await context.close();
    await srv.stop({ keep: true });
    await rm(keyFile);

    srv = await startServe({ dir, env: NO_BUS });
    ({ page, context } = await openPage(browser, srv));
    // "Clear" on the one-time-code note empties that value at the save.
    await openEditor(page, ID);
    await page.locator('.form-unavailable[data-secret="ssh.proxyPassword"]').scrollIntoViewIfNeeded();
    await screenshot(page, 'unavailable-with-clear');
    await page.click('.form-unavailable[data-secret="ssh.totpSecret"] .unavailable-clear');
    assert.equal(await page.textContent('.form-cleared'), 'The stored value is removed when you save.');
    await saveButton(page).click();
    await waitToast(page, 'Profile updated');
    let got = await call(page, 'GetProfile', ID);
    assert.equal(got.ssh.totpSecret, '');
    assert.deepEqual(Object.keys(got.unavailableSecrets), ['ssh.proxyPassword']);

    // A new secret: refused, and the page offers to clear what the lost key sealed.
    await openEditor(page, ID);
    await page.fill('[name="ssh.proxyPassword"]', 'new-secret');
    await saveButton(page).click();
    const dialog = page.locator('.modal.is-visible', { hasText: 'Clear Unreadable Secrets' });
    await dialog.waitFor();
    const listed = await dialog.locator('.unreadable-secrets li').allTextContents();
    assert.deepEqual(listed, ['Behind proxy: Proxy Password', 'Second: TOTP secret, Proxy Password']);
    assert.match(await dialog.textContent(), /These 3 secrets cannot be recovered without that key/);
    assert.match(await dialog.textContent(), /This cannot be undone/);
    await screenshot(page, 'clear-unreadable-secrets');
    // Declined: nothing is cleared and the save fails, naming the values.
    await dialog.locator('button', { hasText: 'Cancel' }).click();
    await waitToast(page, /^Save failed: .*no new key is made while sealed secrets are stored; to save new secrets, clear the ones no key opens: "Behind proxy" ssh\.proxyPassword; "Second" ssh\.totpSecret, ssh\.proxyPassword$/);
    assert.equal((await call(page, 'ListUnreadableSecrets')).length, 3);
    assert.ok(await page.$('.drawer.is-visible'));

    // Confirmed: the three are cleared and the save goes through under a new key.
    await saveButton(page).click();
    await dialog.waitFor();
    await dialog.locator('button', { hasText: 'Clear 3 Secrets' }).click();
    await waitToast(page, 'Profile updated');
    assert.deepEqual(await call(page, 'ListUnreadableSecrets'), []);
    got = await call(page, 'GetProfile', ID);
    assert.equal(got.ssh.proxyPassword, 'new-secret');
    assert.equal(got.unavailableSecrets, undefined);
    const second = await call(page, 'GetProfile', OTHER);
    assert.equal(second.ssh.proxyPassword, '');
    assert.equal(second.ssh.proxyUsername, 'pu');
    await context.close();
    await srv.stop({ keep: true });

    // A later run reads the new secret back with the new key.
    srv = await startServe({ dir, env: NO_BUS });
    ({ page, context } = await openPage(browser, srv));
    got = await call(page, 'GetProfile', ID);
    assert.equal(got.ssh.proxyPassword, 'new-secret');
    assert.equal(got.unavailableSecrets, undefined);
    await context.close();
  } finally {
    await browser.close();
    await srv.stop({ keep: true });
    await rm(dir, { recursive: true, force: true });
  }
});
