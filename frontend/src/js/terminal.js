// Terminal views of the sessions: one xterm.js terminal per session with its
// add-ons. Output arrives as Base64 and is decoded in streaming mode; input goes
// back as Base64 (and, in broadcast mode, to the other connected terminals).
(function () {
  'use strict';
  const ns = (window.TessivaneQuorl = window.TessivaneQuorl || {});

  const UPLOAD_CHUNK_BYTES = 786432;
  const WHEEL_STEP = 40;
  const PASTE_GUARD_MS = 250;
  const BASE64_PIECE = 32768;
  const DIALOG_FADE_MS = 200;
  const ACK_LUMP = 262144;
  const ACK_DELAY_MS = 50;
  const SEARCH_DECORATIONS = {
    matchBackground: '#ffa72633',
    activeMatchBackground: '#4ecdc466',
    matchBorder: '#ffa726',
    activeMatchBorder: '#4ecdc4',
    matchOverviewRuler: '#ffa726',
    activeMatchColorOverviewRuler: '#4ecdc4',
  };
  // A monospace family comes before the colour-emoji fonts: those carry digits,
  // "#" and "*" (for keycaps), which would otherwise be drawn from them at
  // twice the cell width.
  const DEFAULT_FONT =
    'JetBrains Mono, Menlo, Monaco, Consolas, "DejaVu Sans Mono", monospace, "Apple Color Emoji", "Segoe UI Emoji", "Noto Color Emoji"';

  const isMac = () => /Mac/.test(navigator.platform || '');

  // Bytes to Base64 in pieces, so no single call gets an oversized argument list.
  function bytesToBase64(bytes) {
    let binary = '';
    for (let i = 0; i < bytes.length; i += BASE64_PIECE) {
      binary += String.fromCharCode.apply(null, bytes.subarray(i, i + BASE64_PIECE));
    }
    return btoa(binary);
  }

  // Output bytes go to the terminal as bytes: its own streaming UTF-8 decoder
  // keeps a character split across two events whole, and is much faster than
  // decoding to a string first.
  function base64ToBytes(b64) {
    if (typeof Uint8Array.fromBase64 === 'function') return Uint8Array.fromBase64(b64);
    const binary = atob(b64);
    const bytes = new Uint8Array(binary.length);
    for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
    return bytes;
  }

  function errorText(err) {
    return String((err && err.message) || err);
  }

  // The shell's clipboard when the page has one, else the web view's.
  async function readClipboard() {
    const bridge = ns.serviceBridge;
    if (bridge && 'ClipboardGetText' in bridge) {
      try {
        return String((await bridge.ClipboardGetText()) || '');
      } catch (_err) {
        // Fall through to the web view.
      }
    }
    try {
      if (navigator.clipboard && navigator.clipboard.readText) return await navigator.clipboard.readText();
    } catch (_err) {
      // Ignored: no clipboard.
    }
    return '';
  }

  async function writeClipboard(text) {
    const bridge = ns.serviceBridge;
    if (bridge && 'ClipboardSetText' in bridge) {
      try {
        await bridge.ClipboardSetText(text);
        return;
      } catch (_err) {
        // Fall through to the web view.
      }
    }
    try {
      if (navigator.clipboard && navigator.clipboard.writeText) await navigator.clipboard.writeText(text);
    } catch (_err) {
      // Ignored.
    }
  }

  // Links in output are the peer's text: only http and https addresses go
  // out, through the program's own opener (the window's web view opens no
  // windows of its own).
  function openExternal(url) {
    const link = String(url || '');
    if (!/^https?:\/\/[^\s]/i.test(link)) return;
    const bridge = ns.serviceBridge;
    if (bridge && 'BrowserOpenURL' in bridge) bridge.BrowserOpenURL(link).catch(() => {});
  }

  // The size that fills the terminal's box. The fit add-on divides by a cell
  // width the renderer derives from the current column count (a rounded canvas
  // width shared out over the columns), so at some widths it proposes one
  // column less, and on the next fit one more again: every forced fit flipped
  // the size, redrew the shell's line and dropped the link under the pointer.
  // Dividing by the measured cell alone gives one size for one box. Reads the
  // same renderer internals as the add-on; null when they are not there.
  function fittingSize(term) {
    const core = term._core;
    const dims = core && core._renderService && core._renderService.dimensions;
    const el = term.element;
    if (!dims || !dims.device || !el || !el.parentElement || !core.viewport) return null;
    const dpr = (core._coreBrowserService && core._coreBrowserService.dpr) || window.devicePixelRatio || 1;
    const cellW = dims.device.cell.width / dpr;
    const cellH = dims.device.cell.height / dpr;
    if (!(cellW > 0 && cellH > 0)) return null;
    const box = getComputedStyle(el.parentElement);
    const own = getComputedStyle(el);
    const px = (style, name) => parseInt(style.getPropertyValue(name), 10) || 0;
    const scrollbar = term.options.scrollback === 0 ? 0 : core.viewport.scrollBarWidth || 0;
    const width = Math.max(0, px(box, 'width')) - px(own, 'padding-left') - px(own, 'padding-right') - scrollbar;
    const height = px(box, 'height') - px(own, 'padding-top') - px(own, 'padding-bottom');
    return { cols: Math.max(2, Math.floor(width / cellW)), rows: Math.max(1, Math.floor(height / cellH)) };
  }

  function fitTerminal(term, fitAddon) {
    const size = fittingSize(term);
    if (!size) {
      fitAddon.fit();
      return;
    }
    if (size.cols !== term.cols || size.rows !== term.rows) term.resize(size.cols, size.rows);
  }

  function bufferLines(term) {
    const buf = term.buffer.active;
    const lines = [];
    for (let i = 0; i < buf.length; i++) {
      const line = buf.getLine(i);
      lines.push(line ? line.translateToString(true) : '');
    }
    return lines;
  }

  class TerminalManager {
    constructor(app) {
      this.app = app;
      this.terminals = new Map();
    }

    _prefs() {
      return (this.app && this.app.state && this.app.state.preferences) || {};
    }

    _write(sessionId, b64) {
      return ns.serviceBridge.WriteSession(sessionId, b64).catch((err) => console.error('WriteSession failed:', err));
    }

    createTerminal(sessionId, containerId, profile) {
      const container = document.getElementById(containerId);
      if (!container) throw new Error('terminal container not found: ' + containerId);
      const p = profile || {};
      const prefs = this._prefs();
      const term = new window.Terminal({
        theme: ns.getTerminalTheme(prefs.terminalTheme || 'charcoal'),
        fontFamily: p.terminalFontFamily || DEFAULT_FONT,
        fontSize: Number(p.terminalFontSize) > 0 ? Number(p.terminalFontSize) : 14,
        scrollback: Number(p.terminalScrollback) > 0 ? Number(p.terminalScrollback) : 10000,
        cursorStyle: p.terminalCursorStyle || 'block',
        cursorBlink: true,
        allowProposedApi: true,
        convertEol: false,
        windowsMode: false,
        scrollOnUserInput: true,
        altClickMovesCursor: true,
        // OSC 8 hyperlinks: the same road as the detected ones, never the
        // library's own window.open, and no other scheme.
        linkHandler: { activate: (_event, uri) => openExternal(uri), allowNonHttpProtocols: false },
      });
      const fitAddon = new window.FitAddon.FitAddon();
      const searchAddon = new window.SearchAddon.SearchAddon();
      term.loadAddon(fitAddon);
      term.loadAddon(searchAddon);
      try {
        term.loadAddon(new window.Unicode11Addon.Unicode11Addon());
        term.unicode.activeVersion = '11';
      } catch (_err) {
        // Works without it.
      }
      try {
        term.loadAddon(new window.WebLinksAddon.WebLinksAddon((_event, uri) => openExternal(uri)));
      } catch (_err) {
        // Works without it.
      }
      term.open(container);

      const entry = {
        term,
        fitAddon,
        searchAddon,
        observer: null,
        scheduleFit: null,
        cancelScheduledFit: null,
        localExited: false,
        localRestarting: false,
        outQueue: [],
        container,
      };

      // Fit scheduler: at most one frame pending; unchanged sizes skip unless forced,
      // since a fit that keeps the geometry fires no resize event.
      let frame = 0;
      let force = false;
      let lastW = 0;
      let lastH = 0;
      const runFit = () => {
        frame = 0;
        if (!container.isConnected) {
          force = false;
          return;
        }
        const rect = container.getBoundingClientRect();
        const w = Math.round(rect.width);
        const h = Math.round(rect.height);
        if (w <= 0 || h <= 0) return;
        if (w === lastW && h === lastH && !force) return;
        lastW = w;
        lastH = h;
        force = false;
        try {
          fitTerminal(term, fitAddon);
          if (term.cols > 0 && term.rows > 0) {
            ns.serviceBridge
              .ResizeSession(sessionId, term.cols, term.rows)
              .catch((err) => console.error('ResizeSession failed:', err));
          }
        } catch (_err) {
          // A terminal torn down mid-frame.
        }
      };
      entry.scheduleFit = (forceFit) => {
        force = force || !!forceFit;
        if (!frame) frame = requestAnimationFrame(runFit);
      };
      entry.cancelScheduledFit = () => {
        if (frame) cancelAnimationFrame(frame);
        frame = 0;
      };

      this.terminals.set(sessionId, entry);

      this._installPasteGuard(sessionId, entry);
      term.element.addEventListener('contextmenu', (e) => {
        e.preventDefault();
        this._showContextMenu(sessionId, e.clientX, e.clientY);
      });
      this._installWheel(sessionId, entry);
      this._installDrop(sessionId, entry);
      term.onData((data) => this._onInput(sessionId, data));
      term.onResize(({ cols, rows }) => {
        if (cols > 0 && rows > 0) {
          ns.serviceBridge.ResizeSession(sessionId, cols, rows).catch((err) => console.error('ResizeSession failed:', err));
        }
      });
      if (typeof ResizeObserver === 'function') {
        entry.observer = new ResizeObserver(() => entry.scheduleFit());
        entry.observer.observe(container);
      }
      void container.offsetHeight;
      entry.scheduleFit(true);
      requestAnimationFrame(() => entry.scheduleFit(true));
      return term;
    }

    _installPasteGuard(sessionId, entry) {
      const term = entry.term;
      let suppressNative = false;
      term.attachCustomKeyEventHandler((e) => {
        // Keys meant for a dialog never reach the session: the dialog takes
        // the keyboard back, and what it cannot take yet is dropped.
        if (ns.dialogOpen()) {
          if (e.type === 'keydown') ns.focusTopDialog();
          return false;
        }
        if (e.type !== 'keydown') return true;
        const mod = e.ctrlKey || e.metaKey;
        if (!mod || e.altKey) return true;
        // Global shortcuts that the page runs even with the terminal focused.
        if (this.app && typeof this.app._isPageShortcut === 'function' && this.app._isPageShortcut(e, true)) return false;
        if (e.key === 'c' && !e.shiftKey && term.hasSelection()) {
          writeClipboard(term.getSelection());
          e.preventDefault();
          return false;
        }
        if (e.key === 'v' && !e.shiftKey) {
          if (this._prefs().useNativePaste === true) {
            suppressNative = false;
            return false;
          }
          suppressNative = true;
          setTimeout(() => (suppressNative = false), PASTE_GUARD_MS);
          e.preventDefault();
          readClipboard().then((text) => {
            if (text) term.paste(text);
          });
          return false;
        }
        return true;
      });
      const input = term.textarea;
      if (input) {
        input.addEventListener(
          'keydown',
          (e) => {
            if (suppressNative && (e.ctrlKey || e.metaKey) && e.key === 'v') e.preventDefault();
          },
          true,
        );
        input.addEventListener(
          'paste',
          (e) => {
            if (suppressNative) {
              suppressNative = false;
              e.preventDefault();
              e.stopImmediatePropagation();
            }
          },
          true,
        );
      }
    }

    _installWheel(sessionId, entry) {
      const viewport = entry.term.element.querySelector('.xterm-viewport') || entry.term.element;
      viewport.addEventListener(
        'wheel',
        (e) => {
          const term = entry.term;
          const alt = term.buffer.active.type === 'alternate';
          const tracking = term.modes && term.modes.mouseTrackingMode;
          if (!alt || (tracking && tracking !== 'none')) return;
          e.preventDefault();
          e.stopPropagation();
          const n = Math.max(1, Math.round(Math.abs(e.deltaY) / WHEEL_STEP));
          const seq = (e.deltaY < 0 ? '\x1b[A' : '\x1b[B').repeat(n);
          this._write(sessionId, btoa(seq));
        },
        { passive: false, capture: true },
      );
    }

    _installDrop(sessionId, entry) {
      const el = entry.container;
      el.addEventListener('dragover', (e) => {
        if (e.dataTransfer && Array.from(e.dataTransfer.types || []).includes('Files')) {
          e.preventDefault();
          e.dataTransfer.dropEffect = 'copy';
        }
      });
      el.addEventListener('drop', (e) => {
        const files = e.dataTransfer ? Array.from(e.dataTransfer.files || []) : [];
        if (!files.length) return;
        e.preventDefault();
        e.stopPropagation();
        if (this.app.state.getSession(sessionId)) this._showDropDialog(sessionId, files);
      });
    }

    _onInput(sessionId, data) {
      const entry = this.terminals.get(sessionId);
      if (!entry) return;
      if (entry.localExited) {
        if (data === '\r' || data === '\n') this._restartLocal(sessionId, entry);
        return;
      }
      const b64 = ns.utf8ToBase64(data);
      this._write(sessionId, b64);
      const state = this.app.state;
      if (!state.broadcastMode) return;
      const targets = state.broadcastTargets instanceof Set && state.broadcastTargets.size ? state.broadcastTargets : null;
      for (const id of this.terminals.keys()) {
        if (id === sessionId) continue;
        const rec = state.getSession(id);
        if (!rec || rec.state !== 'connected') continue;
        if (targets && !targets.has(id)) continue;
        this._write(id, b64);
      }
    }

    _restartLocal(sessionId, entry) {
      if (entry.localRestarting) return;
      entry.localRestarting = true;
      ns.serviceBridge.RestartLocalSession(sessionId, entry.term.cols, entry.term.rows).catch((err) => {
        entry.localRestarting = false;
        this._flushOutput(sessionId, entry);
        entry.term.write('\r\n[Restart failed: ' + errorText(err) + ' - press enter to retry]\r\n');
      });
    }

    handleData(sessionId, base64Data) {
      const entry = this.terminals.get(sessionId);
      let bytes;
      try {
        bytes = base64ToBytes(String(base64Data || ''));
      } catch (err) {
        console.error('Bad terminal output for ' + sessionId + ':', err);
        return;
      }
      const n = bytes.length;
      // Acknowledged once the terminal has parsed it: the back end holds a
      // fast source back while the page is far behind.
      if (!entry) {
        this._ack(sessionId, n);
        return;
      }
      // The events of one lump from the back end go to the terminal as one
      // write: far cheaper than one write per event. Anything else written
      // into the terminal flushes them first, so the order holds.
      entry.outQueue.push(bytes);
      if (entry.outQueue.length === 1) queueMicrotask(() => this._flushOutput(sessionId, entry));
    }

    _flushOutput(sessionId, entry) {
      const q = entry.outQueue;
      if (!q.length) return;
      entry.outQueue = [];
      let all = q[0];
      if (q.length > 1) {
        let n = 0;
        for (const b of q) n += b.length;
        all = new Uint8Array(n);
        let o = 0;
        for (const b of q) {
          all.set(b, o);
          o += b.length;
        }
      }
      const n = all.length;
      entry.term.write(all, () => this._ack(sessionId, n));
    }

    // Acknowledgements go back in lumps, and what is left is sent shortly after.
    _ack(sessionId, n) {
      if (!this._acks) this._acks = new Map();
      const total = (this._acks.get(sessionId) || 0) + n;
      this._acks.set(sessionId, total);
      if (total >= ACK_LUMP) this._flushAck(sessionId);
      else if (!this._ackTimer) this._ackTimer = setTimeout(() => this._flushAcks(), ACK_DELAY_MS);
    }

    _flushAck(sessionId) {
      const bytes = this._acks.get(sessionId) || 0;
      this._acks.delete(sessionId);
      const shell = window.QuorlShell;
      if (bytes > 0 && shell && typeof shell.emit === 'function') shell.emit('session:data:ack', { sessionID: sessionId, bytes });
    }

    _flushAcks() {
      this._ackTimer = null;
      for (const id of Array.from(this._acks.keys())) this._flushAck(id);
    }

    destroyTerminal(sessionId) {
      const entry = this.terminals.get(sessionId);
      if (!entry) return;
      if (entry.observer) entry.observer.disconnect();
      entry.cancelScheduledFit();
      // Output that never reached the terminal is let go of, not held against the session.
      for (const b of entry.outQueue || []) this._ack(sessionId, b.length);
      entry.outQueue = [];
      try {
        entry.term.dispose();
      } catch (_err) {
        // Already gone.
      }
      this.terminals.delete(sessionId);
    }

    fitSession(sessionId) {
      const entry = this.terminals.get(sessionId);
      if (entry) entry.scheduleFit(true);
    }

    fitActive() {
      const id = this.app.state.activeSessionId;
      if (id) this.fitSession(id);
    }

    // A dialog over the page keeps the keyboard: a terminal asking for it
    // (a tab shown a frame late, the window regaining focus) waits its turn.
    focusTerminal(sessionId) {
      const entry = this.terminals.get(sessionId);
      if (entry && !ns.dialogOpen()) entry.term.focus();
    }

    refreshTerminal(sessionId) {
      const entry = this.terminals.get(sessionId);
      if (entry) entry.term.refresh(0, entry.term.rows - 1);
    }

    setDisconnectedOverlay(sessionId, isDisconnected, error) {
      const panel = document.getElementById('panel-' + sessionId);
      if (!panel) return;
      let overlay = panel.querySelector(':scope > .terminal-disconnect-overlay');
      if (!overlay) {
        if (!isDisconnected) return;
        overlay = ns.createElement('div', 'terminal-disconnect-overlay');
        const box = ns.createElement('div', 'terminal-disconnect-box');
        box.appendChild(ns.createElement('div', 'terminal-disconnect-title', { textContent: 'DISCONNECTED' }));
        box.appendChild(ns.createElement('div', 'terminal-disconnect-message'));
        const btn = ns.createElement('button', 'btn btn-primary btn-sm', { type: 'button', textContent: 'Reconnect' });
        btn.addEventListener('click', () => this.app.tabs.reconnectSession(sessionId));
        box.appendChild(btn);
        overlay.appendChild(box);
        panel.appendChild(overlay);
      }
      overlay.querySelector('.terminal-disconnect-message').textContent = error ? String(error) : 'Connection lost.';
      panel.classList.toggle('is-disconnected', !!isDisconnected);
      overlay.classList.toggle('is-visible', !!isDisconnected);
    }

    setLocalExited(sessionId, isExited) {
      const entry = this.terminals.get(sessionId);
      if (!entry) return;
      if (isExited) {
        if (entry.localExited) return;
        this._flushOutput(sessionId, entry);
        entry.term.write('\r\n[Exited - press enter to restart]\r\n');
        entry.localExited = true;
        entry.localRestarting = false;
        this.focusTerminal(sessionId);
      } else {
        entry.localExited = false;
        entry.localRestarting = false;
      }
    }

    search(sessionId, query, options) {
      const entry = this.terminals.get(sessionId);
      if (!entry) return false;
      const o = options || {};
      if (!query) {
        entry.searchAddon.clearDecorations();
        return false;
      }
      return entry.searchAddon.findNext(query, {
        regex: !!o.regex,
        caseSensitive: !!o.caseSensitive,
        wholeWord: !!o.wholeWord,
        decorations: SEARCH_DECORATIONS,
      });
    }

    searchPrevious(sessionId, query, options) {
      const entry = this.terminals.get(sessionId);
      if (!entry || !query) return false;
      const o = options || {};
      return entry.searchAddon.findPrevious(query, {
        regex: !!o.regex,
        caseSensitive: !!o.caseSensitive,
        wholeWord: !!o.wholeWord,
      });
    }

    clearSearch(sessionId) {
      const entry = this.terminals.get(sessionId);
      if (!entry) return;
      entry.searchAddon.clearDecorations();
      entry.term.clearSelection();
    }

    clearTerminal(sessionId) {
      const entry = this.terminals.get(sessionId);
      if (!entry) return;
      this._flushOutput(sessionId, entry);
      entry.term.clear();
    }

    resetTerminal(sessionId) {
      const entry = this.terminals.get(sessionId);
      if (!entry) return;
      this._flushOutput(sessionId, entry);
      entry.term.reset();
    }

    applyTheme(themeName) {
      const theme = ns.getTerminalTheme(themeName);
      for (const entry of this.terminals.values()) entry.term.options.theme = theme;
    }

    exportOutput(sessionId) {
      const entry = this.terminals.get(sessionId);
      if (!entry) return;
      const text = bufferLines(entry.term).join('\n').replace(/\s+$/, '');
      writeClipboard(text);
      const blob = new Blob([text], { type: 'text/plain' });
      const a = ns.createElement('a', '', { href: URL.createObjectURL(blob), download: 'terminal-output-' + sessionId.slice(0, 8) + '.txt' });
      document.body.appendChild(a);
      a.click();
      a.remove();
      setTimeout(() => URL.revokeObjectURL(a.href), 1000);
      this.app.notifications.success('Terminal output exported & copied to clipboard');
    }

    _showContextMenu(sessionId, x, y) {
      ns.dismissContextMenus();
      const entry = this.terminals.get(sessionId);
      if (!entry) return;
      const term = entry.term;
      const mod = isMac() ? '⌘' : 'Ctrl+';
      // Plain Ctrl+F and Ctrl+K belong to the shell while the terminal has the focus.
      const shifted = (letter) => (isMac() ? '⌘' + letter : 'Ctrl+Shift+' + letter);
      const app = this.app;
      const items = [
        { label: 'Copy', shortcut: mod + 'C', disabled: !term.hasSelection(), run: () => { writeClipboard(term.getSelection()); app.notifications.success('Copied to clipboard'); } },
        { label: 'Paste', shortcut: mod + 'V', run: () => readClipboard().then((t) => t && term.paste(t)) },
        '-',
        { label: 'Select All', shortcut: mod + 'A', run: () => term.selectAll() },
        { label: 'Find…', shortcut: shifted('F'), run: () => app._openTerminalSearch(sessionId) },
        { label: 'Send Snippet…', run: () => app.snippets && typeof app.snippets.open === 'function' && app.snippets.open() },
        { label: 'Port Forwards…', run: () => this._showPortForwards(sessionId) },
        '-',
        { label: 'Split Right', shortcut: mod + '⇧D', run: () => app.splitPane('vertical') },
        { label: 'Split Down', shortcut: mod + '⇧E', run: () => app.splitPane('horizontal') },
        '-',
        { label: 'Export Output', run: () => this.exportOutput(sessionId) },
        { label: 'Clear Terminal', shortcut: shifted('K'), run: () => this.clearTerminal(sessionId) },
        { label: 'Reset Terminal', run: () => this.resetTerminal(sessionId) },
      ];
      const menu = ns.createElement('div', 'context-menu terminal-context-menu', { role: 'menu' });
      for (const item of items) {
        if (item === '-') {
          menu.appendChild(ns.createElement('div', 'context-menu-divider'));
          continue;
        }
        const btn = ns.createElement('button', 'context-menu-item', { type: 'button' });
        if (item.disabled) {
          btn.disabled = true;
          btn.classList.add('context-menu-disabled');
        }
        btn.appendChild(ns.createElement('span', 'context-menu-label', { textContent: item.label }));
        if (item.shortcut) btn.appendChild(ns.createElement('span', 'context-menu-shortcut', { textContent: item.shortcut }));
        btn.addEventListener('mousedown', (e) => e.preventDefault());
        btn.addEventListener('click', () => {
          ns.dismissContextMenus();
          try {
            item.run();
          } catch (err) {
            console.error('Context menu action failed:', err);
          }
        });
        menu.appendChild(btn);
      }
      menu.style.left = x + 'px';
      menu.style.top = y + 'px';
      document.body.appendChild(menu);
      const r = menu.getBoundingClientRect();
      if (r.right > window.innerWidth - 8) menu.style.left = Math.max(8, window.innerWidth - 8 - r.width) + 'px';
      if (r.bottom > window.innerHeight - 8) menu.style.top = Math.max(8, window.innerHeight - 8 - r.height) + 'px';
    }

    _dialog(title) {
      const shell = ns.createModalShell(title, 'modal-sm');
      const close = () => shell.remove();
      shell.closeButton.addEventListener('click', close);
      shell.backdrop.addEventListener('click', (e) => {
        if (e.target === shell.backdrop) close();
      });
      return { shell, close };
    }

    _showDropDialog(sessionId, files) {
      const rec = this.app.state.getSession(sessionId);
      const { shell, close } = this._dialog('File Drop');
      const one = files.length === 1;
      const name = one ? files[0].name + ' (' + ns.formatBytes(files[0].size) + ')' : files.length + ' files';
      shell.body.appendChild(ns.createElement('p', 'drop-title', { textContent: name })).style.fontWeight = '600';
      shell.body.appendChild(ns.createElement('p', '', { textContent: 'Choose what to do with the dropped ' + (one ? 'file' : 'files') + '.' }));
      const cancel = ns.createElement('button', 'btn btn-secondary', { type: 'button', textContent: 'Cancel' });
      const paste = ns.createElement('button', 'btn btn-secondary', { type: 'button', textContent: 'Paste contents' });
      const upload = ns.createElement('button', 'btn btn-primary', { type: 'button', textContent: 'Upload to current directory' });
      if (!rec || rec.protocol !== 'ssh') {
        upload.disabled = true;
        upload.title = 'Upload is only available for SSH sessions.';
      }
      cancel.addEventListener('click', close);
      paste.addEventListener('click', async () => {
        close();
        try {
          const texts = await Promise.all(files.map((f) => f.text()));
          const joined = texts.filter((t) => t).join('\n');
          const entry = this.terminals.get(sessionId);
          if (joined && entry) entry.term.paste(joined);
        } catch (_err) {
          this.app.notifications.error('Failed to read file contents.');
        }
      });
      upload.addEventListener('click', async () => {
        close();
        await this._uploadFiles(sessionId, files);
      });
      shell.footer.append(cancel, paste, upload);
      shell.show();
    }

    async _uploadFiles(sessionId, files) {
      const n = this.app.notifications;
      try {
        let folder = '';
        if (this.app.sftp && typeof this.app.sftp.pickUploadFolder === 'function') {
          folder = await this.app.sftp.pickUploadFolder(sessionId);
          if (folder === null) return;
        } else {
          if (this.app.sftp && typeof this.app.sftp.getCwd === 'function') folder = this.app.sftp.getCwd(sessionId) || '';
          if (!folder) folder = String((await ns.serviceBridge.SFTPPwd(sessionId)) || '/');
        }
        if (files.length > 1) n.info('Uploading ' + files.length + ' files...');
        for (const file of files) {
          try {
            await this._uploadOne(sessionId, folder, file);
          } catch (err) {
            n.error('Upload failed for ' + file.name + ': ' + errorText(err));
            return;
          }
        }
        n.success(files.length === 1 ? 'Uploaded ' + files[0].name : 'Uploaded ' + files.length + ' files');
      } catch (err) {
        n.error('Upload failed: ' + errorText(err));
      }
    }

    async _uploadOne(sessionId, folder, file) {
      const uploadId = await ns.serviceBridge.SFTPUploadStart(sessionId, folder, file.name, file.size);
      try {
        for (let offset = 0; offset < file.size; offset += UPLOAD_CHUNK_BYTES) {
          const slice = file.slice(offset, Math.min(offset + UPLOAD_CHUNK_BYTES, file.size));
          const bytes = new Uint8Array(await slice.arrayBuffer());
          await ns.serviceBridge.SFTPUploadChunk(uploadId, bytesToBase64(bytes));
        }
        await ns.serviceBridge.SFTPUploadFinish(uploadId);
      } catch (err) {
        try {
          await ns.serviceBridge.SFTPUploadCancel(uploadId);
        } catch (_e) {
          // The first failure is the one reported.
        }
        throw err;
      }
    }

    _showPortForwards(sessionId) {
      const rec = this.app.state.getSession(sessionId);
      const n = this.app.notifications;
      if (!rec || rec.protocol !== 'ssh') {
        n.error('Port forwarding is only available for SSH sessions');
        return;
      }
      const { shell } = this._dialog('Port Forwards');
      const list = ns.createElement('div', 'pf-list');
      shell.body.appendChild(list);
      const load = async () => {
        let forwards;
        try {
          forwards = (await ns.serviceBridge.ListPortForwards(sessionId)) || [];
        } catch (_err) {
          list.replaceChildren(ns.createElement('div', 'pf-empty', { textContent: 'Failed to load forwards' }));
          return;
        }
        if (!forwards.length) {
          list.replaceChildren(ns.createElement('div', 'pf-empty', { textContent: 'No active port forwards' }));
          return;
        }
        list.replaceChildren(
          ...forwards.map((f) => {
            const row = ns.createElement('div', 'pf-row');
            const remote = f.direction === 'remote';
            row.appendChild(ns.createElement('span', remote ? 'pf-dir pf-remote' : 'pf-dir pf-local', { textContent: remote ? 'R' : 'L' }));
            row.appendChild(
              ns.createElement('span', 'pf-spec', {
                textContent: (f.bindHost || '127.0.0.1') + ':' + f.bindPort + ' → ' + (f.destHost || 'localhost') + ':' + f.destPort,
              }),
            );
            if (f.label) row.appendChild(ns.createElement('span', 'pf-label', { textContent: f.label }));
            const stop = ns.createElement('button', 'btn btn-xs btn-danger', { type: 'button', textContent: 'Stop' });
            stop.addEventListener('click', async () => {
              try {
                await ns.serviceBridge.StopPortForward(sessionId, f.id);
                n.success('Forward stopped');
                load();
              } catch (err) {
                n.error('Failed to stop: ' + errorText(err));
              }
            });
            row.appendChild(stop);
            return row;
          }),
        );
      };
      shell.body.appendChild(ns.createElement('h4', 'pf-heading', { textContent: 'Add New Forward' }));
      const form = ns.createElement('div', 'pf-form');
      const dir = ns.createElement('select', 'form-select');
      dir.append(ns.createElement('option', '', { value: 'local', textContent: 'Local →' }), ns.createElement('option', '', { value: 'remote', textContent: 'Remote ←' }));
      const field = (ph, value) => {
        const el = ns.createElement('input', 'form-input', { type: 'text', placeholder: ph });
        el.value = value || '';
        return el;
      };
      const bindHost = field('Bind host', '127.0.0.1');
      const bindPort = field('Bind port');
      const destHost = field('Destination host', 'localhost');
      const destPort = field('Destination port');
      const label = field('Label (optional)');
      const start = ns.createElement('button', 'btn btn-primary btn-sm', { type: 'button', textContent: 'Start Forward' });
      start.addEventListener('click', async () => {
        const bp = parseInt(bindPort.value, 10) || 0;
        const dp = parseInt(destPort.value, 10) || 0;
        if (!bp || !dp) {
          n.error('Bind port and destination port are required');
          return;
        }
        try {
          await ns.serviceBridge.StartPortForward(sessionId, {
            id: '',
            direction: dir.value,
            bindHost: bindHost.value.trim() || '127.0.0.1',
            bindPort: bp,
            destHost: destHost.value.trim() || 'localhost',
            destPort: dp,
            enabled: true,
            label: label.value.trim(),
          });
          n.success('Forward started');
          bindPort.value = '';
          destPort.value = '';
          label.value = '';
          load();
        } catch (err) {
          n.error('Failed to start forward: ' + errorText(err));
        }
      });
      form.append(dir, bindHost, bindPort, destHost, destPort, label, start);
      shell.body.appendChild(form);
      shell.show();
      load();
    }
  }

  TerminalManager.UPLOAD_CHUNK_BYTES = UPLOAD_CHUNK_BYTES;
  TerminalManager.DIALOG_FADE_MS = DIALOG_FADE_MS;
  TerminalManager.bufferLines = bufferLines;
  ns.TerminalManager = TerminalManager;
})();
