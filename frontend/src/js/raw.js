// The raw TCP view: the traffic of a RAW session as text, hex dump or both,
// a bounded history, and a send bar that turns text, hex or escaped input
// into bytes. Traffic is shown through textContent only, its rows added once
// per animation frame.
(function () {
  'use strict';
  const ns = (window.TessivaneQuorl = window.TessivaneQuorl || {});

  const MAX_BUFFER_ENTRIES = 5000;
  const QUICK_INSERTS = [
    ['NUL', '\\x00'],
    ['CR', '\\r'],
    ['LF', '\\n'],
    ['ETX', '\\x03'],
    ['EOT', '\\x04'],
  ];
  const HEX_DIGIT = /^[0-9a-fA-F]$/;

  function hex2(n) {
    return (n < 16 ? '0' : '') + n.toString(16);
  }

  // One line per 16 bytes: offset, two groups of eight byte columns, the printable column.
  function formatHexDump(bytes) {
    const b = bytes || new Uint8Array(0);
    const lines = [];
    for (let off = 0; off < b.length; off += 16) {
      let cols = '';
      let chars = '';
      for (let i = 0; i < 16; i++) {
        if (i > 0) cols += i === 8 ? '  ' : ' ';
        if (off + i < b.length) {
          const v = b[off + i];
          cols += hex2(v);
          chars += v >= 0x20 && v <= 0x7e ? String.fromCharCode(v) : '.';
        } else {
          cols += '  ';
        }
      }
      lines.push(off.toString(16).padStart(8, '0') + '  ' + cols + '  |' + chars + '|');
    }
    return lines.join('\n');
  }

  // Hex input: blanks and "0x" prefixes ignored, pairs read left to right, an
  // odd last digit read alone. Anything else is refused with its position
  // (counted from 1 in the text as typed), never sent as a zero.
  function parseHex(text) {
    const s = String(text);
    const digits = [];
    for (let i = 0; i < s.length; i++) {
      const c = s[i];
      if (/\s/.test(c)) continue;
      if (c === '0' && (s[i + 1] === 'x' || s[i + 1] === 'X')) {
        i++;
        continue;
      }
      if (!HEX_DIGIT.test(c)) {
        const shown = String.fromCodePoint(s.codePointAt(i));
        throw new Error('invalid hex digit ' + JSON.stringify(shown) + ' at position ' + (Array.from(s.slice(0, i)).length + 1));
      }
      digits.push(c);
    }
    const out = [];
    for (let i = 0; i < digits.length; i += 2) out.push(parseInt(digits.slice(i, i + 2).join(''), 16));
    return new Uint8Array(out);
  }

  // Escaped input: \n \r \t \0 \\ and \xHH; every other character is kept and must fit a byte.
  function parseEscaped(text) {
    const s = String(text);
    const out = [];
    for (let i = 0; i < s.length; i++) {
      const c = s[i];
      if (c === '\\' && i + 1 < s.length) {
        const n = s[i + 1];
        const simple = { n: 10, r: 13, t: 9, 0: 0, '\\': 92 }[n];
        if (simple !== undefined) {
          out.push(simple);
          i++;
          continue;
        }
        if (n === 'x' && HEX_DIGIT.test(s[i + 2] || '') && HEX_DIGIT.test(s[i + 3] || '')) {
          out.push(parseInt(s.slice(i + 2, i + 4), 16));
          i += 3;
          continue;
        }
      }
      const code = s.codePointAt(i);
      if (code > 0xff) throw new Error('character U+' + code.toString(16).toUpperCase().padStart(4, '0') + ' does not fit in one byte');
      out.push(code);
    }
    return new Uint8Array(out);
  }

  function encodePayload(text, format) {
    if (format === 'hex') return parseHex(text);
    if (format === 'escaped') return parseEscaped(text);
    return new TextEncoder().encode(String(text));
  }

  function bytesToBase64(bytes) {
    let binary = '';
    for (let i = 0; i < bytes.length; i += 0x8000) binary += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    return btoa(binary);
  }

  function byteText(bytes) {
    let s = '';
    for (let i = 0; i < bytes.length; i += 0x8000) s += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    return s;
  }

  function decodeData(data) {
    const text = data == null ? '' : String(data);
    try {
      const binary = atob(text);
      const bytes = new Uint8Array(binary.length);
      for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
      return { text: binary, bytes };
    } catch (_err) {
      // Not Base64: shown as it came, one byte per character.
      const bytes = new Uint8Array(text.length);
      for (let i = 0; i < text.length; i++) bytes[i] = text.charCodeAt(i) & 0xff;
      return { text, bytes };
    }
  }

  class RawViewer {
    constructor(app) {
      this.app = app;
      this.viewers = new Map();
    }

    _toast(kind, message) {
      const n = this.app && this.app.notifications;
      if (n && typeof n[kind] === 'function') n[kind](message);
    }

    createViewer(sessionId, panelId, profile) {
      const container = typeof panelId === 'string' ? document.getElementById(panelId) : panelId;
      if (!container) return;
      const el = ns.createElement;
      const v = {
        sessionId,
        mode: 'text',
        paused: false,
        buffer: [],
        pending: [],
        frame: 0,
        totalBytes: 0,
        profile: profile || {},
        container,
      };
      container.replaceChildren();
      container.classList.add('raw-viewer');

      const toolbar = el('div', 'raw-toolbar');
      const modes = el('div', 'raw-mode-group');
      v.modeButtons = {};
      for (const [mode, label] of [
        ['text', 'Text'],
        ['hex', 'Hex'],
        ['split', 'Split'],
      ]) {
        const b = el('button', 'raw-mode-btn' + (mode === 'text' ? ' active' : ''), { type: 'button', textContent: label, dataset: { mode } });
        b.addEventListener('click', () => this.setMode(sessionId, mode));
        v.modeButtons[mode] = b;
        modes.appendChild(b);
      }
      const controls = el('div', 'raw-controls');
      v.pauseBtn = el('button', 'btn btn-sm btn-outline raw-pause', { type: 'button', textContent: '⏸ Pause' });
      v.pauseBtn.addEventListener('click', () => this.togglePause(sessionId));
      const clear = el('button', 'btn btn-sm btn-outline raw-clear', { type: 'button', textContent: '✕ Clear' });
      clear.addEventListener('click', () => this.clearBuffer(sessionId));
      const save = el('button', 'btn btn-sm btn-outline raw-save', { type: 'button', textContent: '💾 Save' });
      save.addEventListener('click', () => this.saveCapture(sessionId));
      v.counter = el('span', 'raw-counter', { textContent: '0 B' });
      controls.append(v.pauseBtn, clear, save, v.counter);
      toolbar.append(modes, controls);

      v.display = el('div', 'raw-display');

      const bar = el('div', 'raw-send-bar');
      v.format = el('select', 'form-select form-select-sm raw-send-format');
      for (const [value, label] of [
        ['text', 'Text'],
        ['hex', 'Hex'],
        ['escaped', 'Escaped'],
      ]) {
        v.format.appendChild(el('option', '', { value, textContent: label }));
      }
      v.input = el('input', 'form-input raw-send-input', { type: 'text', placeholder: 'Type data to send…' });
      v.input.addEventListener('keydown', (e) => {
        if (e.key === 'Enter') {
          e.preventDefault();
          this.send(sessionId);
        }
      });
      const quick = el('div', 'raw-quick-btns');
      for (const [label, text] of QUICK_INSERTS) {
        const b = el('button', 'btn btn-xs btn-outline', { type: 'button', textContent: label, title: text });
        b.addEventListener('click', () => {
          v.input.value += text;
          v.input.focus();
        });
        quick.appendChild(b);
      }
      bar.append(v.format, v.input, quick);
      const presets = (v.profile.raw && Array.isArray(v.profile.raw.payloadPresets) && v.profile.raw.payloadPresets) || [];
      if (presets.length > 0) {
        const sel = el('select', 'form-select form-select-sm raw-preset-select');
        sel.appendChild(el('option', '', { value: '', textContent: 'Presets…' }));
        presets.forEach((p, i) => sel.appendChild(el('option', '', { value: String(i), textContent: (p && p.name) || '' })));
        sel.addEventListener('change', () => {
          const p = presets[Number(sel.value)];
          if (sel.value !== '' && p) {
            v.input.value = p.payload == null ? '' : String(p.payload);
            const f = String(p.format || 'text').toLowerCase();
            v.format.value = ['text', 'hex', 'escaped'].includes(f) ? f : 'text';
          }
          sel.value = '';
          v.input.focus();
        });
        bar.appendChild(sel);
      }
      const sendBtn = el('button', 'btn btn-sm btn-primary raw-send', { type: 'button', textContent: 'Send' });
      sendBtn.addEventListener('click', () => this.send(sessionId));
      bar.appendChild(sendBtn);

      container.append(toolbar, v.display, bar);
      v.toolbar = toolbar;
      this.viewers.set(sessionId, v);
    }

    handleData(payload) {
      if (!payload) return;
      const v = this.viewers.get(payload.sessionID);
      if (!v) return;
      const { text, bytes } = decodeData(payload.data);
      const ts = Number(payload.timestamp);
      const entry = {
        direction: payload.direction === 'send' ? 'send' : 'recv',
        timestamp: ts > 0 ? new Date(ts) : new Date(),
        data: text,
        bytes,
      };
      v.buffer.push(entry);
      v.totalBytes += bytes.length;
      if (v.buffer.length > MAX_BUFFER_ENTRIES) v.buffer.splice(0, v.buffer.length - MAX_BUFFER_ENTRIES);
      v.counter.textContent = ns.formatBytes(v.totalBytes);
      if (!v.paused) {
        // Rows are added once per animation frame, never more than the buffer keeps.
        if (!v.pending) v.pending = [];
        v.pending.push(entry);
        if (v.pending.length > MAX_BUFFER_ENTRIES) v.pending.splice(0, v.pending.length - MAX_BUFFER_ENTRIES);
        this._drawSoon(v);
      }
    }

    _drawSoon(v) {
      if (v.frame) return;
      v.frame = requestAnimationFrame(() => {
        v.frame = 0;
        const rows = v.pending || [];
        v.pending = [];
        if (v.paused || !rows.length || !this.viewers.has(v.sessionId)) return;
        const frag = document.createDocumentFragment();
        for (const e of rows) frag.appendChild(this._renderEntry(v, e));
        v.display.appendChild(frag);
        let extra = v.display.childElementCount - v.buffer.length;
        while (extra-- > 0 && v.display.firstChild) v.display.firstChild.remove();
        v.display.scrollTop = v.display.scrollHeight;
      });
    }

    _scrollSoon(v) {
      requestAnimationFrame(() => {
        v.display.scrollTop = v.display.scrollHeight;
      });
    }

    _renderEntry(v, entry) {
      const el = ns.createElement;
      const raw = v.profile.raw || {};
      const row = el('div', 'raw-entry raw-entry-' + entry.direction);
      const tx = entry.direction === 'send';
      if (v.mode === 'hex') {
        row.appendChild(el('pre', 'raw-hex', { textContent: formatHexDump(entry.bytes) }));
      } else if (v.mode === 'split') {
        row.classList.add('raw-entry-split');
        const head = (raw.showTimestamps ? ns.formatTimestamp(entry.timestamp) + ' ' : '') + (tx ? '▲ TX' : '▼ RX');
        row.appendChild(el('div', 'raw-split-header', { textContent: head }));
        const panes = el('div', 'raw-split-panes');
        panes.append(
          el('pre', 'raw-text raw-split-text', { textContent: entry.data }),
          el('pre', 'raw-hex raw-split-hex', { textContent: formatHexDump(entry.bytes) }),
        );
        row.appendChild(panes);
      } else {
        let prefix = '';
        if (raw.showTimestamps) prefix += '[' + ns.formatTimestamp(entry.timestamp) + '] ';
        if (raw.showDirection) prefix += tx ? '[TX] ' : '[RX] ';
        row.appendChild(el('pre', 'raw-text', { textContent: prefix + entry.data }));
      }
      return row;
    }

    _renderAll(v) {
      v.pending = [];
      const frag = document.createDocumentFragment();
      for (const e of v.buffer) frag.appendChild(this._renderEntry(v, e));
      v.display.replaceChildren(frag);
      this._scrollSoon(v);
    }

    setMode(sessionId, mode) {
      const v = this.viewers.get(sessionId);
      if (!v || !['text', 'hex', 'split'].includes(mode)) return;
      v.mode = mode;
      for (const [m, b] of Object.entries(v.modeButtons)) b.classList.toggle('active', m === mode);
      this._renderAll(v);
    }

    togglePause(sessionId) {
      const v = this.viewers.get(sessionId);
      if (!v) return;
      v.paused = !v.paused;
      v.pauseBtn.textContent = v.paused ? '▶ Resume' : '⏸ Pause';
      v.pauseBtn.classList.toggle('active', v.paused);
      if (!v.paused) this._renderAll(v);
    }

    clearBuffer(sessionId) {
      const v = this.viewers.get(sessionId);
      if (!v) return;
      v.buffer = [];
      v.pending = [];
      v.totalBytes = 0;
      v.display.replaceChildren();
      v.counter.textContent = '0 B';
    }

    // The capture goes where the person picks in the save dialog; the back end
    // writes the session's own history there. No path is made from traffic.
    async saveCapture(sessionId) {
      const v = this.viewers.get(sessionId);
      if (!v) return;
      if (v.buffer.length === 0) {
        this._toast('warning', 'Nothing to save');
        return;
      }
      try {
        const path = await ns.serviceBridge.SaveFile('Save Capture', 'capture.json');
        if (!path) throw new Error('save cancelled');
        await ns.serviceBridge.SaveSessionCapture(sessionId, path);
        this._toast('success', 'Capture saved');
      } catch (err) {
        this._toast('error', 'Save failed: ' + ((err && err.message) || err));
      }
    }

    async send(sessionId) {
      const v = this.viewers.get(sessionId);
      if (!v) return;
      const text = v.input.value;
      if (text === '') return;
      try {
        const bytes = encodePayload(text, v.format.value);
        await ns.serviceBridge.WriteSession(sessionId, bytesToBase64(bytes));
        if (v.input.value === text) v.input.value = '';
      } catch (err) {
        this._toast('error', 'Send failed: ' + ((err && err.message) || err));
      }
    }

    destroyViewer(sessionId) {
      const v = this.viewers.get(sessionId);
      if (v && v.frame) cancelAnimationFrame(v.frame);
      this.viewers.delete(sessionId);
    }
  }

  RawViewer.MAX_BUFFER_ENTRIES = MAX_BUFFER_ENTRIES;
  RawViewer.prototype.formatHexDump = formatHexDump;
  RawViewer.formatHexDump = formatHexDump;
  RawViewer.encodePayload = encodePayload;
  RawViewer.byteText = byteText;
  ns.RawViewer = RawViewer;
})();
