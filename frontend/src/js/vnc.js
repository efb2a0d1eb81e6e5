// The VNC view, over the bundled noVNC connection class (window.RFB),
// connected to the back end's loopback WebSocket relay.
(function () {
  'use strict';
  const ns = (window.TessivaneQuorl = window.TessivaneQuorl || {});

  const errText = (err) => String((err && err.message) || err);

  class VNCView {
    constructor(sessionID, container, profile, onState) {
      this.sessionID = sessionID;
      // Tells the tab and the status bar what the viewer found out itself.
      this.onState = onState || (() => {});
      this._failure = '';
      this.container = container;
      this.profile = profile || {};
      this.rfb = null;
      this.listeners = [];
      this.dialog = null;
      this._destroyed = false;
      this._build();
    }

    _build() {
      const el = ns.createElement;
      const c = this.container;
      c.replaceChildren();
      c.classList.add('vnc-viewer-panel');
      const bar = el('div', 'vnc-toolbar');
      this.statusEl = el('span', 'vnc-status', { textContent: 'Connecting…' });
      const buttons = el('div', 'vnc-toolbar-buttons');
      const mk = (label, tip, fn) => {
        const b = el('button', 'btn btn-xs btn-secondary vnc-btn', { type: 'button', textContent: label, title: tip });
        b.addEventListener('click', fn);
        buttons.appendChild(b);
      };
      mk('Ctrl+Alt+Del', 'Send Ctrl+Alt+Del', () => this.rfb && this.rfb.sendCtrlAltDel());
      mk('Clipboard', 'Sync clipboard', () => this.syncClipboard());
      mk('Fullscreen', 'Toggle fullscreen', () => this.toggleFullscreen());
      bar.append(this.statusEl, buttons);
      this.display = el('div', 'vnc-display');
      c.append(bar, this.display);
    }

    setStatus(text, kind) {
      this.statusEl.textContent = text;
      this.statusEl.classList.toggle('vnc-status-connected', kind === 'connected');
      this.statusEl.classList.toggle('vnc-status-error', kind === 'error');
    }

    connect(wsURL) {
      if (this._destroyed) return;
      if (typeof window.RFB !== 'function') {
        this.setStatus('Error: noVNC not loaded', 'error');
        return;
      }
      const v = this.profile.vnc || {};
      try {
        if (this.rfb) this._disconnect();
        const rfb = new window.RFB(this.display, wsURL, { shared: v.sharedSession !== false, credentials: {} });
        rfb.viewOnly = !!v.viewOnly;
        rfb.scaleViewport = v.scaleToFit !== false;
        rfb.resizeSession = false;
        rfb.clipViewport = false;
        rfb.qualityLevel = Number(v.quality) > 0 ? Number(v.quality) : 6;
        rfb.compressionLevel = 2;
        const on = (name, fn) => {
          rfb.addEventListener(name, fn);
          this.listeners.push([name, fn]);
        };
        on('connect', () => this.setStatus('Connected', 'connected'));
        // A refused password says why, and the session is no longer connected.
        on('securityfailure', (e) => {
          const d = (e && e.detail) || {};
          const reason = d.reason ? String(d.reason) : 'the server refused the credentials';
          this._failure = /^auth/i.test(reason) ? reason : 'Authentication failed: ' + reason;
          this.setStatus(this._failure, 'error');
        });
        on('disconnect', (e) => {
          const clean = e && e.detail && e.detail.clean;
          const text = this._failure || (clean ? 'Disconnected' : 'Connection lost');
          this.setStatus(text, clean && !this._failure ? '' : 'error');
          if (clean && !this._failure) this.onState('disconnected', '');
          else this.onState('error', text);
        });
        on('credentialsrequired', () => {
          this.setStatus('Credentials required', '');
          this.askPassword();
        });
        on('desktopname', (e) => {
          const name = e && e.detail ? String(e.detail.name || '') : '';
          this.setStatus('Connected — ' + name, 'connected');
        });
        this.rfb = rfb;
      } catch (err) {
        this.setStatus('Error: ' + errText(err), 'error');
      }
    }

    askPassword() {
      this.closeDialog(true);
      const el = ns.createElement;
      const backdrop = el('div', 'modal-backdrop vnc-password-dialog');
      const modal = el('div', 'modal modal-sm');
      const header = el('div', 'modal-header');
      header.appendChild(el('h3', 'modal-title', { textContent: 'VNC Password' }));
      const body = el('div', 'modal-body');
      const label = el('label', 'form-label', { textContent: 'Password' });
      const field = el('input', 'form-input vnc-password-input', { type: 'password', autocomplete: 'off' });
      label.appendChild(field);
      body.appendChild(label);
      const footer = el('div', 'modal-footer');
      const cancel = el('button', 'btn btn-ghost', { type: 'button', textContent: 'Cancel' });
      const ok = el('button', 'btn btn-primary', { type: 'button', textContent: 'Connect' });
      footer.append(cancel, ok);
      modal.append(header, body, footer);
      backdrop.appendChild(modal);
      document.body.appendChild(backdrop);
      requestAnimationFrame(() => {
        backdrop.classList.add('is-visible');
        modal.classList.add('is-visible');
      });
      // After the frame that shows the dialog: a hidden one cannot take the focus.
      setTimeout(() => requestAnimationFrame(() => field.focus()), 50);
      const dialog = { backdrop, modal };
      this.dialog = dialog;
      cancel.addEventListener('click', () => this.closeDialog());
      ok.addEventListener('click', () => {
        const password = field.value;
        this.closeDialog();
        if (this.rfb && password !== '') this.rfb.sendCredentials({ password });
      });
      field.addEventListener('keydown', (e) => {
        if (e.key === 'Enter') {
          e.preventDefault();
          ok.click();
        } else if (e.key === 'Escape') {
          e.preventDefault();
          cancel.click();
        }
      });
    }

    closeDialog(now = false) {
      const d = this.dialog;
      if (!d) return;
      this.dialog = null;
      if (now) {
        d.backdrop.remove();
        return;
      }
      d.backdrop.classList.add('is-closing');
      d.backdrop.classList.remove('is-visible');
      d.modal.classList.remove('is-visible');
      setTimeout(() => d.backdrop.remove(), 200);
    }

    async syncClipboard() {
      try {
        const text = await navigator.clipboard.readText();
        if (text && this.rfb) this.rfb.clipboardPasteFrom(text);
      } catch (_err) {
        // The clipboard may be unavailable.
      }
    }

    async toggleFullscreen() {
      try {
        if (document.fullscreenElement) await document.exitFullscreen();
        else await this.container.requestFullscreen();
      } catch (_err) {
        // Full-screen display may be refused.
      }
    }

    _disconnect() {
      const rfb = this.rfb;
      if (!rfb) return;
      for (const [name, fn] of this.listeners) rfb.removeEventListener(name, fn);
      this.listeners = [];
      this.rfb = null;
      try {
        rfb.disconnect();
      } catch (_err) {
        // Already closed.
      }
    }

    destroy() {
      this._destroyed = true;
      this.closeDialog(true);
      this._disconnect();
      this.container.classList.remove('vnc-viewer-panel');
      this.container.replaceChildren();
    }
  }

  // A fast server's relay can be ready before the call that opened the
  // session has answered, so before its view exists; the address waits here.
  const MAX_PENDING = 16;

  class VNCViewerImpl {
    constructor() {
      this.viewers = new Map();
      this._pending = new Map();
      this.app = null;
    }

    setApp(app) {
      this.app = app;
    }

    _report(sessionID, state, error) {
      const app = this.app;
      if (!app || !app.state.getSession(sessionID)) return;
      app.tabs.updateSessionState(sessionID, state, error);
      app.updateStatusBar();
    }

    get available() {
      return typeof window.RFB === 'function';
    }

    createViewer(sessionID, containerOrId, profile) {
      const container = typeof containerOrId === 'string' ? document.getElementById(containerOrId) : containerOrId;
      if (!container || this.viewers.has(sessionID)) return;
      const view = new VNCView(sessionID, container, profile, (state, error) => this._report(sessionID, state, error));
      this.viewers.set(sessionID, view);
      const early = this._pending.get(sessionID);
      if (early !== undefined) {
        this._pending.delete(sessionID);
        view.connect(early);
      }
    }

    connect(sessionID, wsURL) {
      const v = this.viewers.get(sessionID);
      if (v) {
        v.connect(wsURL);
        return;
      }
      this._pending.delete(sessionID);
      this._pending.set(sessionID, wsURL);
      if (this._pending.size > MAX_PENDING) this._pending.delete(this._pending.keys().next().value);
    }

    destroyViewer(sessionID) {
      this._pending.delete(sessionID);
      const v = this.viewers.get(sessionID);
      if (!v) return;
      this.viewers.delete(sessionID);
      v.destroy();
    }
  }

  ns.VNCViewer = new VNCViewerImpl();
})();
