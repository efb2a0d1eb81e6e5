// The find bar of a terminal: search forward and back, the case and
// regular-expression switches, and the count of matches.
// Its methods are the App's own (app.js copies them onto App).
(function () {
  'use strict';
  const ns = (window.TessivaneQuorl = window.TessivaneQuorl || {});

  ns.AppFindBar = class {
    // ---- find bar ---------------------------------------------------------------------

    // The find bar belongs to one terminal: the given session's, else that of
    // the pane of a split tab that has the keyboard (or was clicked last),
    // else the tab's own. It sits at the top right of that pane.
    _openTerminalSearch(sessionId) {
      const owner = this.state.activeSessionId;
      const panel = owner ? document.getElementById('panel-' + owner) : null;
      if (!panel) return;
      let id = owner;
      let host = panel;
      if (this.splitPanes.trees.has(owner)) {
        const pane = sessionId ? { sessionId, el: this.splitPanes.paneOf(owner, sessionId) } : this.splitPanes.focusedPane(owner);
        if (pane && pane.el) {
          id = pane.sessionId;
          host = pane.el;
        } else {
          host = this.splitPanes.paneOf(owner, owner) || panel;
        }
      }
      const existing = host.querySelector(':scope > .terminal-search');
      if (existing) {
        existing.querySelector('.terminal-search-input').focus();
        return;
      }
      const bar = ns.createElement('div', 'terminal-search');
      const input = ns.createElement('input', 'terminal-search-input', { type: 'text', placeholder: 'Find in terminal…' });
      const count = ns.createElement('span', 'terminal-search-count');
      const btn = (text, title, cls) => ns.createElement('button', 'btn btn-xs btn-ghost' + (cls ? ' ' + cls : ''), { type: 'button', textContent: text, title });
      const prev = btn('▲', 'Previous match (Shift+Enter)');
      const next = btn('▼', 'Next match (Enter)');
      const caseBtn = btn('Aa', 'Toggle case sensitivity', 'terminal-search-toggle');
      const regexBtn = btn('.*', 'Toggle regular expression', 'terminal-search-toggle');
      const closeBtn = btn('✕', 'Close (Escape)');
      bar.append(input, count, prev, next, caseBtn, regexBtn, closeBtn);
      host.appendChild(bar);
      const s = { caseSensitive: false, regex: false, index: 0, total: 0 };
      const opts = () => ({ caseSensitive: s.caseSensitive, regex: s.regex });
      const show = (found) => {
        const q = input.value;
        count.classList.remove('is-error');
        if (!q) {
          count.textContent = '';
          s.index = s.total = 0;
          return;
        }
        if (!found) {
          count.textContent = 'No matches';
          count.classList.add('is-error');
          s.index = s.total = 0;
          return;
        }
        s.index++;
        const entry = this.terminals.terminals.get(id);
        if (!entry) {
          count.textContent = 'Match found';
          return;
        }
        s.total = this._countMatches(entry.term, q, s);
        if (s.index > s.total) s.index = 1;
        count.textContent = s.index + ' of ' + s.total;
      };
      const forward = () => show(this.terminals.search(id, input.value, opts()));
      const backward = () => {
        s.index = Math.max(0, s.index - 2);
        show(this.terminals.searchPrevious(id, input.value, opts()));
      };
      const close = () => {
        this.terminals.clearSearch(id);
        bar.classList.remove('is-visible');
        setTimeout(() => bar.remove(), 200);
        this.terminals.focusTerminal(id);
      };
      input.addEventListener('input', forward);
      input.addEventListener('keydown', (e) => {
        if (e.key === 'Enter') {
          e.preventDefault();
          if (e.shiftKey) backward();
          else forward();
        } else if (e.key === 'Escape') {
          e.preventDefault();
          e.stopPropagation();
          close();
        }
      });
      next.addEventListener('click', forward);
      prev.addEventListener('click', backward);
      caseBtn.addEventListener('click', () => {
        s.caseSensitive = !s.caseSensitive;
        caseBtn.classList.toggle('is-active', s.caseSensitive);
        forward();
      });
      regexBtn.addEventListener('click', () => {
        s.regex = !s.regex;
        regexBtn.classList.toggle('is-active', s.regex);
        forward();
      });
      closeBtn.addEventListener('click', close);
      requestAnimationFrame(() => {
        bar.classList.add('is-visible');
        input.focus();
        // Should the bar still be on its way in, the focus follows once it is shown.
        if (document.activeElement !== input) bar.addEventListener('transitionend', () => bar.isConnected && input.focus(), { once: true });
      });
    }

    _countMatches(term, query, s) {
      const lines = ns.TerminalManager.bufferLines(term);
      let total = 0;
      if (s.regex) {
        let re;
        try {
          re = new RegExp(query, s.caseSensitive ? 'g' : 'gi');
        } catch (_err) {
          return 0;
        }
        for (const line of lines) {
          re.lastIndex = 0;
          let m;
          let guard = 0;
          while ((m = re.exec(line)) && guard++ < 10000) {
            total++;
            if (m[0] === '') re.lastIndex++;
          }
        }
        return total;
      }
      const q = s.caseSensitive ? query : query.toLowerCase();
      for (const raw of lines) {
        const line = s.caseSensitive ? raw : raw.toLowerCase();
        for (let i = line.indexOf(q); i !== -1; i = line.indexOf(q, i + q.length)) total++;
      }
      return total;
    }
  };
})();
