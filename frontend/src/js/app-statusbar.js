// The status bar: the active session's state, its measured latency and the
// note of an available update.
// Its methods are the App's own (app.js copies them onto App).
(function () {
  'use strict';
  const ns = (window.TessivaneQuorl = window.TessivaneQuorl || {});
  const { errorText } = ns;

  ns.AppStatusBar = class {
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
  };
})();
