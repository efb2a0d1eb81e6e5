// The page-safety lint: the page is clean, and a new markup sink fails it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdtempSync, mkdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { top } from './harness.mjs';

const lint = (...args) => spawnSync(process.execPath, [join(top, 'scripts/lint-page'), ...args], { encoding: 'utf8' });

test('the page uses no markup sink outside the reviewed list', () => {
  const r = lint();
  assert.equal(r.status, 0, r.stderr);
});

test('each kind of markup sink is caught, libraries are not scanned', () => {
  const dir = mkdtempSync(join(tmpdir(), 'tq-lint-'));
  try {
    mkdirSync(join(dir, 'frontend/src/js/lib'), { recursive: true });
    const empty = join(dir, 'allow.txt');
    writeFileSync(empty, '');
    writeFileSync(join(dir, 'frontend/src/js/lib/vendor.js'), 'a.innerHTML = b;\n');
    const cases = [
      'el.innerHTML = name;',
      'el.outerHTML = name;',
      "el['innerHTML'] = name;",
      "createElement('div', 'x', { innerHTML: name });",
      "el.insertAdjacentHTML('beforeend', name);",
      'document.write(name);',
      'range.createContextualFragment(name);',
      'frame.srcdoc = name;',
    ];
    for (const line of cases) {
      writeFileSync(join(dir, 'frontend/src/js/view.js'), '// fine: innerHTML in a comment\n' + line + '\n');
      const r = lint(dir, empty);
      assert.equal(r.status, 1, line);
      assert.match(r.stderr, /view\.js:2:/, line);
      assert.doesNotMatch(r.stderr, /vendor\.js/);
    }
    writeFileSync(join(dir, 'frontend/src/js/view.js'), 'el.textContent = name;\n');
    assert.equal(lint(dir, empty).status, 0);
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});
