// SSH sessions in the page against a private OpenSSH sshd: the host-key prompt
// answered in the page, a wrong password asked again, output, resize, and the
// guided error dialogs.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdirSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { join } from 'node:path';
import { focusTerminal, launchBrowser, ownedTempDir, startServe, waitFor } from './harness.mjs';
import { ensureLogin, spawnSshd, sshdListening, sshdLost, startOwnListener } from './peers.mjs';

const USER = 'tqe2e';
// The same for every run: runs side by side on one machine share the account,
// and one setting its own password would fail the other's logins.
const PASSWORD = 'right-pass-e2e';

let server;
let browser;
let sshd;
let dir;
let port;
// A second port of the same sshd that no test trusts (known hosts are kept by
// host and port), for the strict policy to refuse.
let untrustedPort;
let fingerprint;

// A port nobody listens on: one the kernel gave a moment ago and took back.
function freePort() {
  return new Promise((resolve) => {
    const s = createServer();
    s.listen(0, '127.0.0.1', () => {
      const p = s.address().port;
      s.close(() => resolve(p));
    });
  });
}

async function startSshd() {
  dir = await ownedTempDir('tq-e2e-sshd-');
  mkdirSync('/run/sshd', { recursive: true });
  ensureLogin(USER);
  const pw = spawnSync('chpasswd', [], { input: USER + ':' + PASSWORD + '\n' });
  assert.equal(pw.status, 0, 'chpasswd');
  const key = join(dir, 'host_ed25519');
  assert.equal(spawnSync('ssh-keygen', ['-q', '-t', 'ed25519', '-N', '', '-f', key]).status, 0);
  fingerprint = spawnSync('ssh-keygen', ['-lf', key + '.pub'], { encoding: 'utf8' }).stdout.split(' ')[1];
  writeFileSync(
    join(dir, 'sshd_config'),
    [
      'ListenAddress 127.0.0.1',
      'HostKey ' + key,
      'PidFile ' + join(dir, 'sshd.pid'),
      'UsePAM no',
      'PasswordAuthentication yes',
      'KbdInteractiveAuthentication no',
      'PubkeyAuthentication no',
      'StrictModes no',
      'PermitRootLogin no',
      'AllowUsers ' + USER,
      'Subsystem sftp internal-sftp',
      '',
    ].join('\n'),
  );
  const own = await startOwnListener('sshd', (ports) => spawnSshd(join(dir, 'sshd_config'), ports), { count: 2, listening: sshdListening, lost: sshdLost });
  sshd = own.child;
  [port, untrustedPort] = own.ports;
}

before(async () => {
  await startSshd();
  server = await startServe();
  browser = await launchBrowser();
});

after(async () => {
  if (browser) await browser.close();
  if (server) await server.stop();
  if (sshd && sshd.exitCode === null) sshd.kill('SIGTERM');
  if (dir) rmSync(dir, { recursive: true, force: true });
});

async function openPage(beforeLoad) {
  const context = await browser.newContext({ viewport: { width: 1200, height: 760 } });
  const page = await context.newPage();
  if (beforeLoad) beforeLoad(page);
  await page.goto(server.url);
  // The status bar shows its count at once; start-up has subscribed to the
  // back end and read the profiles, preferences and vault only once started.
  await page.waitForFunction(() => window.tessivaneQuorlApp && window.tessivaneQuorlApp.started && window.TessivaneQuorl.hasServiceBridge());
  assert.equal(await page.textContent('#status-session-count'), '0/0 sessions');
  return { page, context };
}

// A stored SSH profile that asks for its password in the page.
async function makeProfile(page, fields) {
  return page.evaluate(async (f) => {
    const ns = window.TessivaneQuorl;
    const p = await ns.serviceBridge.NewProfile('ssh');
    Object.assign(p, { displayName: f.name, host: f.host || '127.0.0.1', port: f.port, username: f.user });
    p.ssh = Object.assign(p.ssh || {}, { authMethods: ['password'], secretMode: 'ask-every-time', hostKeyPolicy: f.policy || 'ask', autoReconnect: false });
    const saved = await ns.serviceBridge.CreateProfile(p);
    await window.tessivaneQuorlApp.loadProfiles();
    return saved.id;
  }, fields);
}

