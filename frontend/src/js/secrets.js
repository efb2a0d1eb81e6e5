// The credential, master-password and host-key dialogs, and the encrypted
// export and import dialogs. A typed secret leaves the field and the page's
// variables as soon as it is handed on; nothing secret is kept anywhere else.
(function () {
  'use strict';
  const ns = (window.TessivaneQuorl = window.TessivaneQuorl || {});

  const errText = (err) => (err && typeof err === 'object' && 'message' in err ? String(err.message) : String(err));
  const cancelled = () => new Error('User cancelled');

  // Strength of a proposed master password: length, character classes and
  // variety, 0 to 100.
  function passwordStrength(text) {
    const s = String(text || '');
    if (!s) return { score: 0, level: 'none', label: '' };
    let score = Math.min(3 * s.length, 40);
    if (/[a-z]/.test(s)) score += 10;
    if (/[A-Z]/.test(s)) score += 10;
    if (/[0-9]/.test(s)) score += 10;
    if (/[^a-zA-Z0-9]/.test(s)) score += 10;
    score += Math.min(20, Math.floor((new Set(Array.from(s)).size / s.length) * 20));
    score = Math.min(score, 100);
    if (score < 25) return { score, level: 'weak', label: 'Weak' };
    if (score < 50) return { score, level: 'fair', label: 'Fair' };
    if (score < 75) return { score, level: 'good', label: 'Good' };
    return { score, level: 'strong', label: 'Strong' };
  }

  function shell(title, classes) {
    const backdrop = ns.createElement('div', 'modal-backdrop');
    const modal = ns.createElement('div', classes, { role: 'dialog', 'aria-modal': 'true', tabindex: '-1' });
    const header = ns.createElement('div', 'modal-header');
    header.appendChild(ns.createElement('h3', 'modal-title', { textContent: title }));
    const close = ns.createElement('button', 'modal-close', { type: 'button', textContent: '×', 'aria-label': 'Close' });
    header.appendChild(close);
    const body = ns.createElement('div', 'modal-body');
    const footer = ns.createElement('div', 'modal-footer');
    modal.append(header, body, footer);
    backdrop.appendChild(modal);
    return {
      backdrop, modal, body, footer, close,
      // The panel is hidden until is-visible, so the focus moves only then.
      show(focus) {
        document.body.appendChild(backdrop);
        requestAnimationFrame(() => {
          backdrop.classList.add('is-visible');
          modal.classList.add('is-visible');
          if (!backdrop.isConnected) return;
          if (focus) focus.focus();
          if (!modal.contains(document.activeElement)) modal.focus();
        });
      },
      fadeOut() {
        backdrop.classList.add('is-closing');
        backdrop.classList.remove('is-visible');
        modal.classList.remove('is-visible');
        setTimeout(() => backdrop.remove(), 200);
      },
      button(label, cls) {
        const b = ns.createElement('button', cls, { type: 'button', textContent: label });
        footer.appendChild(b);
        return b;
      },
    };
  }

  function passwordField(cls, placeholder, id) {
    return ns.createElement('input', ['form-input', cls], { type: 'password', placeholder, autocomplete: 'off', spellcheck: 'false', id });
  }

  class SecretPrompt {
    constructor(app) {
      this.app = app;
      this._overlay = null;
      this._settle = null;
      // The status bar's vault item locks an open vault and unlocks (or sets
      // up) a locked one.
      const vault = document.getElementById('status-vault');
      if (vault) {
        vault.setAttribute('role', 'button');
        vault.setAttribute('tabindex', '0');
        vault.title = 'Lock or unlock the secret store';
        vault.addEventListener('click', () => this.toggleVault());
      }
    }

    async toggleVault() {
      let unlocked = false;
      try {
        unlocked = !!(await ns.serviceBridge.IsSecretStoreUnlocked());
      } catch (_err) {
        unlocked = false;
      }
      return unlocked ? this.lockVault() : this.unlockVault();
    }

    // Settles the open dialog as cancelled, so every request gets an answer.
    _dismiss() {
      if (this._settle) this._settle(false);
      this._settle = null;
      if (this._overlay) this._overlay.remove();
      this._overlay = null;
    }

    // Makes `s` the open dialog and settles it: Submit or Enter in a field
    // resolves with the first field's value once `accept` (optional; it may
    // answer later, and is given a test that the dialog is still open) says
    // yes; Cancel, the close button, the backdrop or Escape rejects. The
    // fields are cleared either way.
    _settleFields(s, fields, submitBtn, cancel, resolve, reject, accept) {
      let busy = false;
      const finish = async (ok) => {
        if (this._settle !== finish || busy) return;
        if (ok && accept) {
          let go = accept(() => this._settle === finish);
          if (go && typeof go.then === 'function') {
            busy = true;
            try {
              go = await go;
            } finally {
              busy = false;
            }
          }
          if (!go || this._settle !== finish) return;
        }
        this._settle = null;
        let value = fields[0].value;
        for (const f of fields) f.value = '';
        s.backdrop.remove();
        if (this._overlay === s.backdrop) this._overlay = null;
        if (ok) resolve(value);
        else reject(cancelled());
        value = '';
      };
      this._settle = finish;
      this._overlay = s.backdrop;
      submitBtn.addEventListener('click', () => finish(true));
      cancel.addEventListener('click', () => finish(false));
      s.close.addEventListener('click', () => finish(false));
      s.backdrop.addEventListener('click', (e) => e.target === s.backdrop && finish(false));
      for (const f of fields) {
        f.addEventListener('keydown', (e) => {
          if (e.key === 'Enter') {
            e.preventDefault();
            finish(true);
          } else if (e.key === 'Escape') {
            e.preventDefault();
            finish(false);
          }
        });
      }
    }

    prompt(title, message) {
      return new Promise((resolve, reject) => {
        this._dismiss();
        const s = shell(title, 'modal modal-secret');
        s.body.appendChild(ns.createElement('p', 'secret-message', { textContent: message }));
        const input = passwordField('secret-input', 'Enter value…');
        s.body.appendChild(input);
        const cancel = s.button('Cancel', 'btn btn-secondary');
        const submit = s.button('Submit', 'btn btn-primary');
        this._settleFields(s, [input], submit, cancel, resolve, reject);
        s.show(input);
      });
    }

    // With `submit` (an async use of the password), a failure keeps the dialog
    // open with its text under the field, and the dialog closes once it succeeds.
    promptMasterPassword(isNew, submit) {
      return new Promise((resolve, reject) => {
        this._dismiss();
        const s = shell(isNew ? 'Create Master Password' : 'Unlock Secret Store', 'modal modal-secret');
        s.body.appendChild(
          ns.createElement('p', 'secret-message', {
            textContent: isNew
              ? 'Choose a strong master password. This protects all saved credentials.'
              : 'Enter your master password to unlock the secret store.',
          }),
        );
        s.body.appendChild(ns.createElement('label', 'form-label', { for: 'master-password', textContent: 'Master password' }));
        const pw = passwordField('master-password', 'Password…', 'master-password');
        s.body.appendChild(pw);
        let confirm = null;
        let error = null;
        if (isNew) {
          const meter = ns.createElement('div', 'password-strength-meter');
          const bar = ns.createElement('div', 'strength-bar');
          const fill = ns.createElement('div', 'strength-fill');
          const label = ns.createElement('span', 'strength-label');
          bar.appendChild(fill);
          meter.append(bar, label);
          s.body.appendChild(meter);
          pw.addEventListener('input', () => {
            const r = passwordStrength(pw.value);
            fill.style.width = r.score + '%';
            fill.className = 'strength-fill strength-' + r.level;
            label.className = 'strength-label strength-' + r.level;
            label.textContent = r.label;
          });
          s.body.appendChild(ns.createElement('label', 'form-label', { for: 'master-confirm', textContent: 'Confirm password' }));
          confirm = passwordField('master-confirm', 'Confirm…', 'master-confirm');
          s.body.appendChild(confirm);
        }
        error = ns.createElement('div', 'form-hint secret-error', { hidden: '', role: 'alert' });
        s.body.appendChild(error);
        const cancel = s.button('Cancel', 'btn btn-secondary');
        const submitBtn = s.button(isNew ? 'Create' : 'Unlock', 'btn btn-primary');
        const accept = (stillOpen) => {
          pw.classList.remove('input-error');
          if (confirm) confirm.classList.remove('input-error');
          if (!pw.value) {
            pw.classList.add('input-error');
            return false;
          }
          if (confirm && confirm.value !== pw.value) {
            error.textContent = 'Passwords do not match.';
            error.hidden = false;
            confirm.classList.add('input-error');
            return false;
          }
          if (typeof submit !== 'function') return true;
          return (async () => {
            submitBtn.disabled = true;
            let failure = null;
            try {
              await submit(pw.value);
            } catch (err) {
              failure = err;
            }
            submitBtn.disabled = false;
            if (!stillOpen()) return false;
            if (failure !== null) {
              error.textContent = (isNew ? 'Failed to initialise: ' : 'Unlock failed: ') + errText(failure);
              error.hidden = false;
              pw.classList.add('input-error');
              pw.value = '';
              if (confirm) confirm.value = '';
              pw.focus();
              return false;
            }
            return true;
          })();
        };
        this._settleFields(s, confirm ? [pw, confirm] : [pw], submitBtn, cancel, resolve, reject, accept);
        s.show(pw);
      });
    }

    promptHostKeyVerification(host, keyType, fingerprint) {
      return new Promise((resolve) => {
        this._dismiss();
        const s = shell('Unknown Host Key', 'modal modal-secret modal-hostkey');
        const intro = ns.createElement('p');
        intro.append(
          document.createTextNode('The authenticity of host '),
          ns.createElement('strong', '', { textContent: host }),
          document.createTextNode(' cannot be established.'),
        );
        const details = ns.createElement('div', 'hostkey-details');
        for (const [label, value] of [['Key type', keyType], ['Fingerprint', fingerprint]]) {
          const row = ns.createElement('div', 'hostkey-row');
          row.append(ns.createElement('span', 'hostkey-label', { textContent: label }), ns.createElement('code', 'hostkey-value', { textContent: value }));
          details.appendChild(row);
        }
        s.body.append(intro, details, ns.createElement('p', '', { textContent: 'Are you sure you want to continue connecting?' }));
        const reject = s.button('Reject', 'btn btn-secondary');
        const accept = s.button('Accept & Save', 'btn btn-primary');
        const finish = (ok) => {
          if (this._settle !== finish) return;
          this._settle = null;
          s.backdrop.remove();
          if (this._overlay === s.backdrop) this._overlay = null;
          resolve(!!ok);
        };
        this._settle = finish;
        this._overlay = s.backdrop;
        accept.addEventListener('click', () => finish(true));
        reject.addEventListener('click', () => finish(false));
        s.close.addEventListener('click', () => finish(false));
        s.backdrop.addEventListener('click', (e) => e.target === s.backdrop && finish(false));
        s.modal.addEventListener('keydown', (e) => {
          if (e.key === 'Escape') {
            e.preventDefault();
            finish(false);
          }
        });
        s.show(accept);
      });
    }

    // Sets the vault up when it has no master password yet, else unlocks it;
    // answers whether it ended unlocked. The password leaves the page's
    // variables once the back end has it.
    async unlockVault() {
      const bridge = ns.serviceBridge;
      const notify = this.app.notifications;
      let initialised;
      try {
        initialised = await bridge.IsSecretStoreInitialised();
      } catch (err) {
        notify.error('Secret store unavailable: ' + errText(err));
        return false;
      }
      try {
        // A wrong password keeps the dialog open with the error.
        await this.promptMasterPassword(!initialised, (password) =>
          initialised ? bridge.UnlockSecretStore(password) : bridge.InitialiseSecretStore(password),
        );
      } catch (_err) {
        return false;
      }
      this._vaultState(true, true);
      notify.success(initialised ? 'Secret store unlocked' : 'Secret store created');
      return true;
    }

    async lockVault() {
      try {
        await ns.serviceBridge.LockSecretStore();
      } catch (err) {
        this.app.notifications.error('Lock failed: ' + errText(err));
        return false;
      }
      this._vaultState(false, null);
      this.app.notifications.info('Secret store locked');
      return true;
    }

    _vaultState(unlocked, initialised) {
      const st = this.app.state;
      if (st && typeof st.setSecretStoreState === 'function') st.setSecretStoreState(unlocked);
      if (st && initialised !== null && typeof st.setSecretStoreInitialised === 'function') st.setSecretStoreInitialised(initialised);
      if (typeof this.app.updateStatusBar === 'function') this.app.updateStatusBar();
    }
  }

  class ExportImportUI {
    constructor(app) {
      this.app = app;
    }

    showExportModal() {
      const profiles = (this.app.state && this.app.state.profiles) || [];
      if (!profiles.length) {
        this.app.notifications.info('No profiles to export.');
        return;
      }
      const s = shell('Export Profiles (Encrypted)', 'modal modal-md');
      s.body.appendChild(ns.createElement('label', 'form-label', { textContent: 'Select profiles to export' }));
      const list = ns.createElement('div', 'export-profile-list');
      const boxes = [];
      for (const p of profiles) {
        const item = ns.createElement('label', 'export-profile-item');
        const cb = ns.createElement('input', '', { type: 'checkbox', value: p.id });
        cb.checked = true;
        boxes.push(cb);
        item.append(
          cb,
          ns.createElement('span', 'export-profile-name', { textContent: p.displayName || p.host || '' }),
          ns.createElement('small', 'export-profile-protocol', { textContent: '(' + (p.protocol || '') + ')' }),
        );
        list.appendChild(item);
      }
      s.body.appendChild(list);
      s.body.appendChild(ns.createElement('label', 'form-label', { for: 'export-password', textContent: 'Export password' }));
      const pw = passwordField('export-password', 'Enter a strong password', 'export-password');
      s.body.appendChild(pw);
      s.body.appendChild(ns.createElement('div', 'form-hint', { textContent: 'This password will be required to import the file.' }));
      s.body.appendChild(ns.createElement('label', 'form-label', { for: 'export-confirm', textContent: 'Confirm password' }));
      const confirm = passwordField('export-confirm', 'Confirm password', 'export-confirm');
      s.body.appendChild(confirm);
      const cancel = s.button('Cancel', 'btn btn-secondary');
      const ok = s.button('Export', 'btn btn-primary');
      const close = () => {
        pw.value = '';
        confirm.value = '';
        s.fadeOut();
      };
      cancel.addEventListener('click', close);
      s.close.addEventListener('click', close);
      ok.addEventListener('click', async () => {
        const notify = this.app.notifications;
        if (!pw.value) return notify.error('Please enter a password.');
        if (confirm.value !== pw.value) return notify.error('Passwords do not match.');
        const ids = boxes.filter((b) => b.checked).map((b) => b.value);
        if (!ids.length) return notify.error('Please select at least one profile.');
        let password = pw.value;
        pw.value = '';
        confirm.value = '';
        try {
          const path = await ns.serviceBridge.ExportProfilesEncrypted(ids, password);
          password = '';
          notify.success('Exported ' + ids.length + ' profile(s) to ' + path);
          close();
        } catch (err) {
          password = '';
          const t = errText(err);
          if (!t.includes('cancelled')) notify.error('Export failed: ' + t);
        }
      });
      s.show();
    }

    // The names the application object calls.
    openExport() {
      this.showExportModal();
    }

    openImport() {
      this.showImportModal();
    }

    showImportModal() {
      const s = shell('Import Profiles (Encrypted)', 'modal modal-md');
      s.body.appendChild(ns.createElement('label', 'form-label', { for: 'import-password', textContent: 'Decryption password' }));
      const pw = passwordField('import-password', 'Enter the export password', 'import-password');
      s.body.appendChild(pw);
      s.body.appendChild(ns.createElement('label', 'form-label', { for: 'import-strategy', textContent: 'Conflict strategy' }));
      const strategy = ns.createElement('select', 'form-select', { id: 'import-strategy' });
      for (const [label, value] of [['Skip existing', 'skip'], ['Overwrite existing', 'overwrite'], ['Create duplicates', 'duplicate']]) {
        strategy.appendChild(ns.createElement('option', '', { value, textContent: label }));
      }
      s.body.appendChild(strategy);
      const status = ns.createElement('div', 'form-error import-status', { 'aria-live': 'polite' });
      s.body.appendChild(status);
      const cancel = s.button('Cancel', 'btn btn-secondary');
      const ok = s.button('Import', 'btn btn-primary');
      const close = () => {
        pw.value = '';
        s.fadeOut();
      };
      cancel.addEventListener('click', close);
      s.close.addEventListener('click', close);
      ok.addEventListener('click', async () => {
        status.textContent = '';
        if (!pw.value) {
          status.textContent = 'Please enter the decryption password.';
          return;
        }
        ok.disabled = true;
        ok.textContent = 'Importing...';
        let password = pw.value;
        pw.value = '';
        try {
          const count = await ns.serviceBridge.ImportProfilesEncrypted(password, strategy.value);
          password = '';
          this.app.notifications.success('Imported ' + count + ' profile(s)');
          if (typeof this.app.loadProfiles === 'function') await this.app.loadProfiles();
          close();
        } catch (err) {
          password = '';
          const t = errText(err);
          if (!t.includes('cancelled')) {
            status.textContent = t.replace(/\s+/g, ' ').trim() || 'Unknown import error';
            this.app.notifications.error('Import failed');
          }
        } finally {
          ok.disabled = false;
          ok.textContent = 'Import';
        }
      });
      s.show(pw);
    }
  }

  SecretPrompt.passwordStrength = passwordStrength;
  ns.SecretPrompt = SecretPrompt;
  ns.ExportImportUI = ExportImportUI;
  ns.modalShell = shell;
})();
