// The page's application object: builds every module once, starts up and runs
// the session road (open, show in a tab, close with everything released). Its
// event handling, prompts, status bar, broadcast mode and find bar come from
// app-events.js, app-prompts.js, app-statusbar.js, app-broadcast.js and findbar.js.
(function () {
  'use strict';
  const ns = (window.TessivaneQuorl = window.TessivaneQuorl || {});
  const { errorText, KEEP_OPEN } = ns;
  const NON_TERMINAL = new Set(['raw', 'github', 'vnc', 'irc']);

  // "user@host:port", "host:port", "[v6]:port" or a plain host, as typed into
  // Quick Connect's host field; a part left out is null.
  function parseQuickTarget(text) {
    let rest = String(text || '').trim();
    let user = null;
    let port = null;
    const at = rest.lastIndexOf('@');
    if (at >= 0) {
      user = rest.slice(0, at);
      rest = rest.slice(at + 1);
      if (!user) return { error: 'Enter a user name before "@".' };
    }
    const v6 = /^\[([^\]]+)\](?::(.*))?$/.exec(rest);
    if (v6) {
      rest = v6[1];
      if (v6[2] !== undefined) port = v6[2];
    } else if ((rest.match(/:/g) || []).length === 1) {
      const i = rest.indexOf(':');
      port = rest.slice(i + 1);
      rest = rest.slice(0, i);
    }
    if (!rest) return { error: 'Host is required.' };
    if (/[\s\/@]/.test(rest)) return { error: 'Host ' + JSON.stringify(rest) + ' is not a host name or address.' };
    if (port !== null) {
      if (!/^\d+$/.test(port) || Number(port) < 1 || Number(port) > 65535) return { error: 'Port must be between 1 and 65535.' };
      port = Number(port);
    }
    return { user, host: rest, port };
  }
  // Plain Ctrl with these letters belongs to the shell while a terminal has the focus
  // (kill line, next history, delete word, forward character).
  const SHELL_LETTERS = new Set(['k', 'n', 'w', 'f']);

  // Modules of later work may not be there yet: build what exists.
  function build(name, app) {
    const Cls = ns[name];
    if (typeof Cls !== 'function') return null;
    return new Cls(app);
  }

  const call = ns.callIfPresent;

  class App {
    constructor() {
      this.state = new ns.State();
      this.notifications = new ns.Notifications();
      this.sidebar = build('Sidebar', this);
      if (this.sidebar) this.sidebar.onConnectLocal = () => this.connectLocal();
      this.tabs = new ns.TabManager(this);
      this.terminals = new ns.TerminalManager(this);
      this.profileEditor = build('ProfileEditor', this);
      this.rawViewer = build('RawViewer', this);
      if (ns.IRCViewer && typeof ns.IRCViewer.setApp === 'function') ns.IRCViewer.setApp(this);
      if (ns.VNCViewer && typeof ns.VNCViewer.setApp === 'function') ns.VNCViewer.setApp(this);
      this.settings = build('Settings', this);
      this.commandPalette = build('CommandPalette', this);
      this.secretPrompt = build('SecretPrompt', this);
      this.splitPanes = new ns.SplitPaneManager(this);
      this.recordings = build('RecordingManager', this);
      this.exportImport = build('ExportImportUI', this);
      this.sftp = build('SFTPBrowser', this);
      this.snippets = build('SnippetLibrary', this);
      this.sshKeys = build('SSHKeyManager', this);
      this.triggers = build('TriggerEngine', this);
      this.keelmaw = build('KeelmawWorkbench', this);
      this._closingSessions = new Map();
      this._latencySessionID = null;
      this._latencyTimer = null;
      this._latencyGeneration = 0;
      this._latencyPingInFlight = false;
      this.updateInfo = null;
      this.mode = 'quorl';
      // Host-key and credential prompts wait here and are shown one at a time.
      this._promptQueue = [];
      this._promptActive = false;
      // States of sessions the page has not added yet (see _onSessionState).
      this._earlyStates = new Map();
      // True once start-up has subscribed to the back end and read the profiles,
      // the preferences and the vault state.
      this.started = false;
    }

    async init() {
      this._bindStaticControls();
      document.addEventListener('keydown', (e) => this._onKeyDown(e), true);
      this.updateStatusBar();

      await this._waitForShell();
      this._subscribe();
      await this.loadProfiles();
      try {
        const prefs = await ns.serviceBridge.GetPreferences();
        this.state.setPreferences(prefs || {});
        this._applyPreferences();
      } catch (err) {
        console.error('Failed to load preferences:', err);
      }
      try {
        const initialised = !!(await ns.serviceBridge.IsSecretStoreInitialised());
        this.state.setSecretStoreInitialised(initialised);
        this.state.setSecretStoreState(initialised ? !!(await ns.serviceBridge.IsSecretStoreUnlocked()) : false);
      } catch (_err) {
        // The vault shows as locked.
      }
      this.updateStatusBar();
      this.started = true;
      this.checkForUpdates(true);
    }

    // ---- static controls and keys ------------------------------------------------

    _bindStaticControls() {
      const on = (id, event, fn) => {
        const el = document.getElementById(id);
        if (!el) return;
        el.addEventListener(event, (e) => {
          try {
            fn(e);
          } catch (err) {
            console.error('Control ' + id + ' failed:', err);
          }
        });
      };
      // The palette button names the keys that open it here (Ctrl on Linux).
      const paletteBtn = document.getElementById('btn-command-palette');
      if (paletteBtn && !/Mac|iPhone|iPad/.test(navigator.platform || '')) {
        paletteBtn.textContent = 'Ctrl+K';
        paletteBtn.title = 'Command Palette (Ctrl+K)';
      }
      const newProfile = () => call(this.profileEditor, 'openNew');
      on('btn-new-connection', 'click', newProfile);
      on('btn-new-tab', 'click', newProfile);
      on('btn-empty-connect', 'click', newProfile);
      on('btn-command-palette', 'click', () => call(this.commandPalette, 'toggle'));
      on('btn-settings', 'click', () => call(this.settings, 'open'));
      on('btn-import', 'click', () => this.importProfiles());
      on('btn-export', 'click', () => this.exportProfiles());
      on('btn-recordings', 'click', () => call(this.recordings, 'openBrowser'));
      on('btn-broadcast', 'click', () => this.toggleBroadcast());
      on('btn-broadcast', 'contextmenu', (e) => {
        e.preventDefault();
        this.selectBroadcastTargets();
      });
      on('mode-quorl', 'click', () => this.setMode('quorl'));
      on('mode-keelmaw', 'click', () => this.setMode('keelmaw'));
      on('btn-empty-quick', 'click', () => this.quickConnect());
      on('status-update', 'mousedown', (e) => e.preventDefault());
      on('status-update', 'click', () => call(this.settings, 'openTab', 'about'));
      const search = document.getElementById('profile-search');
      if (search) search.addEventListener('input', () => call(this.sidebar, 'search', search.value));
      let resizeTimer = null;
      window.addEventListener('resize', () => {
        clearTimeout(resizeTimer);
        resizeTimer = setTimeout(() => {
          this.terminals.fitActive();
          this.splitPanes.refitAll();
        }, 100);
      });
      window.addEventListener('focus', () => {
        requestAnimationFrame(() => {
          const id = this.state.activeSessionId;
          if (id) this.terminals.focusTerminal(id);
        });
      });
    }

    _inTerminal(target) {
      return !!(target && target.closest && target.closest('.xterm'));
    }

    // The shortcut a key press runs, or null. Inside a terminal the plain
    // Ctrl+K/N/W/F go to the shell and Ctrl+Shift with the letter runs the shortcut.
    _shortcutFor(e, inTerminal) {
      const mod = e.ctrlKey || e.metaKey;
      const key = e.key;
      if (key === 'F11') return 'fullscreen';
      if (key === 'Escape') return 'escape';
      if (!mod || e.altKey) return null;
      const lower = typeof key === 'string' && key.length === 1 ? key.toLowerCase() : key;
      const linuxShell = inTerminal && !e.metaKey;
      if (SHELL_LETTERS.has(lower)) {
        if (linuxShell) return e.shiftKey ? lower : null;
        if (!e.shiftKey && key === lower) return lower;
      }
      if (key === 'Tab') return e.shiftKey ? 'prev' : 'next';
      if (!e.shiftKey && key >= '1' && key <= '9') return 'tab' + key;
      if (!e.shiftKey && key === ',') return 'settings';
      if (e.shiftKey) {
        const map = { D: 'splitV', E: 'splitH', R: 'record', B: 'broadcast', S: 'snippets' };
        if (Object.prototype.hasOwnProperty.call(map, key)) return map[key];
      }
      return null;
    }

    _isPageShortcut(e, inTerminal) {
      const s = this._shortcutFor(e, inTerminal);
      return !!s && s !== 'escape';
    }

    _onKeyDown(e) {
      const inTerminal = this._inTerminal(e.target);
      const s = this._shortcutFor(e, inTerminal);
      if (!s) return;
      if (s === 'escape') {
        call(this.commandPalette, 'close');
        if (document.fullscreenElement && document.exitFullscreen) document.exitFullscreen().catch(() => {});
        return;
      }
      e.preventDefault();
      e.stopPropagation();
      const order = this.tabs.getTabOrder();
      switch (s) {
        case 'k':
          call(this.commandPalette, 'toggle');
          break;
        case 'n':
          call(this.profileEditor, 'openNew');
          break;
        case 'w':
          this.tabs.closeActive();
          break;
        case 'f':
          this._openTerminalSearch();
          break;
        case 'next':
        case 'prev': {
          const id = s === 'next' ? this.tabs.getNextTab() : this.tabs.getPrevTab();
          if (id) this.tabs.setActive(id);
          break;
        }
        case 'settings':
          call(this.settings, 'open');
          break;
        case 'fullscreen':
          if (!document.fullscreenElement && document.documentElement.requestFullscreen) document.documentElement.requestFullscreen().catch(() => {});
          break;
        case 'splitV':
          this.splitPane('vertical');
          break;
        case 'splitH':
          this.splitPane('horizontal');
          break;
        case 'record': {
          const id = this.state.activeSessionId;
          if (id) call(this.recordings, 'toggle', id);
          break;
        }
        case 'broadcast':
          this.toggleBroadcast();
          break;
        case 'snippets':
          call(this.snippets, 'open');
          break;
        default:
          if (s.startsWith('tab')) {
            const i = Number(s.slice(3)) - 1;
            if (i < order.length) this.tabs.setActive(order[i]);
          }
      }
    }

    // ---- profiles and preferences --------------------------------------------------

    async loadProfiles() {
      try {
        const list = await ns.serviceBridge.ListProfiles();
        this.state.setProfiles(list || []);
        call(this.sidebar, 'render');
      } catch (err) {
        this.notifications.error('Failed to load profiles: ' + errorText(err));
      }
    }

    importProfiles() {
      call(this.exportImport, 'openImport');
    }

    exportProfiles() {
      call(this.exportImport, 'openExport');
    }

    _applyPreferences() {
      const prefs = this.state.preferences || {};
      const root = document.documentElement;
      const width = Number(prefs.sidebarWidth);
      if (Number.isFinite(width) && width > 0) root.style.setProperty('--sidebar-width', Math.min(500, Math.max(180, Math.round(width))) + 'px');
      else root.style.removeProperty('--sidebar-width');
      const sidebar = document.getElementById('sidebar');
      if (sidebar) sidebar.style.width = '';
      const bar = document.getElementById('status-bar');
      if (bar) bar.style.display = prefs.showStatusBar === false ? 'none' : '';
      const wb = document.getElementById('mode-keelmaw');
      if (wb) wb.hidden = prefs.keelmawEnabled !== true;
      if (prefs.keelmawEnabled !== true && this.mode === 'keelmaw') this.setMode('quorl');
      requestAnimationFrame(() => {
        this.terminals.fitActive();
        this.splitPanes.refitAll();
      });
    }

    setMode(mode) {
      const prefs = this.state.preferences || {};
      this.mode = mode === 'keelmaw' && prefs.keelmawEnabled === true ? 'keelmaw' : 'quorl';
      const app = document.getElementById('app');
      if (app) app.classList.toggle('mode-keelmaw', this.mode === 'keelmaw');
      const q = document.getElementById('mode-quorl');
      const k = document.getElementById('mode-keelmaw');
      if (q) q.classList.toggle('is-active', this.mode === 'quorl');
      if (k) k.classList.toggle('is-active', this.mode === 'keelmaw');
      if (this.mode === 'keelmaw' && this.keelmaw) {
        call(this.keelmaw, 'renderSidebar');
        call(this.keelmaw, 'openTool', 'hex', { reuseExisting: true });
      } else {
        call(this.sidebar, 'render');
      }
    }

    _requiresDirectVNCWarning(profile) {
      return !!profile && profile.protocol === 'vnc' && !!profile.vnc && profile.vnc.sshTunnel === false;
    }

    confirmDirectVNCProfile(profile, action) {
      const name = String(profile.displayName || (profile.vnc && profile.vnc.host) || profile.host || 'VNC').trim();
      return this._dialog(
        'Direct VNC Connection',
        (body) =>
          body.appendChild(
            ns.createElement('p', '', {
              textContent: name + ' is configured without an SSH tunnel. VNC traffic may be visible to the network unless the server is otherwise protected.',
            }),
          ),
        [
          { label: 'Cancel', value: false },
          { label: action === 'connect' ? 'Connect' : 'Save', value: true, cls: 'btn-warning direct-vnc-confirm' },
        ],
        false,
      );
    }

    // ---- the session road ------------------------------------------------------

    _displayName(p) {
      return (p && (p.displayName || p.host)) || '';
    }

    _createViewer(info, profile) {
      const id = info.id;
      const panel = 'panel-' + id;
      const proto = (profile && profile.protocol) || info.protocol;
      if (proto === 'raw' && this.rawViewer) return this.rawViewer.createViewer(id, panel, profile);
      if (proto === 'github' && ns.GitHubViewer) return ns.GitHubViewer.createViewer(id, panel, this._displayName(profile));
      if (proto === 'vnc' && ns.VNCViewer) return ns.VNCViewer.createViewer(id, panel, profile);
      if (proto === 'irc' && ns.IRCViewer) return ns.IRCViewer.createViewer(id, panel, profile);
      return this.terminals.createTerminal(id, panel, profile);
    }

    async connectProfile(profileId, options = {}) {
      const profile = this.state.getProfile(profileId);
      if (!profile) {
        this.notifications.error('Profile not found');
        return;
      }
      const live = this.state
        .getAllSessions()
        .filter((s) => s.profileId === profileId && ['connected', 'connecting', 'reconnecting'].includes(s.state));
      if (live.length) {
        const existing = live.find((s) => s.id === this.state.activeSessionId) || live[0];
        const name = String(profile.displayName || profile.host || 'Untitled').trim();
        const choice = await this._dialog(
          'Connection Already Open',
          (body) => {
            const p = ns.createElement('p');
            p.append(ns.createElement('strong', '', { textContent: name }), ' is already ' + (existing.state === 'connected' ? 'connected' : 'connecting') + '.');
            body.appendChild(p);
            body.appendChild(ns.createElement('p', '', { textContent: 'Do you want to use the existing session or open a new one?' }));
          },
          [
            { label: 'Cancel', value: null },
            { label: 'New Connection', value: 'new' },
            { label: 'Use Existing', value: 'existing', cls: 'btn-primary' },
          ],
          null,
        );
        if (choice === 'existing') {
          this.tabs.setActive(existing.id);
          if (!NON_TERMINAL.has(existing.protocol)) this.terminals.focusTerminal(existing.id);
          return;
        }
        if (choice !== 'new') return;
      }
      if (!options.skipDirectVNCWarning && this._requiresDirectVNCWarning(profile)) {
        if (!(await this.confirmDirectVNCProfile(profile, 'connect'))) return;
      }
      try {
        const info = await ns.serviceBridge.ConnectSession(profileId);
        this.state.addSession(info);
        this.tabs.addTab(info);
        this._createViewer(info, profile);
        this._noteConnectingToast(info.id, this.notifications.info('Connecting to ' + this._displayName(profile) + '…'));
        this.adoptEarlyState(info.id);
      } catch (err) {
        this.notifications.error('Connection failed: ' + errorText(err));
      }
      this.updateStatusBar();
    }

    _localProfile() {
      const prefs = this.state.preferences || {};
      return {
        protocol: 'local',
        terminalFontFamily: prefs.defaultFontFamily,
        terminalFontSize: prefs.defaultFontSize,
        terminalScrollback: prefs.defaultScrollback,
        terminalCursorStyle: prefs.defaultCursorStyle,
      };
    }

    async connectLocal() {
      try {
        const info = await ns.serviceBridge.ConnectLocal();
        this.state.addSession(info);
        this.tabs.addTab(info);
        this.terminals.createTerminal(info.id, 'panel-' + info.id, this._localProfile());
        this._noteConnectingToast(info.id, this.notifications.info('Opening local terminal…'));
        this.adoptEarlyState(info.id);
      } catch (err) {
        this.notifications.error('Local terminal failed: ' + errorText(err));
      }
      this.updateStatusBar();
    }

    _quickConnectDialog() {
      const f = {};
      const defaults = { ssh: 22, telnet: 23, raw: 23, irc: 6667 };
      const problem = (field, text) => {
        f.error.textContent = text;
        f.error.hidden = false;
        field.classList.add('input-error');
        field.focus();
        return KEEP_OPEN;
      };
      // Reads the form; a target typed as user@host:port fills the other fields.
      const check = () => {
        f.error.hidden = true;
        f.host.classList.remove('input-error');
        f.port.classList.remove('input-error');
        if (!f.host.value.trim()) {
          f.host.focus();
          return KEEP_OPEN;
        }
        const t = parseQuickTarget(f.host.value);
        if (t.error) return problem(f.host, t.error);
        const portText = f.port.value.trim();
        let port = t.port;
        if (port === null) {
          if (portText !== '' && (!/^\d+$/.test(portText) || Number(portText) > 65535)) return problem(f.port, 'Port must be between 1 and 65535.');
          port = parseInt(portText, 10) || 22;
        }
        return {
          protocol: f.protocol.value,
          host: t.host,
          port,
          username: t.user !== null ? t.user : f.username.value.trim(),
          nick: f.nick.value.trim(),
        };
      };
      return this._dialog(
        'Quick Connect',
        (body) => {
          const group = (label, el) => {
            const g = ns.createElement('div', 'form-group');
            g.append(ns.createElement('label', 'form-label', { textContent: label }), el);
            body.appendChild(g);
            return g;
          };
          f.protocol = ns.createElement('select', 'form-select qc-protocol');
          for (const [v, l] of [['ssh', 'SSH'], ['telnet', 'Telnet'], ['raw', 'RAW TCP'], ['irc', 'IRC']]) {
            f.protocol.appendChild(ns.createElement('option', '', { value: v, textContent: l }));
          }
          group('Protocol', f.protocol);
          f.host = ns.createElement('input', 'form-input qc-host', { type: 'text', placeholder: 'e.g. 192.168.1.1' });
          group('Host', f.host);
          f.port = ns.createElement('input', 'form-input qc-port', { type: 'number', min: '1', max: '65535' });
          f.port.value = '22';
          group('Port', f.port);
          f.username = ns.createElement('input', 'form-input qc-username', { type: 'text', placeholder: 'root' });
          f.userGroup = group('Username', f.username);
          f.nick = ns.createElement('input', 'form-input qc-nick', { type: 'text' });
          f.nick.value = 'quorl';
          f.nickGroup = group('Nick', f.nick);
          f.nickGroup.style.display = 'none';
          f.error = ns.createElement('div', 'form-error qc-error', { hidden: '', role: 'alert' });
          body.appendChild(f.error);
          f.protocol.addEventListener('change', () => {
            const p = f.protocol.value;
            f.port.value = String(defaults[p]);
            f.userGroup.style.display = p === 'ssh' || p === 'irc' ? '' : 'none';
            f.nickGroup.style.display = p === 'irc' ? '' : 'none';
          });
          for (const el of [f.host, f.port]) el.addEventListener('input', () => el.classList.remove('input-error'));
          body._onReady = (finish) => {
            f.host.addEventListener('keydown', (e) => {
              if (e.key === 'Enter') {
                e.preventDefault();
                finish(check);
              }
            });
          };
        },
        [
          { label: 'Cancel', value: null },
          { label: 'Connect', value: check, cls: 'btn-primary' },
        ],
        null,
      );
    }

    async quickConnect() {
      const q = await this._quickConnectDialog();
      if (!q || typeof q !== 'object') return;
      const profile = { protocol: q.protocol, host: q.host, port: q.port, username: q.username || '', displayName: q.host, tags: [] };
      if (q.protocol === 'irc') profile.irc = { nick: q.nick || 'quorl', realName: 'Tessivane Quorl', autoJoinRooms: [] };
      await this.connectQuickProfile(profile);
    }

    // Opens a connection that no stored profile backs. Its record keeps the
    // parameters, so Reconnect and Retry open the same connection again.
    async connectQuickProfile(quick) {
      const profile = JSON.parse(JSON.stringify(quick));
      try {
        const info = await ns.serviceBridge.ConnectQuick(profile);
        info.quickProfile = profile;
        this.state.addSession(info);
        this.tabs.addTab(info);
        const panel = 'panel-' + info.id;
        if (profile.protocol === 'raw' && this.rawViewer) this.rawViewer.createViewer(info.id, panel, { protocol: 'raw', raw: {} });
        else if (profile.protocol === 'irc' && ns.IRCViewer) ns.IRCViewer.createViewer(info.id, panel, profile);
        else this.terminals.createTerminal(info.id, panel, { protocol: profile.protocol });
        this._noteConnectingToast(info.id, this.notifications.info('Connecting to ' + profile.host + '…'));
        this.adoptEarlyState(info.id);
      } catch (err) {
        this.notifications.error('Quick connect failed: ' + errorText(err));
      }
      this.updateStatusBar();
    }

    closeSessionImmediate(sessionId, { removeTab = true, cleanupSplits = true } = {}) {
      const running = this._closingSessions.get(sessionId);
      if (running) return running;
      const splits = cleanupSplits ? Promise.resolve().then(() => this.splitPanes.cleanup(sessionId)) : Promise.resolve();
      const guard = (fn) => {
        try {
          fn();
        } catch (err) {
          console.error('Release step failed for ' + sessionId + ':', err);
        }
      };
      guard(() => call(this.sftp, 'close', sessionId));
      guard(() => call(this.triggers, 'clearBuffer', sessionId));
      guard(() => call(this.recordings, 'forget', sessionId));
      guard(() => this.terminals.destroyTerminal(sessionId));
      guard(() => call(this.rawViewer, 'destroyViewer', sessionId));
      guard(() => call(ns.GitHubViewer, 'destroyViewer', sessionId));
      guard(() => call(ns.VNCViewer, 'destroyViewer', sessionId));
      guard(() => call(ns.IRCViewer, 'destroyViewer', sessionId));
      guard(() => call(this.keelmaw, 'destroyPanel', sessionId));
      guard(() => this._dropConnectingToast(sessionId));
      if (removeTab && this.tabs.getTabOrder().includes(sessionId)) guard(() => this.tabs.removeTab(sessionId));
      if (this.state.getSession(sessionId)) this.state.removeSession(sessionId);
      this.updateStatusBar();
      const disconnect = ns.serviceBridge.DisconnectSession(sessionId).catch(() => {});
      const done = Promise.allSettled([splits, disconnect]).then(() => {
        this._closingSessions.delete(sessionId);
        this._earlyStates.delete(sessionId);
      });
      this._closingSessions.set(sessionId, done);
      return done;
    }

    splitPane(direction) {
      if (!this.state.activeSessionId) return;
      if (direction === 'horizontal') this.splitPanes.splitHorizontal();
      else this.splitPanes.splitVertical();
    }

  }

  // The methods of the other parts of the application, as if written here.
  for (const part of [ns.AppEvents, ns.AppPrompts, ns.AppStatusBar, ns.AppBroadcast, ns.AppFindBar]) {
    for (const name of Object.getOwnPropertyNames(part.prototype)) {
      if (name !== 'constructor') Object.defineProperty(App.prototype, name, Object.getOwnPropertyDescriptor(part.prototype, name));
    }
  }

  App.parseQuickTarget = parseQuickTarget;
  ns.App = App;

  function start() {
    let app;
    try {
      app = new App();
    } catch (err) {
      console.error('App constructor failed:', err);
      return;
    }
    window.tessivaneQuorlApp = app;
    app.init().catch((err) => console.error('App initialisation failed:', err));
  }

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start, { once: true });
  else start();
})();
