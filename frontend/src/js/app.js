// The page's application object: builds every module once, waits for the
// shell, subscribes to the back end's events, answers its prompts and runs the
// session road (open, show in a tab, close with everything released). The
// status bar, broadcast mode, the find bar and the one-field prompt live here too.
(function () {
  'use strict';
  const ns = (window.TessivaneQuorl = window.TessivaneQuorl || {});
  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  const errorText = (err) => String((err && err.message) || err);
  const NON_TERMINAL = new Set(['raw', 'github', 'vnc', 'irc']);
  const KEEP_OPEN = Symbol('keep the dialog open');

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

  function call(obj, method, ...args) {
    if (obj && typeof obj[method] === 'function') return obj[method](...args);
    return undefined;
  }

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

    // ---- the shell and its events ----------------------------------------------

    async _waitForShell() {
      try {
        await ns.serviceBridgeReady;
      } catch (_err) {
        // The wait never fails.
      }
      const ready = () =>
        !!ns.serviceBridge && (typeof ns.hasServiceBridge === 'function' ? ns.hasServiceBridge() : !!window.QuorlShell);
      const started = Date.now();
      while (!ready()) {
        if (Date.now() - started >= 5000) {
          console.warn('QuorlShell runtime not found after 5 s; start-up proceeds anyway.');
          return;
        }
        await sleep(50);
      }
    }

    // Acknowledgements go in lumps; a session's first goes at once, so the
    // pace is set from its first events on.
    _eventTaken(id) {
      if (!this._eventAcks) this._eventAcks = new Map();
      if (!this._ackedSessions) this._ackedSessions = new Set();
      const n = (this._eventAcks.get(id) || 0) + 1;
      this._eventAcks.set(id, n);
      if (n >= 64 || !this._ackedSessions.has(id)) this._flushEventAck(id);
      else if (!this._eventAckTimer) this._eventAckTimer = setTimeout(() => this._flushEventAcks(), 30);
    }

    _flushEventAck(id) {
      const n = this._eventAcks.get(id) || 0;
      this._eventAcks.delete(id);
      if (n <= 0) return;
      this._ackedSessions.add(id);
      this._emit('session:event:ack', { sessionID: id, events: n });
    }

    _flushEventAcks() {
      this._eventAckTimer = null;
      for (const id of Array.from(this._eventAcks.keys())) this._flushEventAck(id);
    }

    _emit(name, payload) {
      const shell = window.QuorlShell;
      if (shell && typeof shell.emit === 'function') shell.emit(name, payload);
    }

    // The back end could not send some events (the page was behind) or take
    // some of the page's: one warning that counts them while it shows.
    _onDropped(p) {
      const events = Number(p.events) > 0 ? Number(p.events) : 0;
      const pageEvents = Number(p.pageEvents) > 0 ? Number(p.pageEvents) : 0;
      if (!events && !pageEvents) return;
      this.droppedEvents = (this.droppedEvents || 0) + events;
      this.droppedPageEvents = (this.droppedPageEvents || 0) + pageEvents;
      const toast = this._droppedToast;
      const showing = toast && toast.isConnected && !toast.classList.contains('is-leaving');
      if (!showing) this._droppedShown = { events: 0, pageEvents: 0 };
      this._droppedShown.events += events;
      this._droppedShown.pageEvents += pageEvents;
      const parts = [];
      if (this._droppedShown.events) parts.push(this._droppedShown.events + ' events from the back end were dropped');
      if (this._droppedShown.pageEvents) parts.push(this._droppedShown.pageEvents + ' messages of this page were not taken by the back end');
      const text = 'The page fell behind: ' + parts.join('; ');
      const message = showing ? toast.querySelector('.notification-message') : null;
      if (message) message.textContent = text;
      else this._droppedToast = this.notifications.warning(text);
    }

    _subscribe() {
      const shell = window.QuorlShell;
      if (!shell || typeof shell.on !== 'function') {
        console.warn('QuorlShell has no event subscription: no back-end events are bound.');
        return;
      }
      // This page acknowledges what a peer drives, said in its handshake before
      // its first call, so every session is paced from its first event.
      if (typeof shell.hello === 'function') shell.hello({ acks: true });
      // Events a peer can drive are acknowledged once handled: the back end
      // holds a flooding peer back while the page is behind. It names them.
      const paced = (name) => Array.isArray(shell.paced) && shell.paced.includes(name);
      const on = (name, fn) =>
        shell.on(name, (payload) => {
          try {
            fn(payload || {});
          } catch (err) {
            console.error('Handler for ' + name + ' failed:', err);
          }
          if (paced(name) && payload && typeof payload.sessionID === 'string') this._eventTaken(payload.sessionID);
        });
      on('session:data', (p) => {
        this.terminals.handleData(p.sessionID, p.data);
        this.tabs.markActivity(p.sessionID);
        if (this.triggers && typeof this.triggers.check === 'function' && this.triggers.active !== false) {
          let text;
          try {
            text = atob(String(p.data || ''));
          } catch (_err) {
            return;
          }
          this.triggers.check(p.sessionID, text);
        }
      });
      on('session:state', (p) => this._onSessionState(p));
      on('session:closed', (p) => {
        const id = p.sessionID;
        this._earlyStates.delete(id);
        call(this.sftp, 'close', id);
        call(this.triggers, 'clearBuffer', id);
        this.tabs.handleSessionClosed(id);
        this.updateStatusBar();
      });
      on('shell:dropped', (p) => this._onDropped(p));
      on('session:raw:data', (p) => call(this.rawViewer, 'handleData', p));
      // Negotiation traces are not shown; they are taken in all the same.
      on('session:debug', () => {});
      on('session:github:repos', (p) => call(ns.GitHubViewer, 'updateRepos', p.sessionID, p.login, p.repos));
      on('session:github:error', (p) => call(ns.GitHubViewer, 'showError', p.sessionID, p.error));
      on('session:github:status', (p) => call(ns.GitHubViewer, 'setStatus', p.sessionID, p.status));
      on('session:vnc:ready', (p) => call(ns.VNCViewer, 'connect', p.sessionID, p.wsURL));
      on('session:irc:event', (p) => {
        call(ns.IRCViewer, 'handleEvent', p);
        this.tabs.markActivity(p.sessionID);
      });
      on('app:open-about', () => call(this.settings, 'openTab', 'about'));
      on('session:forward:started', (p) => {
        const f = p.forward || {};
        const label = f.label || (f.bindHost || '') + ':' + f.bindPort + ' → ' + f.destHost + ':' + f.destPort;
        this.notifications.success('Forward started: ' + label);
      });
      on('session:forward:stopped', (p) => this.notifications.info('Forward stopped: ' + p.forwardID));
      on('session:forward:error', (p) => this.notifications.error('Forward error: ' + p.error));
      on('session:recording:started', (p) => this._recording(p.sessionID, true));
      on('session:recording:stopped', (p) => this._recording(p.sessionID, false));
      on('session:hostkey:verify', (p) => this._queuePrompt('hostkey', p));
      on('session:secret:prompt', (p) => this._queuePrompt('secret', p));
      on('session:sftp:progress', (p) => call(this.sftp, 'handleTransferProgress', p));
    }

    _recording(id, on) {
      const rec = this.recordings;
      if (!rec) return;
      if (rec.activeSessions instanceof Set) {
        if (on) rec.activeSessions.add(id);
        else rec.activeSessions.delete(id);
      }
      call(rec, 'setIndicator', id, on);
    }

    _onSessionState(p) {
      const id = p.sessionID;
      // A connection can fail (or connect) before the call that opened it has
      // answered. Its state waits until the page has added the session, so the
      // tab, its toast and the guided dialog still get it.
      if (!this.state.getSession(id)) {
        this._earlyStates.delete(id);
        this._earlyStates.set(id, p);
        if (this._earlyStates.size > 64) this._earlyStates.delete(this._earlyStates.keys().next().value);
        return;
      }
      const st = p.state;
      this.tabs.updateSessionState(id, st, p.error);
      this.updateStatusBar();
      const rec = this.state.getSession(id);
      const local = rec && rec.protocol === 'local';
      if (local && st === 'disconnected') {
        this.terminals.setLocalExited(id, true);
      } else {
        this.terminals.setDisconnectedOverlay(id, st === 'disconnected' || st === 'error', p.error);
        if (local && st === 'connected') this.terminals.setLocalExited(id, false);
      }
      if (st === 'connected' || st === 'error' || st === 'disconnected') this._dropConnectingToast(id);
      if (st === 'error' && p.error && !/cancel/i.test(p.error)) this._guidedError(id, p.error);
      if (st === 'reconnecting') {
        const attempt = Number(p.attempt) || 1;
        const max = Number(p.maxRetries) || 5;
        const delay = Number(p.delaySec) || 1;
        this.notifications.info('Reconnecting (attempt ' + attempt + '/' + max + ') in ' + delay + 's…');
      }
      if (st === 'connected') {
        const entry = this.terminals.terminals.get(id);
        if (entry) {
          ns.serviceBridge.ResizeSession(id, entry.term.cols, entry.term.rows).catch(() => {});
          for (const ms of [50, 300, 800]) setTimeout(() => this.terminals.fitSession(id), ms);
        }
        if (ns.IRCViewer && rec && rec.protocol === 'irc') setTimeout(() => call(ns.IRCViewer, 'fit', id), 50);
      }
    }

    // The "Connecting to …" toast of a session goes once the attempt has ended.
    _noteConnectingToast(id, toast) {
      if (!this._connectingToasts) this._connectingToasts = new Map();
      if (toast) this._connectingToasts.set(id, toast);
    }

    _dropConnectingToast(id) {
      const t = this._connectingToasts && this._connectingToasts.get(id);
      if (!t) return;
      this._connectingToasts.delete(id);
      if (typeof this.notifications.dismiss === 'function') this.notifications.dismiss(t);
    }

    // Applies the latest state that arrived before the session was added; called
    // once the session's record, tab and view exist.
    adoptEarlyState(id) {
      const p = this._earlyStates.get(id);
      if (!p) return;
      this._earlyStates.delete(id);
      this._onSessionState(p);
    }

    // ---- prompts ------------------------------------------------------------------

    // Prompts that arrive together are shown one after the other; every answer
    // carries the request ID of its own prompt, and each is answered once.
    _queuePrompt(kind, payload) {
      this._promptQueue.push({ kind, payload });
      this._pumpPrompts();
    }

    async _pumpPrompts() {
      if (this._promptActive) return;
      const next = this._promptQueue.shift();
      if (!next) return;
      this._promptActive = true;
      try {
        if (next.kind === 'hostkey') await this._answerHostKey(next.payload);
        else await this._answerSecret(next.payload);
      } finally {
        this._promptActive = false;
        this._pumpPrompts();
      }
    }

    async _answerHostKey(p) {
      let accepted = false;
      try {
        const sp = this.secretPrompt;
        accepted =
          sp && typeof sp.promptHostKeyVerification === 'function'
            ? !!(await sp.promptHostKeyVerification(p.host, p.keyType, p.fingerprint))
            : await this._hostKeyDialog(p.host, p.keyType, p.fingerprint);
      } catch (_err) {
        accepted = false;
      }
      this._emit('session:hostkey:response', { requestID: p.requestID, sessionID: p.sessionID, accepted });
    }

    async _answerSecret(p) {
      const title = p.title || 'Credentials Required';
      const message = p.message || 'Enter your password or passphrase.';
      try {
        const sp = this.secretPrompt;
        const value =
          sp && typeof sp.prompt === 'function' ? await sp.prompt(title, message) : await this._secretDialog(title, message);
        this._emit('session:secret:response', { requestID: p.requestID, value: String(value == null ? '' : value) });
      } catch (_err) {
        this._emit('session:secret:response', { requestID: p.requestID, value: '', cancelled: true });
      }
    }

    // A dialog with the given body and buttons; resolves with the chosen button's
    // value, or `dismiss` for the cross, the backdrop and Escape.
    _dialog(title, fillBody, buttons, dismiss, extraClass) {
      return new Promise((resolve) => {
        const shell = ns.createModalShell(title, 'modal-sm');
        if (extraClass) shell.modal.classList.add(extraClass);
        fillBody(shell.body);
        let done = false;
        const finish = (v) => {
          if (done) return;
          const value = typeof v === 'function' ? v() : v;
          // A button may check the form and leave the dialog open.
          if (value === KEEP_OPEN) return;
          done = true;
          document.removeEventListener('keydown', onKey);
          shell.remove();
          resolve(value);
        };
        for (const b of buttons) {
          const btn = ns.createElement('button', 'btn ' + (b.cls || 'btn-secondary'), { type: 'button', textContent: b.label });
          btn.addEventListener('click', () => finish(b.value));
          shell.footer.appendChild(btn);
        }
        shell.closeButton.addEventListener('click', () => finish(dismiss));
        shell.backdrop.addEventListener('click', (e) => {
          if (e.target === shell.backdrop) finish(dismiss);
        });
        // Escape dismisses the newest dialog wherever the focus is.
        const onKey = (e) => {
          if (e.key !== 'Escape' || done) return;
          const open = document.querySelectorAll('body > .modal-backdrop');
          if (open.length && open[open.length - 1] !== shell.backdrop) return;
          e.preventDefault();
          finish(dismiss);
        };
        document.addEventListener('keydown', onKey);
        shell.show();
        const field = shell.body.querySelector('input');
        // After the frame that shows the dialog: a hidden one cannot take the focus.
        setTimeout(() => requestAnimationFrame(() => (field || shell.footer.lastChild).focus()), 50);
        shell._finish = finish;
        if (shell.body._onReady) shell.body._onReady(finish);
      });
    }

    _hostKeyDialog(host, keyType, fingerprint) {
      return this._dialog(
        'Verify Host Key',
        (body) => {
          body.appendChild(ns.createElement('p', '', { textContent: 'The authenticity of host ' + (host || '') + ' cannot be established.' }));
          body.appendChild(ns.createElement('p', 'hostkey-type', { textContent: (keyType || '') + ' key fingerprint:' }));
          body.appendChild(ns.createElement('code', 'hostkey-fingerprint', { textContent: fingerprint || '' }));
          body.appendChild(ns.createElement('p', '', { textContent: 'Do you trust this host?' }));
        },
        [
          { label: 'Reject', value: false },
          { label: 'Trust Host', value: true, cls: 'btn-primary' },
        ],
        false,
        'hostkey-dialog',
      );
    }

    _secretDialog(title, message) {
      let input;
      return this._dialog(
        title,
        (body) => {
          body.appendChild(ns.createElement('p', 'secret-message', { textContent: message }));
          input = ns.createElement('input', 'form-input secret-input', { type: 'password', autocomplete: 'off' });
          body.appendChild(input);
          body._onReady = (finish) =>
            input.addEventListener('keydown', (e) => {
              if (e.key === 'Enter') finish(() => input.value);
            });
        },
        [
          { label: 'Cancel', value: null },
          { label: 'OK', value: () => input.value, cls: 'btn-primary' },
        ],
        null,
        'secret-dialog',
      ).then((v) => {
        if (v === null) throw new Error('cancelled');
        return v;
      });
    }

    // ---- guided errors --------------------------------------------------------------

    _classifyError(text) {
      const t = String(text || '').toLowerCase();
      if (['unable to authenticate', 'authentication failed', 'permission denied', 'no supported methods'].some((s) => t.includes(s))) {
        return {
          kind: 'auth',
          title: 'Authentication Failed',
          explanation: 'The server rejected the provided credentials. Check username, password, keys, and auth methods.',
        };
      }
      if (t.includes('host key') || t.includes('fingerprint')) {
        return {
          kind: 'hostkey',
          title: 'Host Key Verification Failed',
          explanation: "The server's host key could not be verified. Manage known hosts or update the profile's policy.",
        };
      }
      return null;
    }

    async _guidedError(id, error) {
      const c = this._classifyError(error);
      if (!c) return;
      const rec = this.state.getSession(id) || {};
      const buttons = [{ label: 'Close', value: null }];
      if (c.kind === 'hostkey') buttons.push({ label: 'Known Hosts', value: 'knownhosts' });
      buttons.push({ label: 'Edit Profile', value: 'edit' }, { label: 'Retry', value: 'retry', cls: 'btn-primary' });
      const action = await this._dialog(
        c.title,
        (body) => {
          body.appendChild(ns.createElement('p', 'error-dialog-session', { textContent: rec.tabName || rec.host || 'Session' })).style.fontWeight = '600';
          const p = ns.createElement('p', 'error-dialog-text', { textContent: c.explanation + '\n\n' + error });
          p.style.whiteSpace = 'pre-wrap';
          body.appendChild(p);
        },
        buttons,
        null,
        'error-dialog',
      );
      if (action === 'edit' && rec.profileId) call(this.profileEditor, 'open', rec.profileId);
      else if (action === 'retry') this.tabs.reconnectSession(id);
      else if (action === 'knownhosts') call(this.settings, 'openTab', 'knownhosts');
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
      try {
        const info = await ns.serviceBridge.ConnectQuick(profile);
        this.state.addSession(info);
        this.tabs.addTab(info);
        const panel = 'panel-' + info.id;
        if (q.protocol === 'raw' && this.rawViewer) this.rawViewer.createViewer(info.id, panel, { protocol: 'raw', raw: {} });
        else if (q.protocol === 'irc' && ns.IRCViewer) ns.IRCViewer.createViewer(info.id, panel, profile);
        else this.terminals.createTerminal(info.id, panel, { protocol: q.protocol });
        this._noteConnectingToast(info.id, this.notifications.info('Connecting to ' + q.host + '…'));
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

    // ---- status bar ---------------------------------------------------------------

    updateStatusBar() {
      const conn = document.getElementById('status-connection');
      if (!conn) return;
      const st = this.state;
      const active = st.activeSessionId ? st.getSession(st.activeSessionId) : null;
      const dot = ns.createElement('span', ['status-dot', 'is-' + (active ? active.state : 'disconnected')]);
      const text = ns.createElement('span', 'status-text', { textContent: active ? ns.stateLabel(active.state) : 'No active session' });
      conn.replaceChildren(dot, text);
      if (active && active.state === 'connected' && active.protocol === 'ssh') this._startLatency(active.id);
      else {
        this._stopLatency();
        const lat = document.getElementById('status-latency');
        if (lat) {
          lat.textContent = '';
          lat.className = 'status-item status-latency';
        }
      }
      const all = st.getAllSessions();
      const count = document.getElementById('status-session-count');
      if (count) count.textContent = all.filter((s) => s.state === 'connected').length + '/' + all.length + ' sessions';
      const vault = document.getElementById('status-vault');
      if (vault) vault.textContent = st.secretStoreUnlocked === true ? '🔓 Unlocked' : '🔒 Locked';
      const upd = document.getElementById('status-update');
      if (upd) {
        const info = this.updateInfo;
        if (info && info.available) {
          upd.textContent = 'Update available' + (info.latestVersion ? ' (' + info.latestVersion + ')' : '');
          upd.classList.remove('is-hidden');
        } else {
          upd.textContent = 'Update available';
          upd.classList.add('is-hidden');
        }
      }
    }

    _startLatency(id) {
      if (this._latencySessionID === id && (this._latencyTimer || this._latencyPingInFlight)) return;
      this._stopLatency();
      this._latencySessionID = id;
      this._measureLatency(this._latencyGeneration, id);
    }

    _stopLatency() {
      this._latencyGeneration++;
      clearTimeout(this._latencyTimer);
      this._latencyTimer = null;
      this._latencyPingInFlight = false;
      this._latencySessionID = null;
    }

    async _measureLatency(gen, id) {
      const current = () => gen === this._latencyGeneration && id === this._latencySessionID;
      if (!current()) return;
      this._latencyTimer = null;
      const lat = document.getElementById('status-latency');
      if (!ns.hasServiceBridge()) {
        this._latencyTimer = setTimeout(() => this._measureLatency(gen, id), 10000);
        return;
      }
      this._latencyPingInFlight = true;
      let ms;
      try {
        const r = await ns.serviceBridge.PingSession(id);
        ms = Math.round(Number(typeof r === 'object' && r ? r.ms ?? r.latencyMs ?? r.rtt : r));
        if (!Number.isFinite(ms)) throw new Error('no round trip');
      } catch (_err) {
        if (!current()) return;
        this._latencyPingInFlight = false;
        if (lat) {
          lat.textContent = '';
          lat.className = 'status-item status-latency';
        }
        this._latencySessionID = null;
        return;
      }
      if (!current()) return;
      this._latencyPingInFlight = false;
      if (lat) {
        lat.textContent = ms + ' ms';
        // One colour class beside the layout classes the style sheet keys on.
        lat.className = 'status-item status-latency ' + (ms < 100 ? 'latency-good' : ms < 250 ? 'latency-warn' : 'latency-bad');
      }
      this._latencyTimer = setTimeout(() => this._measureLatency(gen, id), 10000);
    }

    async checkForUpdates(silent) {
      if (!ns.hasServiceBridge()) return;
      try {
        const info = await ns.serviceBridge.CheckForUpdates();
        this.setUpdateInfo(info);
        if (!silent && info && info.available) this.notifications.info('Update available: ' + (info.latestVersion || 'new version'));
      } catch (err) {
        if (!silent) this.notifications.error('Update check failed: ' + errorText(err));
      }
    }

    setUpdateInfo(info) {
      this.updateInfo = info || null;
      this.updateStatusBar();
    }

    // ---- broadcast ------------------------------------------------------------------

    toggleBroadcast() {
      const st = this.state;
      st.broadcastMode = !st.broadcastMode;
      if (!st.broadcastMode) st.broadcastTargets = null;
      const btn = document.getElementById('btn-broadcast');
      if (btn) {
        btn.classList.toggle('is-active', st.broadcastMode);
        btn.title = st.broadcastMode
          ? 'Broadcast Mode ON — keystrokes sent to all sessions (Ctrl+Shift+B)'
          : 'Toggle Broadcast Mode (Ctrl+Shift+B)';
      }
      this.notifications.info(st.broadcastMode ? 'Broadcast mode enabled — input sent to all sessions' : 'Broadcast mode disabled');
    }

    selectBroadcastTargets() {
      const st = this.state;
      const candidates = st.getAllSessions().filter((s) => s.state === 'connected' && s.id !== st.activeSessionId);
      if (!candidates.length) {
        this.notifications.error('No other connected sessions to broadcast to');
        return;
      }
      const all = !(st.broadcastTargets instanceof Set) || st.broadcastTargets.size === 0;
      const shell = ns.createModalShell('Broadcast Targets', 'modal-sm');
      shell.body.appendChild(ns.createElement('p', '', { textContent: 'Select which sessions should receive broadcast input:' }));
      const boxes = candidates.map((s) => {
        const p = s.profileId ? st.getProfile(s.profileId) : null;
        const label = ns.createElement('label', 'broadcast-target');
        const box = ns.createElement('input', 'broadcast-target-check', { type: 'checkbox', dataset: { sessionId: s.id } });
        box.checked = all || st.broadcastTargets.has(s.id);
        label.append(box, ' ', p ? p.displayName || p.host || '' : s.id.slice(0, 8));
        shell.body.appendChild(label);
        return box;
      });
      const close = () => shell.remove();
      const cancel = ns.createElement('button', 'btn btn-secondary', { type: 'button', textContent: 'Cancel' });
      const selectAll = ns.createElement('button', 'btn btn-secondary', { type: 'button', textContent: 'Select All' });
      const apply = ns.createElement('button', 'btn btn-primary', { type: 'button', textContent: 'Apply & Enable' });
      cancel.addEventListener('click', close);
      shell.closeButton.addEventListener('click', close);
      shell.backdrop.addEventListener('click', (e) => {
        if (e.target === shell.backdrop) close();
      });
      selectAll.addEventListener('click', () => boxes.forEach((b) => (b.checked = true)));
      apply.addEventListener('click', () => {
        const ticked = boxes.filter((b) => b.checked).map((b) => b.dataset.sessionId);
        if (!ticked.length) {
          this.notifications.error('Select at least one target session');
          return;
        }
        st.broadcastTargets = ticked.length === candidates.length ? null : new Set(ticked);
        if (!st.broadcastMode) this.toggleBroadcast();
        else this.notifications.info('Broadcasting to ' + (st.broadcastTargets ? st.broadcastTargets.size + ' sessions' : 'all sessions'));
        close();
      });
      shell.footer.append(cancel, selectAll, apply);
      shell.show();
    }

    // ---- find bar ---------------------------------------------------------------------

    _openTerminalSearch() {
      const id = this.state.activeSessionId;
      const panel = id ? document.getElementById('panel-' + id) : null;
      if (!panel) return;
      const existing = panel.querySelector('.terminal-search');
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
      panel.appendChild(bar);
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

    // ---- one-field prompt -------------------------------------------------------------

    _inputPrompt(title, label, placeholder) {
      let input;
      return this._dialog(
        title,
        (body) => {
          const g = ns.createElement('div', 'form-group');
          input = ns.createElement('input', 'form-input input-prompt-field', { type: 'text', placeholder: placeholder || '' });
          g.append(ns.createElement('label', 'form-label', { textContent: label }), input);
          body.appendChild(g);
          body._onReady = (finish) =>
            input.addEventListener('keydown', (e) => {
              if (e.key === 'Enter') {
                e.preventDefault();
                finish(() => input.value);
              }
            });
        },
        [
          { label: 'Cancel', value: null },
          { label: 'Connect', value: () => input.value, cls: 'btn-primary' },
        ],
        null,
        'input-prompt',
      );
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
