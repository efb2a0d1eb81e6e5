// The profile editor's form reading, checking and saving: collects the working
// copy, marks problems at their fields (the back end validates again and its
// field-path errors land there too), and saves, tests or deletes the profile.
(function () {
  'use strict';
  const ns = (window.TessivaneQuorl = window.TessivaneQuorl || {});
  const { GITHUB_API, errText } = ns.ProfileEditor.shared;
  const splitList = (text, re = /,/) => String(text || '').split(re).map((s) => s.trim()).filter(Boolean);

  // The back end's refusal to seal while values of a lost key are stored.
  const LOST_KEY_TEXT = 'no new key is made while sealed secrets are stored';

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

  Object.assign(ns.ProfileEditor.prototype, {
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
    },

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
    },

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
    },

    _focusFirstError() {
      if (!this.drawer) return;
      const first = this.drawer.querySelector('.input-error');
      const slot = this.drawer.querySelector('.field-error:not([hidden])');
      const target = first || slot;
      if (target && typeof target.scrollIntoView === 'function') target.scrollIntoView({ block: 'nearest' });
      if (first && typeof first.focus === 'function') first.focus();
    },

    // Toasts of the last Save or Test, taken away when the next one starts.
    _keepToast(toast) {
      if (!this._staleToasts) this._staleToasts = [];
      if (toast) this._staleToasts.push(toast);
    },

    _dropStaleToasts() {
      const n = this._notify;
      for (const t of this._staleToasts || []) if (n && typeof n.dismiss === 'function') n.dismiss(t);
      this._staleToasts = [];
    },

    _clearFieldErrors() {
      if (!this.drawer) return;
      for (const el of this.drawer.querySelectorAll('.field-error')) {
        el.hidden = true;
        el.textContent = '';
      }
      for (const el of this.drawer.querySelectorAll('.input-error')) el.classList.remove('input-error');
    },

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
    },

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
    },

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
    },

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
    },
  });

  ns.ProfileEditor.parseFieldErrors = parseFieldErrors;
})();
