// The page's terminal against xterm.js alone, in one run of the program under
// --serve and Debian's Chromium:
//  (a) 64 MiB of printable text from `cat FILE` in a local shell (the default),
//      timed until the marker after it has been parsed by the page's terminal,
//      against the same bytes written from a JavaScript buffer into a second
//      terminal of the same size in the same page: in 1 MiB pieces (the
//      reference), and again in the chunk sizes the page received; the two
//      sides in interleaved rounds, the order inside a round alternating;
//  (b) the median keystroke-to-echo time over 200 keys in the shell, beside
//      the median round trip of an empty bridge call (GetAppInfo) over 200 calls.
// Usage: node bench/page/page.mjs [MIB] [ROUNDS] [KEYS]
import { writeFileSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { loadavg } from 'node:os';
import { launchBrowser, startServe, waitFor } from '../../tests/e2e/harness.mjs';

const MIB = Number(process.argv[2] || 64);
const ROUNDS = Number(process.argv[3] || 5);
const KEYS = Number(process.argv[4] || 200);
const LINE = 78; // printable bytes per line; the tty adds \r before each \n

// Line i of the file: its number and a rolling run of printable ASCII, ended
// by `nl` ("\n" in the file, "\r\n" as the tty hands it on). Self-contained,
// so the page builds the same bytes from its source.
function makeText(bytes, nl, line) {
  const lines = Math.floor(bytes / (line + 1));
  let alphabet = '';
  for (let i = 0; i < 95; i++) alphabet += String.fromCharCode(32 + i);
  alphabet += alphabet;
  const out = new Uint8Array(lines * (line + nl.length));
  let o = 0;
  for (let i = 0; i < lines; i++) {
    let s = String(i).padStart(9, '0') + ' ';
    s += alphabet.slice(i % 95, (i % 95) + line - s.length);
    for (let k = 0; k < line; k++) out[o++] = s.charCodeAt(k);
    for (let k = 0; k < nl.length; k++) out[o++] = nl.charCodeAt(k);
  }
  return out;
}

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  const m = s.length >> 1;
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
};

const load0 = loadavg();
const server = await startServe();
const browser = await launchBrowser();
const file = join(server.dir, 'text.txt');
const text = makeText(MIB * 1024 * 1024, '\n', LINE);
writeFileSync(file, text);

