// The connection profile editor: a drawer over a working copy of one profile,
// with a section table per protocol, list editors for jump hosts, forwards,
// presets and login steps, the TOTP block and the key-path check. The back
// end validates again; its field-path errors are shown at their fields.
(function () {
  'use strict';
  const ns = (window.TessivaneQuorl = window.TessivaneQuorl || {});

  const GITHUB_HOST = 'github.com';
  const GITHUB_API = 'https://api.github.com';
  const SECRET_MODES = [['Saved in vault', 'saved'], ['Session only', 'session-only'], ['Ask every time', 'ask-every-time']];
  const STORAGE_MODES = [['Save to keychain', 'saved'], ['Remember for session', 'session-only'], ['Ask every time', 'ask-every-time']];
  const LINE_ENDINGS = [['CR+LF (\\r\\n)', 'crlf'], ['LF (\\n)', 'lf'], ['CR (\\r)', 'cr'], ['None', 'none']];
  const AUTH = [['Public Key', 'publickey'], ['Password', 'password']];
  // The back end's refusal to seal while values of a lost key are stored.
  const LOST_KEY_TEXT = 'no new key is made while sealed secrets are stored';
  const TOTP_PLACEHOLDER = 'Base32-encoded secret (e.g. from authenticator app setup)';
  const TOTP_SAVED = '••••••••• (secret saved)';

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
  const splitList = (text, re = /,/) => String(text || '').split(re).map((s) => s.trim()).filter(Boolean);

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

  // Back-end field paths name list rows as "ssh.jumpHosts[0].host"; the
  // form names them "jumpHost-0-host".
  function controlNameFor(path) {
    const m = /^(?:ssh|raw)\.(jumpHosts|portForwards|payloadPresets)\[(\d+)\]\.(\w+)$/.exec(path);
    if (m) return { jumpHosts: 'jumpHost', portForwards: 'portForward', payloadPresets: 'preset' }[m[1]] + '-' + m[2] + '-' + m[3];
    if (path === 'ssh.envVars') return 'ssh.envVarsText';
    if (path === 'irc.autoJoinRooms') return 'irc.autoJoinRoomsText';
    return path.replace(/\[\d+\].*$/, '');
  }

  // "validation failed: a: x; b: y" or "a: x" into [{field, message}].
  function parseFieldErrors(text) {
    const body = String(text || '').replace(/^.*?validation failed:\s*/, '');
    const out = [];
    for (const part of body.split(/;\s+/)) {
      const m = /^([A-Za-z][\w.]*(?:\[\d+\][\w.]*)*):\s+(.+)$/.exec(part.trim());
      if (m) out.push({ field: m[1], message: m[2] });
    }
    return out;
  }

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

    // ---- list editors ----------------------------------------------------

    _listChange(change) {
      this._collect();
      change(this._profile);
      this.render(this._profile, this._isNew);
    }

    _removeButton(run) {
      const b = ns.createElement('button', 'btn btn-xs btn-ghost list-remove', { type: 'button', textContent: '×', title: 'Remove', 'aria-label': 'Remove' });
      b.addEventListener('click', run);
      return b;
    }

    _addButton(label, run) {
      const b = ns.createElement('button', 'btn btn-sm btn-secondary list-add', { type: 'button', textContent: label });
      b.addEventListener('click', run);
      return b;
    }

    _input(name, value, attrs = {}) {
      const el = ns.createElement('input', 'form-input', { name, id: 'field-' + name, autocomplete: 'off', type: 'text', ...attrs });
      el.value = value == null ? '' : String(value);
      return el;
    }

    _rowError(row, names) {
      for (const n of names) row.appendChild(ns.createElement('div', 'form-error field-error', { hidden: '', dataset: { for: n } }));
    }

    _jumpHosts(inner) {
      const list = (this._profile.ssh && this._profile.ssh.jumpHosts) || [];
      list.forEach((jh, i) => {
        const row = ns.createElement('div', 'jump-host-row', { dataset: { index: String(i) } });
        const l1 = ns.createElement('div', 'list-row-line');
        l1.append(
          this._input('jumpHost-' + i + '-host', jh.host, { placeholder: 'Host' }),
          this._input('jumpHost-' + i + '-port', jh.port || 22, { type: 'number', min: 1, max: 65535 }),
          this._input('jumpHost-' + i + '-username', jh.username, { placeholder: 'User' }),
        );
        const l2 = ns.createElement('div', 'list-row-line');
        const key = this._input('jumpHost-' + i + '-privateKeyPath', jh.privateKeyPath, { placeholder: 'Full key path (optional)', list: 'ssh-key-suggestions' });
        const browse = ns.createElement('button', 'btn btn-secondary btn-sm', { type: 'button', textContent: 'Browse' });
        l2.append(key, browse, this._removeButton(() => this._listChange((p) => p.ssh.jumpHosts.splice(i, 1))));
        row.append(l1, l2);
        const msgs = this._pathMessages(row);
        key.addEventListener('input', () => msgs.hide());
        browse.addEventListener('click', async () => {
          const path = await this._browse();
          if (path) {
            key.value = path;
            this._checkKeyPath(path, msgs, true);
          }
        });
        this._rowError(row, ['jumpHost-' + i + '-host', 'jumpHost-' + i + '-port', 'jumpHost-' + i + '-username']);
        inner.appendChild(row);
      });
      inner.appendChild(
        this._addButton('+ Add Jump Host', () =>
          this._listChange((p) => {
            p.ssh = p.ssh || deepCopy(DEFAULTS.ssh.ssh);
            p.ssh.jumpHosts = p.ssh.jumpHosts || [];
            p.ssh.jumpHosts.push({ host: '', port: 22, username: '', authMethod: 'publickey', secretMode: 'ask-every-time', privateKeyPath: '' });
          }),
        ),
      );
    }

    _portForwards(inner) {
      const list = (this._profile.ssh && this._profile.ssh.portForwards) || [];
      list.forEach((pf, i) => {
        const n = (k) => 'portForward-' + i + '-' + k;
        const row = ns.createElement('div', 'port-forward-row', { dataset: { index: String(i) } });
        const l1 = ns.createElement('div', 'list-row-line');
        const dir = ns.createElement('select', 'form-select', { name: n('direction'), id: 'field-' + n('direction') });
        dir.append(ns.createElement('option', '', { value: 'local', textContent: 'Local →' }), ns.createElement('option', '', { value: 'remote', textContent: '← Remote' }));
        dir.value = pf.direction === 'remote' ? 'remote' : 'local';
        l1.append(
          dir,
          this._input(n('bindHost'), pf.bindHost || '127.0.0.1', { placeholder: 'Bind host' }),
          this._input(n('bindPort'), pf.bindPort || 0, { type: 'number', min: 1, max: 65535, placeholder: 'Bind port' }),
          ns.createElement('span', 'port-forward-arrow', { textContent: '⟶' }),
          this._input(n('destHost'), pf.destHost, { placeholder: 'Dest host' }),
          this._input(n('destPort'), pf.destPort || 0, { type: 'number', min: 1, max: 65535, placeholder: 'Dest port' }),
        );
        const l2 = ns.createElement('div', 'list-row-line');
        const active = ns.createElement('label', 'port-forward-active', { title: 'Enable on connect' });
        const cb = ns.createElement('input', '', { type: 'checkbox', name: n('enabled'), id: 'field-' + n('enabled') });
        cb.checked = pf.enabled !== false;
        active.append(cb, document.createTextNode(' Active'));
        l2.append(this._input(n('label'), pf.label, { placeholder: 'Label (optional)' }), active, this._removeButton(() => this._listChange((p) => p.ssh.portForwards.splice(i, 1))));
        row.append(l1, l2);
        this._rowError(row, [n('direction'), n('bindHost'), n('bindPort'), n('destHost'), n('destPort')]);
        inner.appendChild(row);
      });
      inner.appendChild(
        this._addButton('+ Add Port Forward', () =>
          this._listChange((p) => {
            p.ssh = p.ssh || deepCopy(DEFAULTS.ssh.ssh);
            p.ssh.portForwards = p.ssh.portForwards || [];
            p.ssh.portForwards.push({ id: ns.generateId(), direction: 'local', bindHost: '127.0.0.1', bindPort: 0, destHost: '', destPort: 0, enabled: true, label: '' });
          }),
        ),
      );
    }

    _presets(inner) {
      const list = (this._profile.raw && this._profile.raw.payloadPresets) || [];
      list.forEach((pr, i) => {
        const n = (k) => 'preset-' + i + '-' + k;
        const row = ns.createElement('div', 'preset-row', { dataset: { index: String(i) } });
        const fmt = ns.createElement('select', 'form-select', { name: n('format'), id: 'field-' + n('format') });
        for (const [l, v] of [['Text', 'text'], ['Hex', 'hex'], ['Escaped', 'escaped']]) fmt.appendChild(ns.createElement('option', '', { value: v, textContent: l }));
        fmt.value = ['text', 'hex', 'escaped'].includes(pr.format) ? pr.format : 'text';
        row.append(
          this._input(n('name'), pr.name, { placeholder: 'Name' }),
          this._input(n('payload'), pr.payload, { placeholder: 'Payload' }),
          fmt,
          this._removeButton(() => this._listChange((p) => p.raw.payloadPresets.splice(i, 1))),
        );
        inner.appendChild(row);
        this._rowError(inner, [n('name'), n('payload'), n('format')]);
      });
      inner.appendChild(
        this._addButton('+ Add Preset', () =>
          this._listChange((p) => {
            p.raw = p.raw || deepCopy(DEFAULTS.raw.raw);
            p.raw.payloadPresets = p.raw.payloadPresets || [];
            p.raw.payloadPresets.push({ id: ns.generateId(), name: '', payload: '', format: 'text' });
          }),
        ),
      );
    }

    _loginScripts(inner, block) {
      inner.appendChild(
        ns.createElement('div', 'form-hint', {
          textContent: 'Automate login sequences: wait for text from the server, then send a response. Steps execute in order after connection.',
        }),
      );
      const steps = deepCopy((this._profile[block] && this._profile[block].loginScripts) || []);
      const hidden = ns.createElement('input', '', { type: 'hidden', name: block + '.loginScripts' });
      const listEl = ns.createElement('div', 'login-script-list');
      const write = () => (hidden.value = JSON.stringify(steps));
      const noFocus = (b) => {
        b.addEventListener('mousedown', (e) => e.preventDefault());
        return b;
      };
      const draw = () => {
        write();
        if (!steps.length) {
          listEl.replaceChildren(ns.createElement('div', 'form-hint login-script-empty', { textContent: 'No login script steps configured.' }));
          return;
        }
        listEl.replaceChildren(
          ...steps.map((st, i) => {
            const row = ns.createElement('div', 'login-script-row');
            const type = ns.createElement('select', 'form-select login-script-type');
            type.append(ns.createElement('option', '', { value: 'wait', textContent: 'Wait for' }), ns.createElement('option', '', { value: 'send', textContent: 'Send' }));
            type.value = st.type === 'send' ? 'send' : 'wait';
            type.addEventListener('change', () => {
              st.type = type.value;
              if (st.type === 'wait' && !st.timeout) st.timeout = 10;
              draw();
            });
            const text = ns.createElement('input', 'form-input login-script-value', { type: 'text', placeholder: st.type === 'send' ? 'Text to send...' : 'Text to match...' });
            text.value = st.value || '';
            text.addEventListener('input', () => {
              st.value = text.value;
              write();
            });
            row.append(type, text);
            if (st.type !== 'send') {
              const to = ns.createElement('input', 'form-input login-script-timeout', { type: 'number', min: 1, max: 120, title: 'Timeout (seconds)' });
              to.value = String(st.timeout || 10);
              to.addEventListener('input', () => {
                st.timeout = Number(to.value) || 10;
                write();
              });
              row.append(to, ns.createElement('span', 'login-script-unit', { textContent: 's' }));
            }
            const swap = (a, b) => {
              [steps[a], steps[b]] = [steps[b], steps[a]];
              draw();
            };
            if (i > 0) {
              const up = noFocus(ns.createElement('button', 'btn btn-xs login-script-btn', { type: 'button', textContent: '▲', title: 'Move up' }));
              up.addEventListener('click', () => swap(i, i - 1));
              row.appendChild(up);
            }
            if (i < steps.length - 1) {
              const down = noFocus(ns.createElement('button', 'btn btn-xs login-script-btn', { type: 'button', textContent: '▼', title: 'Move down' }));
              down.addEventListener('click', () => swap(i, i + 1));
              row.appendChild(down);
            }
            const rm = noFocus(ns.createElement('button', 'btn btn-xs login-script-btn login-script-remove', { type: 'button', textContent: '✕', title: 'Remove' }));
            rm.addEventListener('click', () => {
              steps.splice(i, 1);
              draw();
            });
            row.appendChild(rm);
            return row;
          }),
        );
      };
      const actions = ns.createElement('div', 'login-script-actions');
      const addWait = noFocus(this._addButton('+ Wait', () => {
        steps.push({ type: 'wait', value: '', timeout: 10 });
        draw();
      }));
      const addSend = noFocus(this._addButton('+ Send', () => {
        steps.push({ type: 'send', value: '', timeout: 0 });
        draw();
      }));
      actions.append(addWait, addSend);
      inner.append(hidden, listEl, actions);
      draw();
    }

    _totp(inner) {
      inner.appendChild(
        ns.createElement('div', 'form-hint', {
          textContent: 'Configure a TOTP secret to auto-fill 2FA codes during SSH keyboard-interactive authentication. The secret is stored encrypted.',
        }),
      );
      const away = this._unavailableNote('ssh.totpSecret');
      if (away) inner.appendChild(away);
      inner.appendChild(ns.createElement('label', 'form-label', { for: 'totp-secret', textContent: 'TOTP Secret' }));
      const row = ns.createElement('div', 'totp-row');
      // No name: the secret is not part of the profile record.
      const input = ns.createElement('input', 'form-input', { id: 'totp-secret', type: 'password', placeholder: TOTP_PLACEHOLDER, autocomplete: 'off' });
      const id = this._profile.id;
      const btn = (label, tip) => {
        const b = ns.createElement('button', 'btn btn-xs btn-secondary', { type: 'button', textContent: label, title: tip });
        b.addEventListener('mousedown', (e) => e.preventDefault());
        row.appendChild(b);
        return b;
      };
      row.appendChild(input);
      const eye = btn('👁', 'Show/hide secret');
      const test = btn('Test', 'Generate a code with this secret');
      const save = btn('Save', 'Encrypt and save the TOTP secret');
      const del = btn('Delete', 'Remove the TOTP secret');
      inner.appendChild(row);
      ns.serviceBridge.HasTOTPSecret(id).then((has) => {
        if (has) input.placeholder = TOTP_SAVED;
      }, () => {});
      eye.addEventListener('click', () => (input.type = input.type === 'password' ? 'text' : 'password'));
      test.addEventListener('click', async () => {
        try {
          const code = await ns.serviceBridge.GetTOTPCode(id);
          test.textContent = String(code);
          setTimeout(() => (test.textContent = 'Test'), 5000);
        } catch (_err) {
          test.textContent = 'Save first';
          setTimeout(() => (test.textContent = 'Test'), 2000);
        }
      });
      const remove = async () => {
        try {
          await ns.serviceBridge.DeleteTOTPSecret(id);
          input.placeholder = TOTP_PLACEHOLDER;
          this._notify.info('TOTP secret removed.');
        } catch (_err) {
          this._notify.error('Failed to remove TOTP secret.');
        }
      };
      save.addEventListener('click', async () => {
        let secret = input.value.trim();
        input.value = '';
        if (!secret) return remove();
        try {
          await ns.serviceBridge.SetTOTPSecret(id, secret);
          input.placeholder = TOTP_SAVED;
          this._notify.success('TOTP secret saved securely.');
        } catch (err) {
          this._notify.error('Failed to save TOTP secret: ' + errText(err));
        } finally {
          secret = '';
        }
      });
      del.addEventListener('click', remove);
    }

    // ---- reading the form ------------------------------------------------

    _collect() {
      const form = this._form;
      const p = this._profile;
      if (!form || !p) return p;
      const ctl = (name) => form.querySelector('[name="' + CSS.escape(name) + '"]');
      const text = (name) => {
        const c = ctl(name);
        return c ? String(c.value) : null;
      };
      const num = (name) => {
        const c = ctl(name);
        if (!c) return null;
        const n = Number(c.value);
        return c.value === '' || !Number.isFinite(n) ? 0 : n;
      };
      const sw = (name) => {
        const c = ctl(name);
        return c ? !!c.checked : null;
      };
      const or = (v, d) => (v === null || v === '' ? d : v);
      const orNum = (v, d) => (v === null || v === 0 ? d : v);

      for (const k of ['displayName', 'username', 'description', 'notes', 'host']) p[k] = or(text(k), '');
      const port = num('port');
      if (port) p.port = port;
      p.folder = (text('folder') || '').trim();
      p.terminalFontFamily = or(text('terminalFontFamily'), '');
      p.terminalFontSize = orNum(num('terminalFontSize'), 14);
      p.terminalScrollback = orNum(num('terminalScrollback'), 10000);
      p.terminalCursorStyle = or(text('terminalCursorStyle'), 'block');
      p.connectTimeout = orNum(num('connectTimeout'), 30);
      p.readTimeout = or(num('readTimeout'), 0);
      const tags = text('tags');
      if (tags !== null) p.tags = splitList(tags);

      const steps = (block) => {
        try {
          const v = JSON.parse(text(block + '.loginScripts') || '');
          return Array.isArray(v) ? v.map((s) => (s.type === 'wait' && !s.timeout ? { ...s, timeout: 10 } : s)) : [];
        } catch (_err) {
          return [];
        }
      };

      if (p.protocol === 'ssh' && p.ssh) {
        const s = p.ssh;
        for (const k of ['secretMode', 'keySecretMode', 'hostKeyPolicy']) s[k] = or(text('ssh.' + k), s[k]);
        for (const k of ['privateKeyPath', 'startupCommand', 'proxyHost', 'proxyUsername', 'proxyPassword']) s[k] = or(text('ssh.' + k), '');
        s.terminalType = or(text('ssh.terminalType'), 'xterm-256color');
        for (const k of ['keepaliveInterval', 'keepaliveCountMax', 'maxReconnectTries']) s[k] = or(num('ssh.' + k), 0);
        for (const k of ['compression', 'agentAuth', 'agentForwarding', 'autoReconnect']) s[k] = !!sw('ssh.' + k);
        s.proxyType = or(text('ssh.proxyType'), 'none');
        s.proxyPort = orNum(num('ssh.proxyPort'), 1080);
        s.authMethods = splitList(text('ssh.authMethods'));
        const env = {};
        for (const line of String(text('ssh.envVarsText') || '').split('\n')) {
          const eq = line.indexOf('=');
          if (eq > 0) {
            const key = line.slice(0, eq).trim();
            if (key) env[key] = line.slice(eq + 1).trim();
          }
        }
        s.envVars = env;
        const jh = [];
        for (let i = 0; ctl('jumpHost-' + i + '-host'); i++) {
          const n = (k) => 'jumpHost-' + i + '-' + k;
          jh.push({ host: or(text(n('host')), ''), port: orNum(num(n('port')), 22), username: text(n('username')) || '', authMethod: 'publickey', secretMode: 'ask-every-time', privateKeyPath: text(n('privateKeyPath')) || '' });
        }
        s.jumpHosts = jh;
        const prev = s.portForwards || [];
        const pf = [];
        for (let i = 0; ctl('portForward-' + i + '-destHost'); i++) {
          const n = (k) => 'portForward-' + i + '-' + k;
          pf.push({
            id: (prev[i] && prev[i].id) || ns.generateId(),
            direction: or(text(n('direction')), 'local'),
            bindHost: or(text(n('bindHost')), '127.0.0.1'),
            bindPort: or(num(n('bindPort')), 0),
            destHost: text(n('destHost')) || '',
            destPort: or(num(n('destPort')), 0),
            enabled: !!sw(n('enabled')),
            label: text(n('label')) || '',
          });
        }
        s.portForwards = pf;
        s.loginScripts = steps('ssh');
      }
      if (p.protocol === 'telnet' && p.telnet) {
        const t = p.telnet;
        for (const k of ['localEcho', 'lineMode', 'negotiationDebug', 'autoReconnect']) t[k] = !!sw('telnet.' + k);
        t.terminalType = or(text('telnet.terminalType'), 'xterm-256color');
        t.encoding = or(text('telnet.encoding'), 'utf-8');
        t.lineEnding = or(text('telnet.lineEnding'), 'crlf');
        t.maxReconnectTries = or(num('telnet.maxReconnectTries'), 0);
        t.loginScripts = steps('telnet');
      }
      if (p.protocol === 'raw' && p.raw) {
        const r = p.raw;
        r.encoding = or(text('raw.encoding'), 'utf-8');
        r.lineEnding = or(text('raw.lineEnding'), 'crlf');
        for (const k of ['showTimestamps', 'showDirection', 'autoReconnect']) r[k] = !!sw('raw.' + k);
        const prev = r.payloadPresets || [];
        const list = [];
        for (let i = 0; ctl('preset-' + i + '-name'); i++) {
          const n = (k) => 'preset-' + i + '-' + k;
          list.push({ id: (prev[i] && prev[i].id) || ns.generateId(), name: text(n('name')) || '', payload: text(n('payload')) || '', format: or(text(n('format')), 'text') });
        }
        r.payloadPresets = list;
      }
      if (p.protocol === 'github') {
        const g = (p.github = p.github || {});
        g.baseURL = or(text('github.baseURL'), GITHUB_API);
        g.secretMode = or(text('github.secretMode'), 'saved');
        g.refreshIntervalSecs = orNum(num('github.refreshIntervalSecs'), 300);
      }
      if (p.protocol === 'vnc') {
        const v = (p.vnc = p.vnc || {});
        for (const k of ['vncHost', 'sshHost', 'sshUsername', 'sshPrivateKeyPath']) v[k] = or(text('vnc.' + k), '');
        v.vncPort = orNum(num('vnc.vncPort'), 5900);
        v.secretMode = or(text('vnc.secretMode'), 'ask-every-time');
        for (const k of ['viewOnly', 'sshTunnel', 'sshAgentAuth']) v[k] = !!sw('vnc.' + k);
        for (const k of ['scaleToFit', 'sharedSession']) v[k] = or(sw('vnc.' + k), true);
        v.quality = orNum(num('vnc.quality'), 6);
        v.sshPort = orNum(num('vnc.sshPort'), 22);
        v.sshAuthMethod = or(text('vnc.sshAuthMethod'), 'publickey');
        v.sshSecretMode = or(text('vnc.sshSecretMode'), 'saved');
      }
      if (p.protocol === 'irc') {
        const c = (p.irc = p.irc || {});
        c.nick = or(text('irc.nick'), 'quorl');
        c.realName = or(text('irc.realName'), 'Tessivane Quorl');
        for (const k of ['useTLS', 'serverPasswordRequired', 'nickServIdentify', 'sshTunnel', 'sshAgentAuth']) c[k] = !!sw('irc.' + k);
        c.serverPasswordMode = or(text('irc.serverPasswordMode'), 'ask-every-time');
        for (const k of ['nickServAccount', 'sshHost', 'sshUsername', 'sshPrivateKeyPath']) c[k] = or(text('irc.' + k), '');
        for (const k of ['nickServMode', 'sshSecretMode']) c[k] = or(text('irc.' + k), 'saved');
        c.autoJoinRooms = splitList(text('irc.autoJoinRoomsText'), /[\r\n,]+/);
        c.sshPort = orNum(num('irc.sshPort'), 22);
        c.sshAuthMethod = or(text('irc.sshAuthMethod'), 'publickey');
        c.autoReconnect = or(sw('irc.autoReconnect'), true);
        c.maxReconnectTries = orNum(num('irc.maxReconnectTries'), 5);
      }
      return p;
    }

    // Problems go under their fields (marked, the first one focused), not into a
    // toast that would lie over the drawer's own tabs and buttons.
    _validate(p) {
      const problems = [];
      const blank = (s) => !String(s || '').trim();
      if (p.protocol === 'vnc') {
        if (blank(p.vnc && p.vnc.vncHost) && blank(p.host)) problems.push(['host', 'VNC Host is required (in General or VNC Server section).']);
      } else if (blank(p.host)) problems.push(['host', 'Host is required.']);
      if (!p.port || p.port < 1 || p.port > 65535) problems.push(['port', 'Port must be between 1 and 65535.']);
      if (p.protocol === 'irc' && p.irc) {
        if (blank(p.irc.nick)) problems.push(['irc.nick', 'IRC nick is required.']);
        for (const room of p.irc.autoJoinRooms || []) {
          if (!/^[#&+!][^\s,]+$/.test(room)) problems.push(['irc.autoJoinRoomsText', 'Invalid IRC room "' + room + '".']);
        }
        if (p.irc.sshTunnel) {
          if (blank(p.irc.sshHost)) problems.push(['irc.sshHost', 'SSH Host is required when tunnelling IRC.']);
          if (blank(p.irc.sshUsername)) problems.push(['irc.sshUsername', 'SSH Username is required when tunnelling IRC.']);
        }
      }
      if (!problems.length) return true;
      const unplaced = [];
      const byField = new Map();
      for (const [name, message] of problems) byField.set(name, (byField.has(name) ? byField.get(name) + ' ' : '') + message);
      for (const [name, message] of byField) if (!this._placeFieldError(name, message)) unplaced.push(message);
      if (unplaced.length) this._keepToast(this._notify.warning(unplaced.join(' ')));
      this._focusFirstError();
      return false;
    }

    // Shows one message under the control of that name; answers whether it found a place.
    _placeFieldError(name, message) {
      if (!this.drawer) return false;
      const slot = this.drawer.querySelector('.field-error[data-for="' + CSS.escape(name) + '"]');
      const control = this.drawer.querySelector('[name="' + CSS.escape(name) + '"]');
      if (control) control.classList.add('input-error');
      if (!slot) return false;
      slot.textContent = message;
      slot.hidden = false;
      const sec = slot.closest('.form-section-content');
      if (sec && sec.hidden) {
        sec.hidden = false;
        const chev = sec.parentElement && sec.parentElement.querySelector('.form-section-chevron');
        if (chev) chev.textContent = '▾';
      }
      return true;
    }

    _focusFirstError() {
      if (!this.drawer) return;
      const first = this.drawer.querySelector('.input-error');
      const slot = this.drawer.querySelector('.field-error:not([hidden])');
      const target = first || slot;
      if (target && typeof target.scrollIntoView === 'function') target.scrollIntoView({ block: 'nearest' });
      if (first && typeof first.focus === 'function') first.focus();
    }

    // Toasts of the last Save or Test, taken away when the next one starts.
    _keepToast(toast) {
      if (!this._staleToasts) this._staleToasts = [];
      if (toast) this._staleToasts.push(toast);
    }

    _dropStaleToasts() {
      const n = this._notify;
      for (const t of this._staleToasts || []) if (n && typeof n.dismiss === 'function') n.dismiss(t);
      this._staleToasts = [];
    }

    _clearFieldErrors() {
      if (!this.drawer) return;
      for (const el of this.drawer.querySelectorAll('.field-error')) {
        el.hidden = true;
        el.textContent = '';
      }
      for (const el of this.drawer.querySelectorAll('.input-error')) el.classList.remove('input-error');
    }

    // Puts each back-end field error under its control; answers whether any
    // found a place.
    _showFieldErrors(text) {
      if (!this.drawer) return false;
      let placed = false;
      for (const { field, message } of parseFieldErrors(text)) {
        const name = controlNameFor(field);
        const slot = this.drawer.querySelector('.field-error[data-for="' + CSS.escape(name) + '"]');
        const control = this.drawer.querySelector('[name="' + CSS.escape(name) + '"]');
        if (control) control.classList.add('input-error');
        if (slot) {
          slot.textContent = message;
          slot.hidden = false;
          const sec = slot.closest('.form-section-content');
          if (sec && sec.hidden) sec.hidden = false;
          placed = true;
        }
      }
      const first = this.drawer.querySelector('.field-error:not([hidden])');
      if (first && typeof first.scrollIntoView === 'function') first.scrollIntoView({ block: 'nearest' });
      return placed;
    }

    async _save(connect, retried = false) {
      const p = this._collect();
      this._clearFieldErrors();
      this._dropStaleToasts();
      if (!this._validate(p)) return;
      if (typeof this.app._requiresDirectVNCWarning === 'function' && this.app._requiresDirectVNCWarning(p)) {
        if (typeof this.app.confirmDirectVNCProfile === 'function' && !(await this.app.confirmDirectVNCProfile(p, connect ? 'connect' : 'save'))) return;
      }
      let stored;
      try {
        if (this._isNew) {
          stored = await ns.serviceBridge.CreateProfile(p);
          this.app.state.addProfile(stored);
          this._notify.success('Profile created');
        } else {
          stored = await ns.serviceBridge.UpdateProfile(p);
          this.app.state.updateProfile(stored);
          this._notify.success('Profile updated');
        }
      } catch (err) {
        const t = errText(err);
        // A key gone for good: once the user agrees to clear what it sealed,
        // the save is tried again.
        if (t.includes(LOST_KEY_TEXT) && !retried && (await ns.offerClearUnreadableSecrets(this._notify))) {
          return this._save(connect, true);
        }
        this._showFieldErrors(t);
        this._focusFirstError();
        this._keepToast(this._notify.error('Save failed: ' + t));
        return;
      }
      if (this.app.sidebar) this.app.sidebar.render();
      this.close();
      if (connect && stored && stored.id && typeof this.app.connectProfile === 'function') {
        this.app.connectProfile(stored.id, { skipDirectVNCWarning: true });
      }
    }

    async _test() {
      const p = this._collect();
      this._clearFieldErrors();
      this._dropStaleToasts();
      if (!this._validate(p)) return;
      const testing = this._notify.info('Testing connection to ' + p.host + ':' + p.port + '…');
      try {
        const r = await ns.serviceBridge.TestConnection(p.host, p.port);
        this._notify.dismiss(testing);
        this._keepToast(this._notify.success('Reachable — ' + (r && r.latencyMs) + 'ms latency'));
      } catch (err) {
        this._notify.dismiss(testing);
        this._keepToast(this._notify.error('Test failed: ' + errText(err)));
      }
    }

    async _delete() {
      const p = this._profile;
      const name = String(p.displayName || '').trim() || String(p.host || '').trim() || 'Untitled';
      const ok = await ns.confirmDialog('Delete Profile', ['Delete ', { bold: name }, '? This cannot be undone.'], 'Delete');
      if (!ok) return;
      try {
        await ns.serviceBridge.DeleteProfile(p.id);
        this.app.state.removeProfile(p.id);
        if (this.app.sidebar) this.app.sidebar.render();
        this._notify.success('Profile deleted');
        this.close();
      } catch (err) {
        this._notify.error('Failed to delete profile: ' + errText(err));
      }
    }
  }

  ProfileEditor.DEFAULTS = DEFAULTS;
  ProfileEditor.newProfile = newProfile;
  ProfileEditor.parseFieldErrors = parseFieldErrors;
  ns.ProfileEditor = ProfileEditor;
})();
