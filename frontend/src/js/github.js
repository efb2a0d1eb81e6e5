// The GitHub repository view: repositories grouped by owner, newest first,
// with a filter, a manual refresh, archive downloads and the repository page.
// Everything from the answer is shown as text; only http(s) links are opened.
(function () {
  'use strict';
  const ns = (window.TessivaneQuorl = window.TessivaneQuorl || {});

  const LANG_COLOURS = {
    JavaScript: '#f1e05a', TypeScript: '#3178c6', Python: '#3572A5', Go: '#00ADD8', Rust: '#dea584',
    Java: '#b07219', C: '#555555', 'C++': '#f34b7d', 'C#': '#178600', Ruby: '#701516', PHP: '#4F5D95',
    Swift: '#F05138', Kotlin: '#A97BFF', Shell: '#89e051', HTML: '#e34c26', CSS: '#563d7c', Dart: '#00B4AB',
    Lua: '#000080', Scala: '#c22d40', Elixir: '#6e4a7e', Haskell: '#5e5086', Zig: '#ec915c', Vue: '#41b883',
    SCSS: '#c6538c',
  };
  const OTHER_LANG = '#8b949e';
  const MARK_PATH =
    'M8 0C3.58 0 0 3.58 0 8c0 3.54 2.29 6.53 5.47 7.59.4.07.55-.17.55-.38 0-.19-.01-.82-.01-1.49-2.01.37-2.53-.49-2.69-.94-.09-.23-.48-.94-.82-1.13-.28-.15-.68-.52-.01-.53.63-.01 1.08.58 1.23.82.72 1.21 1.87.87 2.33.66.07-.52.28-.87.51-1.07-1.78-.2-3.64-.89-3.64-3.95 0-.87.31-1.59.82-2.15-.08-.2-.36-1.02.08-2.12 0 0 .67-.21 2.2.82.64-.18 1.32-.27 2-.27.68 0 1.36.09 2 .27 1.53-1.04 2.2-.82 2.2-.82.44 1.1.16 1.92.08 2.12.51.56.82 1.27.82 2.15 0 3.07-1.87 3.75-3.65 3.95.29.25.54.73.54 1.48 0 1.07-.01 1.93-.01 2.2 0 .21.15.46.55.38A8.013 8.013 0 0016 8c0-4.42-3.58-8-8-8z';

  function webLink(url) {
    if (typeof url !== 'string' || url === '') return '';
    try {
      const u = new URL(url);
      return u.protocol === 'http:' || u.protocol === 'https:' ? u.href : '';
    } catch (_err) {
      return '';
    }
  }

  function repoTime(r) {
    for (const v of [r.latestCommitAt, r.pushedAt, r.updatedAt]) {
      if (v) {
        const t = new Date(v).getTime();
        return Number.isNaN(t) ? 0 : t;
      }
    }
    return 0;
  }

  function errorText(err) {
    return String((err && err.message) || err);
  }

  class GitHubViewerInstance {
    constructor(sessionID, panel, profileName) {
      this.sessionID = sessionID;
      this.panel = panel;
      this.profileName = profileName || '';
      this._login = '';
      this._repos = [];
      this._filter = '';
      this._build();
    }

    _build() {
      const el = ns.createElement;
      this.panel.replaceChildren();
      this.root = el('div', 'github-viewer');
      const header = el('div', 'github-viewer-header');
      const svgNS = 'http://www.w3.org/2000/svg';
      const mark = document.createElementNS(svgNS, 'svg');
      mark.setAttribute('class', 'github-viewer-mark');
      mark.setAttribute('viewBox', '0 0 16 16');
      mark.setAttribute('width', '20');
      mark.setAttribute('height', '20');
      mark.setAttribute('aria-hidden', 'true');
      const path = document.createElementNS(svgNS, 'path');
      path.setAttribute('d', MARK_PATH);
      path.setAttribute('fill', 'currentColor');
      mark.appendChild(path);
      header.appendChild(mark);
      header.appendChild(el('span', 'github-viewer-title', { textContent: this.profileName || 'GitHub' }));
      this.search = el('input', 'github-viewer-search-input', { type: 'text', placeholder: 'Filter repositories…' });
      this.search.addEventListener('input', () => {
        this._filter = this.search.value.toLowerCase();
        this._renderList();
      });
      header.appendChild(this.search);
      const refresh = el('button', 'github-viewer-refresh', { type: 'button', textContent: '↻', title: 'Refresh now' });
      refresh.addEventListener('click', () => this.refresh());
      header.appendChild(refresh);
      this.status = el('div', 'github-viewer-status', { textContent: 'Connecting…' });
      this.list = el('div', 'github-viewer-list');
      this.root.append(header, this.status, this.list);
      this.panel.appendChild(this.root);
    }

    setStatus(message, isError = false) {
      this.status.textContent = message == null ? '' : String(message);
      this.status.classList.toggle('github-viewer-status-error', !!isError);
    }

    _normalStatus() {
      const n = this._repos.length;
      const time = new Date().toLocaleTimeString();
      this.setStatus(this._login + ' · ' + n + (n === 1 ? ' repository' : ' repositories') + ' · updated ' + time);
    }

    // A manual refresh answers without the login; the one from the connect stays.
    update(login, repos) {
      if (login != null) this._login = String(login);
      this._repos = Array.isArray(repos) ? repos : [];
      this._normalStatus();
      this._renderList();
    }

    async refresh() {
      this.setStatus('Refreshing…');
      try {
        await ns.serviceBridge.RefreshGitHubRepos(this.sessionID);
      } catch (err) {
        this.setStatus('⚠ ' + (err instanceof Error ? err.message : 'Refresh failed'), true);
      }
    }

    async download(repo) {
      this.setStatus('Downloading ' + repo.fullName + '...');
      try {
        await ns.serviceBridge.DownloadGitHubRepoArchive(this.sessionID, repo.fullName || '', repo.defaultBranch || '');
        this._normalStatus();
      } catch (err) {
        this.setStatus('⚠ Download failed: ' + errorText(err), true);
      }
    }

    _visible() {
      const f = this._filter;
      if (!f) return this._repos.slice();
      return this._repos.filter((r) =>
        [r.fullName, r.description, r.language].some((s) => typeof s === 'string' && s.toLowerCase().includes(f)),
      );
    }

    _renderList() {
      const el = ns.createElement;
      const repos = this._visible();
      this.list.replaceChildren();
      if (repos.length === 0) {
        this.list.appendChild(
          el('div', 'github-viewer-empty', { textContent: this._filter ? 'No matching repositories.' : 'No repositories found.' }),
        );
        return;
      }
      const groups = new Map();
      for (const r of repos) {
        const owner = r.owner || 'unknown';
        if (!groups.has(owner)) groups.set(owner, []);
        groups.get(owner).push(r);
      }
      const ordered = Array.from(groups, ([owner, list]) => {
        list.sort((a, b) => repoTime(b) - repoTime(a));
        return { owner, list, newest: repoTime(list[0]) };
      });
      ordered.sort((a, b) => {
        if (b.newest !== a.newest) return b.newest - a.newest;
        const am = a.owner === this._login;
        const bm = b.owner === this._login;
        if (am !== bm) return am ? -1 : 1;
        return a.owner.localeCompare(b.owner);
      });
      for (const g of ordered) {
        const group = el('div', 'github-group');
        const head = el('div', 'github-group-header');
        head.append(
          el('span', 'github-group-name', { textContent: g.owner }),
          el('span', 'github-group-count', { textContent: String(g.list.length) }),
        );
        group.appendChild(head);
        for (const r of g.list) group.appendChild(this._card(r));
        this.list.appendChild(group);
      }
    }

    _card(r) {
      const el = ns.createElement;
      const card = el('div', 'github-repo-card');
      const top = el('div', 'github-repo-top');
      top.appendChild(el('span', 'github-repo-name', { textContent: r.name || r.fullName || '' }));
      for (const [flag, label, cls] of [
        [r.private, 'Private', 'github-repo-private'],
        [r.fork, 'Fork', 'github-repo-fork'],
        [r.archived, 'Archived', 'github-repo-archived'],
      ]) {
        if (flag) top.appendChild(el('span', 'github-repo-badge ' + cls, { textContent: label }));
      }
      const actions = el('div', 'github-repo-actions');
      const zip = el('button', 'github-repo-download', { type: 'button', textContent: 'ZIP', title: 'Download repository as zip' });
      zip.addEventListener('click', (e) => {
        e.stopPropagation();
        this.download(r);
      });
      const visit = el('button', 'github-repo-visit', { type: 'button', textContent: 'Visit', title: 'Open repository in browser' });
      visit.addEventListener('click', (e) => {
        e.stopPropagation();
        GitHubViewerImpl.openExternal(r.htmlURL);
      });
      actions.append(zip, visit);
      top.appendChild(actions);
      card.appendChild(top);
      if (r.latestCommitter && r.latestCommitAt) {
        const d = new Date(r.latestCommitAt);
        const when = Number.isNaN(d.getTime()) ? String(r.latestCommitAt) : d.toLocaleString();
        card.appendChild(el('div', 'github-repo-commit', { textContent: 'Last commit: ' + when + ' by ' + r.latestCommitter }));
      }
      if (r.description) card.appendChild(el('div', 'github-repo-desc', { textContent: String(r.description) }));
      const meta = el('div', 'github-repo-meta');
      if (r.language) {
        const lang = el('span', 'github-repo-lang');
        const dot = el('span', 'github-lang-dot');
        dot.style.backgroundColor = Object.prototype.hasOwnProperty.call(LANG_COLOURS, r.language) ? LANG_COLOURS[r.language] : OTHER_LANG;
        lang.append(dot, document.createTextNode(String(r.language)));
        meta.appendChild(lang);
      }
      if (Number(r.stars) > 0) meta.appendChild(el('span', 'github-repo-stars', { textContent: '★ ' + Number(r.stars).toLocaleString() }));
      if (r.pushedAt) {
        const d = new Date(r.pushedAt);
        meta.appendChild(
          el('span', 'github-repo-pushed', {
            textContent: ns.relativeTime(r.pushedAt),
            title: Number.isNaN(d.getTime()) ? '' : d.toLocaleString(),
          }),
        );
      }
      card.appendChild(meta);
      card.addEventListener('click', () => {
        const url = webLink(r.htmlURL);
        if (url) window.open(url, '_blank', 'noopener,noreferrer');
      });
      return card;
    }

    destroy() {
      this.root.remove();
    }
  }

  class GitHubViewerImpl {
    constructor() {
      this._viewers = new Map();
    }

    // Opens a repository page in the system browser, http(s) only.
    static openExternal(url) {
      const link = webLink(url);
      if (!link) return false;
      const b = ns.serviceBridge;
      if ('OpenURL' in b) b.OpenURL(link).catch(() => {});
      else if ('BrowserOpenURL' in b) b.BrowserOpenURL(link).catch(() => {});
      else window.open(link, '_blank', 'noopener,noreferrer');
      return true;
    }

    createViewer(sessionID, panelOrId, profileName) {
      const panel = typeof panelOrId === 'string' ? document.getElementById(panelOrId) : panelOrId;
      if (!panel || this._viewers.has(sessionID)) return;
      this._viewers.set(sessionID, new GitHubViewerInstance(sessionID, panel, profileName));
    }

    updateRepos(sessionID, login, repos) {
      const v = this._viewers.get(sessionID);
      if (v) v.update(login, repos);
    }

    setStatus(sessionID, message) {
      const v = this._viewers.get(sessionID);
      if (v) v.setStatus(message == null ? '' : message);
    }

    showError(sessionID, message) {
      const v = this._viewers.get(sessionID);
      if (v) v.setStatus('⚠ ' + (message == null ? '' : message), true);
    }

    destroyViewer(sessionID) {
      const v = this._viewers.get(sessionID);
      if (!v) return;
      v.destroy();
      this._viewers.delete(sessionID);
    }
  }

  GitHubViewerImpl.webLink = webLink;
  ns.GitHubViewer = new GitHubViewerImpl();
})();
