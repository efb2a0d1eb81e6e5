// Profiles in the page: the sidebar, the editor for every protocol, and the
// vault, host-key, SSH-key and encrypted export/import dialogs, against the
// real back end on a temporary data folder.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { launchBrowser, startServe, toastsShown, waitFor } from './harness.mjs';

const MARKUP = '<img src=x onerror=alert(1)>';

let server;
let browser;

before(async () => {
  server = await startServe({ home: true });
  browser = await launchBrowser();
});

after(async () => {
  if (browser) await browser.close();
  if (server) await server.stop();
});

async function openPage(srv = server) {
  const context = await browser.newContext();
  const page = await context.newPage();
  const errors = [];
  const dialogs = [];
  page.on('pageerror', (e) => errors.push(e.message));
  page.on('dialog', (d) => {
    dialogs.push(d.message());
    if (page._answer) page._answer(d);
    else d.dismiss();
  });
  await page.goto(srv.url);
  await page.waitForFunction(() => window.TessivaneQuorl && window.TessivaneQuorl.hasServiceBridge() && window.tessivaneQuorlApp);
  await page.waitForSelector('#sidebar-profiles .sidebar-item-local');
  return { page, context, errors, dialogs };
}

const call = (page, method, ...args) =>
  page.evaluate(([m, a]) => window.TessivaneQuorl.serviceBridge[m](...a), [method, args]);

async function clearProfiles(page) {
  for (const p of await call(page, 'ListProfiles')) await call(page, 'DeleteProfile', p.id);
  await page.evaluate(() => window.tessivaneQuorlApp.loadProfiles());
}

async function seed(page, profiles) {
  await page.evaluate(async (list) => {
    const ns = window.TessivaneQuorl;
    for (const fields of list) {
      const p = ns.ProfileEditor.newProfile(fields.protocol || 'ssh');
      Object.assign(p, { username: 'u', port: 22 }, fields);
      await ns.serviceBridge.CreateProfile(p);
    }
    await window.tessivaneQuorlApp.loadProfiles();
  }, profiles);
}

async function openNew(page, protocol) {
  await page.click('#btn-new-connection');
  await page.waitForSelector('.drawer.is-visible');
  if (protocol && protocol !== 'ssh') {
    await page.click('.drawer-proto-tab[data-protocol="' + protocol + '"]');
    await page.waitForSelector('.drawer-proto-tab.active[data-protocol="' + protocol + '"]');
  }
}

const button = (page, name) => page.locator('.drawer-footer button', { hasText: new RegExp('^' + name.replace(/[&]/g, '\\$&') + '$') });
const toasts = (page) => page.$$eval('.notification-message', (els) => els.map((e) => e.textContent));
async function lastToast(page, re) {
  return waitFor(async () => (await toasts(page)).find((t) => re.test(t)), { what: 'a toast matching ' + re });
}
const sectionTitles = (page) => page.$$eval('#sidebar-profiles .sidebar-section-title', (els) => els.map((e) => e.textContent));
const itemNames = (page, key) =>
  page.$$eval('#sidebar-profiles .sidebar-section[data-section="' + key + '"] .sidebar-item-name', (els) => els.map((e) => e.textContent));

