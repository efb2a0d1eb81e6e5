// The connection profile editor: a drawer over a working copy of one profile,
// with a section table per protocol and the key-path check. The list editors
// and the TOTP block are in profile-lists.js; reading, checking and saving the
// form in profile-save.js.
(function () {
  'use strict';
  const ns = (window.TessivaneQuorl = window.TessivaneQuorl || {});

  const GITHUB_HOST = 'github.com';
  const GITHUB_API = 'https://api.github.com';
  const SECRET_MODES = [['Saved in vault', 'saved'], ['Session only', 'session-only'], ['Ask every time', 'ask-every-time']];
  const STORAGE_MODES = [['Save to keychain', 'saved'], ['Remember for session', 'session-only'], ['Ask every time', 'ask-every-time']];
  const LINE_ENDINGS = [['CR+LF (\\r\\n)', 'crlf'], ['LF (\\n)', 'lf'], ['CR (\\r)', 'cr'], ['None', 'none']];
  const AUTH = [['Public Key', 'publickey'], ['Password', 'password']];

  const DEFAULTS = {
    ssh: {
      port: 22,
      ssh: {
        authMethods: ['publickey', 'password', 'keyboard-interactive'],
        secretMode: 'saved',
        keySecretMode: 'saved',
        hostKeyPolicy: 'ask',
        terminalType: 'xterm-256color',
        keepaliveInterval: 30,
        keepaliveCountMax: 3,
        compression: false,
        jumpHosts: [],
        portForwards: [],
        startupCommand: '',
        envVars: {},
        loginScripts: [],
      },
    },
    telnet: {
      port: 23,
      telnet: { localEcho: false, lineEnding: 'crlf', terminalType: 'xterm-256color', encoding: 'utf-8', negotiationDebug: false, lineMode: false, loginScripts: [] },
    },
    raw: {
      port: 23,
      raw: { autoReconnect: false, lineEnding: 'crlf', encoding: 'utf-8', showTimestamps: false, showDirection: false, payloadPresets: [] },
    },
    github: { port: 443, host: GITHUB_HOST, github: { baseURL: GITHUB_API, secretMode: 'saved', refreshIntervalSecs: 300 } },
    vnc: {
      port: 5900,
      vnc: {
        vncHost: '', vncPort: 5900, secretMode: 'ask-every-time', viewOnly: false, scaleToFit: true, quality: 6, sharedSession: true,
        sshTunnel: false, sshHost: '', sshPort: 22, sshUsername: '', sshAuthMethod: 'publickey', sshSecretMode: 'saved', sshPrivateKeyPath: '', sshAgentAuth: false,
      },
    },
    irc: {
      port: 6667,
      irc: {
        nick: 'quorl', realName: 'Tessivane Quorl', useTLS: false, serverPasswordRequired: false, serverPasswordMode: 'ask-every-time',
        nickServIdentify: false, nickServAccount: '', nickServMode: 'saved', autoJoinRooms: [], sshTunnel: false, sshHost: '', sshPort: 22,
        sshUsername: '', sshAuthMethod: 'publickey', sshSecretMode: 'saved', sshPrivateKeyPath: '', sshAgentAuth: false, autoReconnect: true, maxReconnectTries: 5,
      },
    },
  };
  const PROTOCOLS = [['ssh', 'SSH'], ['telnet', 'TELNET'], ['raw', 'RAW'], ['github', 'GitHub'], ['vnc', 'VNC'], ['irc', 'IRC']];
  const BLOCKS = ['ssh', 'telnet', 'raw', 'github', 'vnc', 'irc'];

  const deepCopy = (v) => (v === undefined ? undefined : JSON.parse(JSON.stringify(v)));
  const errText = (err) => (err && typeof err === 'object' && 'message' in err ? String(err.message) : String(err));

  function newProfile(protocol) {
    const p = {
      id: ns.generateId(), displayName: '', description: '', protocol, host: '', port: 0, username: '', tags: [], folder: '',
      environment: '', notes: '', favourite: false, lastConnected: null, connectTimeout: 30, readTimeout: 0,
      terminalFontFamily: 'JetBrains Mono, Menlo, Monaco, Consolas, monospace', terminalFontSize: 14, terminalScrollback: 10000, terminalCursorStyle: 'block',
    };
    for (const b of BLOCKS) p[b] = null;
    const d = deepCopy(DEFAULTS[protocol] || DEFAULTS.ssh);
    Object.assign(p, d);
    return p;
  }

  function getPath(obj, path) {
    let v = obj;
    for (const k of path.split('.')) {
      if (v == null) return undefined;
      v = v[k];
    }
    return v;
  }

  // Field rows: [label, key, kind, options]. Kinds: text, number, select,
  // toggle, textarea, tags, password, keypath.
  const F = (label, key, kind, opts = {}) => ({ label, key, kind, ...opts });
  const GENERAL = (p) => [
    F('Display Name', 'displayName', 'text', { placeholder: 'My Server' }),
    F('Host', 'host', 'text', { placeholder: p.protocol === 'github' ? GITHUB_HOST : '192.168.1.1 or server.example.com' }),
    ...(p.protocol === 'github'
      ? []
      : [F('Port', 'port', 'number', { min: 1, max: 65535 }), F('Username', 'username', 'text', { placeholder: 'root' })]),
    F('Group', 'folder', 'text', { list: 'folder-suggestions', placeholder: 'e.g. Production, Staging, Home Lab', hint: 'Choose an existing group or type a new name to create one' }),
    F('Description', 'description', 'text', { placeholder: 'Optional description' }),
  ];
  const TERMINAL = [
    F('Font Family', 'terminalFontFamily', 'text', { placeholder: 'JetBrains Mono, Menlo, Monaco, Consolas, monospace' }),
    F('Font Size', 'terminalFontSize', 'number', { min: 8, max: 36 }),
    F('Scrollback Lines', 'terminalScrollback', 'number', { min: 0, max: 100000 }),
    F('Cursor Style', 'terminalCursorStyle', 'select', { options: [['Block', 'block'], ['Underline', 'underline'], ['Bar', 'bar']] }),
  ];
  const NOTES = [
    F('Tags', 'tags', 'tags', { placeholder: 'production, london, vpn', hint: 'Comma-separated tags for filtering' }),
    F('Notes', 'notes', 'textarea', { rows: 4, placeholder: 'Free-form notes…' }),
  ];
  const RECONNECT = (prefix) => [
    F('Auto-Reconnect', prefix + '.autoReconnect', 'toggle', { hint: 'Automatically reconnect with exponential backoff when the connection drops' }),
    F('Max Reconnect Attempts', prefix + '.maxReconnectTries', 'number', { min: 1, max: 20, fallback: 5 }),
  ];
  const TUNNEL = (prefix, keyOpts) => [
    F('Enable SSH Tunnel', prefix + '.sshTunnel', 'toggle'),
    F('SSH Host', prefix + '.sshHost', 'text', { placeholder: 'jump.example.com' }),
    F('SSH Port', prefix + '.sshPort', 'number', { min: 1, max: 65535 }),
    F('SSH Username', prefix + '.sshUsername', 'text', { placeholder: 'admin' }),
    F('SSH Auth Method', prefix + '.sshAuthMethod', 'select', { options: AUTH }),
    F('SSH Private Key Path', prefix + '.sshPrivateKeyPath', 'text', { placeholder: '~/.ssh/id_ed25519', ...keyOpts }),
    F('Use SSH Agent', prefix + '.sshAgentAuth', 'toggle'),
    F('SSH Secret Storage', prefix + '.sshSecretMode', 'select', { options: STORAGE_MODES }),
  ];
  const SECTIONS = {
    ssh: [
      ['Authentication', [F('Password Mode', 'ssh.secretMode', 'select', { options: SECRET_MODES }), F('Auth Methods', 'ssh.authMethods', 'tags', { hint: 'Comma-separated: publickey, password, keyboard-interactive' })]],
      ['Key & Passphrase', [
        F('Private Key Path', 'ssh.privateKeyPath', 'keypath', { placeholder: '/Users/username/.ssh/id_ed25519', hint: 'Select a key from your .ssh folder or type a full path' }),
        F('Passphrase Mode', 'ssh.keySecretMode', 'select', { options: SECRET_MODES }),
      ]],
      ['Host Verification', [F('Host Key Policy', 'ssh.hostKeyPolicy', 'select', { options: [['Strict (reject unknown)', 'strict'], ['Ask (prompt on unknown)', 'ask'], ['Accept new keys', 'accept-new'], ['Insecure (accept all)', 'insecure']] })]],
      ['Jump Hosts', 'jumpHosts'],
      ['Port Forwarding', 'portForwards'],
      ['Startup', [
        F('Startup Command', 'ssh.startupCommand', 'text', { placeholder: 'Optional command to run after connecting' }),
        F('Environment Variables', 'ssh.envVarsText', 'textarea', { rows: 3, placeholder: 'KEY=VALUE (one per line)' }),
      ]],
      ['Login Script', 'loginScripts:ssh'],
      ['SSH Agent', [
        F('Use SSH Agent for Authentication', 'ssh.agentAuth', 'toggle', { hint: 'Authenticate using keys from the local SSH agent (ssh-agent)' }),
        F('Forward Agent to Remote', 'ssh.agentForwarding', 'toggle', { hint: 'Allow the remote host to use your local SSH agent keys (equivalent to ssh -A)' }),
      ]],
      ['TOTP / 2FA', 'totp'],
      ['Proxy', [
        F('Proxy Type', 'ssh.proxyType', 'select', { fallback: 'none', options: [['None (direct connection)', 'none'], ['SOCKS5', 'socks5'], ['HTTP CONNECT', 'http']] }),
        F('Proxy Host', 'ssh.proxyHost', 'text', { placeholder: 'proxy.example.com' }),
        F('Proxy Port', 'ssh.proxyPort', 'number', { fallback: 1080, min: 1, max: 65535 }),
        F('Proxy Username', 'ssh.proxyUsername', 'text', { placeholder: 'Optional' }),
        F('Proxy Password', 'ssh.proxyPassword', 'password', { placeholder: 'Optional' }),
      ]],
      ['Advanced', [
        F('Terminal Type', 'ssh.terminalType', 'text', { placeholder: 'xterm-256color' }),
        F('Keepalive Interval (s)', 'ssh.keepaliveInterval', 'number', { min: 0 }),
        F('Max Missed Keepalives', 'ssh.keepaliveCountMax', 'number', { min: 0 }),
        F('Compression', 'ssh.compression', 'toggle'),
        ...RECONNECT('ssh'),
      ]],
    ],
    telnet: [
      ['Login', [F('Local Echo', 'telnet.localEcho', 'toggle'), F('Line Mode', 'telnet.lineMode', 'toggle')]],
      ['Terminal & Encoding', [
        F('Terminal Type', 'telnet.terminalType', 'text', { placeholder: 'xterm-256color' }),
        F('Encoding', 'telnet.encoding', 'select', { options: [['UTF-8', 'utf-8'], ['ASCII', 'ascii'], ['ISO 8859-1', 'iso-8859-1']] }),
      ]],
      ['Echo & Line Endings', [F('Line Ending', 'telnet.lineEnding', 'select', { options: LINE_ENDINGS })]],
      ['Negotiation', [F('Debug Negotiation', 'telnet.negotiationDebug', 'toggle')]],
      ['Login Script', 'loginScripts:telnet'],
      ['Reconnection', RECONNECT('telnet')],
    ],
    raw: [
      ['Encoding & Framing', [
        F('Encoding', 'raw.encoding', 'select', { options: [['UTF-8', 'utf-8'], ['ASCII', 'ascii'], ['Hex', 'hex']] }),
        F('Line Ending', 'raw.lineEnding', 'select', { options: LINE_ENDINGS }),
      ]],
      ['Display', [F('Show Timestamps', 'raw.showTimestamps', 'toggle'), F('Show Direction', 'raw.showDirection', 'toggle')]],
      ['Payload Presets', 'payloadPresets'],
      ['Timeouts & Reconnect', [
        F('Connect Timeout (s)', 'connectTimeout', 'number', { min: 0 }),
        F('Read Timeout (s)', 'readTimeout', 'number', { min: 0 }),
        F('Auto-reconnect', 'raw.autoReconnect', 'toggle'),
      ]],
    ],
    github: [
      ['API', [F('API Base URL', 'github.baseURL', 'text', { placeholder: GITHUB_API }), F('Token Storage', 'github.secretMode', 'select', { options: STORAGE_MODES })]],
      ['Refresh', [F('Refresh Interval (seconds)', 'github.refreshIntervalSecs', 'number', { min: 60, max: 3600 })]],
    ],
    vnc: [
      ['VNC Server', [
        F('VNC Host', 'vnc.vncHost', 'text', { placeholder: '192.168.1.100' }),
        F('VNC Port', 'vnc.vncPort', 'number', { min: 1, max: 65535 }),
        F('Password Storage', 'vnc.secretMode', 'select', { options: STORAGE_MODES }),
      ]],
      ['Display', [
        F('View Only', 'vnc.viewOnly', 'toggle'), F('Scale to Fit', 'vnc.scaleToFit', 'toggle'),
        F('Shared Session', 'vnc.sharedSession', 'toggle'), F('Quality (1-9)', 'vnc.quality', 'number', { min: 1, max: 9 }),
      ]],
      ['SSH Tunnel', TUNNEL('vnc', {})],
    ],
    irc: [
      ['IRC', [
        F('Nick', 'irc.nick', 'text', { placeholder: 'yourNick' }),
        F('Real Name', 'irc.realName', 'text', { placeholder: 'Shown in WHOIS' }),
        F('Use TLS', 'irc.useTLS', 'toggle', { hint: 'Use port 6697 for most TLS IRC networks.' }),
        F('Server Password', 'irc.serverPasswordRequired', 'toggle', { hint: 'Prompt for an IRC PASS secret before registration.' }),
        F('Server Password Storage', 'irc.serverPasswordMode', 'select', { options: STORAGE_MODES }),
      ]],
      ['NickServ', [
        F('Identify on Connect', 'irc.nickServIdentify', 'toggle'),
        F('Account', 'irc.nickServAccount', 'text', { placeholder: 'Optional if it matches your nick' }),
        F('Password Storage', 'irc.nickServMode', 'select', { options: STORAGE_MODES }),
      ]],
      ['Rooms', [F('Auto-Join Rooms', 'irc.autoJoinRoomsText', 'textarea', { rows: 4, placeholder: '#general\n#ops', hint: 'One room per line or comma-separated.' })]],
      ['SSH Tunnel', TUNNEL('irc', { list: 'ssh-key-suggestions' })],
      ['Reconnection', [F('Auto-Reconnect', 'irc.autoReconnect', 'toggle'), F('Max Reconnect Attempts', 'irc.maxReconnectTries', 'number', { min: 1, max: 20, fallback: 5 })]],
    ],
  };

  class ProfileEditor {
    constructor(app) {
      this.app = app;
      this.drawer = null;
      this._profile = null;
      this._isNew = false;
      this._sshKeyOptions = [];
      this._sshKeyOptionsLoaded = false;
      this._sshKeyOptionsLoading = false;
      this._collapsed = new Set();
      this._steps = { ssh: [], telnet: [] };
    }

    get _notify() {
      return this.app.notifications;
    }

    openNew(protocol) {
      this._collapsed = new Set();
      this.render(newProfile(protocol && DEFAULTS[protocol] ? protocol : 'ssh'), true);
    }

    openEdit(profileId) {
      const stored = this.app.state.getProfile(profileId);
      if (!stored) {
        this._notify.error('Profile not found');
        return;
      }
      this._collapsed = new Set();
      this.render(deepCopy(stored), false);
      if (stored.unavailableSecrets) this._retryUnavailable(profileId);
    }

    // Secrets that did not open when the list was read may open now (a
    // credential store that answered after start-up): show them once they do.
    async _retryUnavailable(profileId) {
      let fresh;
      try {
        fresh = await ns.serviceBridge.GetProfile(profileId);
      } catch (_err) {
        return;
      }
      if (!fresh || fresh.unavailableSecrets || !this.drawer || !this._profile || this._profile.id !== profileId) return;
      this.app.state.updateProfile(fresh);
      this.render(deepCopy(fresh), false);
    }

    // A stored secret the back end could not open: the field says why, and an
    // empty field keeps the stored value as it is. "Clear" drops the field
    // from the names handed back, so the save empties the stored value.
    _unavailableNote(key, control) {
      const away = this._profile && this._profile.unavailableSecrets;
      const why = away && away[key];
      if (!why) return null;
      const note = ns.createElement('div', 'form-hint form-unavailable', { dataset: { secret: key } });
      const text = ns.createElement('span', '', { textContent: 'Stored value unavailable: ' + why + '. Leave this empty to keep it as stored.' });
      const clear = ns.createElement('button', 'btn btn-xs btn-secondary unavailable-clear', { type: 'button', textContent: 'Clear', title: 'Remove the stored value when saving' });
      clear.addEventListener('mousedown', (e) => e.preventDefault());
      clear.addEventListener('click', () => {
        delete away[key];
        if (!Object.keys(away).length) delete this._profile.unavailableSecrets;
        note.className = 'form-hint form-cleared';
        note.textContent = 'The stored value is removed when you save.';
        if (control) control.placeholder = 'Optional';
      });
      note.append(text, ' ', clear);
      return note;
    }

    open(profileId) {
      this.openEdit(profileId);
    }

    close() {
      if (this._onEscape) document.removeEventListener('keydown', this._onEscape, true);
      this._onEscape = null;
      if (this.drawer) this.drawer.remove();
      this.drawer = null;
      this._dropStaleToasts();
    }

    handleProtocolChange(protocol) {
      if (!this._profile || protocol === this._profile.protocol || !DEFAULTS[protocol]) return;
      this._collect();
      const old = this._profile;
      const p = newProfile(protocol);
      for (const k of ['id', 'displayName', 'description', 'host', 'username', 'tags', 'notes', 'favourite']) p[k] = deepCopy(old[k]);
      if (protocol === 'github' && !p.host) p.host = GITHUB_HOST;
      this.render(p, this._isNew);
    }

    // ---- rendering -------------------------------------------------------

    render(profile, isNew) {
      this.close();
      this._profile = profile;
      this._isNew = !!isNew;
      const p = profile;
      const backdrop = ns.createElement('div', 'drawer-backdrop');
      const drawer = ns.createElement('div', 'drawer', { role: 'dialog', 'aria-modal': 'true' });
      drawer.addEventListener('click', (e) => e.stopPropagation());
      backdrop.addEventListener('click', () => this.close());
      backdrop.appendChild(drawer);

      const header = ns.createElement('div', 'drawer-header');
      header.appendChild(ns.createElement('h2', 'drawer-title', { textContent: isNew ? 'New Connection' : 'Edit Connection' }));
      const close = ns.createElement('button', 'drawer-close', { type: 'button', textContent: '×', 'aria-label': 'Close' });
      close.addEventListener('click', () => this.close());
      header.appendChild(close);
      drawer.appendChild(header);

      const tabs = ns.createElement('div', 'drawer-protocol-tabs', { role: 'tablist' });
      for (const [proto, label] of PROTOCOLS) {
        const t = ns.createElement('button', ['drawer-proto-tab', proto === p.protocol ? 'active' : ''], { type: 'button', role: 'tab', textContent: label, dataset: { protocol: proto } });
        t.addEventListener('click', () => this.handleProtocolChange(proto));
        tabs.appendChild(t);
      }
      drawer.appendChild(tabs);

      const body = ns.createElement('div', 'drawer-body');
      const form = ns.createElement('form', 'profile-form', { novalidate: '' });
      form.addEventListener('submit', (e) => e.preventDefault());
      form.appendChild(this._folderSuggestions());
      form.appendChild(this._section('General', GENERAL(p)));
      for (const [title, content] of SECTIONS[p.protocol] || []) form.appendChild(this._section(title, content));
      if (p.protocol === 'ssh' || p.protocol === 'irc') form.appendChild(ns.createElement('datalist', '', { id: 'ssh-key-suggestions' }));
      if (['ssh', 'telnet', 'irc'].includes(p.protocol)) form.appendChild(this._section('Terminal', TERMINAL));
      form.appendChild(this._section('Notes & Tags', NOTES));
      body.appendChild(form);
      drawer.appendChild(body);
      this._form = form;

      const footer = ns.createElement('div', 'drawer-footer');
      const button = (label, cls, run) => {
        const b = ns.createElement('button', 'btn ' + cls, { type: 'button', textContent: label });
        b.addEventListener('click', run);
        footer.appendChild(b);
        return b;
      };
      if (!isNew) button('Delete', 'btn-danger drawer-footer-left', () => this._delete());
      button('Cancel', 'btn-secondary', () => this.close());
      button('Test', 'btn-secondary', () => this._test());
      button(isNew ? 'Create' : 'Save', 'btn-primary', () => this._save(false));
      button(isNew ? 'Create & Connect' : 'Save & Connect', 'btn-accent', () => this._save(true));
      drawer.appendChild(footer);

      const host = document.getElementById('modals') || document.body;
      host.appendChild(backdrop);
      this.drawer = backdrop;
      // Escape closes the editor as it closes every dialog, unless one lies above it.
      this._onEscape = (e) => {
        if (e.key !== 'Escape' || !ns.isTopmostDialog(backdrop)) return;
        e.preventDefault();
        e.stopPropagation();
        this.close();
      };
      document.addEventListener('keydown', this._onEscape, true);
      requestAnimationFrame(() => {
        backdrop.classList.add('is-visible');
        drawer.classList.add('is-visible');
      });
      const first = drawer.querySelector('.drawer-body input:not([type=hidden]), .drawer-body select, .drawer-body textarea');
      if (first) first.focus();
      this._loadKeyOptions();
    }

    _folderSuggestions() {
      const dl = ns.createElement('datalist', '', { id: 'folder-suggestions' });
      const groups = new Set();
      for (const p of this.app.state.profiles || []) {
        const g = String(p.folder || '').trim();
        if (g) groups.add(g);
      }
      for (const g of Array.from(groups).sort((a, b) => a.localeCompare(b))) dl.appendChild(ns.createElement('option', '', { value: g }));
      return dl;
    }

    async _loadKeyOptions() {
      const fill = () => {
        const dl = this.drawer && this.drawer.querySelector('#ssh-key-suggestions');
        if (!dl) return;
        dl.replaceChildren(...this._sshKeyOptions.map((k) => ns.createElement('option', '', { value: k })));
      };
      if (this._sshKeyOptionsLoaded) return fill();
      if (this._sshKeyOptionsLoading) return;
      this._sshKeyOptionsLoading = true;
      try {
        const list = await ns.serviceBridge.ListSSHKeys();
        this._sshKeyOptions = Array.isArray(list) ? list.map(String) : [];
        this._sshKeyOptionsLoaded = true;
        fill();
      } catch (_err) {
        // Tried again at the next rendering.
      } finally {
        this._sshKeyOptionsLoading = false;
      }
    }

    _section(title, content) {
      const sec = ns.createElement('div', 'form-section', { dataset: { section: title } });
      const head = ns.createElement('div', 'form-section-header');
      const collapsed = this._collapsed.has(title);
      const chevron = ns.createElement('span', 'form-section-chevron', { textContent: collapsed ? '▸' : '▾' });
      head.append(chevron, ns.createElement('span', 'form-section-title', { textContent: title }));
      const inner = ns.createElement('div', 'form-section-content');
      inner.hidden = collapsed;
      head.addEventListener('mousedown', (e) => {
        if (e.button !== 0) return;
        e.preventDefault();
        if (this._collapsed.has(title)) this._collapsed.delete(title);
        else this._collapsed.add(title);
        inner.hidden = this._collapsed.has(title);
        chevron.textContent = inner.hidden ? '▸' : '▾';
      });
      sec.append(head, inner);
      if (Array.isArray(content)) for (const f of content) inner.appendChild(this._field(f));
      else if (content === 'jumpHosts') this._jumpHosts(inner);
      else if (content === 'portForwards') this._portForwards(inner);
      else if (content === 'payloadPresets') this._presets(inner);
      else if (content === 'totp') this._totp(inner);
      else if (content.startsWith('loginScripts:')) this._loginScripts(inner, content.slice(13));
      return sec;
    }

    _value(f) {
      const p = this._profile;
      if (f.key === 'ssh.envVarsText') {
        const env = (p.ssh && p.ssh.envVars) || {};
        return Object.entries(env).map(([k, v]) => k + '=' + v).join('\n');
      }
      if (f.key === 'irc.autoJoinRoomsText') return ((p.irc && p.irc.autoJoinRooms) || DEFAULTS.irc.irc.autoJoinRooms).join('\n');
      if (f.key === 'ssh.authMethods') return ((p.ssh && p.ssh.authMethods) || []).join(', ');
      if (f.key === 'tags') return (p.tags || []).join(', ');
      let v = getPath(p, f.key);
      const [block, field] = f.key.includes('.') ? f.key.split('.') : [null, null];
      if ((v === undefined || v === null) && block && ['github', 'vnc', 'irc'].includes(block)) v = DEFAULTS[block][block][field];
      if ((v === undefined || v === null) && f.fallback !== undefined) v = f.fallback;
      return v;
    }

    _field(f) {
      const id = 'field-' + f.key;
      const row = ns.createElement('div', ['form-group', f.kind === 'toggle' ? 'form-group-toggle' : '']);
      const v = this._value(f);
      let control;
      if (f.kind === 'toggle') {
        const label = ns.createElement('label', 'form-toggle-row', { for: id });
        control = ns.createElement('input', 'form-toggle', { type: 'checkbox', id, name: f.key });
        control.checked = !!v;
        label.append(control, ns.createElement('span', 'form-toggle-label', { textContent: f.label }));
        row.appendChild(label);
      } else {
        row.appendChild(ns.createElement('label', 'form-label', { for: id, textContent: f.label }));
        if (f.kind === 'select') {
          control = ns.createElement('select', 'form-select', { id, name: f.key });
          for (const [label, value] of f.options) control.appendChild(ns.createElement('option', '', { value, textContent: label }));
          control.value = v == null ? f.options[0][1] : String(v);
          if (control.selectedIndex < 0) control.selectedIndex = 0;
        } else if (f.kind === 'textarea') {
          control = ns.createElement('textarea', 'form-textarea', { id, name: f.key, rows: f.rows || 3, placeholder: f.placeholder });
          control.value = v == null ? '' : String(v);
        } else {
          const type = f.kind === 'number' ? 'number' : f.kind === 'password' ? 'password' : 'text';
          control = ns.createElement('input', 'form-input', { id, name: f.key, type, placeholder: f.placeholder, autocomplete: 'off' });
          if (f.kind === 'number') {
            if (f.min !== undefined) control.min = f.min;
            if (f.max !== undefined) control.max = f.max;
          }
          if (f.list || f.kind === 'keypath') control.setAttribute('list', f.list || 'ssh-key-suggestions');
          control.value = v == null ? '' : String(v);
        }
        if (f.kind === 'keypath') {
          const line = ns.createElement('div', 'form-keypath-row');
          const browse = ns.createElement('button', 'btn btn-secondary btn-sm', { type: 'button', textContent: 'Browse' });
          line.append(control, browse);
          row.appendChild(line);
          const msgs = this._pathMessages(row);
          browse.addEventListener('mousedown', (e) => e.preventDefault());
          browse.addEventListener('click', async () => {
            const path = await this._browse();
            if (path) {
              control.value = path;
              this._checkKeyPath(control.value, msgs, false);
            }
          });
          control.addEventListener('blur', () => this._checkKeyPath(control.value, msgs, false));
          control.addEventListener('input', () => msgs.hide());
        } else {
          row.appendChild(control);
        }
      }
      if (f.hint) row.appendChild(ns.createElement('div', 'form-hint', { textContent: f.hint }));
      const away = f.kind === 'password' ? this._unavailableNote(f.key, control) : null;
      if (away) {
        control.placeholder = 'Unavailable (kept as stored)';
        row.appendChild(away);
      }
      row.appendChild(ns.createElement('div', 'form-error field-error', { hidden: '', dataset: { for: f.key } }));
      return row;
    }

    _pathMessages(parent) {
      const err = ns.createElement('div', 'form-error keypath-error', { hidden: '' });
      const ok = ns.createElement('div', 'form-success keypath-ok', { hidden: '' });
      parent.append(err, ok);
      return {
        hide() {
          err.hidden = true;
          ok.hidden = true;
        },
        error(t) {
          err.textContent = t;
          err.hidden = false;
          ok.hidden = true;
        },
        ok(t) {
          ok.textContent = t;
          ok.hidden = false;
          err.hidden = true;
        },
      };
    }

    async _browse() {
      try {
        return await ns.serviceBridge.SelectFile('Select SSH Private Key', '*');
      } catch (err) {
        this._notify.error('Failed to open file dialog: ' + errText(err));
        return '';
      }
    }

    async _checkKeyPath(value, msgs, errorsOnly) {
      const path = String(value || '').trim();
      if (!path) return msgs.hide();
      if (path.startsWith('~')) return msgs.error('Please use a full path (no ~).');
      if (!ns.hasServiceBridge || !ns.hasServiceBridge()) return msgs.hide();
      try {
        if (!(await ns.serviceBridge.FileExists(path))) return msgs.error('Key file not found.');
        if (!(await ns.serviceBridge.FileIsPrivateKey(path))) return msgs.error('File is not a recognised private key.');
        if (errorsOnly) msgs.hide();
        else msgs.ok('Key verified.');
      } catch (_err) {
        msgs.error('Could not verify this path.');
      }
    }
  }

  ProfileEditor.DEFAULTS = DEFAULTS;
  ProfileEditor.newProfile = newProfile;
  // For the parts of the editor in the other files.
  ProfileEditor.shared = { GITHUB_API, deepCopy, errText };
  ns.ProfileEditor = ProfileEditor;
})();
