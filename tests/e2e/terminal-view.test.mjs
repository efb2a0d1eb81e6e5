// The terminal view as a user meets it: the find bar takes the keys at once, a
// colour scheme saved in the settings colours the next terminal, and digits
// are as wide as letters.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { focusTerminal, pageSuite, screenshot, waitFor, waitToast } from './harness.mjs';

// A home of its own: the local shells read no start-up files of the machine's user.
const { openPage } = pageSuite({ home: true });

const lines = (page, id) =>
  page.evaluate((sid) => window.TessivaneQuorl.TerminalManager.bufferLines(window.tessivaneQuorlApp.terminals.terminals.get(sid).term).join('\n'), id);

async function openLocal(page) {
  const before = await page.evaluate(() => window.tessivaneQuorlApp.tabs.getTabOrder());
  await page.evaluate(() => window.tessivaneQuorlApp.connectLocal());
  const id = await waitFor(() => page.evaluate((b) => window.tessivaneQuorlApp.tabs.getTabOrder().find((x) => !b.includes(x)), before), { what: 'the new tab' });
  await waitFor(() => page.evaluate((sid) => window.tessivaneQuorlApp.state.getSession(sid).state === 'connected', id), { what: 'the local shell' });
  await waitFor(async () => /\S/.test(await lines(page, id)), { what: 'the first prompt' });
  return id;
}