// Starts the connection the way the sidebar does. connectProfile settles once
// the back end has answered the call: the profile then has its session, or the
// failed call is in an error toast. Answers the errors seen by then ('' for none).
async function connect(page, profileId) {
  return page.evaluate(async (pid) => {
    const app = window.tessivaneQuorlApp;
    await app.connectProfile(pid);
    const own = app.state.getAllSessions().filter((s) => s.profileId === pid).map((s) => s.error || '');
    const toasts = Array.from(document.querySelectorAll('.notification-error'), (n) => n.textContent);
    return own.concat(toasts).filter(Boolean).join(' | ');
  }, profileId);
}

describe('ssh', () => {
  test('host key asked in the page, wrong password asked again, output and resize', async () => {
    const { page, context } = await openPage();
    const id = await makeProfile(page, { name: 'sshd e2e', port, user: USER });
    assert.equal(await connect(page, id), '', 'the connect failed');
    const hostkey = page.locator('.modal-hostkey.is-visible');
    await hostkey.waitFor();
    assert.match(await hostkey.textContent(), new RegExp(fingerprint.replace(/[+/]/g, '\\$&')));
    await page.click('.modal-hostkey button:has-text("Accept & Save")');
    // The first password is wrong: the server refuses, the page offers the guided
    // authentication dialog, and its Retry asks for the password again.
    const secret = page.locator('.modal-secret.is-visible .secret-input');
    await secret.waitFor();
    await page.fill('.modal-secret .secret-input', 'wrong-password');
    await page.press('.modal-secret .secret-input', 'Enter');
    const guided = page.locator('.error-dialog.is-visible');
    await guided.waitFor();
    assert.equal(await guided.locator('.modal-title').textContent(), 'Authentication Failed');
    assert.equal(await guided.locator('.error-dialog-session').textContent(), 'sshd e2e');
    assert.deepEqual(await guided.locator('.modal-footer button').allTextContents(), ['Close', 'Edit Profile', 'Retry']);
    await guided.locator('button:has-text("Retry")').click();
    // The key was trusted once; should the back end ask again, trust it again.
    await waitFor(
      async () => {
        if (await page.locator('.modal-hostkey.is-visible').count()) await page.click('.modal-hostkey button:has-text("Accept & Save")');
        return page.locator('.modal-secret.is-visible .secret-input').count();
      },
      { what: 'the password to be asked again' },
    );
    assert.equal(await page.evaluate(() => window.tessivaneQuorlApp.state.getAllSessions().length), 1, 'Retry replaced the failed session');
    await page.fill('.modal-secret .secret-input', PASSWORD);
    await page.press('.modal-secret .secret-input', 'Enter');
    const sid = await waitFor(
      () => page.evaluate(() => window.tessivaneQuorlApp.state.getAllSessions().find((s) => s.state === 'connected' && s.protocol === 'ssh')?.id),
      { what: 'the SSH session to connect' },
    );
    const text = () => page.evaluate((s) => window.TessivaneQuorl.TerminalManager.bufferLines(window.tessivaneQuorlApp.terminals.terminals.get(s).term).join('\n'), sid);
    await focusTerminal(page, sid);
    await waitFor(async () => /\S/.test(await text()), { what: 'the remote prompt' });
    await page.keyboard.type('echo remote_$((6*7))');
    await page.keyboard.press('Enter');
    await waitFor(async () => /^remote_42$/m.test(await text()), { what: 'remote output' });
    const sizeOf = () => page.evaluate((s) => {
      const term = window.tessivaneQuorlApp.terminals.terminals.get(s).term;
      return term.rows + ' ' + term.cols;
    }, sid);
    const before = await sizeOf();
    await page.setViewportSize({ width: 860, height: 480 });
    await waitFor(async () => (await sizeOf()) !== before, { what: 'the terminal to refit' });
    // bash's LINES and COLUMNS follow the terminal without a child: a child's
    // reap makes bash write back the size it read, which could undo a resize.
    let n = 0;
    await waitFor(
      async () => {
        const size = await sizeOf();
        const tag = 'RS' + ++n;
        await page.keyboard.type('echo ' + tag + '=$LINES $COLUMNS');
        await page.keyboard.press('Enter');
        const re = new RegExp('^' + tag + '=(\\d+ \\d+)$', 'm');
        const seen = await waitFor(async () => (await text()).match(re), { what: tag }).catch(async (e) => {
          const focus = await page.evaluate(() => document.activeElement && document.activeElement.className);
          throw new Error(e.message + ' (focus: ' + focus + '; screen: ' + JSON.stringify((await text()).slice(-400)) + ')');
        });
        return seen[1] === size;
      },
      { interval: 200, what: 'the remote size to follow the view' },
    );
    await context.close();
  });

  test('a failed host-key check offers its guided dialog; a refused connection reports its error', async () => {
    const { page, context } = await openPage();
    // Nobody trusted this port's key, so strict refuses it without asking.
    const strict = await makeProfile(page, { name: 'strict e2e', port: untrustedPort, user: USER, policy: 'strict' });
    await connect(page, strict);
    const dialog = page.locator('.error-dialog.is-visible');
    await dialog.waitFor();
    assert.match(await dialog.locator('.modal-title').textContent(), /^Host Key Verification Failed$/);
    assert.equal(await dialog.locator('.error-dialog-session').textContent(), 'strict e2e');
    assert.match(await dialog.locator('.error-dialog-text').textContent(), /is not known \(policy: strict\)/);
    assert.deepEqual(await dialog.locator('.modal-footer button').allTextContents(), ['Close', 'Known Hosts', 'Edit Profile', 'Retry']);
    assert.equal(await page.locator('.modal-hostkey').count(), 0, 'strict never asks');
    await dialog.locator('button:has-text("Close")').click();
    await waitFor(async () => (await page.locator('.modal-backdrop').count()) === 0, { what: 'the dialog to go' });
    // Nobody listens on this port: the error reaches the tab and a toast. Toasts
    // go after a while, so the page's error calls are recorded as they come.
    await page.evaluate(() => {
      const n = window.tessivaneQuorlApp.notifications;
      const shown = n.error.bind(n);
      window.__errorToasts = [];
      n.error = (message, ...rest) => {
        window.__errorToasts.push(String(message));
        return shown(message, ...rest);
      };
    });
    const closed = await makeProfile(page, { name: 'refused e2e', port: await freePort(), user: USER });
    await connect(page, closed);
    await waitFor(
      () => page.evaluate((pid) => window.tessivaneQuorlApp.state.getAllSessions().some((s) => s.state === 'error' && s.profileId === pid), closed),
      { what: 'the refused session to fail' },
    );
    const toasts = await page.evaluate(() => window.__errorToasts);
    assert.equal(toasts.filter((m) => /^refused e2e: .*refused/i.test(m)).length, 1, toasts.join(' | '));
    assert.equal(await page.locator('.tab .tab-status.status-error').count(), 2, 'both tabs show their error');
    await context.close();
  });
});

