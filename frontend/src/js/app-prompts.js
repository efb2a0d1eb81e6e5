// The application's dialogs: host-key and credential prompts from the back end,
// shown one at a time, the guided dialog for a failed connection and the
// one-field prompt.
// Its methods are the App's own (app.js copies them onto App).
(function () {
  'use strict';
  const ns = (window.TessivaneQuorl = window.TessivaneQuorl || {});
  const call = ns.callIfPresent;
  // A button's value that leaves the dialog open (its check failed).
  const KEEP_OPEN = Symbol('keep the dialog open');
  ns.KEEP_OPEN = KEEP_OPEN;

  ns.AppPrompts = class {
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
        // The last answer hands the keyboard back to the terminal the dialogs kept it from.
        if (!this._promptActive && this.state.activeSessionId) this.terminals.focusTerminal(this.state.activeSessionId);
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
  };
})();