try {
  const context = await browser.newContext({ viewport: { width: 1200, height: 760 } });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  page.on('crash', () => console.error('the page crashed'));
  page.on('close', () => console.error('the page closed'));
  await page.goto(server.url);
  await page.waitForFunction(() => window.tessivaneQuorlApp && window.TessivaneQuorl.hasServiceBridge());
  await page.waitForFunction(() => document.getElementById('status-session-count').textContent === '0/0 sessions');

  const id = await page.evaluate(async () => {
    const app = window.tessivaneQuorlApp;
    const before = app.tabs.getTabOrder();
    await app.connectLocal();
    return app.tabs.getTabOrder().find((x) => !before.includes(x));
  });
  await waitFor(() => page.evaluate((sid) => window.tessivaneQuorlApp.state.getSession(sid).state === 'connected', id), {
    timeout: 15000,
    what: 'the local shell',
  });
  await waitFor(
    () => page.evaluate((sid) => window.TessivaneQuorl.TerminalManager.bufferLines(window.tessivaneQuorlApp.terminals.terminals.get(sid).term).join('').trim().length > 0, id),
    { timeout: 15000, what: 'the first prompt' },
  );

  // Page-side helpers: chunk sizes seen by handleData and what the page's
  // thread spends on them, a wait on the parsed buffer, and the shell's input
  // path (onData -> WriteSession).
  await page.evaluate((sid) => {
    const app = window.tessivaneQuorlApp;
    const tm = app.terminals;
    const entry = tm.terminals.get(sid);
    const B = (window.__bench = { sizes: null, term: entry.term });
    // Writes into the session's terminal while a measure runs: their count,
    // and the time the terminal had parsed all it was given and waited for
    // more (from the first byte on), which tells a starved terminal from a
    // busy one.
    const write = entry.term.write.bind(entry.term);
    let inFlight = 0;
    let idleSince = 0;
    entry.term.write = (data, cb) => {
      if (!B.sizes) return write(data, cb);
      const now = performance.now();
      if (B.writes === 0) B.firstByte = now;
      else if (inFlight === 0) B.idle += now - idleSince;
      B.writes++;
      inFlight++;
      return write(data, () => {
        if (--inFlight === 0) idleSince = performance.now();
        if (cb) cb();
      });
    };
    // The messages' JSON, parsed on the page's thread before any event is handled.
    const parse = JSON.parse;
    JSON.parse = (text, reviver) => {
      if (!B.sizes) return parse(text, reviver);
      const t = performance.now();
      const v = parse(text, reviver);
      B.parsing += performance.now() - t;
      return v;
    };
    const orig = tm.handleData.bind(tm);
    tm.handleData = (s, b64) => {
      if (B.sizes && s === sid) {
        const n = b64.length;
        B.sizes.push((n / 4) * 3 - (b64.endsWith('==') ? 2 : b64.endsWith('=') ? 1 : 0));
        const t = performance.now();
        orig(s, b64);
        B.handling += performance.now() - t;
        return;
      }
      orig(s, b64);
    };
    // Resolves when `test(term)` holds after a parse (checked on each parse).
    // Gives up after 20 s with the line at the cursor.
    B.until = (term, test, what = 'the output') =>
      new Promise((resolve, reject) => {
        if (test(term)) return resolve(performance.now());
        const timer = setTimeout(() => {
          d.dispose();
          reject(new Error('waiting for ' + what + '; at the cursor: ' + JSON.stringify(B.head(term)) + ', line ' + JSON.stringify(B.cursorLine(term))));
        }, 20000);
        const d = term.onWriteParsed(() => {
          if (test(term)) {
            const t = performance.now();
            clearTimeout(timer);
            d.dispose();
            resolve(t);
          }
        });
      });
    B.cursorLine = (term) => {
      const buf = term.buffer.active;
      const l = buf.getLine(buf.baseY + buf.cursorY);
      return l ? l.translateToString(true) : '';
    };
    // The line at the cursor up to the cursor, blanks kept.
    B.head = (term) => {
      const buf = term.buffer.active;
      const l = buf.getLine(buf.baseY + buf.cursorY);
      return l ? l.translateToString(false, 0, buf.cursorX) : '';
    };
    B.send = (s) => entry.term.input(s, true);
  }, id);

  // (a) throughput, in interleaved rounds: ours first in odd rounds, the
  // reference first in even ones, after one warm-up of each side. The replay
  // uses the chunk sizes of the page's latest run (the round before when the
  // reference goes first).
  const runOurs = (mark) => page.evaluate(
    async ({ file, mark }) => {
      const B = window.__bench;
      const term = B.term;
      const want = mark + '_' + 42;
      B.sizes = [];
      B.writes = 0;
      B.idle = 0;
      B.handling = 0;
      B.parsing = 0;
      let frames = 0;
      const fd = term.onRender(() => frames++);
      const t0 = performance.now();
      B.send('cat ' + file + '; echo ' + mark + '_$((6*7))\r');
      const t1 = await B.until(term, (t) => {
        const buf = t.buffer.active;
        for (let y = Math.max(0, buf.cursorY - 2); y <= buf.cursorY; y++) {
          const l = buf.getLine(buf.baseY + y);
          if (l && l.translateToString(true) === want) return true;
        }
        return false;
      });
      fd.dispose();
      const sizes = B.sizes;
      B.sizes = null;
      B.lastSizes = sizes;
      return { ms: t1 - t0, frames, writes: B.writes, idle: B.idle, handling: B.handling, parsing: B.parsing, firstByte: B.firstByte - t0, chunks: sizes.length, bytes: sizes.reduce((a, b) => a + b, 0), max: Math.max(...sizes) };
    },
    { file, mark },
  );
  const straight = (piece) => page.evaluate(async ({ gen, bytes, line, piece }) => {
    const B = window.__bench;
    const src = B.term;
    if (!B.data) B.data = new Function('return ' + gen)()(bytes, '\r\n', line);
    const data = B.data;
    const host = src.element.parentElement;
    const rect = host.getBoundingClientRect();
    const box = document.createElement('div');
    box.style.cssText = `position:fixed;left:${rect.left}px;top:${rect.top}px;width:${rect.width}px;height:${rect.height}px;z-index:99999;`;
    document.body.appendChild(box);
    const o = src.options;
    const term = new window.Terminal({
      theme: o.theme,
      fontFamily: o.fontFamily,
      fontSize: o.fontSize,
      scrollback: o.scrollback,
      cursorStyle: o.cursorStyle,
      cursorBlink: o.cursorBlink,
      allowProposedApi: true,
      convertEol: false,
      cols: src.cols,
      rows: src.rows,
    });
    term.open(box);
    await new Promise((r) => term.write('', r));
    await new Promise((r) => requestAnimationFrame(() => r()));
    const sizes = B.lastSizes;
    let frames = 0;
    term.onRender(() => frames++);
    const t0 = performance.now();
    // xterm discards writes beyond 50 MB pending, so keep at most 8 MiB in flight.
    let pending = 0;
    let wake = null;
    let off = 0;
    let last = null;
    for (let i = 0; off < data.length; i++) {
      const end = Math.min(data.length, off + (piece > 0 ? piece : i < sizes.length ? sizes[i] : 32768));
      const n = end - off;
      pending += n;
      last = new Promise((r) =>
        term.write(data.subarray(off, end), () => {
          pending -= n;
          if (wake && pending < 4 << 20) wake();
          r(performance.now());
        }),
      );
      off = end;
      if (pending > 8 << 20) await new Promise((r) => (wake = r));
      wake = null;
    }
    const done = await last;
    const ms = done - t0;
    term.dispose();
    box.remove();
    return { ms, frames };
  }, { gen: makeText.toString(), bytes: MIB * 1024 * 1024, line: LINE, piece });
  const runRef = async () => {
    const d = await straight(1 << 20);
    const p = await straight(0);
    return { direct: d.ms, replay: p.ms, frames: d.frames, replayFrames: p.frames };
  };

  const ours = [];
  const direct = [];
  const replay = [];
  let chunkInfo = await runOurs('ZQWARM');
  {
    const w = await runRef();
    console.error(`warm-up: ours ${chunkInfo.ms.toFixed(0)} ms, direct ${w.direct.toFixed(0)} ms, replay ${w.replay.toFixed(0)} ms`);
  }
  for (let r = 0; r < ROUNDS; r++) {
    const mark = 'ZQEND' + r;
    let res;
    let ref;
    if (r % 2 === 0) {
      res = await runOurs(mark);
      ref = await runRef();
    } else {
      ref = await runRef();
      res = await runOurs(mark);
    }
    chunkInfo = res;
    ours.push(res.ms);
    direct.push(ref.direct);
    replay.push(ref.replay);
    console.error(
      `round ${r + 1} (${r % 2 === 0 ? 'ours first' : 'reference first'}): ours ${res.ms.toFixed(0)} ms, ` +
        `direct ${ref.direct.toFixed(0)} ms (1 MiB pieces) ratio ${(ref.direct / res.ms).toFixed(2)}, ` +
        `replay ${ref.replay.toFixed(0)} ms ratio ${(ref.replay / res.ms).toFixed(2)} (the page's ${res.chunks} chunk sizes, max ${res.max} B, in ${res.writes} writes; first byte after ${res.firstByte.toFixed(0)} ms, then waiting for data ${res.idle.toFixed(0)} ms, decoding events ${res.handling.toFixed(0)} ms, parsing messages ${res.parsing.toFixed(0)} ms); ` +
        `frames drawn: ours ${res.frames}, direct ${ref.frames}, replay ${ref.replayFrames}`,
    );
  }

  // Back at a quiet prompt of known text before the keys (a prompt caught
  // while half written would never be seen again after Enter).
  const prompt = 'KQ> ';
  await page.evaluate((p) => window.__bench.send("PS1='" + p + "'; printf '\\033[H\\033[2J'\r"), prompt);
  await waitFor(
    () => page.evaluate((p) => {
      const B = window.__bench;
      return B.term.buffer.active.cursorY === 0 && B.head(B.term) === p;
    }, prompt),
    { timeout: 15000, what: 'the prompt on a cleared screen' },
  );

  // (b) keystroke to echo: each key timed from the onData path to the parsed
  // echo at the cursor; every 50 keys the line (a comment) is entered.
  let keyError = null;
  const keyMs = await page.evaluate(
    async ({ keys, prompt }) => {
      const B = window.__bench;
      const term = B.term;
      const out = [];
      const atPrompt = (t) => B.head(t) === prompt && B.cursorLine(t).trimEnd() === prompt.trimEnd();
      let done = 0;
      while (done < keys) {
        B.send('#');
        await B.until(term, (t) => B.head(t).length > prompt.length, 'the comment sign');
        let line = B.head(term);
        for (let i = 0; i < 50 && done < keys; i++, done++) {
          const ch = String.fromCharCode(97 + (done % 26));
          line += ch;
          const want = line;
          const t0 = performance.now();
          B.send(ch);
          const t1 = await B.until(term, (t) => B.head(t) === want, 'the echo of ' + JSON.stringify(want));
          out.push(t1 - t0);
        }
        B.send('\r');
        await B.until(term, atPrompt, 'the prompt after Enter');
      }
      return out;
    },
    { keys: KEYS, prompt },
  ).catch((e) => {
    keyError = e.message.split('\n')[0];
    return [NaN];
  });

  const callMs = await page.evaluate(async (n) => {
    const b = window.TessivaneQuorl.serviceBridge;
    await b.GetAppInfo();
    const out = [];
    for (let i = 0; i < n; i++) {
      const t0 = performance.now();
      await b.GetAppInfo();
      out.push(performance.now() - t0);
    }
    return out;
  }, KEYS);

  const mib = text.length / (1024 * 1024);
  const oursMed = median(ours);
  const directMed = median(direct);
  // Ranges over the rounds and the range of the per-round ratio reference /
  // ours (above 1: ours is faster), as bench/common/rounds.py prints them.
  const rate = (ms) => mib / (ms / 1000);
  const span = (xs, f) => {
    const lo = f(Math.min(...xs));
    const hi = f(Math.max(...xs));
    return lo === hi ? lo : `${lo}–${hi}`;
  };
  const mibps = (xs) => span(xs.map(rate), (v) => v.toFixed(1));
  const perRound = (ref) => ours.map((o, i) => ref[i] / o);
  const ratioCell = (ref) => {
    const rs = perRound(ref);
    return `${span(rs, (v) => v.toFixed(2))} (median ${median(rs).toFixed(2)})`;
  };
  console.log(`load average at the start ${load0.map((x) => x.toFixed(1)).join(' ')}, at the end ${loadavg().map((x) => x.toFixed(1)).join(' ')}`);
  console.log('| measure | ours (MiB/s) | reference (MiB/s) | reference / ours per round |');
  console.log('|---|---|---|---|');
  console.log(`| ${MIB} MiB cat, ${ROUNDS} rounds | ${mibps(ours)} | straight write, 1 MiB pieces ${mibps(direct)} | ${ratioCell(direct)} |`);
  console.log(`| the same, the page's chunk sizes replayed | | ${mibps(replay)} | ${ratioCell(replay)} |`);
  const result = {
    fileMiB: +mib.toFixed(2),
    ttyBytes: (text.length / (LINE + 1)) * (LINE + 2),
    pageBytes: chunkInfo.bytes,
    chunks: chunkInfo.chunks,
    maxChunk: chunkInfo.max,
    oursMs: ours.map((x) => +x.toFixed(1)),
    directMs: direct.map((x) => +x.toFixed(1)),
    oursMiBps: +(mib / (oursMed / 1000)).toFixed(1),
    directMiBps: +(mib / (directMed / 1000)).toFixed(1),
    ratio: +(directMed / oursMed).toFixed(3),
    ratios: perRound(direct).map((x) => +x.toFixed(3)),
    replayMs: replay.map((x) => +x.toFixed(1)),
    ratioReplay: +(median(replay) / oursMed).toFixed(3),
    ratiosReplay: perRound(replay).map((x) => +x.toFixed(3)),
    keyEchoMedianMs: +median(keyMs).toFixed(3),
    keyEchoP90Ms: +[...keyMs].sort((a, b) => a - b)[Math.floor(keyMs.length * 0.9)].toFixed(3),
    bridgeCallMedianMs: +median(callMs).toFixed(3),
    keys: keyMs.length,
    calls: callMs.length,
    keyError,
    pageErrors: errors,
  };
  console.log(JSON.stringify(result, null, 2));
  await context.close();
} finally {
  await browser.close();
  await server.stop();
  rmSync(file, { force: true });
}
