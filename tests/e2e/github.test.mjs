// The GitHub view against the real back end: a stored GitHub profile whose
// API base is a loopback fixture server speaking the REST calls the client
// makes (the user, paged repositories, latest commits, archive downloads).
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { randomBytes } from 'node:crypto';
import { readFile } from 'node:fs/promises';
import { join } from 'node:path';
import { launchBrowser, screenshot, startServe, waitFor } from './harness.mjs';

const TOKEN = 'ghp_e2eFixtureToken0123456789';
const LOGIN = 'quorl-e2e';
const MARKUP = '<img src=x onerror=alert(1)> <b>bold</b> & more';

function repo(owner, name, pushedAt, extra = {}) {
  return {
    full_name: owner + '/' + name,
    name,
    owner: { login: owner },
    description: 'repo ' + name,
    html_url: 'https://github.example/' + owner + '/' + name,
    default_branch: 'main',
    private: false,
    fork: false,
    archived: false,
    language: 'C++',
    stargazers_count: 0,
    pushed_at: pushedAt,
    updated_at: pushedAt,
    ...extra,
  };
}

// A fixture API: 100 repositories on the first page (older), two on the
// second (the newest, one with a markup description), paged as GitHub does.
function startFixture() {
  const state = {
    hits: { user: 0, repos: [], commits: 0, archive: 0 },
    archive: Buffer.concat([Buffer.from('PK\x03\x04'), randomBytes(64 * 1024)]),
    extra: [],
  };
  const page1 = [];
  for (let i = 0; i < 100; i++) {
    const d = new Date(Date.UTC(2024, 0, 1) + i * 3600e3).toISOString().replace('.000', '');
    page1.push(repo(LOGIN, 'bulk-' + String(i).padStart(3, '0'), d));
  }
  const page2 = [
    repo('acme', 'evil', '2026-06-01T10:00:00Z', { description: MARKUP, private: true, stargazers_count: 1234, language: 'Go' }),
    repo(LOGIN, 'tool', '2026-05-01T10:00:00Z', { default_branch: 'dev/x' }),
  ];
  const server = createServer((req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    const json = (code, body) => {
      res.writeHead(code, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify(body));
    };
    if (req.headers.authorization !== 'Bearer ' + TOKEN) return json(401, { message: 'Bad credentials' });
    if (url.pathname === '/api/user') {
      state.hits.user++;
      return json(200, { login: LOGIN, id: 1 });
    }
    if (url.pathname === '/api/user/repos') {
      const page = Number(url.searchParams.get('page'));
      state.hits.repos.push(page);
      assert.equal(url.searchParams.get('per_page'), '100');
      if (page === 1) return json(200, page1);
      if (page === 2) return json(200, [...page2, ...state.extra]);
      return json(200, []);
    }
    let m = /^\/api\/repos\/([^/]+)\/([^/]+)\/commits\/(.+)$/.exec(url.pathname);
    if (m) {
      state.hits.commits++;
      const r = [...page1, ...page2, ...state.extra].find((x) => x.full_name === m[1] + '/' + m[2]);
      if (!r || m[2] === 'evil') return json(404, { message: 'Not Found' });
      return json(200, { sha: 'abc', commit: { committer: { name: 'Committer ' + m[2], date: r.pushed_at }, author: { name: 'A', date: r.pushed_at } } });
    }
    m = /^\/api\/repos\/([^/]+)\/([^/]+)\/zipball\/(.+)$/.exec(url.pathname);
    if (m) {
      // GitHub answers with a redirect to the archive host; here the same origin.
      res.writeHead(302, { Location: '/codeload/' + m[1] + '/' + m[2] + '/' + m[3] });
      return res.end();
    }
    if (url.pathname.startsWith('/codeload/')) {
      state.hits.archive++;
      state.lastArchive = decodeURIComponent(url.pathname);
      res.writeHead(200, { 'Content-Type': 'application/zip', 'Content-Length': state.archive.length });
      return res.end(state.archive);
    }
    json(404, { message: 'Not Found' });
  });
  return new Promise((resolve) =>
    server.listen(0, '127.0.0.1', () => {
      state.base = 'http://127.0.0.1:' + server.address().port + '/api/';
      state.stop = () => new Promise((r) => { server.closeAllConnections(); server.close(r); });
      resolve(state);
    }),
  );
}

let server;
let browser;
let fixture;

before(async () => {
  fixture = await startFixture();
  server = await startServe();
  browser = await launchBrowser();
});

after(async () => {
  if (browser) await browser.close();
  if (server) await server.stop();
  if (fixture) await fixture.stop();
});

