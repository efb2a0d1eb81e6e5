// Small helpers every module uses. Text from servers, files, profiles or the
// user goes into the page through textContent and attribute setters only.
(function () {
  'use strict';
  const ns = (window.TessivaneQuorl = window.TessivaneQuorl || {});

  const $ = (selector) => document.querySelector(selector);
  const $$ = (selector) => Array.from(document.querySelectorAll(selector));

  function createElement(tag, classNames, attributes = {}) {
    const el = document.createElement(tag);
    const classes = Array.isArray(classNames) ? classNames : String(classNames || '').split(/\s+/);
    for (const c of classes) if (c) el.classList.add(c);
    for (const [key, value] of Object.entries(attributes || {})) {
      if (key === 'textContent') {
        el.textContent = value == null ? '' : String(value);
      } else if (key === 'dataset' && value && typeof value === 'object') {
        for (const [dk, dv] of Object.entries(value)) el.dataset[dk] = dv == null ? '' : String(dv);
      } else if (key.length > 2 && key.startsWith('on') && typeof value === 'function') {
        el.addEventListener(key.slice(2).toLowerCase(), value);
      } else if (value !== undefined && value !== null) {
        el.setAttribute(key, String(value));
      }
    }
    return el;
  }

  function createModalShell(title, sizeClass = 'modal-sm') {
    const backdrop = createElement('div', 'modal-backdrop');
    const modal = createElement('div', ['modal', sizeClass]);
    const header = createElement('div', 'modal-header');
    header.appendChild(createElement('h3', 'modal-title', { textContent: title }));
    const closeButton = createElement('button', 'btn btn-icon btn-xs modal-close', {
      type: 'button',
      textContent: 'x',
      'aria-label': 'Close',
    });
    header.appendChild(closeButton);
    const body = createElement('div', 'modal-body');
    const footer = createElement('div', 'modal-footer');
    modal.append(header, body, footer);
    backdrop.appendChild(modal);
    return {
      backdrop,
      modal,
      body,
      footer,
      closeButton,
      show() {
        document.body.appendChild(backdrop);
        // Until a field of the dialog takes it, the focus sits on the panel,
        // so keys no longer reach a terminal behind the dialog.
        modal.tabIndex = -1;
        requestAnimationFrame(() => {
          backdrop.classList.add('is-visible');
          modal.classList.add('is-visible');
          if (backdrop.isConnected && !modal.contains(document.activeElement)) modal.focus();
        });
      },
      remove() {
        backdrop.classList.add('is-closing');
        backdrop.classList.remove('is-visible');
        modal.classList.remove('is-visible');
        setTimeout(() => backdrop.remove(), 200);
      },
    };
  }

  // The page's dialogs that are open or on their way in, oldest first: modal
  // backdrops, the profile editor's drawer and the command palette. One that
  // is fading out (marked is-closing) no longer counts.
  const DIALOG_LAYERS = '.modal-backdrop, .drawer-backdrop, .palette-overlay';
  function openDialogs() {
    return Array.from(document.querySelectorAll(DIALOG_LAYERS)).filter((el) => !el.classList.contains('is-closing'));
  }
  function dialogOpen() {
    return openDialogs().length > 0;
  }
  function isTopmostDialog(layer) {
    const open = openDialogs();
    return open.length > 0 && open[open.length - 1] === layer;
  }
  // Gives the keyboard to the newest dialog: the element that last had it
  // there, else its first field, else its panel. Answers whether it took it.
  function focusTopDialog() {
    const open = openDialogs();
    const top = open[open.length - 1];
    if (!top) return false;
    if (top.contains(document.activeElement) && document.activeElement !== top) return true;
    const field = top.querySelector('input:not([type=hidden]):not([disabled]), textarea:not([disabled]), select:not([disabled])');
    const panel = top.querySelector('.modal, .drawer, .palette') || top;
    for (const el of [field, panel]) {
      if (!el) continue;
      el.focus({ preventScroll: true });
      if (document.activeElement === el) return true;
    }
    return false;
  }

  function escapeHtml(text) {
    if (text === undefined || text === null || text === '') return '';
    return String(text)
      .replace(/&/g, '&amp;')
      .replace(/</g, '&lt;')
      .replace(/>/g, '&gt;')
      .replace(/"/g, '&quot;')
      .replace(/'/g, '&#039;');
  }

  const MONTHS = ['Jan', 'Feb', 'Mar', 'Apr', 'May', 'Jun', 'Jul', 'Aug', 'Sep', 'Oct', 'Nov', 'Dec'];
  const pad2 = (n) => String(n).padStart(2, '0');

  function toDate(value) {
    if (value === undefined || value === null || value === '') return null;
    const d = value instanceof Date ? value : new Date(value);
    return Number.isNaN(d.getTime()) ? null : d;
  }

  function formatTimestamp(value) {
    const d = toDate(value);
    if (!d) return '';
    const now = new Date();
    if (d.getFullYear() === now.getFullYear() && d.getMonth() === now.getMonth() && d.getDate() === now.getDate()) {
      return pad2(d.getHours()) + ':' + pad2(d.getMinutes()) + ':' + pad2(d.getSeconds());
    }
    return d.getDate() + ' ' + MONTHS[d.getMonth()] + ' ' + pad2(d.getHours()) + ':' + pad2(d.getMinutes());
  }

  function debounce(fn, ms) {
    let timer = null;
    return function (...args) {
      if (timer !== null) clearTimeout(timer);
      timer = setTimeout(() => {
        timer = null;
        fn.apply(this, args);
      }, ms);
    };
  }

  function fuzzyMatch(text, query) {
    if (!query) return { match: true, score: 1 };
    const t = String(text || '').toLowerCase();
    const q = String(query).toLowerCase();
    let score = 0;
    let pos = 0;
    let run = 0;
    for (const ch of q) {
      const start = pos;
      const found = t.indexOf(ch, pos);
      if (found === -1) return { match: false, score: 0 };
      run = found === start ? run + 1 : 0;
      score += 1 + run + (found === 0 ? 2 : 0);
      pos = found + 1;
    }
    return { match: true, score };
  }

  const base64Encode = (binary) => btoa(binary);
  const base64Decode = (b64) => atob(b64);

  function utf8ToBase64(text) {
    const bytes = new TextEncoder().encode(String(text == null ? '' : text));
    let binary = '';
    for (let i = 0; i < bytes.length; i += 0x8000) {
      binary += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    }
    return btoa(binary);
  }

  function generateId() {
    if (window.crypto && typeof window.crypto.randomUUID === 'function') return window.crypto.randomUUID();
    const b = window.crypto.getRandomValues(new Uint8Array(16));
    b[6] = (b[6] & 0x0f) | 0x40;
    b[8] = (b[8] & 0x3f) | 0x80;
    const h = Array.from(b, (x) => x.toString(16).padStart(2, '0')).join('');
    return h.slice(0, 8) + '-' + h.slice(8, 12) + '-' + h.slice(12, 16) + '-' + h.slice(16, 20) + '-' + h.slice(20);
  }

  const UNITS = ['B', 'KB', 'MB', 'GB', 'TB'];
  function formatBytes(count) {
    const n = Number(count) || 0;
    if (n === 0) return '0 B';
    let i = Math.floor(Math.log(Math.abs(n)) / Math.log(1024));
    i = Math.max(0, Math.min(i, UNITS.length - 1));
    if (i === 0) return n + ' B';
    return (n / Math.pow(1024, i)).toFixed(2) + ' ' + UNITS[i];
  }

  function truncate(text, length) {
    if (text === undefined || text === null || text === '') return '';
    const s = String(text);
    return s.length <= length ? s : s.slice(0, length) + '…';
  }

  function dismissContextMenus() {
    for (const el of document.querySelectorAll('.context-menu')) el.remove();
  }

  const PROTOCOL_CLASSES = {
    ssh: 'proto-ssh',
    telnet: 'proto-telnet',
    raw: 'proto-raw',
    github: 'proto-github',
    vnc: 'proto-vnc',
    irc: 'proto-irc',
    local: 'proto-local',
  };
  function protocolColour(protocol) {
    return Object.prototype.hasOwnProperty.call(PROTOCOL_CLASSES, protocol) ? PROTOCOL_CLASSES[protocol] : '';
  }

  const STATE_LABELS = {
    connecting: 'Connecting',
    connected: 'Connected',
    disconnected: 'Disconnected',
    reconnecting: 'Reconnecting',
    error: 'Error',
  };
  function stateLabel(state) {
    if (state === undefined || state === null || state === '') return 'Unknown';
    return Object.prototype.hasOwnProperty.call(STATE_LABELS, state) ? STATE_LABELS[state] : state;
  }

  function relativeTime(value) {
    const d = toDate(value);
    if (!d) return '';
    const seconds = Math.floor((Date.now() - d.getTime()) / 1000);
    if (seconds < 60) return 'just now';
    const ago = (n, unit) => (n === 1 ? '1 ' + unit + ' ago' : n + ' ' + unit + 's ago');
    const minutes = Math.floor(seconds / 60);
    if (minutes < 60) return ago(minutes, 'minute');
    const hours = Math.floor(minutes / 60);
    if (hours < 24) return ago(hours, 'hour');
    const days = Math.floor(hours / 24);
    if (days < 30) return ago(days, 'day');
    const months = Math.floor(days / 30);
    if (months < 12) return ago(months, 'month');
    return ago(Math.floor(months / 12), 'year');
  }

  // Text fields never get the browser's capitalisation, correction or spell checking.
  function quietTextField(el) {
    el.setAttribute('autocapitalize', 'none');
    el.setAttribute('autocorrect', 'off');
    el.setAttribute('spellcheck', 'false');
  }
  function quietTextFields(root) {
    if (root.nodeType !== 1) return;
    if (root.matches('input, textarea')) quietTextField(root);
    for (const el of root.querySelectorAll('input, textarea')) quietTextField(el);
  }
  function watchTextFields() {
    quietTextFields(document.body);
    new MutationObserver((records) => {
      for (const r of records) for (const node of r.addedNodes) quietTextFields(node);
    }).observe(document.body, { childList: true, subtree: true });
  }
  if (document.body) watchTextFields();
  else document.addEventListener('DOMContentLoaded', watchTextFields, { once: true });

  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  const errorText = (err) => String((err && err.message) || err);
  // Calls obj.method(...args) when the module is there and has it.
  function callIfPresent(obj, method, ...args) {
    if (obj && typeof obj[method] === 'function') return obj[method](...args);
    return undefined;
  }

  Object.assign(ns, {
    $,
    $$,
    createElement,
    createModalShell,
    dialogOpen,
    isTopmostDialog,
    focusTopDialog,
    escapeHtml,
    formatTimestamp,
    debounce,
    fuzzyMatch,
    base64Encode,
    utf8ToBase64,
    base64Decode,
    generateId,
    formatBytes,
    truncate,
    dismissContextMenus,
    protocolColour,
    stateLabel,
    relativeTime,
    sleep,
    errorText,
    callIfPresent,
  });
})();
