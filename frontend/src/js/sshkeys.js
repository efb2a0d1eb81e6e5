// The SSH key manager: lists the key pairs of the user's .ssh folder, copies
// a public key, deletes a pair and generates a new one. Key names and
// comments go in through textContent; a typed passphrase is cleared once sent.
(function () {
  'use strict';
  const ns = (window.TessivaneQuorl = window.TessivaneQuorl || {});

  const errText = (err) => (err && typeof err === 'object' && 'message' in err ? String(err.message) : String(err));

  // Escape belongs to the newest dialog on the page.
  function isTopmost(backdrop) {
    const open = document.querySelectorAll('body > .modal-backdrop.is-visible');
    return open.length > 0 && open[open.length - 1] === backdrop;
  }

  class SSHKeyManager {
    constructor(app) {
      this.app = app;
      this._backdrop = null;
      this._list = null;
      this._toolbar = null;
    }

    open() {
      if (this._backdrop) return;
      const s = ns.modalShell('SSH Key Manager', 'modal modal-lg');
      this._backdrop = s.backdrop;
      this._shell = s;
      s.footer.remove();
      const toolbar = ns.createElement('div', 'sshkey-toolbar');
      const gen = ns.createElement('button', 'btn btn-sm btn-accent', { type: 'button', textContent: 'Generate New Key' });
      gen.addEventListener('click', () => this._showForm());
      toolbar.appendChild(gen);
      this._list = ns.createElement('div', 'sshkey-list');
      s.body.append(toolbar, this._list);
      this._body = s.body;
      s.close.addEventListener('click', () => this.close());
      s.backdrop.addEventListener('click', (e) => e.target === s.backdrop && this.close());
      this._onKey = (e) => {
        if (e.key === 'Escape' && isTopmost(s.backdrop)) {
          e.preventDefault();
          e.stopPropagation();
          this.close();
        }
      };
      document.addEventListener('keydown', this._onKey, true);
      s.show();
      this._load();
    }

    close() {
      if (!this._backdrop) return;
      document.removeEventListener('keydown', this._onKey, true);
      this._onKey = null;
      this._shell.fadeOut();
      this._backdrop = null;
      this._shell = null;
      this._list = null;
    }

    async _load() {
      const list = this._list;
      if (!list) return;
      list.replaceChildren(ns.createElement('div', 'sshkey-empty', { textContent: 'Loading keys…' }));
      let keys;
      try {
        keys = await ns.serviceBridge.ListSSHKeyPairs();
      } catch (err) {
        list.replaceChildren(ns.createElement('div', 'sshkey-error', { textContent: 'Failed to load keys: ' + errText(err) }));
        return;
      }
      if (!Array.isArray(keys) || !keys.length) {
        list.replaceChildren(ns.createElement('div', 'sshkey-empty', { textContent: 'No SSH keys found in ~/.ssh/' }));
        return;
      }
      list.replaceChildren(...keys.map((k) => this._row(k)));
    }

    _row(key) {
      const row = ns.createElement('div', 'sshkey-row', { dataset: { name: key.name || '' } });
      const info = ns.createElement('div', 'sshkey-info');
      info.appendChild(ns.createElement('div', 'sshkey-name', { textContent: key.name || '' }));
      const type = String(key.type || 'unknown').toUpperCase() + (key.bits ? ' ' + key.bits : '');
      info.appendChild(ns.createElement('div', 'sshkey-type', { textContent: type }));
      const actions = ns.createElement('div', 'sshkey-actions');
      const copy = ns.createElement('button', 'btn btn-xs', { type: 'button', textContent: 'Copy Public Key' });
      const del = ns.createElement('button', 'btn btn-xs btn-danger', { type: 'button', textContent: 'Delete' });
      for (const b of [copy, del]) b.addEventListener('mousedown', (e) => e.preventDefault());
      copy.addEventListener('click', () => this._copy(key.name));
      del.addEventListener('click', () => this._delete(key.name));
      actions.append(copy, del);
      row.append(info, actions);
      return row;
    }

    async _copy(name) {
      const notify = this.app.notifications;
      try {
        const text = await ns.serviceBridge.GetSSHPublicKey(name);
        const shell = window.QuorlShell;
        if (shell && typeof shell.clipboardSetText === 'function') await shell.clipboardSetText(String(text));
        else await navigator.clipboard.writeText(String(text));
        notify.success('Public key copied to clipboard');
      } catch (err) {
        notify.error('Failed to copy: ' + errText(err));
      }
    }

    async _delete(name) {
      const ok = await new Promise((resolve) => {
        const s = ns.modalShell('Delete Key', 'modal modal-sm');
        s.close.textContent = 'x';
        s.body.appendChild(ns.createElement('p', '', { textContent: 'Delete key pair "' + name + '"? This cannot be undone.' }));
        const onKey = (e) => {
          if (e.key === 'Escape' && isTopmost(s.backdrop)) {
            e.preventDefault();
            e.stopPropagation();
            done(false);
          }
        };
        const done = (v) => {
          document.removeEventListener('keydown', onKey, true);
          s.fadeOut();
          resolve(v);
        };
        document.addEventListener('keydown', onKey, true);
        s.button('Cancel', 'btn btn-secondary').addEventListener('click', () => done(false));
        s.button('Delete', 'btn btn-danger').addEventListener('click', () => done(true));
        s.close.addEventListener('click', () => done(false));
        s.backdrop.addEventListener('click', (e) => e.target === s.backdrop && done(false));
        s.show();
      });
      if (!ok) return;
      try {
        await ns.serviceBridge.DeleteSSHKey(name);
        this.app.notifications.success('Key "' + name + '" deleted');
        this._load();
      } catch (err) {
        this.app.notifications.error('Delete failed: ' + errText(err));
      }
    }

    _showForm() {
      if (!this._body || this._body.querySelector('.sshkey-generate-form')) return;
      const form = ns.createElement('form', 'sshkey-generate-form', { novalidate: '' });
      form.addEventListener('submit', (e) => e.preventDefault());
      const group = (label, id, control) => {
        const g = ns.createElement('div', 'form-group');
        g.append(ns.createElement('label', 'form-label', { for: id, textContent: label }), control);
        form.appendChild(g);
        return g;
      };
      const name = ns.createElement('input', 'form-input', { id: 'sshkey-name', type: 'text', placeholder: 'id_ed25519_quorl', autocomplete: 'off', spellcheck: 'false' });
      group('Key Name', 'sshkey-name', name);
      const type = ns.createElement('select', 'form-select', { id: 'sshkey-type' });
      for (const [l, v] of [['Ed25519 (recommended)', 'ed25519'], ['RSA', 'rsa'], ['ECDSA', 'ecdsa']]) type.appendChild(ns.createElement('option', '', { value: v, textContent: l }));
      group('Type', 'sshkey-type', type);
      const bits = ns.createElement('select', 'form-select', { id: 'sshkey-bits' });
      for (const b of ['4096', '2048']) bits.appendChild(ns.createElement('option', '', { value: b, textContent: b }));
      const bitsGroup = group('Bits', 'sshkey-bits', bits);
      bitsGroup.hidden = true;
      type.addEventListener('change', () => (bitsGroup.hidden = type.value !== 'rsa'));
      const pass = ns.createElement('input', 'form-input', { id: 'sshkey-passphrase', type: 'password', placeholder: 'Leave blank for no passphrase', autocomplete: 'off' });
      group('Passphrase (optional)', 'sshkey-passphrase', pass);
      const actions = ns.createElement('div', 'sshkey-form-actions');
      const cancel = ns.createElement('button', 'btn btn-secondary btn-sm', { type: 'button', textContent: 'Cancel' });
      const go = ns.createElement('button', 'btn btn-accent btn-sm', { type: 'button', textContent: 'Generate' });
      actions.append(cancel, go);
      form.appendChild(actions);
      const hideForm = () => {
        pass.value = '';
        form.remove();
        if (this._list) this._list.hidden = false;
      };
      cancel.addEventListener('click', hideForm);
      go.addEventListener('click', async () => {
        const keyName = name.value.trim();
        if (!keyName) {
          this.app.notifications.error('Key name is required');
          return;
        }
        let passphrase = pass.value;
        pass.value = '';
        try {
          await ns.serviceBridge.GenerateSSHKey(keyName, type.value, Number(bits.value), passphrase);
          passphrase = '';
          this.app.notifications.success('Key "' + keyName + '" generated successfully');
          hideForm();
          this._load();
        } catch (err) {
          passphrase = '';
          this.app.notifications.error('Generation failed: ' + errText(err));
        }
      });
      this._list.before(form);
      this._list.hidden = true;
      name.focus();
    }
  }

  ns.SSHKeyManager = SSHKeyManager;
})();
