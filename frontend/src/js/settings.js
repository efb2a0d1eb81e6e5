// The settings dialog: a working copy of the preferences saved as a whole,
// and tabs that act at once (vault, known hosts, help, about).
(function () {
  'use strict';
  const ns = (window.TessivaneQuorl = window.TessivaneQuorl || {});

  const TABS = [
    { key: 'general', label: 'General' },
    { key: 'terminal', label: 'Terminal' },
    { key: 'security', label: 'Security' },
    { key: 'knownhosts', label: 'Known Hosts' },
    { key: 'help', label: 'Help' },
    { key: 'about', label: 'About' },
  ];

  const ABOUT_UNLOCK_SEQUENCE = ['Home', 'Home', 'End', 'End', 'Insert', 'Delete', 'Insert', 'Delete', 'x', 'q'];

  // Keys read back from the controls on Save and on a tab switch.
  const SAVED_KEYS = [
    'theme', 'terminalTheme', 'defaultProtocol', 'confirmOnClose', 'confirmOnDisconnect', 'showStatusBar',
    'sidebarWidth', 'defaultFontFamily', 'defaultFontSize', 'defaultScrollback', 'defaultCursorStyle',
    'useNativePaste', 'localShell',
  ];

  // On Linux and Windows the modifier is Ctrl; inside a focused terminal the
  // plain Ctrl+K/N/W/F belong to the shell, so those need Shift there too.
  const isMac = /Mac|iPhone|iPad/.test(navigator.platform || '');
  const MOD = isMac ? '⌘' : 'Ctrl+';
  const SHIFT = isMac ? '⇧' : 'Shift+';
  function shellKey(letter) {
    return isMac ? MOD + letter : MOD + letter + ' (' + MOD + SHIFT + letter + ' in a terminal)';
  }
  const SHORTCUTS = [
    [shellKey('K'), 'Open the command palette'],
    [shellKey('N'), 'New connection'],
    [shellKey('W'), 'Close the active tab'],
    [MOD + 'Tab', 'Next tab'],
    [MOD + SHIFT + 'Tab', 'Previous tab'],
    [MOD + '1–' + MOD + '9', 'Switch to tab by number'],
    [MOD + ',', 'Open Settings'],
    [shellKey('F'), 'Search in terminal'],
    [MOD + SHIFT + 'B', 'Toggle broadcast input mode'],
    [MOD + SHIFT + 'D', 'Split pane vertically'],
    [MOD + SHIFT + 'E', 'Split pane horizontally'],
    [MOD + SHIFT + 'R', 'Toggle session recording'],
    [MOD + SHIFT + 'S', 'Open snippet library'],
    ['F11', 'Toggle fullscreen (Windows/Linux)'],
  ];

  // Help topics: a title and blocks, each a heading ['h', text], a paragraph
  // ['p', text] or a list ['ul', [items]]. Built with textContent only.
  const M = isMac ? 'Cmd' : 'Ctrl';
  const HELP_TOPICS = [
    { id: 'getting-started', title: 'Getting Started', blocks: [
      ['p', 'Tessivane Quorl connects you to SSH, Telnet, RAW TCP, VNC, IRC and GitHub, opens local shells, and carries the Keelmaw binary workbench.'],
      ['h', 'Creating Your First Connection'],
      ['ul', ['Press "+ New" in the sidebar or ' + M + '+N.', 'Choose the protocol, then enter host, port and credentials.', 'Pick or type a folder, then Save.', 'Double-click the connection in the sidebar to connect.']],
      ['h', 'Keelmaw Tools'],
      ['p', 'Switch the sidebar to Keelmaw with the mode switch at its top, press Load to open a file, then try the hex view, strings, entropy or the structure tree.'],
      ['h', 'Quick Connect'],
      ['p', 'The "Quick Connect" button of the empty workspace (or the command palette) connects to a host without saving a profile.'],
      ['h', 'Managing Connections'],
      ['p', 'Right-click a connection for its menu: edit, duplicate, move to another folder, delete. The search box finds connections by name, host or tag.'],
    ] },
    { id: 'ssh', title: 'SSH Connections', blocks: [
      ['p', 'Authentication by password, by public key (a passphrase is asked for when the key needs one), keyboard-interactive, or through your SSH agent.'],
      ['h', 'TOTP / 2FA Auto-Fill'], ['p', 'Store a TOTP secret with the profile and one-time codes are answered for you.'],
      ['h', 'Jump Hosts (Bastions)'], ['p', 'Name a saved profile as the jump host and the connection is tunnelled through it.'],
      ['h', 'Port Forwarding'], ['p', 'Local, remote and dynamic forwards start with the session and can be managed from the terminal\'s context menu.'],
      ['h', 'Proxy Support'], ['p', 'SOCKS5 and HTTP CONNECT proxies, with optional credentials.'],
      ['h', 'SFTP File Browser'], ['p', 'The folder icon on an SSH tab opens the file browser for that session.'],
      ['h', 'SSH Agent Forwarding'], ['p', 'Lets the remote host use your local agent; enable it only for hosts you trust.'],
      ['h', 'Auto-Login Scripts'], ['p', 'Wait-for and send steps run after login; each wait times out after 10 seconds unless you set otherwise.'],
      ['h', 'Auto-Reconnect'], ['p', 'A dropped session is reconnected, by default at most 5 attempts.'],
    ] },
    { id: 'telnet', title: 'Telnet Connections', blocks: [
      ['p', 'Telnet option negotiation, a choice of character encoding, local echo and line mode, login scripts and automatic reconnection are supported.'],
      ['p', 'Warning: Telnet sends everything, passwords included, as plain text. Use it only on networks you trust.'],
    ] },
    { id: 'raw', title: 'RAW TCP Connections', blocks: [
      ['p', 'A RAW session shows the bytes of a TCP connection in a text, hex or split view. Saved payload presets, a choice of line ending and automatic reconnection are available.'],
    ] },
    { id: 'vnc', title: 'VNC Connections', blocks: [
      ['p', 'The password is asked for or taken from the store. Options: view-only, scale-to-fit, shared session, quality, and an SSH tunnel.'],
      ['p', 'Outside trusted networks prefer the SSH tunnel: plain VNC is not encrypted.'],
    ] },
    { id: 'github', title: 'GitHub Connections', blocks: [
      ['h', 'Setting Up'], ['p', 'Create a personal access token with the repo scope and store it as the profile\'s password.'],
      ['h', "What You'll See"], ['p', 'Your repositories grouped by owner, newest commit first, refreshed every few minutes.'],
    ] },
    { id: 'keelmaw', title: 'Keelmaw Binary Tools', blocks: [
      ['h', 'Opening and Saving Files'], ['p', 'Files are read in place and never changed; edits live in an overlay until you save a copy.'],
      ['h', 'Hex Editor'], ['p', 'Browse, select, edit, undo and redo bytes.'],
      ['h', 'Triage Tools'], ['p', 'Strings, indicators, entropy, hashes and timestamps.'],
      ['h', 'Structure and Recovery Tools'], ['p', 'Format detection, structure trees and carving.'],
      ['h', 'Edit, Transform, and Case Tools'], ['p', 'Patch scripts, transforms and pipelines.'],
      ['h', 'Spectrogram Tools'], ['p', 'Audio data as a spectrogram.'],
      ['h', 'Large Files'], ['p', 'Large files are read in chunks; some scans ask for a selection above their limit.'],
    ] },
    { id: 'sessions', title: 'Sessions & Tabs', blocks: [
      ['h', 'Tab Management'], ['p', 'Double-click a tab to rename it, drag to reorder, pin it from its menu, scroll the tab strip, hover for details, close with × or ' + M + '+W.'],
      ['h', 'Split Panes'], ['p', M + '+Shift+D splits side by side, ' + M + '+Shift+E top and bottom.'],
      ['h', 'Broadcast Input'], ['p', M + '+Shift+B sends what you type to every selected session.'],
      ['h', 'Session Recording'], ['p', M + '+Shift+R starts and stops recording the active session; the recordings button of the sidebar lists and plays them.'],
      ['h', 'Right-Click Context Menu'], ['p', 'The terminal\'s menu offers copy, paste, clear, search, snippets and more.'],
    ] },
    { id: 'power', title: 'Power Features', blocks: [
      ['h', 'Snippet Library'], ['p', M + '+Shift+S opens saved commands; {{name}} placeholders are asked for before sending, {{hostname}}, {{date}}, {{time}} and {{timestamp}} are filled in.'],
      ['h', 'Terminal Search'], ['p', M + '+F (' + M + '+Shift+F inside a terminal) searches the scrollback.'],
      ['h', 'Quick Connect'], ['p', 'From the empty workspace or the command palette.'],
      ['h', 'Auto-Login Scripts'], ['p', 'Per profile: wait for a text, then send a reply.'],
      ['h', 'Auto-Reconnect'], ['p', 'Per profile, with a limit on attempts.'],
    ] },
    { id: 'security', title: 'Security & Credentials', blocks: [
      ['h', 'How Your Passwords Are Stored'], ['p', 'In the operating system\'s credential store first; where none is available, in the encrypted vault.'],
      ['h', 'Encryption Details'], ['p', 'The vault is encrypted with AES-256-GCM under a key derived from your master password.'],
      ['h', 'TOTP / 2FA Secrets'], ['p', 'Stored like passwords, never in the profile file.'],
      ['h', 'Known Hosts'], ['p', 'Host keys you accepted are listed under Settings, Known Hosts; remove one to be asked again.'],
      ['h', 'Encrypted Export'], ['p', 'Exports are encrypted with a password you choose.'],
    ] },
    { id: 'shortcuts', title: 'Keyboard Shortcuts', blocks: [
      ['p', '⌘ (Cmd) is meant on macOS and Ctrl on Windows and Linux. Inside a focused terminal on Windows and Linux, the plain Ctrl+K, N, W and F go to the shell; add Shift to run the shortcut.'],
      ['shortcuts'],
    ] },
    { id: 'import-export', title: 'Import & Export', blocks: [
      ['h', 'Exporting Profiles'], ['p', 'The sidebar\'s export button: choose profiles, set a password, save a ".quorl" file.'],
      ['h', 'Importing Profiles'], ['p', 'The import button: pick a ".quorl" file and enter its password.'],
      ['h', 'Importing from OpenSSH'], ['p', 'Settings, About, "Import ~/.ssh/config" creates a profile per host.'],
    ] },
    { id: 'troubleshooting', title: 'Troubleshooting', blocks: [
      ['ul', [
        'Cannot connect: check host, port and firewall; "Test connection" in the editor tells you whether the port answers.',
        'Proxy fails: check its type, address and credentials.',
        'One-time code rejected: check the device clock and the stored secret.',
        'Login script times out: make the wait text shorter or the timeout longer.',
        'Reconnect does not happen: check the profile\'s auto-reconnect setting.',
        'VNC shows nothing: check the password and the quality setting, or try the SSH tunnel.',
        'Garbled or mis-sized terminal: use Reset Terminal in the palette.',
        'The workbench is missing: it has to be enabled first.',
        '"Host key verification failed": the key changed; remove the old entry under Known Hosts if the change is expected.',
        'Forgotten master password: the vault cannot be opened; remove it and store the secrets again.',
        'SFTP panel empty: the server may not offer the SFTP subsystem.',
        'Blurry display: check the display scaling of the system.',
        'Export or import fails: check the password and that the file is a ".quorl" export.',
      ]],
    ] },
    { id: 'fun', title: 'Fun Things to Try', blocks: [
      ['ul', [
        'Telnet to towel.blinkenlights.nl port 23.',
        'Telnet to djxmmx.net port 17 for a quote of the day.',
        'SSH to a public shell service on port 22 or 443.',
        'RAW TCP to example.com port 80 and send "GET / HTTP/1.0" followed by two line feeds.',
        'Open two local shells, turn on broadcast and type in both at once.',
      ]],
    ] },
  ];

  const el = (...a) => ns.createElement(...a);

  class Settings {
    constructor(app) {
      this.app = app;
      this._overlay = null;
      this._modal = null;
      this._body = null;
      this._activeTab = 'general';
      this._prefs = {};
      this._knownHosts = [];
      this._defaultShell = '';
      this._aboutSequenceHandler = null;
      this._sequenceIndex = 0;
      this._sequenceTogglePending = false;
    }

    get isOpen() {
      return !!this._overlay;
    }

    async open(tabKey) {
      const st = this.app.state;
      if (st && (!st.preferences || !Object.keys(st.preferences).length)) {
        // Not loaded yet: a Save must never write a record of defaults over the stored one.
        try {
          st.setPreferences((await ns.serviceBridge.GetPreferences()) || {});
        } catch (_err) {
          // The working copy starts empty; the back end fills defaults on save.
        }
      }
      this._prefs = JSON.parse(JSON.stringify((st && st.preferences) || {}));
      if (tabKey) this._activeTab = tabKey;
      if (!TABS.some((t) => t.key === this._activeTab)) this._activeTab = 'general';
      const bridge = ns.serviceBridge;
      try {
        const list = await bridge.ListKnownHosts();
        this._knownHosts = Array.isArray(list) ? list : [];
      } catch (_err) {
        this._knownHosts = [];
      }
      try {
        this._defaultShell = String((await bridge.GetDefaultShell()) || '');
      } catch (_err) {
        this._defaultShell = '';
      }
      this._render();
    }

    openTab(tabKey) {
      this._activeTab = tabKey || 'general';
      return this.open(this._activeTab);
    }

    close() {
      this._detachAboutSequenceListener();
      const overlay = this._overlay;
      const modal = this._modal;
      this._overlay = null;
      this._modal = null;
      this._body = null;
      if (!overlay) return;
      overlay.classList.add('is-closing');
      overlay.classList.remove('is-visible');
      if (modal) modal.classList.remove('is-visible');
      setTimeout(() => overlay.remove(), 200);
    }

    _render() {
      if (this._overlay) {
        this._detachAboutSequenceListener();
        this._overlay.remove();
        this._overlay = null;
      }
      const backdrop = el('div', 'modal-backdrop');
      const modal = el('div', 'modal modal-settings');
      const header = el('div', 'modal-header');
      header.appendChild(el('h3', 'modal-title', { textContent: 'Settings' }));
      const closeBtn = el('button', 'btn btn-icon btn-xs modal-close', { type: 'button', textContent: '×', 'aria-label': 'Close' });
      closeBtn.addEventListener('click', () => this.close());
      header.appendChild(closeBtn);
      const bar = el('div', 'settings-tab-bar');
      for (const t of TABS) {
        const b = el('button', 'settings-tab', { type: 'button', textContent: t.label, dataset: { tab: t.key } });
        if (t.key === this._activeTab) b.classList.add('active');
        b.addEventListener('click', () => this._switchTab(t.key));
        bar.appendChild(b);
      }
      const body = el('div', 'modal-body settings-body');
      const footer = el('div', 'modal-footer');
      const cancel = el('button', 'btn btn-secondary', { type: 'button', textContent: 'Cancel' });
      cancel.addEventListener('click', () => this.close());
      const save = el('button', 'btn btn-primary', { type: 'button', textContent: 'Save' });
      save.addEventListener('click', () => this.save());
      footer.append(cancel, save);
      modal.append(header, bar, body, footer);
      backdrop.appendChild(modal);
      backdrop.addEventListener('click', (e) => {
        if (e.target === backdrop) this.close();
      });
      this._overlay = backdrop;
      this._modal = modal;
      this._body = body;
      this._tabBar = bar;
      this._renderTab();
      document.body.appendChild(backdrop);
      // The panel holds the focus, so keys no longer reach a terminal behind it.
      modal.tabIndex = -1;
      requestAnimationFrame(() => {
        backdrop.classList.add('is-visible');
        modal.classList.add('is-visible');
        if (backdrop.isConnected && !modal.contains(document.activeElement)) modal.focus();
      });
    }

    _switchTab(key) {
      this._readControls();
      this._activeTab = key;
      for (const b of this._tabBar.querySelectorAll('.settings-tab')) b.classList.toggle('active', b.dataset.tab === key);
      this._renderTab();
    }

    _renderTab() {
      this._detachAboutSequenceListener();
      const body = this._body;
      if (!body) return;
      body.replaceChildren();
      body.classList.remove('help-layout');
      const p = this._prefs;
      switch (this._activeTab) {
        case 'general': {
          body.appendChild(this._settingField('select', 'theme', 'Theme', p.theme, { options: [['dark', 'Dark'], ['light', 'Light']] }));
          body.appendChild(this._settingField('select', 'defaultProtocol', 'Default Protocol', p.defaultProtocol, { options: [['ssh', 'SSH'], ['telnet', 'Telnet'], ['raw', 'RAW']] }));
          body.appendChild(this._settingField('toggle', 'confirmOnClose', 'Confirm on close', p.confirmOnClose));
          body.appendChild(this._settingField('toggle', 'confirmOnDisconnect', 'Confirm on disconnect', p.confirmOnDisconnect));
          body.appendChild(this._settingField('toggle', 'showStatusBar', 'Show status bar', p.showStatusBar));
          body.appendChild(this._settingField('number', 'sidebarWidth', 'Sidebar width (px)', p.sidebarWidth, { min: 180, max: 500 }));
          const group = el('div', 'form-group settings-field');
          group.appendChild(el('label', 'form-label', { for: 'setting-localShell', textContent: 'Local shell' }));
          const row = el('div', 'settings-shell-row');
          const input = el('input', 'form-input', { type: 'text', id: 'setting-localShell', name: 'setting-localShell', placeholder: this._defaultShell || '/bin/zsh' });
          input.value = p.localShell || '';
          const browse = el('button', 'btn btn-secondary btn-sm', { type: 'button', textContent: 'Browse…' });
          browse.addEventListener('click', async () => {
            try {
              const path = await ns.serviceBridge.BrowseForShell();
              if (path) input.value = String(path);
            } catch (_err) {
              // A cancelled or failed browse changes nothing.
            }
          });
          row.append(input, browse);
          group.append(row, el('div', 'form-hint', { textContent: 'Leave empty to use system default' }));
          body.appendChild(group);
          break;
        }
        case 'terminal': {
          const themes = (ns.listTerminalThemes ? ns.listTerminalThemes() : []).map((t) => [t.value, t.label]);
          body.appendChild(this._settingField('select', 'terminalTheme', 'Colour scheme', p.terminalTheme || 'charcoal', { options: themes }));
          body.appendChild(this._settingField('text', 'defaultFontFamily', 'Font family', p.defaultFontFamily, { placeholder: 'JetBrains Mono, Menlo, Monaco, Consolas, monospace' }));
          body.appendChild(this._settingField('number', 'defaultFontSize', 'Font size', p.defaultFontSize, { min: 8, max: 36 }));
          body.appendChild(this._settingField('number', 'defaultScrollback', 'Scrollback lines', p.defaultScrollback, { min: 0, max: 100000 }));
          body.appendChild(this._settingField('select', 'defaultCursorStyle', 'Cursor style', p.defaultCursorStyle, { options: [['block', 'Block'], ['underline', 'Underline'], ['bar', 'Bar']] }));
          body.appendChild(this._settingField('toggle', 'useNativePaste', 'Use native paste', p.useNativePaste === true));
          break;
        }
        case 'security':
          this._renderSecurity(body);
          break;
        case 'knownhosts':
          this._renderKnownHosts(body);
          break;
        case 'help':
          this._renderHelp(body);
          break;
        case 'about':
          this._renderAbout(body);
          break;
        default:
          break;
      }
    }

    _settingField(type, name, label, value, opts = {}) {
      const id = 'setting-' + name;
      const group = el('div', 'form-group settings-field');
      group.appendChild(el('label', 'form-label', { for: id, textContent: label }));
      let control;
      if (type === 'number') {
        control = el('input', 'form-input', { type: 'number', id, name: id, min: opts.min, max: opts.max });
        control.value = value === undefined || value === null ? '' : String(value);
      } else if (type === 'select') {
        control = el('select', 'form-select', { id, name: id });
        for (const [v, text] of opts.options || []) {
          const o = el('option', '', { value: v, textContent: text });
          if (v === value) o.selected = true;
          control.appendChild(o);
        }
      } else if (type === 'toggle') {
        const wrap = el('div', 'form-toggle-wrapper');
        control = el('input', 'form-toggle', { type: 'checkbox', id, name: id });
        control.checked = !!value;
        wrap.append(control, el('label', 'form-toggle-label', { for: id }));
        group.appendChild(wrap);
        return group;
      } else {
        control = el('input', 'form-input', { type: 'text', id, name: id, placeholder: opts.placeholder });
        control.value = value === undefined || value === null ? '' : String(value);
      }
      group.appendChild(control);
      return group;
    }

    _readControls() {
      if (!this._overlay) return;
      for (const key of SAVED_KEYS) {
        const c = this._overlay.querySelector('#setting-' + key);
        if (!c) continue;
        if (c.type === 'checkbox') this._prefs[key] = c.checked;
        else if (c.type === 'number') this._prefs[key] = c.value === '' ? 0 : Number(c.value);
        else this._prefs[key] = c.value;
      }
    }

    async save() {
      this._readControls();
      const prefs = this._prefs;
      try {
        await ns.serviceBridge.SavePreferences(prefs);
      } catch (err) {
        this.app.notifications.error('Failed to save settings: ' + err);
        return;
      }
      this.app.state.setPreferences(JSON.parse(JSON.stringify(prefs)));
      if (prefs.terminalTheme && this.app.terminals && typeof this.app.terminals.applyTheme === 'function') {
        this.app.terminals.applyTheme(prefs.terminalTheme);
      }
      if (typeof this.app._applyPreferences === 'function') this.app._applyPreferences();
      this.app.notifications.success('Settings saved');
      this.close();
    }

    _renderSecurity(body) {
      const st = this.app.state;
      const row = el('div', 'settings-row');
      row.appendChild(el('span', 'settings-row-label', { textContent: 'Secret store' }));
      row.appendChild(el('span', st.secretStoreUnlocked ? 'text-success' : 'text-muted', { textContent: st.secretStoreUnlocked ? 'Unlocked' : 'Locked' }));
      body.appendChild(row);
      // The back end's answer comes inside the dialog: a wrong password keeps it open with the error.
      const prompt = (isNew, submit) => {
        const sp = this.app.secretPrompt;
        if (!sp || typeof sp.promptMasterPassword !== 'function') return Promise.reject(new Error('User cancelled'));
        return sp.promptMasterPassword(isNew, submit);
      };
      const cancelled = (err) => String((err && err.message) || err).includes('User cancelled');
      let btn;
      if (!st.secretStoreInitialised) {
        btn = el('button', 'btn btn-primary btn-sm', { type: 'button', textContent: 'Initialise Secret Store' });
        btn.addEventListener('click', async () => {
          let pw;
          try {
            pw = await prompt(true, (p) => ns.serviceBridge.InitialiseSecretStore(p));
          } catch (err) {
            if (!cancelled(err)) this.app.notifications.error('Failed to initialise: ' + ((err && err.message) || err));
            return;
          }
          pw = '';
          st.setSecretStoreInitialised(true);
          st.setSecretStoreState(true);
          this.app.updateStatusBar();
          this.app.notifications.success('Secret store created');
          this._renderTab();
        });
      } else if (!st.secretStoreUnlocked) {
        btn = el('button', 'btn btn-primary btn-sm', { type: 'button', textContent: 'Unlock' });
        btn.addEventListener('click', async () => {
          let pw;
          try {
            pw = await prompt(false, (p) => ns.serviceBridge.UnlockSecretStore(p));
          } catch (err) {
            if (!cancelled(err)) this.app.notifications.error('Unlock failed: ' + ((err && err.message) || err));
            return;
          }
          pw = '';
          st.setSecretStoreState(true);
          this.app.updateStatusBar();
          this.app.notifications.success('Secret store unlocked');
          this._renderTab();
        });
      } else {
        btn = el('button', 'btn btn-outline btn-sm', { type: 'button', textContent: 'Lock' });
        btn.addEventListener('click', async () => {
          try {
            await ns.serviceBridge.LockSecretStore();
          } catch (err) {
            this.app.notifications.error('Lock failed: ' + err);
            return;
          }
          st.setSecretStoreState(false);
          this.app.updateStatusBar();
          this.app.notifications.info('Secret store locked');
          this._renderTab();
        });
      }
      body.appendChild(btn);
    }

    _renderKnownHosts(body) {
      if (!this._knownHosts.length) {
        body.appendChild(el('p', 'text-muted', { textContent: 'No known hosts recorded.' }));
        return;
      }
      const table = el('table', 'settings-table');
      const head = el('tr');
      for (const h of ['Host', 'Port', 'Key Type', 'Fingerprint', 'First Seen', '']) head.appendChild(el('th', '', { textContent: h }));
      table.appendChild(el('thead')).appendChild(head);
      const tbody = el('tbody');
      for (const kh of this._knownHosts) {
        const tr = el('tr');
        tr.appendChild(el('td', '', { textContent: kh.host }));
        tr.appendChild(el('td', '', { textContent: kh.port }));
        tr.appendChild(el('td')).appendChild(el('code', '', { textContent: kh.keyType }));
        const fp = String(kh.fingerprint || '');
        tr.appendChild(el('td', 'fingerprint-cell', { textContent: fp.slice(0, 20) + '…', title: fp }));
        tr.appendChild(el('td', '', { textContent: ns.formatTimestamp(kh.firstSeen) }));
        const rm = el('button', 'btn btn-xs btn-danger', { type: 'button', textContent: 'Remove' });
        rm.addEventListener('click', async () => {
          try {
            await ns.serviceBridge.DeleteKnownHost(kh.id);
          } catch (err) {
            this.app.notifications.error('Failed to remove: ' + err);
            return;
          }
          this._knownHosts = this._knownHosts.filter((h) => h.id !== kh.id);
          this._renderTab();
          this.app.notifications.success('Known host removed');
        });
        tr.appendChild(el('td')).appendChild(rm);
        tbody.appendChild(tr);
      }
      table.appendChild(tbody);
      body.appendChild(table);
    }

    _renderHelp(body) {
      body.classList.add('help-layout');
      const nav = el('div', 'help-nav');
      const content = el('div', 'help-content');
      const show = (topic) => {
        for (const b of nav.querySelectorAll('.help-nav-item')) b.classList.toggle('active', b.dataset.topic === topic.id);
        content.replaceChildren(el('h3', 'help-section-title', { textContent: topic.title }));
        for (const block of topic.blocks) {
          if (block[0] === 'h') content.appendChild(el('h4', '', { textContent: block[1] }));
          else if (block[0] === 'p') content.appendChild(el('p', '', { textContent: block[1] }));
          else if (block[0] === 'ul') {
            const ul = el('ul');
            for (const item of block[1]) ul.appendChild(el('li', '', { textContent: item }));
            content.appendChild(ul);
          } else if (block[0] === 'shortcuts') {
            const table = el('table', 'help-shortcuts-table');
            for (const [key, action] of SHORTCUTS) {
              const tr = el('tr');
              tr.appendChild(el('td')).appendChild(el('kbd', '', { textContent: key }));
              tr.appendChild(el('td', '', { textContent: action }));
              table.appendChild(tr);
            }
            content.appendChild(table);
          }
        }
      };
      for (const topic of HELP_TOPICS) {
        const b = el('button', 'help-nav-item', { type: 'button', textContent: topic.title, dataset: { topic: topic.id } });
        b.addEventListener('mousedown', (e) => e.preventDefault());
        b.addEventListener('click', () => show(topic));
        nav.appendChild(b);
      }
      body.append(nav, content);
      show(HELP_TOPICS[0]);
    }

    _renderAbout(body) {
      const section = el('div', 'about-section');
      section.appendChild(el('h2', 'about-title', { textContent: 'Tessivane Quorl' }));
      const version = el('div', 'about-version', { textContent: 'Version …' });
      section.appendChild(version);
      const platform = el('div', 'about-platform text-muted');
      section.appendChild(platform);
      section.appendChild(el('p', 'about-desc', { textContent: 'Made by the Tessivane Quorl developers.' }));
      const features = el('ul', 'about-features');
      for (const f of ['AES-256-GCM encrypted credential vault', 'Platform-native keychain integration', 'SFTP file browser and transfer', 'Session recording and playback']) {
        features.appendChild(el('li', '', { textContent: f }));
      }
      section.appendChild(features);
      const actions = el('div', 'about-actions');
      const check = el('button', 'btn btn-primary btn-sm', { type: 'button', id: 'settings-check-update', textContent: 'Check for Updates' });
      const imp = el('button', 'btn btn-outline btn-sm', { type: 'button', id: 'settings-import-sshconfig', textContent: 'Import ~/.ssh/config' });
      actions.append(check, imp);
      section.appendChild(actions);
      const result = el('div', 'about-update-result', { id: 'settings-update-result' });
      section.appendChild(result);
      body.appendChild(section);

      const bridge = ns.serviceBridge;
      if (!ns.hasServiceBridge || !ns.hasServiceBridge()) {
        version.textContent = 'Version unavailable';
      } else {
        bridge.GetAppInfo().then(
          (info) => {
            version.textContent = 'Version ' + ((info && info.version) || 'dev');
            const bits = [info && info.platform, info && info.toolchain].filter(Boolean);
            platform.textContent = bits.join(' · ');
          },
          () => {
            version.textContent = 'Version unavailable';
          },
        );
      }

      check.addEventListener('click', async () => {
        check.disabled = true;
        check.textContent = 'Checking…';
        try {
          const info = await bridge.CheckForUpdates();
          if (typeof this.app.setUpdateInfo === 'function') this.app.setUpdateInfo(info);
          result.replaceChildren();
          if (info && info.available) {
            const span = el('span', 'text-accent', { textContent: 'Update available: ' });
            span.appendChild(el('strong', '', { textContent: info.latestVersion || '' }));
            result.appendChild(span);
            if (info.releaseURL) {
              result.appendChild(document.createTextNode(' - '));
              const link = el('a', 'text-accent', { href: '#', textContent: 'View release' });
              link.addEventListener('click', (e) => {
                e.preventDefault();
                // The window hands a user-started navigation to the system browser.
                window.open(info.releaseURL, '_blank', 'noopener');
              });
              result.appendChild(link);
            }
          } else {
            result.textContent = 'You are running the latest version.';
          }
        } catch (err) {
          result.textContent = 'Update check failed: ' + err;
        }
        check.disabled = false;
        check.textContent = 'Check for Updates';
      });

      imp.addEventListener('click', async () => {
        imp.disabled = true;
        imp.textContent = 'Importing…';
        try {
          const r = await bridge.ImportSSHConfig('', 'SSH Config');
          const n = Array.isArray(r) ? r.length : Number((r && (r.created ?? r.count)) || r || 0);
          this.app.notifications.success('Imported ' + n + ' host(s) from ~/.ssh/config');
          if (typeof this.app.loadProfiles === 'function') await this.app.loadProfiles();
        } catch (err) {
          this.app.notifications.error('SSH config import failed: ' + err);
        }
        imp.disabled = false;
        imp.textContent = 'Import ~/.ssh/config';
      });

      this._attachAboutSequenceListener();
    }

    _attachAboutSequenceListener() {
      this._detachAboutSequenceListener();
      this._sequenceIndex = 0;
      this._aboutSequenceHandler = (e) => this._onSequenceKey(e);
      window.addEventListener('keydown', this._aboutSequenceHandler);
    }

    _detachAboutSequenceListener() {
      if (this._aboutSequenceHandler) window.removeEventListener('keydown', this._aboutSequenceHandler);
      this._aboutSequenceHandler = null;
      this._sequenceIndex = 0;
    }

    _onSequenceKey(e) {
      if (!this._overlay || this._activeTab !== 'about') return;
      if (e.ctrlKey || e.metaKey || e.altKey) {
        this._sequenceIndex = 0;
        return;
      }
      const key = typeof e.key === 'string' && e.key.length === 1 ? e.key.toLowerCase() : e.key;
      if (key === ABOUT_UNLOCK_SEQUENCE[this._sequenceIndex]) {
        e.preventDefault();
        this._sequenceIndex += 1;
        if (this._sequenceIndex === ABOUT_UNLOCK_SEQUENCE.length) {
          this._sequenceIndex = 0;
          this._toggleKeelmawFromSequence();
        }
        return;
      }
      this._sequenceIndex = key === ABOUT_UNLOCK_SEQUENCE[0] ? 1 : 0;
    }

    async _toggleKeelmawFromSequence() {
      if (this._sequenceTogglePending) return;
      this._sequenceTogglePending = true;
      try {
        const current = (this.app.state && this.app.state.preferences) || {};
        const next = current.keelmawEnabled !== true;
        const copy = JSON.parse(JSON.stringify(current));
        copy.keelmawEnabled = next;
        try {
          await ns.serviceBridge.SavePreferences(copy);
        } catch (err) {
          this.app.notifications.error('Failed to update Keelmaw setting: ' + err);
          return;
        }
        this._prefs.keelmawEnabled = next;
        this.app.state.setPreferences(copy);
        if (typeof this.app._applyPreferences === 'function') this.app._applyPreferences();
        this.app.notifications.success(next ? 'Keelmaw enabled' : 'Keelmaw disabled');
      } finally {
        this._sequenceTogglePending = false;
      }
    }
  }

  Settings.TABS = TABS;
  Settings.ABOUT_UNLOCK_SEQUENCE = ABOUT_UNLOCK_SEQUENCE;
  Settings.SHORTCUTS = SHORTCUTS;
  ns.Settings = Settings;
})();
