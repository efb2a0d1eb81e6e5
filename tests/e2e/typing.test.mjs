// Typing at full speed: every keystroke is its own call, and what the shell
// receives must be exactly what was typed, in a local shell and over SSH.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { readFile, rm } from 'node:fs/promises';
import { join } from 'node:path';
import { connectQuick, focusTerminal, pageSuite, waitFor } from './harness.mjs';
import { startSshd } from './peers.mjs';

const { openPage } = pageSuite();

// 200 lines of the characters a shell line is made of, each one different.
const LINES = Array.from({ length: 200 }, (_, i) => {
  const n = String(i).padStart(3, '0');
  return `R${n}-abc xyz ${n}${n} echo "q${i}" $x=${i * 7}; a/b.c:d,e@f+g%h_ij-KL`;
});

function bufferText(page, id) {
  return page.evaluate((sid) => {
    const e = window.tessivaneQuorlApp.terminals.terminals.get(sid);
    return e ? window.TessivaneQuorl.TerminalManager.bufferLines(e.term).join('\n') : '';
  }, id);
}

// Types `cat > file`, then every line with no delay between keys, then
// Ctrl+D; the file must hold the lines byte for byte.
async function typeIntoFile(page, id, file) {
  await focusTerminal(page, id);
  await page.keyboard.type('cat > ' + file);
  await page.keyboard.press('Enter');
  await waitFor(async () => /cat > \S+\s*$/.test(await bufferText(page, id)), { what: 'cat to start' });
  for (const line of LINES) {
    await page.keyboard.type(line);
    await page.keyboard.press('Enter');
  }
  await page.keyboard.press('Control+d');
  const want = LINES.join('\n') + '\n';
  let got = '';
  try {
    await waitFor(
      async () => {
        got = await readFile(file, 'utf8').catch(() => '');
        return got.length >= want.length;
      },
      { timeout: 120000, what: 'every typed line in ' + file },
    );
  } catch (e) {
    throw new Error(e.message + ': got ' + got.split('\n').length + ' lines');
  }
  const gotLines = got.split('\n');
  const wrong = LINES.map((l, i) => [i, l, gotLines[i]]).filter(([, l, g]) => l !== g);
  assert.deepEqual(wrong.slice(0, 5), [], wrong.length + ' of 200 lines differ (line, typed, received)');
  assert.equal(got, want);
}

describe('typing at full speed', () => {
  test('into a local shell, 200 lines arrive byte for byte', async () => {
    const { page, context } = await openPage();
    const file = join(process.env.TMPDIR || '/tmp', 'tq-typed-local-' + process.pid + '.txt');
    try {
      const before = await page.evaluate(() => window.tessivaneQuorlApp.tabs.getTabOrder());
      await page.evaluate(() => window.tessivaneQuorlApp.connectLocal());
      const id = await waitFor(
        () => page.evaluate((b) => window.tessivaneQuorlApp.tabs.getTabOrder().find((x) => !b.includes(x)), before),
        { what: 'the new tab' },
      );
      await waitFor(async () => /\S/.test(await bufferText(page, id)), { what: 'the first prompt' });
      await typeIntoFile(page, id, file);
    } finally {
      await context.close();
      await rm(file, { force: true });
    }
  });

  test('over SSH, 200 lines arrive byte for byte', async () => {
    const sshd = await startSshd();
    const { page, context } = await openPage();
    const file = join(sshd.dir, 'typed-ssh.txt');
    try {
      const r = await connectQuick(page, {
        protocol: 'ssh', host: '127.0.0.1', port: sshd.port, username: 'root', displayName: 'sshd',
        ssh: { authMethods: ['publickey'], privateKeyPath: sshd.key, hostKeyPolicy: 'accept-new', autoReconnect: false },
      });
      assert.ok(r.id, r.error);
      await waitFor(async () => /\S/.test(await bufferText(page, r.id)), { what: 'the remote prompt' });
      await typeIntoFile(page, r.id, file);
    } finally {
      await context.close();
      await sshd.stop();
    }
  });
});
