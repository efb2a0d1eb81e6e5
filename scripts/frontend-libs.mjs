// Puts the page's libraries in place from node_modules (pinned in
// package-lock.json): the terminal emulator and its add-ons under the file
// names the page loads, and noVNC bundled into one classic script that
// registers its connection class as window.RFB.
import { build } from 'esbuild';
import { copyFile, mkdir, readFile, stat, writeFile } from 'node:fs/promises';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const top = join(dirname(fileURLToPath(import.meta.url)), '..');
const mod = (p) => join(top, 'node_modules', p);
const jsLib = join(top, 'frontend/src/js/lib');
const cssLib = join(top, 'frontend/src/css/lib');

const copies = [
  ['@xterm/xterm/lib/xterm.js', join(jsLib, 'xterm.min.js')],
  ['@xterm/addon-fit/lib/addon-fit.js', join(jsLib, 'xterm-addon-fit.min.js')],
  ['@xterm/addon-search/lib/addon-search.js', join(jsLib, 'xterm-addon-search.min.js')],
  ['@xterm/addon-unicode11/lib/addon-unicode11.js', join(jsLib, 'xterm-addon-unicode11.min.js')],
  ['@xterm/addon-web-links/lib/addon-web-links.js', join(jsLib, 'xterm-addon-web-links.min.js')],
  ['@xterm/xterm/css/xterm.css', join(cssLib, 'xterm.css')],
];

async function newer(src, dst) {
  try {
    const [s, d] = await Promise.all([stat(src), stat(dst)]);
    return s.mtimeMs > d.mtimeMs;
  } catch {
    return true;
  }
}

// noVNC probes H.264 decoding with one top-level await, which a classic
// script cannot hold: the probe's answer is assigned when it arrives instead
// (until then the decoder counts as unsupported, as it does on a failed probe).
const topLevelAwait = {
  name: 'novnc-top-level-await',
  setup(b) {
    b.onLoad({ filter: /novnc[\\/]core[\\/]util[\\/]browser\.js$/ }, async (args) => {
      const text = await readFile(args.path, 'utf8');
      const from = 'supportsWebCodecsH264Decode = await _checkWebCodecsH264DecodeSupport();';
      if (!text.includes(from)) throw new Error('noVNC changed: the H.264 probe is not where it was; review the bundle step');
      const to = '_checkWebCodecsH264DecodeSupport().then((v) => { supportsWebCodecsH264Decode = v; }, () => {});';
      return { contents: text.replace(from, to), loader: 'js' };
    });
  },
};

await mkdir(jsLib, { recursive: true });
await mkdir(cssLib, { recursive: true });
for (const [src, dst] of copies) {
  if (await newer(mod(src), dst)) await copyFile(mod(src), dst);
}

const novnc = join(jsLib, 'novnc.min.js');
const lock = join(top, 'package-lock.json');
if ((await newer(lock, novnc)) || (await newer(fileURLToPath(import.meta.url), novnc))) {
  const result = await build({
    stdin: {
      contents: "import RFB from '@novnc/novnc'; window.RFB = RFB;",
      resolveDir: top,
      sourcefile: 'novnc-entry.js',
    },
    bundle: true,
    format: 'iife',
    minify: true,
    target: 'es2020',
    legalComments: 'eof',
    write: false,
    plugins: [topLevelAwait],
    logLevel: 'warning',
  });
  await writeFile(novnc, result.outputFiles[0].contents);
}