describe('profile editor', () => {
  test('one profile of each protocol is created through the editor and read back', async () => {
    const { page, context, errors } = await openPage();
    await clearProfiles(page);

    await openNew(page, 'ssh');
    assert.equal(await page.inputValue('[name="port"]'), '22');
    assert.equal(await page.inputValue('[name="ssh.authMethods"]'), 'publickey, password, keyboard-interactive');
    assert.equal(await page.inputValue('[name="ssh.hostKeyPolicy"]'), 'ask');
    await page.fill('[name="displayName"]', 'web ssh');
    await page.fill('[name="host"]', 'ssh.example.org');
    await page.fill('[name="username"]', 'deploy');
    await page.fill('[name="folder"]', '  Production ');
    await page.fill('[name="tags"]', 'prod, , linux');
    await page.fill('[name="ssh.envVarsText"]', 'A=1\n=x\nB = two words');
    await page.selectOption('[name="ssh.hostKeyPolicy"]', 'strict');
    await button(page, 'Create').click();
    await lastToast(page, /^Profile created$/);

    await openNew(page, 'telnet');
    assert.equal(await page.inputValue('[name="port"]'), '23');
    await page.fill('[name="displayName"]', 'router telnet');
    await page.fill('[name="host"]', '10.0.0.1');
    await page.check('[name="telnet.localEcho"]');
    await page.selectOption('[name="telnet.lineEnding"]', 'lf');
    await button(page, 'Create').click();
    await waitFor(async () => (await call(page, 'ListProfiles')).length === 2, { what: 'the telnet profile' });

    await openNew(page, 'raw');
    await page.fill('[name="displayName"]', 'raw probe');
    await page.fill('[name="host"]', '10.0.0.2');
    await page.fill('[name="port"]', '7000');
    await page.click('text=+ Add Preset');
    await page.fill('[name="preset-0-name"]', 'ping');
    await page.fill('[name="preset-0-payload"]', '50494e47');
    await page.selectOption('[name="preset-0-format"]', 'hex');
    await button(page, 'Create').click();
    await waitFor(async () => (await call(page, 'ListProfiles')).length === 3, { what: 'the raw profile' });

    await openNew(page, 'github');
    assert.equal(await page.inputValue('[name="host"]'), 'github.com');
    assert.equal(await page.$('[name="port"]'), null, 'GitHub has no port field');
    await page.fill('[name="displayName"]', 'gh');
    await page.fill('[name="github.refreshIntervalSecs"]', '600');
    await button(page, 'Create').click();
    await waitFor(async () => (await call(page, 'ListProfiles')).length === 4, { what: 'the github profile' });

    await openNew(page, 'vnc');
    await page.fill('[name="displayName"]', 'desk vnc');
    await page.fill('[name="host"]', '10.0.0.3');
    await page.fill('[name="vnc.vncHost"]', '10.0.0.3');
    await page.fill('[name="vnc.sshPrivateKeyPath"]', '/home/u/.ssh/id_vnc');
    await button(page, 'Create').click();
    // The controller warns about a VNC profile without a tunnel.
    await page.click('.direct-vnc-confirm');
    await waitFor(async () => (await call(page, 'ListProfiles')).length === 5, { what: 'the vnc profile' });

    await openNew(page, 'irc');
    assert.equal(await page.inputValue('[name="port"]'), '6667');
    assert.equal(await page.inputValue('[name="irc.nick"]'), 'quorl');
    await page.fill('[name="displayName"]', 'chat');
    await page.fill('[name="host"]', 'irc.example.net');
    await page.fill('[name="irc.autoJoinRoomsText"]', '#ops\n#dev, &local');
    await button(page, 'Create').click();
    await waitFor(async () => (await call(page, 'ListProfiles')).length === 6, { what: 'the irc profile' });

    const byName = Object.fromEntries((await call(page, 'ListProfiles')).map((p) => [p.displayName, p]));
    const ssh = byName['web ssh'];
    assert.equal(ssh.protocol, 'ssh');
    assert.deepEqual([ssh.host, ssh.port, ssh.username, ssh.folder], ['ssh.example.org', 22, 'deploy', 'Production']);
    assert.deepEqual(ssh.tags, ['prod', 'linux']);
    assert.deepEqual(ssh.ssh.envVars, { A: '1', B: 'two words' });
    assert.equal(ssh.ssh.hostKeyPolicy, 'strict');
    assert.deepEqual(ssh.ssh.authMethods, ['publickey', 'password', 'keyboard-interactive']);
    const tel = byName['router telnet'];
    assert.deepEqual([tel.protocol, tel.port, tel.telnet.localEcho, tel.telnet.lineEnding], ['telnet', 23, true, 'lf']);
    const raw = byName['raw probe'];
    assert.equal(raw.port, 7000);
    assert.deepEqual(raw.raw.payloadPresets.map((p) => [p.name, p.payload, p.format]), [['ping', '50494e47', 'hex']]);
    assert.match(raw.raw.payloadPresets[0].id, /^[0-9a-f-]{36}$/);
    const gh = byName.gh;
    assert.deepEqual([gh.protocol, gh.host, gh.github.refreshIntervalSecs, gh.github.baseURL], ['github', 'github.com', 600, 'https://api.github.com']);
    const vnc = byName['desk vnc'];
    assert.deepEqual([vnc.port, vnc.vnc.vncHost, vnc.vnc.secretMode, vnc.vnc.sshPrivateKeyPath], [5900, '10.0.0.3', 'ask-every-time', '/home/u/.ssh/id_vnc']);
    const irc = byName.chat;
    assert.deepEqual([irc.port, irc.irc.nick, irc.irc.autoJoinRooms], [6667, 'quorl', ['#ops', '#dev', '&local']]);

    // Opened again, the stored values are shown; a change is saved back.
    await page.evaluate((id) => window.tessivaneQuorlApp.profileEditor.openEdit(id), vnc.id);
    await page.waitForSelector('.drawer.is-visible');
    assert.equal(await page.textContent('.drawer-title'), 'Edit Connection');
    assert.equal(await page.inputValue('[name="vnc.secretMode"]'), 'ask-every-time');
    assert.equal(await page.inputValue('[name="vnc.sshPrivateKeyPath"]'), '/home/u/.ssh/id_vnc');
    await page.fill('[name="port"]', '');
    await page.fill('[name="vnc.quality"]', '8');
    await button(page, 'Save').click();
    await page.click('.direct-vnc-confirm');
    await lastToast(page, /^Profile updated$/);
    const saved = await call(page, 'GetProfile', vnc.id);
    assert.deepEqual([saved.port, saved.vnc.quality], [5900, 8], 'a cleared port keeps the previous one');
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('validation errors: client-side and back-end ones at their fields', async () => {
    const { page, context } = await openPage();
    await clearProfiles(page);
    await openNew(page, 'ssh');
    await page.fill('[name="port"]', '70000');
    await button(page, 'Create').click();
    const at = () => page.$$eval('.field-error:not([hidden])', (els) => Object.fromEntries(els.map((e) => [e.dataset.for, e.textContent])));
    assert.deepEqual(await at(), { host: 'Host is required.', port: 'Port must be between 1 and 65535.' });
    assert.equal((await call(page, 'ListProfiles')).length, 0, 'nothing is sent');

    await page.click('.drawer-proto-tab[data-protocol="irc"]');
    await page.fill('[name="host"]', 'irc.example.net');
    await page.fill('[name="irc.autoJoinRoomsText"]', '#ops, dev');
    await button(page, 'Create').click();
    assert.deepEqual(await at(), { 'irc.autoJoinRoomsText': 'Invalid IRC room "dev".' });

    await page.click('.drawer-proto-tab[data-protocol="vnc"]');
    await page.fill('[name="host"]', '');
    await button(page, 'Create').click();
    assert.deepEqual(await at(), { host: 'VNC Host is required (in General or VNC Server section).' });

    // The back end's field paths land at their fields, list rows included.
    await page.click('.drawer-proto-tab[data-protocol="ssh"]');
    await page.fill('[name="host"]', 'bad host');
    await page.fill('[name="username"]', 'u');
    await page.click('text=+ Add Jump Host');
    await page.fill('[name="jumpHost-0-host"]', 'jump.example.org');
    await button(page, 'Create').click();
    await lastToast(page, /^Save failed: /);
    const shown = await page.$$eval('.field-error:not([hidden])', (els) => els.map((e) => [e.dataset.for, e.textContent]));
    const fields = Object.fromEntries(shown);
    assert.match(fields.host || '', /whitespace/, JSON.stringify(shown));
    assert.match(fields['jumpHost-0-username'] || '', /username/, JSON.stringify(shown));
    assert.ok(await page.$eval('[name="jumpHost-0-username"]', (e) => e.classList.contains('input-error')));
    assert.ok(await page.$('.drawer.is-visible'), 'the drawer stays open with its values');
    assert.equal(await page.inputValue('[name="jumpHost-0-host"]'), 'jump.example.org');
    await context.close();
  });

  test('jump hosts, port forwards and login steps are added, reordered and removed', async () => {
    const { page, context } = await openPage();
    await clearProfiles(page);
    await openNew(page, 'ssh');
    await page.fill('[name="displayName"]', 'lists');
    await page.fill('[name="host"]', 'typed.example.org');
    await page.fill('[name="username"]', 'me');
    await page.click('text=+ Add Jump Host');
    assert.equal(await page.inputValue('[name="host"]'), 'typed.example.org', 'typing survives a list change');
    await page.fill('[name="jumpHost-0-host"]', 'first.example.org');
    await page.fill('[name="jumpHost-0-username"]', 'a');
    await page.click('text=+ Add Jump Host');
    assert.equal(await page.inputValue('[name="jumpHost-1-port"]'), '22');
    await page.fill('[name="jumpHost-1-host"]', 'second.example.org');
    await page.fill('[name="jumpHost-1-username"]', 'b');
    await page.fill('[name="jumpHost-1-port"]', '2222');
    await page.click('.jump-host-row[data-index="0"] .list-remove');
    assert.equal(await page.inputValue('[name="jumpHost-0-host"]'), 'second.example.org');
    assert.equal(await page.$('[name="jumpHost-1-host"]'), null);

    await page.click('text=+ Add Port Forward');
    assert.equal(await page.inputValue('[name="portForward-0-bindHost"]'), '127.0.0.1');
    assert.equal(await page.inputValue('[name="portForward-0-direction"]'), 'local');
    await page.fill('[name="portForward-0-bindPort"]', '8080');
    await page.fill('[name="portForward-0-destHost"]', 'db.internal');
    await page.fill('[name="portForward-0-destPort"]', '5432');
    await page.click('text=+ Add Port Forward');
    await page.selectOption('[name="portForward-1-direction"]', 'remote');
    await page.fill('[name="portForward-1-bindPort"]', '9000');
    await page.fill('[name="portForward-1-destHost"]', 'localhost');
    await page.fill('[name="portForward-1-destPort"]', '22');
    await page.uncheck('[name="portForward-1-enabled"]');
    await page.click('text=+ Add Port Forward');
    await page.click('.port-forward-row[data-index="2"] .list-remove');

    const steps = '[data-section="Login Script"]';
    assert.equal(await page.textContent(steps + ' .login-script-list'), 'No login script steps configured.');
    await page.click(steps + ' >> text=+ Wait');
    await page.click(steps + ' >> text=+ Send');
    await page.fill(steps + ' .login-script-row:nth-child(1) .login-script-value', 'login:');
    await page.fill(steps + ' .login-script-row:nth-child(1) .login-script-timeout', '0');
    await page.fill(steps + ' .login-script-row:nth-child(2) .login-script-value', 'admin');
    await page.click(steps + ' .login-script-row:nth-child(1) [title="Move down"]');
    assert.equal(await page.inputValue(steps + ' .login-script-row:nth-child(1) .login-script-value'), 'admin');
    await page.click(steps + ' >> text=+ Send');
    await page.click(steps + ' .login-script-row:nth-child(3) [title="Remove"]');

    await button(page, 'Create').click();
    await lastToast(page, /^Profile created$/);
    const [p] = await call(page, 'ListProfiles');
    assert.deepEqual(p.ssh.jumpHosts.map((j) => [j.host, j.port, j.username]), [['second.example.org', 2222, 'b']]);
    assert.deepEqual(
      p.ssh.portForwards.map((f) => [f.direction, f.bindHost, f.bindPort, f.destHost, f.destPort, f.enabled]),
      [['local', '127.0.0.1', 8080, 'db.internal', 5432, true], ['remote', '127.0.0.1', 9000, 'localhost', 22, false]],
    );
    assert.deepEqual(p.ssh.loginScripts.map((s) => [s.type, s.value, s.timeout]), [['send', 'admin', 0], ['wait', 'login:', 10]]);

    // The next new profile starts from the defaults again.
    await openNew(page, 'ssh');
    assert.equal(await page.$('[name="jumpHost-0-host"]'), null);
    await context.close();
  });
});

describe('sidebar', () => {
  test('folders, recent, favourites and the fuzzy search', async () => {
    const { page, context } = await openPage();
    await clearProfiles(page);
    assert.equal(await page.textContent('.sidebar-empty-title'), 'No saved profiles');
    const base = Date.parse('2026-01-01T00:00:00Z');
    await seed(page, [
      { displayName: 'pg-db-one', host: 'db1.example.org', folder: 'beta', tags: ['postgres'] },
      { displayName: 'web front', host: 'web.example.org', folder: 'Alpha', favourite: true },
      { displayName: 'mail relay', host: 'mx.example.org' },
      ...[1, 2, 3, 4, 5, 6].map((i) => ({ displayName: 'recent ' + i, host: 'r' + i + '.example.org', lastConnected: new Date(base + i * 60000).toISOString() })),
    ]);
    assert.deepEqual(await sectionTitles(page), ['★ Favourites', 'Recent', 'Alpha', 'beta', 'Ungrouped']);
    assert.deepEqual(await itemNames(page, 'recent'), ['recent 6', 'recent 5', 'recent 4', 'recent 3', 'recent 2']);
    assert.deepEqual(await itemNames(page, 'favourites'), ['web front']);
    assert.deepEqual(await itemNames(page, 'group:Alpha'), ['web front']);

    await page.click('.sidebar-section[data-section="recent"] .sidebar-section-header');
    assert.equal((await itemNames(page, 'recent')).length, 0);
    assert.equal(await page.textContent('.sidebar-section[data-section="recent"] .sidebar-section-count'), '5');
    await page.fill('#profile-search', 'pgdb');
    assert.deepEqual(await page.$$eval('#sidebar-profiles .sidebar-item[data-profile-id] .sidebar-item-name', (e) => e.map((x) => x.textContent)), ['pg-db-one']);
    await page.fill('#profile-search', 'postgres');
    assert.deepEqual(await itemNames(page, 'group:beta'), ['pg-db-one'], 'tags are searched');
    await page.fill('#profile-search', 'zzzq');
    assert.equal(await page.textContent('.sidebar-empty-title'), 'No matching profiles');
    await page.fill('#profile-search', '');
    assert.ok(await page.$('.sidebar-section[data-section="recent"] .sidebar-section-chevron >> text=▸'), 'stays collapsed');

    // Move Group with a blank name ungroups; Add Tags keeps order and drops duplicates.
    await page.click('.sidebar-section[data-section="group:beta"] .sidebar-item', { modifiers: ['Control'] });
    assert.equal(await page.textContent('.sidebar-bulk-count'), '1 selected');
    await page.click('.sidebar-bulk-bar >> text=Tags');
    await page.fill('.modal input', 'db, postgres');
    await page.click('.modal-footer >> text=Add Tags');
    await waitFor(async () => !(await page.$('.sidebar-bulk-bar')), { what: 'the selection to clear' });
    const tagged = (await call(page, 'ListProfiles')).find((p) => p.displayName === 'pg-db-one');
    assert.deepEqual(tagged.tags, ['postgres', 'db']);
    await page.click('.sidebar-section[data-section="group:beta"] .sidebar-item', { modifiers: ['Control'] });
    await page.click('.sidebar-bulk-bar >> text=Move Group');
    await page.click('.modal-footer >> text=Move');
    await waitFor(async () => !(await sectionTitles(page)).includes('beta'), { what: 'the group to empty' });
    assert.ok((await itemNames(page, 'ungrouped')).includes('pg-db-one'));
    await context.close();
  });

  test('bulk delete asks once and deletes the selected profiles', async () => {
    const { page, context } = await openPage();
    await clearProfiles(page);
    await seed(page, [{ displayName: 'keep', host: 'k.example.org' }, { displayName: 'drop one', host: 'd1.example.org' }, { displayName: 'drop two', host: 'd2.example.org' }]);
    const item = (name) => page.locator('#sidebar-profiles .sidebar-item', { hasText: name });
    await item('drop one').click({ modifiers: ['Control'] });
    await item('drop two').click({ modifiers: ['Control'] });
    assert.equal(await page.textContent('.sidebar-bulk-count'), '2 selected');
    await page.click('.sidebar-bulk-bar >> text=Delete');
    assert.equal(await page.textContent('.modal-title'), 'Delete Profiles');
    assert.equal(await page.textContent('.modal-body'), 'Delete 2 profiles? This cannot be undone.');
    await page.click('.modal-footer >> text=Cancel');
    await waitFor(async () => !(await page.$('.modal-backdrop')), { what: 'the dialog to close' });
    assert.equal((await call(page, 'ListProfiles')).length, 3, 'Cancel deletes nothing');
    await page.click('.sidebar-bulk-bar >> text=Delete');
    await page.click('.modal-footer >> text=Delete');
    await waitFor(async () => (await call(page, 'ListProfiles')).length === 1, { what: 'the deletion' });
    assert.deepEqual((await call(page, 'ListProfiles')).map((p) => p.displayName), ['keep']);
    assert.deepEqual(await page.$$eval('#sidebar-profiles .sidebar-item[data-profile-id] .sidebar-item-name', (e) => e.map((x) => x.textContent)), ['keep']);
    await context.close();
  });

  test('a markup-named profile is text everywhere and opens no dialog', async () => {
    const { page, context, dialogs, errors } = await openPage();
    await clearProfiles(page);
    await seed(page, [{ displayName: MARKUP, host: 'x.example.org', folder: MARKUP, tags: [MARKUP], favourite: true }]);
    const noImg = () => page.evaluate(() => document.querySelectorAll('img').length);
    const names = await page.$$eval('#sidebar-profiles .sidebar-item[data-profile-id] .sidebar-item-name', (e) => e.map((x) => x.textContent));
    assert.deepEqual(names, [MARKUP, MARKUP]);
    assert.ok((await sectionTitles(page)).includes(MARKUP));
    await page.locator('#sidebar-profiles .sidebar-item[data-profile-id]').first().click({ button: 'right' });
    await page.click('.context-menu >> text=Delete');
    assert.equal(await page.textContent('.modal-body strong'), MARKUP);
    await page.click('.modal-footer >> text=Cancel');
    await page.locator('#sidebar-profiles .sidebar-item[data-profile-id]').first().dblclick();
    await page.waitForSelector('.drawer.is-visible');
    assert.equal(await page.inputValue('[name="displayName"]'), MARKUP);
    assert.equal(await page.inputValue('[name="folder"]'), MARKUP);
    assert.equal(await page.$eval('#folder-suggestions option', (o) => o.value), MARKUP);
    await page.click('.drawer-close');
    await page.evaluate(() => window.tessivaneQuorlApp.exportImport.showExportModal());
    assert.equal(await page.textContent('.export-profile-name'), MARKUP);
    await page.click('.modal-footer >> text=Cancel');
    await page.evaluate((m) => {
      window.tessivaneQuorlApp.secretPrompt.promptHostKeyVerification(m, m, m);
    }, MARKUP);
    assert.equal(await page.textContent('.modal-hostkey strong'), MARKUP);
    await page.click('.modal-hostkey >> text=Reject');
    await waitFor(async () => !(await page.$('.modal-hostkey')), { what: 'the host key dialog to go' });
    assert.equal(await noImg(), 0);
    assert.deepEqual(dialogs, []);
    assert.deepEqual(errors, []);
    await context.close();
  });
});

describe('secrets', () => {
  test('a vault is set up, locked and unlocked through the dialogs', async () => {
    const { page, context } = await openPage();
    assert.equal(await call(page, 'IsSecretStoreInitialised'), false);
    await page.click('#status-vault');
    await page.waitForSelector('.modal-secret');
    assert.equal(await page.textContent('.modal-title'), 'Create Master Password');
    await page.fill('#master-password', 'aaaa');
    assert.deepEqual(await page.$eval('.strength-label', (e) => [e.textContent, e.className]), ['Fair', 'strength-label strength-fair']);
    await page.fill('#master-password', 'correct Horse 9 battery');
    assert.equal(await page.textContent('.strength-label'), 'Strong');
    await page.fill('#master-confirm', 'something else');
    await page.click('.modal-footer >> text=Create');
    assert.equal(await page.textContent('.secret-error'), 'Passwords do not match.');
    assert.ok(await page.$eval('#master-confirm', (e) => e.classList.contains('input-error')));
    await page.fill('#master-confirm', 'correct Horse 9 battery');
    await page.press('#master-confirm', 'Enter');
    await waitFor(() => call(page, 'IsSecretStoreUnlocked'), { what: 'the vault to unlock' });
    await waitFor(async () => (await page.textContent('#status-vault')) === '🔓 Unlocked', { what: 'the status bar' });
    assert.equal(await page.$('#master-password'), null, 'the dialog and its fields are gone');
    // An entry lets the vault prove a password on unlock.
    await call(page, 'SetProfileSecret', 'vault-probe', 'password', 'probe');

    await page.click('#status-vault');
    await waitFor(async () => !(await call(page, 'IsSecretStoreUnlocked')), { what: 'the vault to lock' });
    await waitFor(async () => (await page.textContent('#status-vault')) === '🔒 Locked', { what: 'the status bar' });
    await page.click('#status-vault');
    await page.waitForSelector('.modal-secret');
    assert.equal(await page.textContent('.modal-title'), 'Unlock Secret Store');
    assert.equal(await page.$('#master-confirm'), null);
    await page.click('.modal-footer >> text=Unlock');
    assert.ok(await page.$eval('#master-password', (e) => e.classList.contains('input-error')), 'an empty password is only marked');
    await page.fill('#master-password', 'wrong');
    await page.click('.modal-footer >> text=Unlock');
    // A wrong password keeps the dialog open with the error, for another try.
    await waitFor(() => page.evaluate(() => { const e = document.querySelector('.modal-secret .secret-error'); return e && !e.hidden && /^Unlock failed: /.test(e.textContent); }), { what: 'the error in the dialog' });
    assert.equal(await call(page, 'IsSecretStoreUnlocked'), false);
    await page.fill('#master-password', 'correct Horse 9 battery');
    await page.click('.modal-footer >> text=Unlock');
    await waitFor(() => call(page, 'IsSecretStoreUnlocked'), { what: 'the vault to unlock again' });
    const stored = await page.evaluate(() => JSON.stringify(Object.assign({}, localStorage)) + JSON.stringify(Object.assign({}, sessionStorage)));
    assert.doesNotMatch(stored, /battery/);
    await context.close();
  });

  test('credential and host-key prompts: answers, cancels and replacement', async () => {
    const { page, context } = await openPage();
    const first = page.evaluate(() => window.tessivaneQuorlApp.secretPrompt.prompt('Password', 'For u@h').then((v) => ['ok', v], (e) => ['no', e.message]));
    await page.waitForSelector('.secret-input');
    const second = page.evaluate(() => window.tessivaneQuorlApp.secretPrompt.promptHostKeyVerification('h.example.org', 'ssh-ed25519', 'SHA256:abc'));
    assert.deepEqual(await first, ['no', 'User cancelled'], 'a replaced prompt is answered as cancelled');
    assert.equal(await page.$$eval('.modal-backdrop', (e) => e.length), 1);
    assert.deepEqual(await page.$$eval('.hostkey-value', (e) => e.map((x) => x.textContent)), ['ssh-ed25519', 'SHA256:abc']);
    await page.waitForFunction(() => document.activeElement && document.activeElement.textContent === 'Accept & Save');
    await page.keyboard.press('Escape');
    assert.equal(await second, false);

    const typed = page.evaluate(() => window.tessivaneQuorlApp.secretPrompt.prompt('Password', 'x'));
    await page.fill('.secret-input', 's3cret');
    await page.press('.secret-input', 'Enter');
    assert.equal(await typed, 's3cret');
    assert.equal(await page.$('.secret-input'), null);
    const accepted = page.evaluate(() => window.tessivaneQuorlApp.secretPrompt.promptHostKeyVerification('h', 't', 'f'));
    await page.click('text=Accept & Save');
    assert.equal(await accepted, true);
    await context.close();
  });

  test('an SSH key is generated with a passphrase, listed, and deleted', async () => {
    const { page, context } = await openPage();
    await page.evaluate(() => window.tessivaneQuorlApp.sshKeys.open());
    await page.waitForSelector('.sshkey-list >> text=No SSH keys found in ~/.ssh/');
    await page.click('text=Generate New Key');
    assert.equal(await page.isVisible('#sshkey-bits'), false);
    await page.fill('#sshkey-name', 'id_e2e');
    await page.fill('#sshkey-passphrase', 'pass phrase');
    await page.click('.sshkey-form-actions >> text=Generate');
    await lastToast(page, /^Key "id_e2e" generated successfully$/);
    await page.waitForSelector('.sshkey-row[data-name="id_e2e"]');
    assert.equal(await page.textContent('.sshkey-row[data-name="id_e2e"] .sshkey-type'), 'ED25519');
    const key = join(server.home, '.ssh', 'id_e2e');
    assert.ok(existsSync(key));
    // The passphrase protects the file: ssh-keygen reads it only with it.
    assert.notEqual(spawnSync('ssh-keygen', ['-y', '-P', 'wrong', '-f', key]).status, 0);
    const pub = spawnSync('ssh-keygen', ['-y', '-P', 'pass phrase', '-f', key], { encoding: 'utf8' });
    assert.equal(pub.status, 0, pub.stderr);
    assert.equal(pub.stdout.trim().split(' ').slice(0, 2).join(' '), readFileSync(key + '.pub', 'utf8').trim().split(' ').slice(0, 2).join(' '));

    await page.click('.sshkey-row[data-name="id_e2e"] >> text=Delete');
    assert.equal(await page.textContent('.modal-sm .modal-body'), 'Delete key pair "id_e2e"? This cannot be undone.');
    await page.click('.modal-sm .modal-footer >> text=Delete');
    await page.waitForSelector('.sshkey-list >> text=No SSH keys found in ~/.ssh/');
    assert.ok(!existsSync(key));
    await context.close();
  });

  test('an encrypted export read back by an import into a fresh data folder', async () => {
    const { page, context } = await openPage();
    await clearProfiles(page);
    await seed(page, [
      { displayName: 'exp one', host: 'e1.example.org', folder: 'F', tags: ['a'] },
      { displayName: 'exp two', host: 'e2.example.org', protocol: 'telnet', port: 23 },
    ]);
    const file = join(server.dir, 'profiles.quorl');
    await page.click('#btn-export');
    assert.equal(await page.$$eval('.export-profile-item input:checked', (e) => e.length), 2);
    await page.click('.modal-footer >> text=Export');
    await lastToast(page, /^Please enter a password\.$/);
    await page.fill('#export-password', 'export pw');
    await page.fill('#export-confirm', 'other');
    await page.click('.modal-footer >> text=Export');
    await lastToast(page, /^Passwords do not match\.$/);
    // A cancelled save dialog leaves the export dialog open and says nothing.
    await page.fill('#export-password', 'export pw');
    await page.fill('#export-confirm', 'export pw');
    let asked = false;
    page._answer = (d) => {
      asked = true;
      return d.dismiss();
    };
    const before = (await toastsShown(page)).length;
    await page.click('.modal-footer >> text=Export');
    await waitFor(() => asked, { what: 'the save dialog' });
    assert.ok(await page.$('#export-password'));
    await page.fill('#export-password', 'export pw');
    await page.fill('#export-confirm', 'export pw');
    page._answer = (d) => d.accept(file);
    await page.click('.modal-footer >> text=Export');
    await lastToast(page, /^Exported 2 profile\(s\) to /);
    // The cancelled export was answered long before this one: it said nothing.
    assert.equal((await toastsShown(page)).slice(before).filter((t) => /Export failed/.test(t)).length, 0, (await toastsShown(page)).slice(before).join('|'));
    assert.ok(existsSync(file));
    assert.doesNotMatch(readFileSync(file, 'latin1'), /e1\.example\.org/, 'the file is encrypted');
    const exported = await call(page, 'ListProfiles');
    await context.close();

    const fresh = await startServe();
    try {
      const other = await openPage(fresh);
      assert.equal((await call(other.page, 'ListProfiles')).length, 0);
      await other.page.click('#btn-import');
      await other.page.click('.modal-footer >> text=Import');
      assert.equal(await other.page.textContent('.import-status'), 'Please enter the decryption password.');
      await other.page.fill('#import-password', 'wrong');
      other.page._answer = (d) => d.accept(file);
      await other.page.click('.modal-footer >> text=Import');
      await lastToast(other.page, /^Import failed$/);
      assert.notEqual(await other.page.textContent('.import-status'), '');
      assert.doesNotMatch(await other.page.textContent('.import-status'), /\n/);
      await other.page.fill('#import-password', 'export pw');
      await other.page.click('.modal-footer >> text=Import');
      await lastToast(other.page, /^Imported 2 profile\(s\)$/);
      const imported = await call(other.page, 'ListProfiles');
      const strip = (list) => list.map((p) => ({ ...p, createdAt: undefined, updatedAt: undefined })).sort((a, b) => a.id.localeCompare(b.id));
      assert.deepEqual(strip(imported), strip(exported));
      assert.deepEqual(
        await other.page.$$eval('#sidebar-profiles .sidebar-item[data-profile-id] .sidebar-item-name', (e) => e.map((x) => x.textContent).sort()),
        ['exp one', 'exp two'],
      );
      await other.context.close();
    } finally {
      await fresh.stop();
    }
  });
});