// Quick Connect through its dialog, as a person does it: protocol, target, Enter.
async function quickConnectVia(page, target) {
  await page.evaluate(() => {
    window.tessivaneQuorlApp.quickConnect();
  });
  const dialog = page.locator('.modal.is-visible:has(.qc-host)');
  await dialog.waitFor();
  await dialog.locator('.qc-protocol').selectOption('ssh');
  await dialog.locator('.qc-host').fill(target);
  await dialog.locator('.qc-host').press('Enter');
}

// Trusts the host key when the page asks for it; answers whether the password box shows.
async function untilPasswordAsked(page) {
  await waitFor(
    async () => {
      if (await page.locator('.modal-hostkey.is-visible').count()) await page.click('.modal-hostkey button:has-text("Accept & Save")');
      return page.locator('.modal-secret.is-visible .secret-input').count();
    },
    { what: 'the password to be asked' },
  );
}

describe('ssh quick connect', () => {
  test('a password typed at once into the credential box stays there, every time', async () => {
    // Every write to a session and every answer the page gives, as the page sends them.
    const writes = [];
    const answers = [];
    const { page, context } = await openPage((p) =>
      p.on('websocket', (ws) =>
        ws.on('framesent', ({ payload }) => {
          let m;
          try {
            m = JSON.parse(String(payload));
          } catch {
            return;
          }
          if (m.method === 'WriteSession') writes.push(Buffer.from(String(m.args[1]), 'base64').toString('utf8'));
          if (m.event === 'session:secret:response') answers.push(m.data.value);
        }),
      ),
    );
    try {
      for (let round = 1; round <= 100; round++) {
        await quickConnectVia(page, USER + '@127.0.0.1:' + port);
        await untilPasswordAsked(page);
        await page.keyboard.type(PASSWORD);
        await page.keyboard.press('Enter');
        // Keys go out one write each; the terminal's own replies are escape sequences.
        const note = async () => ({
          answers: answers.slice(),
          leaked: writes.filter((w) => (w.length === 1 && PASSWORD.includes(w)) || w.includes(PASSWORD.slice(0, 4))),
          box: await page.evaluate(() => document.querySelector('.modal-secret .secret-input')?.value.length ?? null),
        });
        const seen = await waitFor(async () => {
          const n = await note();
          return (n.answers.length || n.leaked.length) && n;
        }, { what: 'round ' + round + ': an answer or a key in the session', seen: async () => JSON.stringify(await note()) });
        assert.deepEqual(seen.leaked, [], 'round ' + round + ': no key of the password reached the session');
        assert.deepEqual(seen.answers, [PASSWORD], 'round ' + round + ': the dialog got every key');
        const sid = await waitFor(
          () => page.evaluate(() => window.tessivaneQuorlApp.state.getAllSessions().find((s) => s.state === 'connected' || s.state === 'error')),
          { what: 'round ' + round + ' to connect' },
        );
        assert.equal(sid.state, 'connected', 'round ' + round + ': ' + (sid.error || ''));
        writes.length = 0;
        answers.length = 0;
        await page.evaluate((id) => window.tessivaneQuorlApp.closeSessionImmediate(id), sid.id);
      }
    } finally {
      await context.close();
    }
  });

  test('Reconnect and Retry of a Quick Connect tab open the same connection again', async () => {
    const { page, context } = await openPage();
    try {
      const answer = async (password) => {
        await untilPasswordAsked(page);
        await page.fill('.modal-secret .secret-input', password);
        await page.press('.modal-secret .secret-input', 'Enter');
      };
      const guided = page.locator('.error-dialog.is-visible');
      const target = () =>
        page.evaluate(() =>
          window.tessivaneQuorlApp.state.getAllSessions().map((s) => [s.protocol, s.quickProfile && s.quickProfile.host, s.quickProfile && s.quickProfile.port, s.quickProfile && s.quickProfile.username]),
        );
      await quickConnectVia(page, USER + '@127.0.0.1:' + port);
      await answer('wrong-password');
      await guided.waitFor();
      await guided.locator('button:has-text("Close")').click();
      // The overlay's Reconnect asks again for the same host.
      const reconnect = page.locator('.session-panel.is-disconnected .terminal-disconnect-overlay.is-visible button:has-text("Reconnect")');
      await reconnect.click();
      await answer('wrong-password');
      await guided.waitFor();
      assert.deepEqual(await target(), [['ssh', '127.0.0.1', port, USER]]);
      await guided.locator('button:has-text("Retry")').click();
      await answer(PASSWORD);
      await waitFor(
        () => page.evaluate(() => window.tessivaneQuorlApp.state.getAllSessions().some((s) => s.state === 'connected')),
        { what: 'the retried quick connection to connect' },
      );
      assert.deepEqual(await target(), [['ssh', '127.0.0.1', port, USER]]);
      assert.equal(await page.locator('.tab').count(), 1);
      const toasts = await page.evaluate(() => window.__toasts);
      assert.ok(!toasts.some((m) => /Profile not found/.test(m)), toasts.join(' | '));
    } finally {
      await context.close();
    }
  });
});
