// Key login and host-key trust end to end: a key pair made in the page's key
// manager (with a passphrase) logs in to a private sshd through a profile made
// in the editor, and a host that comes back with another key is refused with
// both fingerprints shown.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { chmodSync, existsSync, mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { launchBrowser, ownedTempDir, startServe, waitFor } from './harness.mjs';
import { ensureLogin, spawnSshd, sshdListening, startOwnListener } from './peers.mjs';

// An account of this file's own, so parallel test files never share one.
const USER = 'tqkeys';
const KEY = 'id_keye2e';
const PASSPHRASE = 'key pass ' + process.pid;

let server;
let browser;
let dir;
let port;
let sshd;
let page;
let context;
let profileId;
let firstPrint;

const reEscape = (s) => s.replace(/[.*+?^${}()|[\]\\/]/g, '\\$&');

function hostKey(name) {
  const key = join(dir, name);
  assert.equal(spawnSync('ssh-keygen', ['-q', '-t', 'ed25519', '-N', '', '-f', key]).status, 0, 'ssh-keygen');
  const print = spawnSync('ssh-keygen', ['-lf', key + '.pub'], { encoding: 'utf8' }).stdout.split(' ')[1];
  return { key, print };
}

// sshd with the given host key; public keys only. The first start takes a
// port of its own; a restart comes back on that `port`, which another test may
// have taken meanwhile: then only the restart's own log says so.
async function startSshd(key) {
  const conf = join(dir, 'sshd_config');
  writeFileSync(
    conf,
    [
      'ListenAddress 127.0.0.1',
      'HostKey ' + key,
      'PidFile ' + join(dir, 'sshd.pid'),
      'AuthorizedKeysFile ' + join(dir, 'authorized_keys'),
      'UsePAM no',
      'PasswordAuthentication no',
      'KbdInteractiveAuthentication no',
      'PubkeyAuthentication yes',
      'StrictModes no',
      'PermitRootLogin no',
      'AllowUsers ' + USER,
      '',
    ].join('\n'),
  );
  const own = await startOwnListener('sshd', (ports) => spawnSshd(conf, ports), { listening: sshdListening, ports: port ? [port] : null });
  port = own.ports[0];
  own.child.exited = new Promise((r) => own.child.once('exit', r));
  return own.child;
}

async function stopSshd() {
  if (sshd && sshd.exitCode === null) {
    sshd.kill('SIGTERM');
    await sshd.exited;
  }
  sshd = null;
}

before(async () => {
  dir = await ownedTempDir('tq-e2e-keys-');
  // sshd reads authorized_keys as the account itself.
  chmodSync(dir, 0o711);
  mkdirSync('/run/sshd', { recursive: true });
  ensureLogin(USER);
  // A locked account ("!" in shadow) is refused even for keys.
  assert.equal(spawnSync('chpasswd', [], { input: USER + ':unused-' + process.pid + '\n' }).status, 0, 'chpasswd');
  const first = hostKey('host_a');
  firstPrint = first.print;
  sshd = await startSshd(first.key);
  server = await startServe({ home: true });
  browser = await launchBrowser();
  context = await browser.newContext({ viewport: { width: 1200, height: 760 } });
  page = await context.newPage();
  await page.goto(server.url);
  await page.waitForFunction(() => window.tessivaneQuorlApp && window.tessivaneQuorlApp.started && window.TessivaneQuorl.hasServiceBridge());
});

after(async () => {
  if (browser) await browser.close();
  if (server) await server.stop();
  await stopSshd();
  if (dir) rmSync(dir, { recursive: true, force: true });
});

const sessions = () => page.evaluate(() => window.tessivaneQuorlApp.state.getAllSessions().map((s) => ({ id: s.id, state: s.state, error: s.error || '' })));

