// The snippet library: saved commands, searched, edited and sent to the
// active session, with {{placeholders}} filled in before sending.
(function () {
  'use strict';
  const ns = (window.TessivaneQuorl = window.TessivaneQuorl || {});
  const el = (...a) => ns.createElement(...a);

  const PLACEHOLDER = /\{\{([^}]+)\}\}/g;
  const pad2 = (n) => String(n).padStart(2, '0');

  function builtins(session) {
    const now = new Date();
    return {
      hostname: (session && session.host) || 'unknown',
      date: now.getUTCFullYear() + '-' + pad2(now.getUTCMonth() + 1) + '-' + pad2(now.getUTCDate()),
      time: pad2(now.getHours()) + ':' + pad2(now.getMinutes()) + ':' + pad2(now.getSeconds()),
      timestamp: String(Math.floor(now.getTime() / 1000)),
    };
  }

  // Built-ins filled in place; the names of user variables, each once, in order.
  function expandBuiltins(command, values) {
    const vars = [];
    const text = command.replace(PLACEHOLDER, (whole, raw) => {
      const name = raw.trim();
      const key = name.toLowerCase();
      if (Object.prototype.hasOwnProperty.call(values, key)) return values[key];
      if (!vars.includes(name)) vars.push(name);
      return whole;
    });
    return { text, vars };
  }

  // One pass over the text, so values are inserted as typed and never expanded.
  function fillVariables(text, answers) {
    return text.replace(PLACEHOLDER, (whole, raw) => {
      const name = raw.trim();
      return Object.prototype.hasOwnProperty.call(answers, name) ? answers[name] : whole;
    });
  }

  class SnippetLibrary {
    constructor(app) {
      this.app = app;
      this.snippets = [];
      this.searchQuery = '';
      this._dialog = null;
    }

    async open() {
      try {
        const list = await ns.serviceBridge.ListSnippets();
        this.snippets = Array.isArray(list) ? list : [];
      } catch (err) {
        console.error('ListSnippets failed:', err);
        this.snippets = [];
      }
      this.searchQuery = '';
      this._build();
    }

    close() {
      if (this._dialog) this._dialog.remove();
      this._dialog = null;
    }

    _build() {
      const d = ns.createModalShell('Command Library', 'modal-lg');
      d.modal.classList.add('modal-snippets');
      d.closeButton.textContent = '×';
      d.closeButton.addEventListener('click', () => d.remove());
      d.backdrop.addEventListener('click', (e) => {
        if (e.target === d.backdrop) d.remove();
      });
      // Escape closes it as it closes every other dialog, unless one lies above it.
      const onKey = (e) => {
        if (!d.backdrop.isConnected || d.backdrop.classList.contains('is-closing')) {
          document.removeEventListener('keydown', onKey, true);
          return;
        }
        if (e.key !== 'Escape' || !ns.isTopmostDialog(d.backdrop)) return;
        e.preventDefault();
        e.stopPropagation();
        document.removeEventListener('keydown', onKey, true);
        if (this._dialog === d) this._dialog = null;
        d.remove();
      };
      document.addEventListener('keydown', onKey, true);
      d.footer.remove();
      d.body.classList.add('snippet-body');
      const left = el('div', 'snippet-left');
      const top = el('div', 'snippet-toolbar');
      const search = el('input', 'form-input snippet-search', { type: 'text', placeholder: 'Search snippets…' });
      const add = el('button', 'btn btn-sm btn-primary snippet-new', { type: 'button', textContent: '+ New' });
      top.append(search, add);
      const list = el('div', 'snippet-list');
      left.append(top, list);
      const detail = el('div', 'snippet-detail');
      d.body.append(left, detail);
      this._dialog = d;
      this._list = list;
      this._detail = detail;
      this._showPlaceholder();
      search.addEventListener('input', () => {
        this.searchQuery = search.value.trim().toLowerCase();
        this._renderList();
      });
      add.addEventListener('click', () => this._showEditor(null));
      this._renderList();
      d.show();
    }

    _showPlaceholder(text) {
      this._detail.replaceChildren(el('div', 'snippet-placeholder', { textContent: text || 'Select a snippet or create a new one' }));
    }

    _renderList() {
      const q = this.searchQuery;
      const shown = this.snippets.filter(
        (s) => !q || [s.name, s.command, s.description].some((f) => String(f || '').toLowerCase().includes(q)),
      );
      this._list.replaceChildren();
      if (!shown.length) {
        this._list.appendChild(el('div', 'snippet-empty', { textContent: 'No snippets found' }));
        return;
      }
      for (const s of shown) {
        const row = el('div', 'snippet-item', { dataset: { snippetId: s.id } });
        row.append(el('div', 'snippet-item-name', { textContent: s.name }), el('div', 'snippet-item-command', { textContent: s.command }));
        row.addEventListener('mousedown', (e) => e.preventDefault());
        row.addEventListener('click', () => this._showDetail(s));
        this._list.appendChild(row);
      }
    }

    _showDetail(s) {
      const box = this._detail;
      box.replaceChildren(el('div', 'snippet-detail-name', { textContent: s.name }));
      if (s.description) box.appendChild(el('div', 'snippet-detail-desc', { textContent: s.description }));
      box.appendChild(el('pre', 'snippet-detail-command', { textContent: s.command }));
      const actions = el('div', 'snippet-detail-actions');
      const send = el('button', 'btn btn-sm btn-primary snippet-send', { type: 'button', textContent: 'Send to Session' });
      send.addEventListener('click', () => this.sendToActiveSession(s.command));
      const edit = el('button', 'btn btn-sm btn-secondary', { type: 'button', textContent: 'Edit' });
      edit.addEventListener('click', () => this._showEditor(s));
      const del = el('button', 'btn btn-sm btn-danger', { type: 'button', textContent: 'Delete' });
      del.addEventListener('click', async () => {
        try {
          await ns.serviceBridge.DeleteSnippet(s.id);
        } catch (err) {
          this.app.notifications.error('Failed to delete: ' + err);
          return;
        }
        this.snippets = this.snippets.filter((x) => x.id !== s.id);
        this._renderList();
        this._showPlaceholder('Snippet deleted');
      });
      actions.append(send, edit, del);
      box.appendChild(actions);
    }

    _showEditor(s) {
      const box = this._detail;
      box.replaceChildren(el('h4', 'snippet-editor-title', { textContent: s ? 'Edit Snippet' : 'New Snippet' }));
      const group = (label, control) => {
        const g = el('div', 'form-group');
        g.append(el('label', 'form-label', { textContent: label }), control);
        return g;
      };
      const name = el('input', 'form-input snippet-edit-name', { type: 'text' });
      const desc = el('input', 'form-input snippet-edit-description', { type: 'text' });
      const command = el('textarea', 'form-input snippet-edit-command', { spellcheck: 'false' });
      const folder = el('input', 'form-input snippet-edit-folder', { type: 'text', placeholder: 'e.g. Networking, Debugging' });
      name.value = s ? s.name || '' : '';
      desc.value = s ? s.description || '' : '';
      command.value = s ? s.command || '' : '';
      folder.value = s ? s.folder || '' : '';
      const cmdGroup = group('Command', command);
      cmdGroup.classList.add('snippet-command-group');
      box.append(group('Name', name), group('Description', desc), cmdGroup, group('Folder', folder));
      const buttons = el('div', 'snippet-detail-actions');
      const save = el('button', 'btn btn-sm btn-primary snippet-save', { type: 'button', textContent: 'Save' });
      const cancel = el('button', 'btn btn-sm btn-secondary', { type: 'button', textContent: 'Cancel' });
      buttons.append(save, cancel);
      box.appendChild(buttons);
      name.focus();
      cancel.addEventListener('click', () => (s ? this._showDetail(s) : this._showPlaceholder()));
      save.addEventListener('click', async () => {
        const record = {
          id: s ? s.id : '',
          name: name.value.trim(),
          command: command.value,
          description: desc.value.trim(),
          folder: folder.value.trim(),
          tags: s && Array.isArray(s.tags) ? s.tags : [],
        };
        if (!record.name) return this.app.notifications.error('Name is required');
        if (!record.command) return this.app.notifications.error('Command is required');
        let saved;
        try {
          saved = s ? await ns.serviceBridge.UpdateSnippet(record) : await ns.serviceBridge.CreateSnippet(record);
        } catch (err) {
          this.app.notifications.error('Failed to save snippet: ' + err);
          return;
        }
        saved = saved && typeof saved === 'object' ? saved : record;
        if (s) this.snippets = this.snippets.map((x) => (x.id === saved.id ? saved : x));
        else this.snippets.push(saved);
        this._renderList();
        this._showDetail(saved);
        this.app.notifications.info(s ? 'Snippet updated' : 'Snippet created');
      });
    }

    async sendToActiveSession(command) {
      const st = this.app.state;
      const id = st.activeSessionId;
      if (!id) return this.app.notifications.error('No active session');
      const session = st.getSession(id);
      if (!session || session.state !== 'connected') return this.app.notifications.error('Session is not connected');
      const { text, vars } = expandBuiltins(String(command || ''), builtins(session));
      if (!vars.length) return this._send(id, text);
      const answers = await this._askVariables(vars);
      if (!answers) return undefined;
      return this._send(id, fillVariables(text, answers));
    }

    _askVariables(names) {
      return new Promise((resolve) => {
        const d = ns.createModalShell('Snippet Variables', 'modal-sm');
        d.modal.classList.add('snippet-variables');
        d.closeButton.textContent = '×';
        const fields = [];
        names.forEach((n, i) => {
          const id = 'snippet-var-' + i;
          const g = el('div', 'form-group');
          const input = el('input', 'form-input', { type: 'text', id, placeholder: 'Enter value for ' + n, dataset: { variable: n } });
          g.append(el('label', 'form-label', { for: id, textContent: n }), input);
          d.body.appendChild(g);
          fields.push([n, input]);
        });
        const cancel = el('button', 'btn btn-ghost', { type: 'button', textContent: 'Cancel' });
        const send = el('button', 'btn btn-primary', { type: 'button', textContent: 'Send' });
        d.footer.append(cancel, send);
        let settled = false;
        const finish = (value) => {
          if (settled) return;
          settled = true;
          d.remove();
          resolve(value);
        };
        const collect = () => {
          const out = {};
          for (const [n, input] of fields) out[n] = input.value;
          return out;
        };
        send.addEventListener('click', () => finish(collect()));
        cancel.addEventListener('click', () => finish(null));
        d.closeButton.addEventListener('click', () => finish(null));
        d.backdrop.addEventListener('click', (e) => {
          if (e.target === d.backdrop) finish(null);
        });
        d.modal.addEventListener('keydown', (e) => {
          if (e.key === 'Enter') {
            e.preventDefault();
            finish(collect());
          } else if (e.key === 'Escape') {
            e.preventDefault();
            finish(null);
          }
        });
        d.show();
        requestAnimationFrame(() => fields[0][1].focus());
      });
    }

    async _send(id, text) {
      try {
        await ns.serviceBridge.WriteSession(id, ns.utf8ToBase64(text + '\n'));
      } catch (err) {
        this.app.notifications.error('Failed to send snippet: ' + err);
        return;
      }
      this.app.notifications.info('Snippet sent');
    }
  }

  SnippetLibrary.expandBuiltins = expandBuiltins;
  SnippetLibrary.fillVariables = fillVariables;
  ns.SnippetLibrary = SnippetLibrary;
})();
