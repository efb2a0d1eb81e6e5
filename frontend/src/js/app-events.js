// The application's side of the back end's event stream: waits for the shell,
// subscribes to the events, acknowledges them in lumps and keeps each
// session's state (also states that come before the page has the session).
// Its methods are the App's own (app.js copies them onto App).
(function () {
  'use strict';
  const ns = (window.TessivaneQuorl = window.TessivaneQuorl || {});
  const { sleep } = ns;
  const call = ns.callIfPresent;

  ns.AppEvents = class {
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
  };
})();