describe('terminal view', () => {
  test('the find bar takes the focus: typed text, Enter and Escape stay out of the shell', async () => {
    const { page, context, errors } = await openPage();
    const id = await openLocal(page);
    await page.evaluate((sid) => window.tessivaneQuorlApp.terminals.focusTerminal(sid), id);
    await page.keyboard.type('echo fb-$((40+2))');
    await page.keyboard.press('Enter');
    await waitFor(async () => /^fb-42$/m.test(await lines(page, id)), { what: 'the echo' });
    const before = await lines(page, id);
    await page.keyboard.press('Control+Shift+F');
    const input = '#panel-' + id + ' .terminal-search-input';
    await waitFor(() => page.evaluate((sel) => document.activeElement === document.querySelector(sel), input), { what: 'the find field focused' });
    await page.keyboard.type('fb-42');
    assert.equal(await page.inputValue(input), 'fb-42');
    await waitFor(async () => (await page.textContent('#panel-' + id + ' .terminal-search-count')) === '1 of 1', { what: '1 of 1' });
    await page.keyboard.press('Enter');
    await screenshot(page, 'tq-find-bar');
    await page.keyboard.press('Escape');
    await waitFor(async () => (await page.locator('#panel-' + id + ' .terminal-search').count()) === 0, { what: 'the bar to go' });
    assert.ok(await page.evaluate((sid) => document.querySelector('#panel-' + sid + ' .xterm').contains(document.activeElement), id), 'the terminal has the focus again');
    // Nothing of it reached the shell: no new line, no "fb-42" typed at the prompt.
    await page.keyboard.type('echo after-$((1+1))');
    await page.keyboard.press('Enter');
    await waitFor(async () => /^after-2$/m.test(await lines(page, id)), { what: 'the second echo' });
    const now = await lines(page, id);
    assert.ok(!now.slice(before.trimEnd().length).includes('fb-42'), 'the find text did not reach the shell:\n' + now);
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('a colour scheme saved in Settings colours the next terminal', async () => {
    const { page, context, errors } = await openPage();
    await page.evaluate(() => window.tessivaneQuorlApp.settings.open('terminal'));
    const select = '#setting-terminalTheme';
    await page.waitForSelector(select);
    const options = await page.$$eval(select + ' option', (o) => o.map((x) => x.value));
    assert.equal(options.length, 11);
    assert.equal(options[0], 'charcoal');
    await page.selectOption(select, 'nord');
    await screenshot(page, 'tq-settings-terminal');
    await page.click('.modal-settings .modal-footer .btn-primary');
    await waitToast(page, 'Settings saved');
    assert.equal(await page.evaluate(() => window.tessivaneQuorlApp.state.preferences.terminalTheme), 'nord');
    const id = await openLocal(page);
    const bg = await page.evaluate((sid) => window.tessivaneQuorlApp.terminals.terminals.get(sid).term.options.theme.background, id);
    assert.equal(bg, '#2e3440');
    await screenshot(page, 'tq-terminal-nord');
    // Back to the default for the other tests of this program.
    await page.evaluate(async () => {
      const app = window.tessivaneQuorlApp;
      await window.TessivaneQuorl.serviceBridge.SavePreferences({ ...app.state.preferences, terminalTheme: 'charcoal' });
    });
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('digits, "#" and "*" are drawn as wide as letters in a default terminal', async () => {
    const { page, context, errors } = await openPage();
    // A quick connection's terminal: a profile without terminal settings.
    const widths = await page.evaluate(() => {
      const panel = document.createElement('div');
      panel.id = 'panel-glyphs';
      panel.style.cssText = 'position:fixed;left:280px;top:44px;width:600px;height:300px;';
      document.body.appendChild(panel);
      const term = window.tessivaneQuorlApp.terminals.createTerminal('glyphs', 'panel-glyphs', { protocol: 'ssh' });
      term.write('0123456789 #* abcdefghij');
      const span = document.createElement('span');
      span.style.cssText = 'position:absolute;white-space:pre;font-size:' + term.options.fontSize + 'px;font-family:' + term.options.fontFamily;
      document.body.appendChild(span);
      const w = (t) => {
        span.textContent = t.repeat(20);
        return span.getBoundingClientRect().width / 20;
      };
      const r = { a: w('a'), W: w('W'), 0: w('0'), 7: w('7'), '#': w('#'), '*': w('*') };
      span.remove();
      return r;
    });
    await screenshot(page, 'tq-terminal-glyphs');
    await page.evaluate(() => window.tessivaneQuorlApp.terminals.destroyTerminal('glyphs'));
    for (const k of ['0', '7', '#', '*', 'W']) assert.ok(Math.abs(widths[k] - widths.a) < 0.05, k + ' is ' + widths[k] + ' px wide, "a" ' + widths.a + ': ' + JSON.stringify(widths));
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('in a split tab the find bar belongs to the pane with the keyboard, and the pane\'s × covers none of its text', async () => {
    const { page, context, errors } = await openPage();
    const a = await openLocal(page);
    const typeIn = async (sid, text, shown) => {
      await focusTerminal(page, sid);
      await page.keyboard.type(text);
      await page.keyboard.press('Enter');
      await waitFor(async () => shown.test(await lines(page, sid)), { what: String(shown) });
    };
    await typeIn(a, 'echo LEFT_$((2*3))', /^LEFT_6$/m);
    await page.keyboard.press('Control+Shift+D');
    await page.click('.split-pane-profile-btn:has-text("Local Machine")');
    const b = await waitFor(
      () => page.evaluate((owner) => window.tessivaneQuorlApp.state.getAllSessions().map((s) => s.id).find((x) => x !== owner), a),
      { what: 'the pane session' },
    );
    await waitFor(async () => /\S/.test(await lines(page, b)), { what: 'the pane prompt' });
    await typeIn(b, 'echo RIGHT_$((3*3))', /^RIGHT_9$/m);
    const right = '.split-pane:has(> #split-term-' + b + ')';
    // The keys of the right pane open its own bar and search its own terminal.
    await page.click(right + ' .xterm');
    await page.keyboard.press('Control+Shift+F');
    const input = right + ' > .terminal-search .terminal-search-input';
    await waitFor(() => page.evaluate((sel) => document.activeElement === document.querySelector(sel), input), { what: 'the right pane\'s find field focused' });
    assert.equal(await page.locator('#panel-' + a + ' .terminal-search').count(), 1, 'one bar, in the right pane');
    await page.keyboard.type('RIGHT_9');
    const count = right + ' .terminal-search-count';
    await waitFor(async () => (await page.textContent(count)) === '1 of 1', { what: '1 of 1 in the right pane', seen: () => page.textContent(count) });
    const selected = (sid) => page.evaluate((id) => window.tessivaneQuorlApp.terminals.terminals.get(id).term.getSelection(), sid);
    assert.equal(await selected(b), 'RIGHT_9');
    assert.equal(await selected(a), '');
    await page.fill(input, 'LEFT_6');
    await waitFor(async () => (await page.textContent(count)) === 'No matches', { what: 'the left pane\'s text not found in the right pane' });
    await screenshot(page, 'tq-split-find');
    await page.keyboard.press('Escape');
    await waitFor(async () => (await page.locator('#panel-' + a + ' .terminal-search').count()) === 0, { what: 'the bar to go' });
    assert.ok(await page.evaluate((sel) => document.querySelector(sel + ' .xterm').contains(document.activeElement), right), 'the right terminal has the keyboard again');
    // The close button, shown while the pointer is over the pane, lies beside the terminal's text.
    await page.hover(right + ' .xterm');
    const boxes = await page.evaluate((sel) => {
      const r = (el) => el.getBoundingClientRect().toJSON();
      return { close: r(document.querySelector(sel + ' > .split-pane-close')), screen: r(document.querySelector(sel + ' .xterm-screen')) };
    }, right);
    await screenshot(page, 'tq-split-close');
    const overlaps = (p, q) => p.left < q.right && q.left < p.right && p.top < q.bottom && q.top < p.bottom;
    assert.ok(!overlaps(boxes.close, boxes.screen), 'the × lies over the text: ' + JSON.stringify(boxes));
    assert.ok(boxes.close.width > 0 && boxes.screen.width > 0, JSON.stringify(boxes));
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('underscores and descenders are drawn whole at every font size offered', async () => {
    const { page, context, errors } = await openPage();
    // The sizes the settings and the profile editor offer.
    await page.evaluate(() => window.tessivaneQuorlApp.settings.open('terminal'));
    const field = page.locator('#setting-defaultFontSize');
    const [min, max] = [Number(await field.getAttribute('min')), Number(await field.getAttribute('max'))];
    await page.evaluate(() => window.tessivaneQuorlApp.settings.close());
    await waitFor(async () => (await page.locator('.modal-backdrop').count()) === 0, { what: 'the settings to close' });
    assert.ok(min > 0 && max >= min, 'offered sizes ' + min + '..' + max);
    const TEXT = 'snake_case_name __init__ a_b gjpqy|';
    // Ink per pixel row around the second row of a terminal, the only one
    // with text: what that row shows, whatever its height. The same text with
    // room to spare is the reference.
    const inkRows = async (id) => {
      const box = await page.evaluate((sid) => {
        const row = window.tessivaneQuorlApp.terminals.terminals.get(sid).term.element.querySelectorAll('.xterm-rows > div')[1];
        const r = row.getBoundingClientRect();
        const m = Math.ceil(r.height / 2);
        return { x: Math.floor(r.left), y: Math.floor(r.top) - m, width: Math.ceil(r.width), height: Math.ceil(r.height) + 2 * m };
      }, id);
      const png = await page.screenshot({ clip: box });
      return page.evaluate(async (b64) => {
        const bytes = Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
        const img = await createImageBitmap(new Blob([bytes], { type: 'image/png' }));
        const c = new OffscreenCanvas(img.width, img.height);
        const g = c.getContext('2d');
        g.drawImage(img, 0, 0);
        const d = g.getImageData(0, 0, img.width, img.height).data;
        const rows = [];
        for (let y = 0; y < img.height; y++) {
          let ink = 0;
          for (let x = 0; x < img.width; x++) {
            const i = (y * img.width + x) * 4;
            ink += Math.max(0, Math.max(d[i], d[i + 1], d[i + 2]) - 0x1c);
          }
          rows.push(ink);
        }
        // Trimmed to the rows that carry ink.
        const lit = rows.map((v) => v > 0);
        return rows.slice(lit.indexOf(true), lit.lastIndexOf(true) + 1);
      }, png.toString('base64'));
    };
    const problems = [];
    for (let size = min; size <= max; size++) {
      const ids = await page.evaluate(([n, text]) => {
        const app = window.tessivaneQuorlApp;
        const out = [];
        for (const [name, top] of [['shown', 60], ['roomy', 400]]) {
          const panel = document.createElement('div');
          panel.id = 'panel-glyph-' + name;
          panel.style.cssText = 'position:fixed;left:290px;top:' + top + 'px;width:960px;height:300px;z-index:999;';
          document.body.appendChild(panel);
          const id = 'glyph-' + name;
          const term = app.terminals.createTerminal(id, panel.id, { protocol: 'ssh', terminalFontSize: n });
          if (name === 'roomy') term.options.lineHeight = 2;
          term.write('\r\n' + text);
          out.push(id);
        }
        return out;
      }, [size, TEXT]);
      await waitFor(() => page.evaluate((sids) => sids.every((sid) => /snake/.test(window.tessivaneQuorlApp.terminals.terminals.get(sid).term.element.textContent)), ids), { what: 'the text drawn at ' + size + ' px' });
      const [shown, roomy] = [await inkRows(ids[0]), await inkRows(ids[1])];
      const sum = (a) => a.reduce((x, y) => x + y, 0);
      // Cut glyphs lose whole pixel rows and their ink.
      if (shown.length < roomy.length || sum(shown) < 0.97 * sum(roomy)) {
        problems.push(size + ' px: ' + shown.length + ' of ' + roomy.length + ' pixel rows, ink ' + sum(shown) + ' of ' + sum(roomy));
      }
      if (size === 14) await screenshot(page, 'tq-terminal-underscores-14');
      await page.evaluate((sids) => {
        for (const sid of sids) {
          window.tessivaneQuorlApp.terminals.destroyTerminal(sid);
          document.getElementById('panel-' + sid).remove();
        }
      }, ids);
    }
    assert.deepEqual(problems, []);
    assert.deepEqual(errors, []);
    await context.close();
  });
});
