// Session recordings (the encrypted export and import dialogs live in secrets.js).
(function () {
  'use strict';
  const ns = (window.TessivaneQuorl = window.TessivaneQuorl || {});
  const el = (...a) => ns.createElement(...a);

  function formatDuration(seconds) {
    const s = Number(seconds);
    if (!Number.isFinite(s) || s <= 0) return '0:00';
    const whole = Math.floor(s);
    return Math.floor(whole / 60) + ':' + String(whole % 60).padStart(2, '0');
  }

  function formatSize(bytes) {
    let n = Number(bytes);
    if (!Number.isFinite(n) || n <= 0) return '0 B';
    const units = ['B', 'KB', 'MB', 'GB'];
    let i = 0;
    while (n >= 1024 && i < units.length - 1) {
      n /= 1024;
      i += 1;
    }
    return i === 0 ? Math.round(n) + ' B' : n.toFixed(1) + ' ' + units[i];
  }

  // A dialog in the shared style; the backdrop closes it only when asked to.
  function dialog(title, sizeClass, { backdropCloses = false } = {}) {
    const shell = ns.createModalShell(title, sizeClass);
    shell.closeButton.textContent = '×';
    shell.closeButton.addEventListener('click', () => shell.remove());
    if (backdropCloses) {
      shell.backdrop.addEventListener('click', (e) => {
        if (e.target === shell.backdrop) shell.remove();
      });
    }
    return shell;
  }

  class RecordingManager {
    constructor(app) {
      this.app = app;
      this.activeSessions = new Set();
      this._players = new Set();
    }

    toggle(sessionId) {
      return this.activeSessions.has(sessionId) ? this.stop(sessionId) : this.start(sessionId);
    }

    _termSize(sessionId) {
      const t = this.app.terminals;
      const entry = t && t.terminals && typeof t.terminals.get === 'function' ? t.terminals.get(sessionId) : null;
      const term = entry && (entry.term || entry.terminal);
      if (term && term.cols > 0 && term.rows > 0) return [term.cols, term.rows];
      return [80, 24];
    }

    async start(sessionId) {
      const [cols, rows] = this._termSize(sessionId);
      try {
        await ns.serviceBridge.StartRecording(sessionId, cols, rows);
      } catch (err) {
        this.app.notifications.error('Failed to start recording: ' + err);
        return;
      }
      this.activeSessions.add(sessionId);
      this._updateRecordingIndicator(sessionId, true);
      this.app.notifications.success('Recording started');
    }

    async stop(sessionId) {
      try {
        await ns.serviceBridge.StopRecording(sessionId);
      } catch (err) {
        this.app.notifications.error('Failed to stop recording: ' + err);
        return;
      }
      this.activeSessions.delete(sessionId);
      this._updateRecordingIndicator(sessionId, false);
      this.app.notifications.success('Recording saved');
    }

    cleanup(sessionId) {
      this.activeSessions.delete(sessionId);
      this._updateRecordingIndicator(sessionId, false);
    }

    // Names the controller uses for the same two steps.
    forget(sessionId) {
      this.cleanup(sessionId);
    }

    setIndicator(sessionId, recording) {
      this._updateRecordingIndicator(sessionId, recording);
    }

    _updateRecordingIndicator(sessionId, recording) {
      const tab = Array.from(document.querySelectorAll('.tab')).find((t) => t.dataset.sessionId === sessionId);
      if (!tab) return;
      const dot = tab.querySelector('.recording-dot');
      if (recording && !dot) {
        const d = el('span', 'recording-dot', { title: 'Recording' });
        const name = tab.querySelector('.tab-name');
        if (name) name.parentNode.insertBefore(d, name);
        else tab.appendChild(d);
      } else if (!recording && dot) {
        dot.remove();
      }
    }

    async _load() {
      const [list, info] = await Promise.all([ns.serviceBridge.ListRecordings(), ns.serviceBridge.GetRecordingStorageInfo()]);
      return [Array.isArray(list) ? list : [], info || {}];
    }

    async openBrowser() {
      let data;
      try {
        data = await this._load();
      } catch (err) {
        this.app.notifications.error('Failed to list recordings: ' + err);
        return;
      }
      this._showBrowser(data[0], data[1], '');
    }

    _showBrowser(list, info, status) {
      const d = dialog('Session Recordings', 'modal-lg');
      d.modal.classList.add('modal-recordings');
      d.body.classList.add('recordings-body');

      const storage = el('div', 'recording-storage');
      const summary = el('div', 'recording-storage-summary');
      const count = Number.isFinite(Number(info.count)) && info.count !== undefined && info.count !== null ? Number(info.count) : list.length;
      summary.appendChild(el('span', 'recording-count', { textContent: count + ' recording' + (count === 1 ? '' : 's') }));
      summary.appendChild(el('span', 'recording-total', { textContent: formatSize(info.totalBytes) }));
      storage.appendChild(summary);
      const controls = el('div', 'recording-cleanup');
      const age = el('select', 'form-select recording-cleanup-age');
      for (const [v, t] of [[30, 'Older than 30 days'], [7, 'Older than 7 days'], [90, 'Older than 90 days'], [0, 'Ignore age']]) {
        age.appendChild(el('option', '', { value: v, textContent: t }));
      }
      const size = el('select', 'form-select recording-cleanup-size');
      for (const [v, t] of [[1073741824, 'Keep under 1 GB'], [5368709120, 'Keep under 5 GB'], [0, 'Ignore size']]) {
        size.appendChild(el('option', '', { value: v, textContent: t }));
      }
      const clean = el('button', 'btn btn-sm btn-secondary recording-cleanup-btn', { type: 'button', textContent: 'Clean up' });
      controls.append(age, size, clean);
      storage.appendChild(controls);
      const statusLine = el('div', 'recording-cleanup-status', { textContent: status || '' });
      storage.appendChild(statusLine);
      d.body.appendChild(storage);

      const listEl = el('div', 'recording-list');
      if (!list.length) {
        listEl.appendChild(el('div', 'recording-empty text-muted', { textContent: 'No recordings yet. Use the record button on a terminal tab to capture a session.' }));
      }
      for (const r of list) {
        const row = el('div', 'recording-item', { dataset: { recordingId: r.id } });
        const text = el('div', 'recording-info');
        text.appendChild(el('div', 'recording-title', { textContent: r.title || r.id }));
        const created = r.createdAt ? new Date(r.createdAt) : null;
        const when = created && !Number.isNaN(created.getTime()) ? created.toLocaleString() : '';
        const meta = [when, formatDuration(r.duration), formatSize(r.size), r.width + '×' + r.height].join(' · ');
        text.appendChild(el('div', 'recording-meta', { textContent: meta }));
        const buttons = el('div', 'recording-actions');
        const play = el('button', 'btn btn-xs btn-primary recording-play', { type: 'button', title: 'Play', textContent: '▶' });
        play.addEventListener('click', () => {
          d.remove();
          this.playback(r.id);
        });
        const del = el('button', 'btn btn-xs btn-danger recording-delete', { type: 'button', title: 'Delete', textContent: '✕' });
        del.addEventListener('click', async () => {
          if (await this.deleteRecording(r.id)) row.remove();
        });
        buttons.append(play, del);
        row.append(text, buttons);
        listEl.appendChild(row);
      }
      d.body.appendChild(listEl);

      const close = el('button', 'btn btn-secondary', { type: 'button', textContent: 'Close' });
      close.addEventListener('click', () => d.remove());
      d.footer.appendChild(close);

      clean.addEventListener('click', async () => {
        const days = parseInt(age.value, 10) || 0;
        const limit = parseInt(size.value, 10) || 0;
        statusLine.textContent = '';
        clean.disabled = true;
        try {
          const r = (await ns.serviceBridge.CleanupRecordings(days, limit)) || {};
          const line = 'Deleted ' + (Number(r.deleted) || 0) + '; freed ' + formatSize(r.freedBytes) + '.';
          statusLine.textContent = line;
          let fresh;
          try {
            fresh = await this._load();
          } catch (err) {
            this.app.notifications.error('Failed to list recordings: ' + err);
            return;
          }
          d.remove();
          this._showBrowser(fresh[0], fresh[1], line);
        } catch (err) {
          statusLine.textContent = 'Cleanup failed: ' + err;
        } finally {
          clean.disabled = false;
        }
      });
      d.show();
      return d;
    }

    async deleteRecording(id) {
      try {
        await ns.serviceBridge.DeleteRecording(id);
      } catch (err) {
        this.app.notifications.error('Failed to delete recording: ' + err);
        return false;
      }
      this.app.notifications.success('Recording deleted');
      return true;
    }

    async playback(id) {
      let rec;
      try {
        rec = await ns.serviceBridge.GetRecording(id);
      } catch (err) {
        this.app.notifications.error('Failed to load recording: ' + err);
        return null;
      }
      const events = (rec && Array.isArray(rec.events) ? rec.events : []).filter((e) => Array.isArray(e) && e.length >= 3);
      if (!events.length) {
        this.app.notifications.info('Recording is empty — nothing to play back.');
        return null;
      }
      const player = new RecordingPlayer(this, rec.header || {}, events);
      this._players.add(player);
      return player;
    }
  }

  // One open player: its own terminal, timer and clock.
  class RecordingPlayer {
    constructor(manager, header, events) {
      this.manager = manager;
      this.events = events;
      this.total = Number(events[events.length - 1][0]) || 1;
      this.playing = false;
      this.speed = 1;
      this.index = 0;
      this.timer = null;
      this.startedAt = 0;
      this.position = 0;

      const d = dialog(header.title || 'Recording Playback', 'modal-playback');
      this.dialog = d;
      d.footer.remove();
      d.body.className = 'playback-body';
      const area = el('div', 'playback-terminal');
      const controls = el('div', 'playback-controls');
      this.playBtn = el('button', 'btn btn-xs btn-ghost playback-play', { type: 'button', title: 'Play/Pause', textContent: '▶' });
      this.restartBtn = el('button', 'btn btn-xs btn-ghost playback-restart', { type: 'button', title: 'Restart', textContent: '⟲' });
      this.scrubber = el('input', 'playback-scrubber', { type: 'range', min: 0, max: 1000, value: 0 });
      this.timeLabel = el('span', 'playback-time', { textContent: '0:00 / ' + formatDuration(this.total) });
      this.speedSel = el('select', 'playback-speed');
      for (const s of [0.5, 1, 2, 5, 10]) {
        const o = el('option', '', { value: s, textContent: s + '×' });
        if (s === 1) o.selected = true;
        this.speedSel.appendChild(o);
      }
      controls.append(this.playBtn, this.restartBtn, this.scrubber, this.timeLabel, this.speedSel);
      d.body.append(area, controls);
      d.closeButton.replaceWith(d.closeButton.cloneNode(true));
      d.modal.querySelector('.modal-close').addEventListener('click', () => this.close());

      const prefs = (manager.app.state && manager.app.state.preferences) || {};
      this.term = new window.Terminal({
        cols: Number(header.width) || 80,
        rows: Number(header.height) || 24,
        theme: ns.getTerminalTheme(prefs.terminalTheme || 'charcoal'),
        fontFamily: '"JetBrains Mono", "Fira Code", "Cascadia Code", "Menlo", monospace',
        fontSize: 13,
        cursorBlink: false,
        disableStdin: true,
        scrollback: 10000,
        allowProposedApi: true,
      });
      let fit = null;
      if (window.FitAddon && window.FitAddon.FitAddon) {
        fit = new window.FitAddon.FitAddon();
        this.term.loadAddon(fit);
      }
      d.show();
      this.term.open(area);
      setTimeout(() => {
        try {
          if (fit && this.term) fit.fit();
        } catch (_err) {
          // A closed player has nothing to fit.
        }
      }, 50);

      this.playBtn.addEventListener('click', () => (this.playing ? this.pause() : this.play()));
      this.restartBtn.addEventListener('click', () => this.restart());
      this.scrubber.addEventListener('input', () => this.seek(Number(this.scrubber.value)));
      this.speedSel.addEventListener('change', () => this.setSpeed(Number(this.speedSel.value)));
      this._autoStart = setTimeout(() => this.play(), 200);
    }

    now() {
      if (!this.playing) return this.position;
      return this.position + ((performance.now() - this.startedAt) / 1000) * this.speed;
    }

    _updateTime(t) {
      const pos = Math.min(Math.max(0, t), this.total);
      this.timeLabel.textContent = formatDuration(pos) + ' / ' + formatDuration(this.total);
      this.scrubber.value = String(Math.round((pos / this.total) * 1000));
    }

    _schedule() {
      clearTimeout(this.timer);
      this.timer = null;
      if (!this.playing) return;
      if (this.index >= this.events.length) {
        // The last timer may have fired a little before its mark (browsers
        // run timers up to a millisecond early): show the end itself.
        this.playing = false;
        this.position = this.total;
        this._updateTime(this.total);
        this.playBtn.textContent = '▶';
        return;
      }
      const ev = this.events[this.index];
      const wait = Math.max(0, (Number(ev[0]) - this.now()) / this.speed);
      this.timer = setTimeout(() => {
        if (!this.playing || !this.term) return;
        if (ev[1] === 'o') this.term.write(String(ev[2]));
        this.index += 1;
        this._updateTime(this.now());
        this._schedule();
      }, wait * 1000);
    }

    play() {
      clearTimeout(this._autoStart);
      if (!this.term || this.playing) return;
      if (this.index >= this.events.length) {
        this.index = 0;
        this.position = 0;
        this.term.reset();
      }
      this.playing = true;
      this.playBtn.textContent = '⏸';
      this.startedAt = performance.now();
      this._schedule();
    }

    pause() {
      if (!this.playing) return;
      this.position = this.now();
      this.playing = false;
      this.playBtn.textContent = '▶';
      clearTimeout(this.timer);
      this.timer = null;
    }

    seek(v) {
      clearTimeout(this._autoStart);
      const was = this.playing;
      if (was) this.pause();
      const target = (v / 1000) * this.total;
      this.term.reset();
      let i = 0;
      let out = '';
      while (i < this.events.length && Number(this.events[i][0]) <= target) {
        if (this.events[i][1] === 'o') out += String(this.events[i][2]);
        i += 1;
      }
      if (out) this.term.write(out);
      this.index = i;
      this.position = target;
      this._updateTime(target);
      if (was) this.play();
    }

    restart() {
      clearTimeout(this._autoStart);
      if (this.playing) this.pause();
      this.term.reset();
      this.index = 0;
      this.position = 0;
      this._updateTime(0);
    }

    setSpeed(speed) {
      if (!(speed > 0)) return;
      if (this.playing) {
        this.position = this.now();
        this.speed = speed;
        this.startedAt = performance.now();
        this._schedule();
      } else {
        this.speed = speed;
      }
    }

    close() {
      clearTimeout(this._autoStart);
      if (this.playing) this.pause();
      if (this.term) {
        this.term.dispose();
        this.term = null;
      }
      this.manager._players.delete(this);
      this.dialog.remove();
    }
  }

  RecordingManager.formatDuration = formatDuration;
  RecordingManager.formatSize = formatSize;
  ns.RecordingManager = RecordingManager;
  RecordingManager.Player = RecordingPlayer;
})();
