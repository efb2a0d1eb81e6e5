// The IRC view: a tab per conversation, the chat stream in a read-only
// terminal, the composer with nick completion, rooms, the room list and users.
// Server text reaches the terminal only after formatText has stripped every
// terminal escape it carried; the sidebar shows names and topics as text.
// A flood costs bounded work: lines reach the terminal once per animation
// frame in one write, the sidebar is redrawn once per frame, and at most
// MAX_TARGETS conversations of MAX_LINES_PER_TARGET lines are kept.
(function () {
  'use strict';
  const ns = (window.TessivaneQuorl = window.TessivaneQuorl || {});

  const MAX_LINES_PER_TARGET = 2000;
  const MAX_LISTED_ROOMS = 200;
  // Conversations kept at once: a flood of private messages from new nicks
  // lets the oldest private conversation go rather than grow without end.
  const MAX_TARGETS = 100;
  const NICK_COLOURS = [33, 39, 45, 69, 75, 81, 111, 141, 177, 207, 214, 220];
  // prettier-ignore
  const IRC_ANSI_COLOURS = [
    15, 0, 4, 2, 9, 1, 5, 130, 11, 10,
    6, 14, 12, 13, 8, 7, 52, 94, 100, 58,
    22, 29, 23, 24, 17, 54, 53, 89, 88, 130,
    142, 64, 28, 35, 30, 25, 18, 91, 90, 125,
    124, 166, 184, 106, 34, 49, 37, 33, 19, 129,
    127, 161, 196, 208, 226, 154, 46, 86, 51, 75,
    21, 171, 201, 198, 203, 215, 227, 191, 83, 122,
    87, 111, 63, 177, 207, 205, 217, 223, 229, 193,
    157, 158, 159, 153, 147, 183, 219, 212, 16, 233,
    235, 237, 239, 241, 244, 247, 250, 254, 231,
  ];
  const DEFAULT_FONT = '"JetBrains Mono", "Fira Code", "SF Mono", Monaco, "Cascadia Code", Menlo, Consolas, "DejaVu Sans Mono", monospace';
  const ESC = '\x1b';
  const sgr = (...p) => ESC + '[' + p.join(';') + 'm';
  const RESET = sgr(0);
  const fg = (n) => sgr(38, 5, n);
  const GREY = fg(244);
  const RED = fg(203);
  const GREEN = fg(83);
  const YELLOW = fg(221);
  const CYAN = fg(81);
  const MAGENTA = fg(177);
  const DIM = sgr(2);
  const BOLD = sgr(1);
  const ITALIC = sgr(3);
  const ROOM_PREFIXES = ['#', '&', '+', '!'];

  const isRoom = (name) => typeof name === 'string' && ROOM_PREFIXES.includes(name[0]);
  const bareNick = (entry) => String(entry || '').replace(/^[~&@%+]+/, '');

  // OSC, CSI, other ESC pairs and the C1 controls go first.
  function stripEscapes(text) {
    return String(text == null ? '' : text)
      .replace(/\x1b\][\s\S]*?(?:\x07|\x1b\\|$)/g, '')
      .replace(/\x1b\[[\x30-\x3f]*[\x20-\x2f]*[\x40-\x7e]?/g, '')
      .replace(/\x1b[\s\S]?/g, '')
      .replace(/[\u0080-\u009f]/g, '');
  }

  const isDigit = (c) => c >= '0' && c <= '9';
  const isHex = (c) => /^[0-9a-fA-F]$/.test(c || '');

  function colourCode(n, bg) {
    if (n >= 99) return bg ? sgr(49) : sgr(39);
    return bg ? sgr(48, 5, IRC_ANSI_COLOURS[n]) : sgr(38, 5, IRC_ANSI_COLOURS[n]);
  }

  function formatText(text) {
    const s = stripEscapes(text);
    const toggles = { '\x02': [1, 22], '\x1d': [3, 23], '\x1e': [9, 29], '\x1f': [4, 24], '\x16': [7, 27] };
    const on = {};
    let out = '';
    for (let i = 0; i < s.length; i++) {
      const c = s[i];
      if (Object.prototype.hasOwnProperty.call(toggles, c)) {
        on[c] = !on[c];
        out += sgr(on[c] ? toggles[c][0] : toggles[c][1]);
      } else if (c === '\x0f') {
        for (const k of Object.keys(on)) on[k] = false;
        out += RESET;
      } else if (c === '\x03') {
        let j = i + 1;
        let digits = '';
        while (digits.length < 2 && isDigit(s[j])) digits += s[j++];
        if (!digits) {
          out += sgr(39, 49);
          continue;
        }
        out += colourCode(Number(digits), false);
        if (s[j] === ',' && isDigit(s[j + 1])) {
          let k = j + 1;
          let bg = '';
          while (bg.length < 2 && isDigit(s[k])) bg += s[k++];
          out += colourCode(Number(bg), true);
          j = k;
        }
        i = j - 1;
      } else if (c === '\x04') {
        const hexAt = (p) => s.slice(p, p + 6).length === 6 && Array.from(s.slice(p, p + 6)).every(isHex);
        if (!hexAt(i + 1)) {
          out += sgr(39, 49);
          continue;
        }
        const rgb = (p) => [0, 2, 4].map((o) => parseInt(s.slice(p + o, p + o + 2), 16));
        out += sgr(38, 2, ...rgb(i + 1));
        let j = i + 7;
        if (s[j] === ',' && hexAt(j + 1)) {
          out += sgr(48, 2, ...rgb(j + 1));
          j += 7;
        }
        i = j - 1;
      } else if (c === '\x11' || c < ' ' || c === '\x7f') {
        // dropped
      } else {
        out += c;
      }
    }
    return out;
  }

  function plainText(text) {
    return formatText(text).replace(/\x1b\[[0-9;]*m/g, '');
  }

  function nickColour(nick) {
    let hash = 0;
    for (const ch of String(nick)) hash = (Math.imul(hash, 31) + ch.codePointAt(0)) >>> 0;
    return fg(NICK_COLOURS[hash % 12]);
  }

  const pad2 = (n) => String(n).padStart(2, '0');
  function clock(ms) {
    const d = ms ? new Date(ms) : new Date();
    return pad2(d.getHours()) + ':' + pad2(d.getMinutes()) + ':' + pad2(d.getSeconds());
  }

  function formatEvent(event, time) {
    const e = event || {};
    const from = plainText(e.from);
    const text = formatText(e.text);
    const subject = plainText(e.command);
    const nick = from ? BOLD + nickColour(from) + from + RESET : '';
    const reason = text ? ' (' + text + ')' : '';
    let body;
    switch (e.type) {
      case 'message':
        body = GREY + '<' + RESET + nick + GREY + '>' + RESET + ' ' + text;
        break;
      case 'action':
        body = MAGENTA + ITALIC + '* ' + nick + MAGENTA + ITALIC + ' ' + text;
        break;
      case 'notice':
        body = YELLOW + '-' + (nick || 'notice') + YELLOW + '-' + RESET + ' ' + text;
        break;
      case 'join':
        body = GREEN + '-->' + RESET + ' ' + (nick || 'user') + ' joined';
        break;
      case 'part':
        body = RED + '<--' + RESET + ' ' + (nick || 'user') + ' left' + reason;
        break;
      case 'kick':
        body = RED + '<--' + RESET + ' ' + BOLD + (subject || 'user') + RESET + ' was kicked by ' + (nick || 'server') + reason;
        break;
      case 'quit':
        body = RED + '<--' + RESET + ' ' + (nick || 'user') + ' quit' + reason;
        break;
      case 'nick':
        body = (nick || 'user') + ' is now known as ' + BOLD + plainText(e.text) + RESET;
        break;
      case 'topic':
        body = CYAN + BOLD + 'topic:' + RESET + ' ' + text;
        break;
      case 'error':
        body = RED + BOLD + 'error:' + RESET + ' ' + text;
        break;
      default:
        body = CYAN + text;
    }
    return DIM + GREY + '[' + (time || clock(0)) + ']' + RESET + ' ' + body + RESET;
  }

  const errText = (err) => String((err && err.message) || err);

  class IRCView {
    constructor(owner, sessionID, container, profile) {
      this.owner = owner;
      this.sessionID = sessionID;
      this.container = container;
      this.profile = profile || {};
      this.activeTarget = 'server';
      this.targets = new Map([['server', { label: 'Server', lines: [] }]]);
      this.users = new Map();
      this.joinedRooms = [];
      this.roomList = [];
      this.roomFilter = '';
      this.unreadTargets = new Set();
      this.destroyed = false;
      this.term = null;
      this.observer = null;
      // Lines for the chat stream, written once per animation frame, one
      // write at a time: a flood costs one frame's work, not one write per line.
      this.pendingLines = [];
      this.rewrite = false;
      this.writing = false;
      this.frame = 0;
      this.dirty = new Set();
    }

    _schedule(what) {
      if (what) this.dirty.add(what);
      if (this.frame || this.destroyed) return;
      this.frame = requestAnimationFrame(() => this._drawFrame());
    }

    _drawFrame() {
      this.frame = 0;
      if (this.destroyed) return;
      const dirty = this.dirty;
      this.dirty = new Set();
      if (dirty.has('joined')) this.drawJoined();
      if (dirty.has('users')) this.drawUsers();
      if (!this.term || this.writing) {
        if (this.pendingLines.length || this.rewrite) this._schedule();
        return;
      }
      let text = '';
      if (this.rewrite || this.pendingLines.length >= MAX_LINES_PER_TARGET) {
        // More than the conversation keeps: what it keeps is written afresh.
        const t = this._target(this.activeTarget);
        this.term.reset();
        if (t.lines.length) text = t.lines.join('\r\n') + '\r\n';
      } else if (this.pendingLines.length) {
        text = this.pendingLines.join('\r\n') + '\r\n';
      }
      this.pendingLines = [];
      this.rewrite = false;
      if (!text) return;
      this.writing = true;
      this.term.write(text, () => {
        this.writing = false;
        if (this.destroyed || !this.term) return;
        this.term.scrollToBottom();
        if (this.pendingLines.length || this.rewrite) this._schedule();
      });
    }

    _toast(kind, msg) {
      const app = this.owner.app;
      if (app && app.notifications && typeof app.notifications[kind] === 'function') app.notifications[kind](msg);
    }

    render() {
      const el = ns.createElement;
      const c = this.container;
      c.replaceChildren();
      c.classList.add('irc-viewer-panel');
      const layout = el('div', 'irc-layout');
      const main = el('div', 'irc-main');
      this.tabsEl = el('div', 'irc-room-tabs');
      this.termHost = el('div', 'irc-terminal');
      const composer = el('form', 'irc-composer');
      this.input = el('input', 'form-input irc-composer-input', { type: 'text', placeholder: 'Message or /command', autocomplete: 'off' });
      const send = el('button', 'btn btn-sm btn-primary irc-composer-send', { type: 'submit', textContent: 'Send' });
      composer.append(this.input, send);
      composer.addEventListener('submit', (e) => {
        e.preventDefault();
        this.submit();
      });
      this.input.addEventListener('keydown', (e) => {
        if (e.key === 'Tab' && !e.shiftKey && !e.ctrlKey && !e.altKey && !e.metaKey && this.complete()) e.preventDefault();
      });
      main.append(this.tabsEl, this.termHost, composer);

      const side = el('div', 'irc-sidebar');
      const rooms = el('div', 'irc-section irc-section-rooms');
      rooms.appendChild(el('div', 'irc-section-title', { textContent: 'Rooms' }));
      const joinForm = el('form', 'irc-join');
      this.joinInput = el('input', 'form-input irc-join-input', { type: 'text', placeholder: '#room', autocomplete: 'off' });
      joinForm.append(this.joinInput, el('button', 'btn btn-xs btn-secondary', { type: 'submit', textContent: 'Join' }));
      joinForm.addEventListener('submit', (e) => {
        e.preventDefault();
        this.joinFromField();
      });
      this.joinedEl = el('div', 'irc-list irc-joined-list');
      rooms.append(joinForm, this.joinedEl);

      const list = el('div', 'irc-section irc-section-roomlist');
      const head = el('div', 'irc-section-title', { textContent: 'Room List' });
      const listBtn = el('button', 'btn btn-xs btn-secondary irc-list-btn', { type: 'button', textContent: 'List' });
      listBtn.addEventListener('click', () => this.listRooms());
      head.appendChild(listBtn);
      this.filterInput = el('input', 'form-input irc-room-filter', { type: 'text', placeholder: 'Filter rooms', autocomplete: 'off' });
      this.filterInput.addEventListener('input', () => {
        this.roomFilter = this.filterInput.value.toLowerCase();
        this.drawRoomList();
      });
      this.roomListEl = el('div', 'irc-list irc-room-list');
      list.append(head, this.filterInput, this.roomListEl);

      const users = el('div', 'irc-section irc-section-users');
      users.appendChild(el('div', 'irc-section-title', { textContent: 'Users' }));
      this.usersEl = el('div', 'irc-list irc-user-list');
      users.appendChild(this.usersEl);
      side.append(rooms, list, users);
      layout.append(main, side);
      c.appendChild(layout);

      this._openTerminal();
      this.drawTabs();
      this.drawJoined();
      this.drawUsers();
      this.drawRoomList();
      this.appendLine('server', { type: 'system', text: 'Connecting...' });
      ns.serviceBridge
        .IRCRooms(this.sessionID)
        .then((rooms) => {
          if (!this.destroyed) this.handleEvent({ type: 'rooms', rooms });
        })
        .catch(() => {});
    }

    _openTerminal() {
      if (typeof window.Terminal !== 'function') return;
      const prefs = (this.owner.app && this.owner.app.state && this.owner.app.state.preferences) || {};
      const p = this.profile;
      this.term = new window.Terminal({
        theme: ns.getTerminalTheme ? ns.getTerminalTheme(prefs.terminalTheme || 'charcoal') : undefined,
        fontFamily: p.terminalFontFamily || DEFAULT_FONT,
        fontSize: p.terminalFontSize || 14,
        scrollback: p.terminalScrollback || 10000,
        cursorBlink: false,
        convertEol: true,
        disableStdin: true,
      });
      if (window.FitAddon) {
        this.fitAddon = new window.FitAddon.FitAddon();
        this.term.loadAddon(this.fitAddon);
      }
      if (window.SearchAddon) {
        this.searchAddon = new window.SearchAddon.SearchAddon();
        this.term.loadAddon(this.searchAddon);
      }
      try {
        if (window.WebLinksAddon) {
          this.term.loadAddon(
            new window.WebLinksAddon.WebLinksAddon((_e, uri) => {
              if (/^https?:\/\//i.test(uri)) window.open(uri, '_blank', 'noopener,noreferrer');
            }),
          );
        }
      } catch (_err) {
        // The chat works without clickable links.
      }
      this.term.open(this.termHost);
      this.fit();
      if (typeof ResizeObserver === 'function') {
        this.observer = new ResizeObserver(() => this.fit());
        this.observer.observe(this.termHost);
      }
    }

    fit() {
      requestAnimationFrame(() => {
        if (this.destroyed || !this.fitAddon) return;
        try {
          this.fitAddon.fit();
        } catch (_err) {
          // A hidden host cannot be measured.
        }
      });
    }

    _target(name) {
      let t = this.targets.get(name);
      if (!t) {
        if (this.targets.size >= MAX_TARGETS) this._evictTarget();
        t = { label: name === 'server' ? 'Server' : name, lines: [] };
        this.targets.set(name, t);
      }
      return t;
    }

    // The oldest conversation that is neither the server's, the one shown nor
    // a joined room (else the oldest but those two).
    _evictTarget() {
      const joined = new Set(this.joinedRooms.map((r) => r && r.name));
      let victim = null;
      for (const name of this.targets.keys()) {
        if (name === 'server' || name === this.activeTarget) continue;
        if (!joined.has(name)) {
          victim = name;
          break;
        }
        if (victim === null) victim = name;
      }
      if (victim === null) return;
      this.targets.delete(victim);
      this.unreadTargets.delete(victim);
      this.users.delete(victim);
    }

    handleEvent(e) {
      if (this.destroyed || !e || !e.type) return;
      if (e.type === 'rooms') {
        this.joinedRooms = Array.isArray(e.rooms) ? e.rooms : [];
        for (const r of this.joinedRooms) if (r && r.name) this._target(r.name);
        this.drawTabs();
        this.drawJoined();
        return;
      }
      if (e.type === 'users') {
        if (e.target) {
          this.users.set(e.target, Array.isArray(e.users) ? e.users : []);
          if (e.target === this.activeTarget) this._schedule('users');
        }
        return;
      }
      if (e.type === 'room-list') {
        this.roomList = Array.isArray(e.rooms) ? e.rooms : [];
        this.drawRoomList();
        return;
      }
      const target = e.target || 'server';
      const isNew = !this.targets.has(target);
      this._target(target);
      this.appendLine(target, e);
      // The tabs change only with a new conversation or a new unread mark.
      if (target !== this.activeTarget) {
        if (!this.unreadTargets.has(target)) {
          this.unreadTargets.add(target);
          this.drawTabs();
        } else if (isNew) {
          this.drawTabs();
        }
      } else if (isNew) {
        this.drawTabs();
      }
      if (['join', 'part', 'kick', 'topic'].includes(e.type)) this._schedule('joined');
    }

    appendLine(target, e) {
      const t = this._target(target);
      const line = formatEvent(e, clock(Number(e.timestamp) || 0));
      t.lines.push(line);
      if (t.lines.length > MAX_LINES_PER_TARGET) t.lines.splice(0, t.lines.length - MAX_LINES_PER_TARGET);
      if (target === this.activeTarget && this.term) {
        if (this.pendingLines.length < MAX_LINES_PER_TARGET) this.pendingLines.push(line);
        else this.rewrite = true;
        this._schedule();
      }
    }

    switchTo(name) {
      const t = this._target(name);
      this.activeTarget = name;
      this.unreadTargets.delete(name);
      this.drawTabs();
      this.drawJoined();
      this.drawUsers();
      if (this.term) {
        this.pendingLines = [];
        this.rewrite = false;
        this.term.reset();
        if (t.lines.length) this.term.write(t.lines.join('\r\n') + '\r\n');
        this.term.scrollToBottom();
      }
      this.fit();
      this.input.focus();
    }

    drawTabs() {
      const el = ns.createElement;
      this.tabsEl.replaceChildren();
      for (const [name, t] of this.targets) {
        const tab = el('button', 'irc-room-tab', { type: 'button', title: t.label, dataset: { target: name } });
        tab.appendChild(el('span', 'irc-room-tab-label', { textContent: t.label }));
        if (name === this.activeTarget) tab.classList.add('active');
        if (this.unreadTargets.has(name)) tab.classList.add('has-unread');
        tab.addEventListener('click', () => this.switchTo(name));
        this.tabsEl.appendChild(tab);
      }
    }

    drawJoined() {
      const el = ns.createElement;
      this.joinedEl.replaceChildren();
      if (this.joinedRooms.length === 0) {
        this.joinedEl.appendChild(el('div', 'irc-empty', { textContent: 'No joined rooms' }));
        return;
      }
      for (const r of this.joinedRooms) {
        const row = el('div', 'irc-row irc-joined-row', { title: plainText(r.topic) || String(r.name || '') });
        if (r.name === this.activeTarget) row.classList.add('active');
        row.append(el('span', 'irc-row-name', { textContent: String(r.name || '') }), el('span', 'irc-row-count', { textContent: String(Number(r.users) || 0) }));
        row.addEventListener('click', () => this.switchTo(r.name));
        this.joinedEl.appendChild(row);
      }
    }

    drawUsers() {
      const el = ns.createElement;
      this.usersEl.replaceChildren();
      if (!isRoom(this.activeTarget)) {
        this.usersEl.appendChild(el('div', 'irc-empty', { textContent: 'No room selected' }));
        return;
      }
      const list = this.users.get(this.activeTarget) || [];
      if (list.length === 0) {
        this.usersEl.appendChild(el('div', 'irc-empty', { textContent: 'No users yet' }));
        return;
      }
      for (const entry of list) {
        const nick = bareNick(entry);
        const row = el('div', 'irc-row irc-user-row', { title: String(entry), textContent: nick });
        row.addEventListener('click', () => this.mention(nick));
        this.usersEl.appendChild(row);
      }
    }

    drawRoomList() {
      const el = ns.createElement;
      this.roomListEl.replaceChildren();
      const f = this.roomFilter;
      const rooms = this.roomList
        .filter((r) => !f || (String(r.name || '') + ' ' + plainText(r.topic)).toLowerCase().includes(f))
        .slice(0, MAX_LISTED_ROOMS);
      if (rooms.length === 0) {
        this.roomListEl.appendChild(el('div', 'irc-empty', { textContent: 'No rooms loaded' }));
        return;
      }
      for (const r of rooms) {
        const row = el('div', 'irc-row irc-roomlist-row');
        const info = el('div', 'irc-roomlist-info');
        info.append(el('span', 'irc-row-name', { textContent: String(r.name || '') }), el('span', 'irc-row-topic', { textContent: plainText(r.topic) }));
        info.addEventListener('click', () => this.join(r.name));
        row.append(info, el('span', 'irc-row-count', { textContent: String(Number(r.users) || 0) }));
        this.roomListEl.appendChild(row);
      }
    }

    async listRooms() {
      this.roomList = [];
      this.roomListEl.replaceChildren(ns.createElement('div', 'irc-empty', { textContent: 'Loading rooms...' }));
      try {
        await ns.serviceBridge.IRCListRooms(this.sessionID);
      } catch (err) {
        this.roomListEl.replaceChildren(ns.createElement('div', 'irc-empty', { textContent: 'Room list failed' }));
        this._toast('error', 'Room list failed: ' + errText(err));
      }
    }

    async join(room) {
      try {
        await ns.serviceBridge.IRCJoin(this.sessionID, room);
        // The joined room is shown, so what is typed next goes to it.
        if (!this.destroyed) this.switchTo(room);
        return true;
      } catch (err) {
        this._toast('error', 'Join failed: ' + errText(err));
        return false;
      }
    }

    async joinFromField() {
      const room = this.joinInput.value.trim();
      if (!room) return;
      if (await this.join(room)) this.joinInput.value = '';
    }

    async submit() {
      const text = this.input.value;
      if (!text.trim()) return;
      this.input.value = '';
      const target = this.activeTarget;
      try {
        await ns.serviceBridge.IRCHandleInput(this.sessionID, target, text);
      } catch (err) {
        const msg = errText(err);
        this._toast('error', msg);
        this.appendLine(target, { type: 'error', text: msg });
      }
    }

    complete() {
      if (!isRoom(this.activeTarget)) return false;
      const caret = this.input.selectionStart == null ? this.input.value.length : this.input.selectionStart;
      const before = this.input.value.slice(0, caret);
      const m = /(^|\s)@([^\s@]*)$/.exec(before);
      if (!m) return false;
      const partial = m[2].toLowerCase();
      const list = this.users.get(this.activeTarget) || [];
      const hit = list.map(bareNick).find((n) => n.toLowerCase().startsWith(partial));
      if (!hit) return false;
      const start = caret - m[2].length - 1;
      const insert = '@' + hit + ' ';
      this.input.value = this.input.value.slice(0, start) + insert + this.input.value.slice(caret);
      const pos = start + insert.length;
      this.input.setSelectionRange(pos, pos);
      return true;
    }

    mention(nick) {
      let v = this.input.value;
      if (v !== '' && !/\s$/.test(v)) v += ' ';
      this.input.value = v + '@' + nick + ' ';
      this.input.focus();
    }

    destroy() {
      this.destroyed = true;
      if (this.frame) cancelAnimationFrame(this.frame);
      this.frame = 0;
      this.pendingLines = [];
      if (this.observer) this.observer.disconnect();
      this.observer = null;
      if (this.term) this.term.dispose();
      this.term = null;
      this.targets.clear();
      this.users.clear();
      this.joinedRooms = [];
      this.roomList = [];
      this.unreadTargets.clear();
      this.container.classList.remove('irc-viewer-panel');
      this.container.replaceChildren();
    }
  }

  class IRCViewerImpl {
    constructor() {
      this.viewers = new Map();
      this.app = null;
    }

    setApp(app) {
      this.app = app;
    }

    createViewer(sessionID, containerOrId, profile) {
      const container = typeof containerOrId === 'string' ? document.getElementById(containerOrId) : containerOrId;
      if (!container || this.viewers.has(sessionID)) return;
      const v = new IRCView(this, sessionID, container, profile);
      this.viewers.set(sessionID, v);
      v.render();
    }

    destroyViewer(sessionID) {
      const v = this.viewers.get(sessionID);
      if (!v) return;
      this.viewers.delete(sessionID);
      v.destroy();
    }

    handleEvent(payload) {
      if (!payload) return;
      const v = this.viewers.get(payload.sessionID);
      if (!v) return;
      v.handleEvent(Object.prototype.hasOwnProperty.call(payload, 'event') ? payload.event : payload);
    }

    fit(sessionID) {
      const v = this.viewers.get(sessionID);
      if (v) v.fit();
    }
  }

  ns.IRCViewer = new IRCViewerImpl();
  ns.IRCFormatting = Object.freeze({ formatEvent, formatText, plainText });
})();