describe('keys', () => {
  test('a passphrase key from the key manager logs in through a profile made in the editor', async (t) => {
    await page.evaluate(() => window.tessivaneQuorlApp.sshKeys.open());
    await page.click('text=Generate New Key');
    await page.fill('#sshkey-name', KEY);
    await page.fill('#sshkey-passphrase', PASSPHRASE);
    await page.click('.sshkey-form-actions >> text=Generate');
    await page.waitForSelector('.sshkey-row[data-name="' + KEY + '"]');
    await page.evaluate(() => window.tessivaneQuorlApp.sshKeys.close());
    const keyPath = join(server.home, '.ssh', KEY);
    assert.ok(existsSync(keyPath), 'the key is in the private home');
    assert.notEqual(spawnSync('ssh-keygen', ['-y', '-P', '', '-f', keyPath]).status, 0, 'the key needs its passphrase');
    assert.equal(spawnSync('ssh-keygen', ['-y', '-P', PASSPHRASE, '-f', keyPath]).status, 0, 'the key opens with its passphrase');
    writeFileSync(join(dir, 'authorized_keys'), readFileSync(keyPath + '.pub'));
    chmodSync(join(dir, 'authorized_keys'), 0o644);

    await page.waitForFunction(() => !document.querySelector('.modal-backdrop'));
    await page.click('#btn-new-connection');
    await page.waitForSelector('.drawer.is-visible');
    // The editor offers the new key among its key-path suggestions.
    await waitFor(() => page.$$eval('#ssh-key-suggestions option', (o) => o.map((x) => x.value)).then((v) => v.includes(keyPath)), { what: 'the key suggestion' });
    await page.fill('[name="displayName"]', 'key e2e');
    await page.fill('[name="host"]', '127.0.0.1');
    await page.fill('[name="port"]', String(port));
    await page.fill('[name="username"]', USER);
    await page.fill('[name="ssh.authMethods"]', 'publickey');
    await page.selectOption('[name="ssh.secretMode"]', 'ask-every-time');
    await page.fill('[name="ssh.privateKeyPath"]', keyPath);
    await page.selectOption('[name="ssh.keySecretMode"]', 'ask-every-time');
    await page.selectOption('[name="ssh.hostKeyPolicy"]', 'ask');
    await page.click('.drawer-footer button:text-is("Create & Connect")');

    // The key file is opened before the handshake, so the passphrase may be
    // asked before the new host's key: answer each prompt as it comes.
    const asked = { hostkey: 0, passphrase: 0 };
    const seen = [];
    const sid = await waitFor(
      async () => {
        const all = await sessions();
        const failed = all.find((s) => s.state === 'error');
        if (failed) throw new Error('the session failed: ' + failed.error + '; prompts seen: ' + JSON.stringify(seen));
        const connected = all.find((s) => s.state === 'connected');
        if (connected) return connected.id;
        const hostkey = page.locator('.modal-hostkey.is-visible');
        if (await hostkey.count()) {
          assert.match(await hostkey.textContent(), new RegExp(reEscape(firstPrint)));
          await page.click('.modal-hostkey button:has-text("Accept & Save")');
          await hostkey.waitFor({ state: 'detached' });
          asked.hostkey++;
        }
        // This dialog, not whichever matches next: a later prompt is answered
        // by the next round and counted.
        const secret = await page.$('.modal-secret.is-visible:has(.secret-input)');
        if (secret) {
          const text = await secret.textContent();
          seen.push(text);
          assert.match(text, /passphrase/i);
          // Through the visible dialog's own field: the key press goes where the text went.
          const input = await secret.$('.secret-input');
          await input.fill(PASSPHRASE);
          await input.press('Enter');
          await waitFor(async () => !(await secret.evaluate((e) => e.isConnected)), { what: 'the passphrase dialog to close; prompts seen: ' + JSON.stringify(seen) });
          asked.passphrase++;
        }
        return null;
      },
      { what: 'the key session to connect' },
    );
    // Asked once here; should a starved machine ever ask again, the repeat is
    // answered and reported, and the login is still what is checked.
    assert.equal(asked.hostkey, 1);
    assert.ok(asked.passphrase >= 1, 'the passphrase was asked: ' + JSON.stringify(seen));
    if (asked.passphrase > 1) t.diagnostic('passphrase asked ' + asked.passphrase + ' times: ' + JSON.stringify(seen));
    profileId = await page.evaluate(() => window.tessivaneQuorlApp.state.profiles.find((p) => p.displayName === 'key e2e')?.id);
    const stored = await page.evaluate((id) => window.TessivaneQuorl.serviceBridge.GetProfile(id), profileId);
    assert.equal(stored.ssh.privateKeyPath, keyPath);
    assert.deepEqual(stored.ssh.authMethods, ['publickey']);

    const text = () => page.evaluate((s) => window.TessivaneQuorl.TerminalManager.bufferLines(window.tessivaneQuorlApp.terminals.terminals.get(s).term).join('\n'), sid);
    await page.evaluate((s) => window.tessivaneQuorlApp.terminals.focusTerminal(s), sid);
    await waitFor(async () => /\S/.test(await text()), { what: 'the remote prompt' });
    await page.keyboard.type('echo "$(whoami)_$((6*7))"');
    await page.keyboard.press('Enter');
    await waitFor(async () => new RegExp('^' + USER + '_42$', 'm').test(await text()), { what: 'remote output' });
    await page.evaluate((s) => window.tessivaneQuorlApp.closeSessionImmediate(s), sid);
    await waitFor(async () => (await sessions()).length === 0, { what: 'the session to close' });
  });

  test('a host that comes back with another key is refused, both fingerprints shown', async () => {
    assert.ok(profileId, 'the profile of the first test (which failed before making it)');
    // The same address and port, now answered by a different host key.
    await stopSshd();
    const second = hostKey('host_b');
    assert.notEqual(second.print, firstPrint);
    sshd = await startSshd(second.key);

    await page.evaluate((id) => window.tessivaneQuorlApp.connectProfile(id), profileId);
    const dialog = page.locator('.error-dialog.is-visible');
    // The key's passphrase comes first (the file is read before the dial); the
    // changed key must never be offered for trust.
    const state = async () =>
      JSON.stringify({
        sessions: await sessions(),
        modals: await page.$$eval('.is-visible .modal-title', (ts) => ts.map((t) => t.textContent)),
        toasts: await page.$$eval('.toast', (ts) => ts.map((t) => t.textContent)),
      });
    await waitFor(
      async () => {
        if (await page.locator('.modal-hostkey.is-visible').count()) throw new Error('a changed key was offered for trust');
        const secret = page.locator('.modal-secret.is-visible:has(.secret-input)');
        if (await secret.count()) {
          await secret.locator('.secret-input').fill(PASSPHRASE);
          await secret.locator('.secret-input').press('Enter');
          await secret.waitFor({ state: 'detached' });
        }
        return dialog.count();
      },
      { what: 'the host-key failure dialog' },
    ).catch(async (e) => {
      throw new Error(e.message + '; ' + (await state()));
    });
    assert.equal(await dialog.locator('.modal-title').textContent(), 'Host Key Verification Failed');
    const body = await dialog.locator('.error-dialog-text').textContent();
    assert.match(body, /host key for 127\.0\.0\.1.* has changed!/);
    assert.match(body, new RegExp('stored fingerprint: ' + reEscape(firstPrint) + ', received: ' + reEscape(second.print)));
    assert.equal(await page.locator('.modal-hostkey.is-visible').count(), 0);
    const all = await sessions();
    assert.equal(all.length, 1);
    assert.equal(all[0].state, 'error');
    const known = await page.evaluate(() => window.TessivaneQuorl.serviceBridge.ListKnownHosts());
    const entry = known.find((k) => Number(k.port) === port);
    assert.equal(entry && entry.fingerprint, firstPrint, 'the stored key is kept');
    await dialog.locator('button:has-text("Close")').click();
  });
});
