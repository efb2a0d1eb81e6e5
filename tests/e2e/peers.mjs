// Real peers for the page's session views, started from node on kernel-chosen
// ports in a temporary folder and stopped by their pid.
import { execFileSync } from 'node:child_process';
import { rm, writeFile, mkdir } from 'node:fs/promises';
import { createServer, connect } from 'node:net';
import { join } from 'node:path';
import { forgetDir, ownedTempDir, spawnOwned, waitFor } from './harness.mjs';

export async function freePort() {
  const s = createServer();
  await new Promise((r) => s.listen(0, '127.0.0.1', r));
  const port = s.address().port;
  await new Promise((r) => s.close(r));
  return port;
}

function accepts(port) {
  return new Promise((resolve) => {
    const c = connect(port, '127.0.0.1');
    c.once('connect', () => {
      c.destroy();
      resolve(true);
    });
    c.once('error', () => resolve(false));
  });
}

async function startDaemon(cmd, args, port, dir) {
  const child = spawnOwned(cmd, args, { stdio: ['ignore', 'ignore', 'pipe'], cwd: dir });
  let err = '';
  child.stderr.on('data', (d) => (err += d));
  await waitFor(
    async () => {
      if (child.exitCode !== null) throw new Error(cmd + ' ended at start: ' + err);
      return accepts(port);
    },
    { what: cmd + ' listening on ' + port, seen: () => 'stderr ' + JSON.stringify(err) },
  );
  return {
    port,
    dir,
    async stop() {
      if (child.exitCode === null) {
        const gone = new Promise((r) => child.once('exit', r));
        child.kill('SIGTERM');
        await gone;
      }
      await rm(dir, { recursive: true, force: true });
      forgetDir(dir);
    },
  };
}

export async function startNgircd() {
  const dir = await ownedTempDir('tq-ircd-');
  await mkdir(join(dir, 'conf.d'));
  const port = await freePort();
  const conf = join(dir, 'ngircd.conf');
  await writeFile(
    conf,
    `[Global]\nName = irc.test.local\nInfo = test\nAdminInfo1 = a\nAdminInfo2 = b\nAdminEMail = a@b.c\nListen = 127.0.0.1\nPorts = ${port}\nServerUID = nobody\nServerGID = nogroup\n` +
      `[Limits]\nMaxConnectionsIP = 0\n[Options]\nPAM = no\nDNS = no\nIdent = no\nIncludeDir = ${join(dir, 'conf.d')}\n`,
  );
  return startDaemon('/usr/sbin/ngircd', ['-n', '-f', conf], port, dir);
}

export async function startXvnc() {
  const dir = await ownedTempDir('tq-vnc-');
  const port = await freePort();
  // A display number from the port keeps concurrent runs apart.
  const display = ':' + (100 + (port % 800));
  const d = await startDaemon('/usr/bin/Xvnc', [display, '-rfbport', String(port), '-localhost', '-SecurityTypes', 'None', '-nolisten', 'tcp', '-nolisten', 'unix', '-nolock', '-geometry', '800x600', '-retro'], port, dir);
  d.display = display;
  return d;
}

// A line-based IRC client for the second person in a room.
export async function ircClient(port, nick) {
  const sock = connect(port, '127.0.0.1');
  let buf = '';
  const lines = [];
  sock.on('data', (d) => {
    buf += d.toString('utf8');
    let i;
    while ((i = buf.indexOf('\r\n')) >= 0) {
      const line = buf.slice(0, i);
      buf = buf.slice(i + 2);
      lines.push(line);
      if (line.startsWith('PING ')) sock.write('PONG ' + line.slice(5) + '\r\n');
    }
  });
  await new Promise((r) => sock.once('connect', r));
  const send = (l) => sock.write(l + '\r\n');
  send('NICK ' + nick);
  send('USER ' + nick + ' 0 * :' + nick);
  await waitFor(() => lines.some((l) => / 001 /.test(l)), { what: 'IRC welcome', seen: () => JSON.stringify(lines.slice(-5)) });
  return { send, lines, close: () => sock.destroy() };
}

export async function startSshd() {
  const dir = await ownedTempDir('tq-sshd-');
  await mkdir('/run/sshd', { recursive: true });
  const port = await freePort();
  execFileSync('ssh-keygen', ['-q', '-t', 'ed25519', '-N', '', '-f', join(dir, 'host')]);
  execFileSync('ssh-keygen', ['-q', '-t', 'ed25519', '-N', '', '-f', join(dir, 'client')]);
  execFileSync('cp', [join(dir, 'client.pub'), join(dir, 'authorized_keys')]);
  await mkdir(join(dir, 'home'));
  const conf = join(dir, 'sshd_config');
  await writeFile(
    conf,
    `ListenAddress 127.0.0.1\nPort ${port}\nHostKey ${join(dir, 'host')}\nPidFile ${join(dir, 'sshd.pid')}\nAuthorizedKeysFile ${join(dir, 'authorized_keys')}\n` +
      `StrictModes no\nUsePAM no\nPasswordAuthentication no\nPermitRootLogin prohibit-password\nSubsystem sftp internal-sftp\n` +
        // A home of its own for the sessions: no start-up file of root's runs.
        `SetEnv HOME=${join(dir, 'home')}\n`,
  );
  const d = await startDaemon('/usr/sbin/sshd', ['-D', '-e', '-f', conf], port, dir);
  d.key = join(dir, 'client');
  return d;
}

