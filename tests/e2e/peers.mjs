// Real peers for the page's session views, started from node on kernel-chosen
// ports in a temporary folder and stopped by their pid.
import { execFileSync, spawnSync } from 'node:child_process';
import { writeFileSync } from 'node:fs';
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

const kPortAttempts = 8;

async function stopChild(child) {
  if (child.exitCode === null && child.signalCode === null) {
    const gone = new Promise((r) => child.once('exit', r));
    child.kill('SIGTERM');
    await gone;
  }
}

// A daemon on ports from freePort. Such a port can be taken by a test running
// beside us before the daemon binds it, and then someone else answers on it:
// only the daemon's own words make a port its. `spawn(ports)` starts it on
// `count` fresh ports; `listening(port)` is the text it writes (to stdout or
// stderr) once it listens on one; a line matching `lost` (or its exit) means
// it went without a port, and it is started again on others. Given `ports`,
// it is started once on those (a restart on the ports it had).
export async function startOwnListener(what, spawn, { count = 1, listening, lost = /(?!)/, ports: fixed = null }) {
  for (let attempt = 1; ; attempt++) {
    const ports = fixed ? [...fixed] : [];
    while (ports.length < count) ports.push(await freePort());
    const child = spawn(ports);
    let out = '';
    child.stdout?.on('data', (d) => (out += d));
    child.stderr?.on('data', (d) => (out += d));
    const seen = await waitFor(
      async () => {
        if (child.exitCode !== null || child.signalCode !== null || lost.test(out)) return 'lost';
        if (!ports.every((p) => out.includes(listening(p)))) return null;
        return (await Promise.all(ports.map(accepts))).every(Boolean) && 'ours';
      },
      { what: what + ' listening on ' + ports.join(', '), seen: () => 'its output ' + JSON.stringify(out) },
    );
    if (seen === 'ours') return { child, ports, output: () => out };
    await stopChild(child);
    if (fixed) throw new Error(what + ' could not listen on ' + fixed.join(', ') + ' again (taken by another program?): ' + out);
    if (attempt >= kPortAttempts) throw new Error(what + ' got none of its ports in ' + attempt + ' tries: ' + out);
  }
}

async function startDaemon(what, spawn, listening, dir) {
  const { child, ports } = await startOwnListener(what, spawn, { listening });
  return {
    port: ports[0],
    dir,
    async stop() {
      await stopChild(child);
      await rm(dir, { recursive: true, force: true });
      forgetDir(dir);
    },
  };
}

export async function startNgircd() {
  const dir = await ownedTempDir('tq-ircd-');
  await mkdir(join(dir, 'conf.d'));
  const conf = join(dir, 'ngircd.conf');
  return startDaemon(
    'ngircd',
    (ports) => {
      writeFileSync(
        conf,
        `[Global]\nName = irc.test.local\nInfo = test\nAdminInfo1 = a\nAdminInfo2 = b\nAdminEMail = a@b.c\nListen = 127.0.0.1\nPorts = ${ports[0]}\nServerUID = nobody\nServerGID = nogroup\n` +
          `[Limits]\nMaxConnectionsIP = 0\n[Options]\nPAM = no\nDNS = no\nIdent = no\nIncludeDir = ${join(dir, 'conf.d')}\n`,
      );
      return spawnOwned('/usr/sbin/ngircd', ['-n', '-f', conf], { stdio: ['ignore', 'pipe', 'pipe'], cwd: dir });
    },
    (port) => 'Now listening on [127.0.0.1]:' + port + ' ',
    dir,
  );
}

// Xvnc on a port of its own and a display it picks itself (-displayfd): a
// display number made up here could be another run's, and Xvnc would not start.
// `args` say how it greets and how big its screen is; `dir` is its folder.
export async function startXvnc({ args = ['-SecurityTypes', 'None', '-geometry', '800x600'], dir = null } = {}) {
  dir = dir || (await ownedTempDir('tq-vnc-'));
  let display = '';
  const d = await startDaemon(
    'Xvnc',
    (ports) => {
      display = '';
      const child = spawnOwned('/usr/bin/Xvnc', ['-displayfd', '3', '-rfbport', String(ports[0]), '-localhost', '-nolisten', 'tcp', '-nolisten', 'unix', '-nolock', '-retro', ...args], {
        stdio: ['ignore', 'pipe', 'pipe', 'pipe'],
        cwd: dir,
      });
      child.stdio[3].on('data', (b) => (display += b));
      return child;
    },
    (port) => 'Listening for VNC connections on local interface(s), port ' + port + '\n',
    dir,
  );
  d.display = await waitFor(() => display.includes('\n') && ':' + display.trim(), { what: 'the display Xvnc chose' });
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

// A login of the tests' own, added unless it is there. A run beside us may add
// it between the look and our useradd, which then fails for a user that exists.
export function ensureLogin(user) {
  if (spawnSync('id', [user]).status === 0) return;
  const r = spawnSync('useradd', ['-m', '-s', '/bin/bash', user], { encoding: 'utf8' });
  if (r.status !== 0 && spawnSync('id', [user]).status !== 0) {
    throw new Error('useradd ' + user + ' (these tests add a login of their own: run them as root): ' + r.stderr);
  }
}

// What sshd -e writes once it listens on a port, and when it went without one
// of several.
export const sshdListening = (port) => 'Server listening on 127.0.0.1 port ' + port + '.';
export const sshdLost = /Bind to port \d+ on 127\.0\.0\.1 failed/;

// sshd -D -e on `conf` (whose Port lines give way to the ports given here).
export function spawnSshd(conf, ports, options = {}) {
  return spawnOwned('/usr/sbin/sshd', ['-D', '-e', '-f', conf, ...ports.flatMap((p) => ['-p', String(p)])], { stdio: ['ignore', 'ignore', 'pipe'], ...options });
}

export async function startSshd() {
  const dir = await ownedTempDir('tq-sshd-');
  await mkdir('/run/sshd', { recursive: true });
  execFileSync('ssh-keygen', ['-q', '-t', 'ed25519', '-N', '', '-f', join(dir, 'host')]);
  execFileSync('ssh-keygen', ['-q', '-t', 'ed25519', '-N', '', '-f', join(dir, 'client')]);
  execFileSync('cp', [join(dir, 'client.pub'), join(dir, 'authorized_keys')]);
  await mkdir(join(dir, 'home'));
  const conf = join(dir, 'sshd_config');
  await writeFile(
    conf,
    `ListenAddress 127.0.0.1\nHostKey ${join(dir, 'host')}\nPidFile ${join(dir, 'sshd.pid')}\nAuthorizedKeysFile ${join(dir, 'authorized_keys')}\n` +
      `StrictModes no\nUsePAM no\nPasswordAuthentication no\nPermitRootLogin prohibit-password\nSubsystem sftp internal-sftp\n` +
        // A home of its own for the sessions: no start-up file of root's runs.
        `SetEnv HOME=${join(dir, 'home')}\n`,
  );
  const d = await startDaemon('sshd', (ports) => spawnSshd(conf, ports, { cwd: dir }), sshdListening, dir);
  d.key = join(dir, 'client');
  return d;
}
