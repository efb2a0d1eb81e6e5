// The command palette: a search box over the application's commands and the
// saved profiles. Rebuilt from the current state on every opening and keystroke.
(function () {
  'use strict';
  const ns = (window.TessivaneQuorl = window.TessivaneQuorl || {});
  const el = (...a) => ns.createElement(...a);

  // The keys that work here: ⌘ and ⇧ on a Mac, Ctrl+ and Shift+ elsewhere.
  const IS_MAC = /Mac|iPhone|iPad/.test(navigator.platform || '');
  const keys = (shift, key) => (IS_MAC ? '⌘' + (shift ? '⇧' : '') + key : 'Ctrl+' + (shift ? 'Shift+' : '') + key);

  // Calls a method of an optional module; a module still being built is skipped.
  function call(obj, name, ...args) {
    if (obj && typeof obj[name] === 'function') return obj[name](...args);
    return undefined;
  }

  class CommandPalette {
    constructor(app) {
      this.app = app;
      this._overlay = null;
      this._query = '';
      this._selectedIndex = 0;
      this._items = [];
    }

    get isOpen() {
      return !!this._overlay;
    }

    getCommands() {
      const app = this.app;
      const st = app.state;
      const cmds = [];
      for (const p of st.profiles || []) {
        const host = p.host || '';
        cmds.push({
          id: 'connect-' + p.id,
          label: 'Connect to ' + (p.displayName || host),
          section: 'Connections',
          detail: String(p.protocol || '').toUpperCase() + ' — ' + host + ':' + p.port,
          action: () => call(app, 'connectProfile', p.id),
        });
      }
      const add = (id, label, section, action, shortcut) => cmds.push({ id, label, section, action, shortcut });
      add('new-ssh', 'New SSH Connection', 'Actions', () => call(app.profileEditor, 'openNew', 'ssh'), keys(false, 'N'));
      add('new-telnet', 'New Telnet Connection', 'Actions', () => call(app.profileEditor, 'openNew', 'telnet'));
      add('new-raw', 'New RAW Connection', 'Actions', () => call(app.profileEditor, 'openNew', 'raw'));
      add('quick-connect', 'Quick Connect…', 'Actions', () => call(app, 'quickConnect'));
      add('local-terminal', 'Open Local Terminal', 'Actions', () => call(app, 'connectLocal'));
      add('close-tab', 'Close Tab', 'Tabs', () => call(app.tabs, 'closeActive'), keys(false, 'W'));
      add('next-tab', 'Next Tab', 'Tabs', () => {
        const id = call(app.tabs, 'getNextTab');
        if (id) call(app.tabs, 'setActive', id);
      }, keys(false, 'Tab'));
      add('prev-tab', 'Previous Tab', 'Tabs', () => {
        const id = call(app.tabs, 'getPrevTab');
        if (id) call(app.tabs, 'setActive', id);
      }, keys(true, 'Tab'));
      add('settings', 'Settings', 'Application', () => call(app.settings, 'open'));
      add('import-profiles', 'Import Profiles', 'Application', () => call(app.exportImport, 'openImport'));
      add('export-profiles', 'Export Profiles', 'Application', () => call(app.exportImport, 'openExport'));
      if (st.secretStoreUnlocked) add('lock-secrets', 'Lock Secret Store', 'Security', () => this._lock());
      else add('unlock-secrets', 'Unlock Secret Store', 'Security', () => this._unlock());
      add('ssh-keys', 'SSH Key Manager', 'Security', () => call(app.sshKeys, 'open'));
      add('trigger-rules', 'Trigger Rules', 'Terminal', () => call(app.triggers, 'open'));
      const active = st.activeSessionId;
      if (active) {
        add('split-vertical', 'Split Pane Right', 'Terminal', () => call(app, 'splitPane', 'vertical'), keys(true, 'D'));
        add('split-horizontal', 'Split Pane Down', 'Terminal', () => call(app, 'splitPane', 'horizontal'), keys(true, 'E'));
        add('clear-terminal', 'Clear Terminal', 'Terminal', () => call(app.terminals, 'clearTerminal', active));
        add('reset-terminal', 'Reset Terminal', 'Terminal', () => call(app.terminals, 'resetTerminal', active));
      }
      return cmds;
    }

    filter(query) {
      const cmds = this.getCommands();
      if (!query) return cmds;
      const scored = [];
      cmds.forEach((c, i) => {
        const m = ns.fuzzyMatch(c.label + ' ' + (c.detail || ''), query);
        if (m.match) scored.push({ c, i, s: m.score });
      });
      scored.sort((a, b) => b.s - a.s || a.i - b.i);
      return scored.map((x) => x.c);
    }

    toggle() {
      if (this._overlay) this.close();
      else this.open();
    }

    open() {
      this.close();
      this._query = '';
      this._selectedIndex = 0;
      const overlay = el('div', 'palette-overlay');
      const panel = el('div', 'palette');
      const input = el('input', 'palette-input', { type: 'text', placeholder: 'Type a command…', autocomplete: 'off', spellcheck: 'false' });
      const list = el('div', 'palette-list');
      panel.append(input, list);
      overlay.appendChild(panel);
      overlay.addEventListener('click', (e) => {
        if (e.target === overlay) this.close();
      });
      input.addEventListener('input', () => {
        this._query = input.value;
        this._selectedIndex = 0;
        this._draw();
      });
      input.addEventListener('keydown', (e) => {
        if (e.key === 'ArrowDown') {
          e.preventDefault();
          this._selectedIndex = Math.min(this._selectedIndex + 1, Math.max(0, this._items.length - 1));
          this._draw();
        } else if (e.key === 'ArrowUp') {
          e.preventDefault();
          this._selectedIndex = Math.max(this._selectedIndex - 1, 0);
          this._draw();
        } else if (e.key === 'Enter') {
          e.preventDefault();
          const c = this._items[this._selectedIndex];
          if (c) this.execute(c);
        } else if (e.key === 'Escape') {
          e.preventDefault();
          this.close();
        }
      });
      this._overlay = overlay;
      this._list = list;
      document.body.appendChild(overlay);
      this._draw();
      input.focus();
    }

    close() {
      if (!this._overlay) return;
      this._overlay.remove();
      this._overlay = null;
      this._list = null;
    }

    execute(command) {
      this.close();
      try {
        const r = command.action();
        if (r && typeof r.catch === 'function') r.catch((err) => console.error('Palette command failed:', err));
      } catch (err) {
        console.error('Palette command failed:', err);
      }
    }

    _draw() {
      const list = this._list;
      if (!list) return;
      this._items = this.filter(this._query);
      list.replaceChildren();
      if (!this._items.length) {
        list.appendChild(el('div', 'palette-empty', { textContent: 'No commands found' }));
        return;
      }
      let section = null;
      let activeRow = null;
      this._items.forEach((c, i) => {
        if (c.section !== section) {
          section = c.section;
          list.appendChild(el('div', 'palette-section', { textContent: section }));
        }
        const row = el('div', 'palette-item', { dataset: { commandId: c.id } });
        if (i === this._selectedIndex) {
          row.classList.add('palette-item-active');
          activeRow = row;
        }
        row.appendChild(el('span', 'palette-item-label', { textContent: c.label }));
        if (c.detail) row.appendChild(el('span', 'palette-item-detail', { textContent: c.detail }));
        if (c.shortcut) row.appendChild(el('span', 'palette-item-shortcut', { textContent: c.shortcut }));
        row.addEventListener('mousemove', () => {
          if (this._selectedIndex === i) return;
          this._selectedIndex = i;
          for (const r of list.querySelectorAll('.palette-item-active')) r.classList.remove('palette-item-active');
          row.classList.add('palette-item-active');
        });
        row.addEventListener('click', () => this.execute(c));
        list.appendChild(row);
      });
      if (activeRow && typeof activeRow.scrollIntoView === 'function') activeRow.scrollIntoView({ block: 'nearest' });
    }

    async _lock() {
      try {
        await ns.serviceBridge.LockSecretStore();
      } catch (err) {
        this.app.notifications.error('Failed to lock: ' + err);
        return;
      }
      this.app.state.setSecretStoreState(false);
      this.app.updateStatusBar();
      this.app.notifications.info('Secret store locked');
    }

    async _unlock() {
      const sp = this.app.secretPrompt;
      let pw;
      try {
        if (!sp || typeof sp.promptMasterPassword !== 'function') throw new Error('User cancelled');
        // A wrong password keeps the dialog open with the error.
        pw = await sp.promptMasterPassword(false, (p) => ns.serviceBridge.UnlockSecretStore(p));
      } catch (err) {
        const text = String((err && err.message) || err);
        if (!text.includes('User cancelled')) this.app.notifications.error('Unlock failed: ' + text);
        return;
      }
      pw = '';
      this.app.state.setSecretStoreState(true);
      this.app.updateStatusBar();
      this.app.notifications.success('Secret store unlocked');
    }
  }

  ns.CommandPalette = CommandPalette;
})();