describe('github on a loopback API', () => {
  test('connect, repositories shown as text, refresh re-fetches, an archive saved through the dialog', async () => {
    const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
    const page = await context.newPage();
    const errors = [];
    const dialogs = [];
    page.on('pageerror', (e) => errors.push(e.message));
    const saveTo = join(server.dir, 'saved-tool.zip');
    page.on('dialog', (d) => {
      dialogs.push(d.message());
      if (d.type() === 'prompt') d.accept(saveTo);
      else d.dismiss();
    });
    try {
      await page.goto(server.url);
      await page.waitForFunction(() => window.tessivaneQuorlApp && window.TessivaneQuorl.hasServiceBridge());
      const id = await page.evaluate(async (base) => {
        const ns = window.TessivaneQuorl;
        const p = await ns.serviceBridge.NewProfile('github');
        Object.assign(p, { displayName: 'Fixture GitHub' });
        p.github = Object.assign(p.github || {}, { baseURL: base, secretMode: 'ask-every-time', refreshIntervalSecs: 3600 });
        const saved = await ns.serviceBridge.CreateProfile(p);
        await window.tessivaneQuorlApp.loadProfiles();
        return saved.id;
      }, fixture.base);
      await page.evaluate((pid) => window.tessivaneQuorlApp.connectProfile(pid), id);
      // The token is asked for in the page.
      await page.locator('.modal-secret.is-visible').waitFor();
      await page.fill('.modal-secret .secret-input', TOKEN);
      await page.press('.modal-secret .secret-input', 'Enter');
      const sid = await waitFor(
        () => page.evaluate(() => window.tessivaneQuorlApp.state.getAllSessions().find((s) => s.protocol === 'github' && s.state === 'connected')?.id),
        { what: 'the GitHub session to connect' },
      );
      const panel = '#panel-' + sid;
      await waitFor(async () => (await page.$$(panel + ' .github-repo-card')).length === 102, { what: '102 repository cards' });
      assert.deepEqual(fixture.hits.repos, [1, 2]);
      assert.equal(fixture.hits.user, 1);
      assert.equal(fixture.hits.commits, 102);
      assert.match(await page.textContent(panel + ' .github-viewer-status'), new RegExp('^' + LOGIN + ' · 102 repositories · updated '));

      // Groups newest first across both pages; the markup description is text only.
      const groups = await page.$$eval(panel + ' .github-group', (gs) =>
        gs.map((g) => [g.querySelector('.github-group-name').textContent, Number(g.querySelector('.github-group-count').textContent)]),
      );
      assert.deepEqual(groups, [['acme', 1], [LOGIN, 101]]);
      const evil = await page.$eval(panel + ' .github-group .github-repo-card', (c) => ({
        name: c.querySelector('.github-repo-name').textContent,
        desc: c.querySelector('.github-repo-desc').textContent,
        inner: c.querySelector('.github-repo-desc').childElementCount,
        badges: Array.from(c.querySelectorAll('.github-repo-badge'), (b) => b.textContent),
        commit: !!c.querySelector('.github-repo-commit'),
        lang: c.querySelector('.github-repo-lang').textContent,
      }));
      assert.deepEqual(evil, { name: 'evil', desc: MARKUP, inner: 0, badges: ['Private'], commit: false, lang: 'Go' });
      assert.equal(await page.$$eval('img', (imgs) => imgs.filter((i) => i.getAttribute('src') === 'x').length), 0);
      const names = await page.$$eval(panel + ' .github-repo-name', (n) => n.slice(1, 4).map((x) => x.textContent));
      assert.deepEqual(names, ['tool', 'bulk-099', 'bulk-098']);
      assert.match(await page.textContent(panel + ' .github-repo-card:has(.github-repo-name:text-is("tool")) .github-repo-commit'), /by Committer tool$/);
      await screenshot(page, 'github-fixture');

      // Refresh asks the API again and shows what changed.
      fixture.extra.push(repo(LOGIN, 'fresh', '2026-07-01T10:00:00Z'));
      await page.click(panel + ' .github-viewer-refresh');
      await waitFor(async () => (await page.$$(panel + ' .github-repo-card')).length === 103, { what: 'the refreshed list' });
      assert.deepEqual(fixture.hits.repos, [1, 2, 1, 2]);
      assert.deepEqual(await page.$$eval(panel + ' .github-group-name', (n) => n.map((x) => x.textContent)), [LOGIN, 'acme']);
      assert.equal(await page.textContent(panel + ' .github-group .github-repo-name'), 'fresh');
      await waitFor(async () => /^quorl-e2e · 103 repositories · updated /.test(await page.textContent(panel + ' .github-viewer-status')), {
        what: 'the status after refresh to keep the login',
      });

      // The archive goes through the save dialog to the chosen file, bytes intact.
      await page.click(panel + ' .github-repo-card:has(.github-repo-name:text-is("tool")) .github-repo-download');
      await waitFor(() => fixture.hits.archive === 1, { what: 'the archive request' });
      await waitFor(async () => /^quorl-e2e · 103 repositories/.test(await page.textContent(panel + ' .github-viewer-status')), {
        what: 'the download to finish',
      });
      assert.equal(fixture.lastArchive, '/codeload/' + LOGIN + '/tool/dev/x');
      assert.ok(dialogs.some((m) => /save/i.test(m)), dialogs.join(' | '));
      assert.ok((await readFile(saveTo)).equals(fixture.archive), 'the saved archive equals the served bytes');
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });
});
