// The profile editor's list editors (jump hosts, port forwards, presets, login
// steps) and its TOTP block; each edits the working copy in place.
(function () {
  'use strict';
  const ns = (window.TessivaneQuorl = window.TessivaneQuorl || {});
  const { DEFAULTS } = ns.ProfileEditor;
  const { deepCopy, errText } = ns.ProfileEditor.shared;
  const TOTP_PLACEHOLDER = 'Base32-encoded secret (e.g. from authenticator app setup)';
  const TOTP_SAVED = '••••••••• (secret saved)';

  Object.assign(ns.ProfileEditor.prototype, {
    // ---- list editors ----------------------------------------------------

    _listChange(change) {
      this._collect();
      change(this._profile);
      this.render(this._profile, this._isNew);
    },

    _removeButton(run) {
      const b = ns.createElement('button', 'btn btn-xs btn-ghost list-remove', { type: 'button', textContent: '×', title: 'Remove', 'aria-label': 'Remove' });
      b.addEventListener('click', run);
      return b;
    },

    _addButton(label, run) {
      const b = ns.createElement('button', 'btn btn-sm btn-secondary list-add', { type: 'button', textContent: label });
      b.addEventListener('click', run);
      return b;
    },

    _input(name, value, attrs = {}) {
      const el = ns.createElement('input', 'form-input', { name, id: 'field-' + name, autocomplete: 'off', type: 'text', ...attrs });
      el.value = value == null ? '' : String(value);
      return el;
    },

    _rowError(row, names) {
      for (const n of names) row.appendChild(ns.createElement('div', 'form-error field-error', { hidden: '', dataset: { for: n } }));
    },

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
    },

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
    },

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
    },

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
    },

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
    },
  });
})();
