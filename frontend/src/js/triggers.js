// Output triggers: rules that watch terminal output line by line and notify,
// flash the session's tab or beep. Patterns are the user's own text, so they
// are compiled once and matched in a worker: a pattern that does not compile,
// or that runs too long on a line, is reported and disabled, and the page
// never waits on it.
(function () {
  'use strict';
  const ns = (window.TessivaneQuorl = window.TessivaneQuorl || {});
  const el = (...a) => ns.createElement(...a);

  const STORAGE_KEY = 'quorl:trigger-rules';
  const ACTIONS = ['notify', 'highlight', 'both', 'sound'];
  // A line longer than this is checked by its first part only, and a partial
  // line that grows past it is checked as it stands and dropped.
  const MAX_LINE = 8192;
  // How long the worker may spend on one batch before the rule it is on is
  // taken for a runaway and disabled.
  const MATCH_BUDGET_MS = 750;
  // Control sequences (ESC "[", parameters, intermediates, one final byte),
  // private modes such as bracketed paste included, so rules see the text shown.
  // eslint-disable-next-line no-control-regex
  const CSI = /\x1b\[[0-?]*[ -\/]*[@-~]/g;

  // The matcher. It posts 'rule' before each regular-expression test, so the
  // page knows which rule was running when a batch overruns its budget.
  const WORKER_SOURCE = `
    let rules = [];
    self.onmessage = (ev) => {
      const m = ev.data;
      if (m.type === 'rules') {
        rules = [];
        const bad = [];
        for (const r of m.rules) {
          if (r.isRegex) {
            try { rules.push({ id: r.id, re: new RegExp(r.pattern, r.caseSensitive ? '' : 'i') }); }
            catch (e) { bad.push({ id: r.id, error: String(e && e.message || e) }); }
          } else {
            rules.push({ id: r.id, text: r.caseSensitive ? r.pattern : r.pattern.toLowerCase(), cs: r.caseSensitive });
          }
        }
        self.postMessage({ type: 'compiled', version: m.version, bad });
        return;
      }
      if (m.type === 'match') {
        const hits = [];
        for (const line of m.lines) {
          const lower = line.toLowerCase();
          const ids = [];
          for (const r of rules) {
            if (r.re) {
              self.postMessage({ type: 'rule', batch: m.batch, id: r.id });
              r.re.lastIndex = 0;
              if (r.re.test(line)) ids.push(r.id);
            } else if ((r.cs ? line : lower).includes(r.text)) {
              ids.push(r.id);
            }
          }
          hits.push(ids);
        }
        self.postMessage({ type: 'matched', batch: m.batch, hits });
      }
    };
  `;

  function loadRules() {
    try {
      const raw = window.localStorage.getItem(STORAGE_KEY);
      const list = raw ? JSON.parse(raw) : [];
      if (!Array.isArray(list)) return [];
      return list
        .filter((r) => r && typeof r === 'object' && typeof r.pattern === 'string' && r.pattern.trim())
        .map((r) => ({
          name: typeof r.name === 'string' ? r.name : '',
          pattern: r.pattern,
          isRegex: r.isRegex === true,
          action: ACTIONS.includes(r.action) ? r.action : 'notify',
          caseSensitive: r.caseSensitive === true,
          enabled: r.enabled !== false,
        }));
    } catch (_err) {
      return [];
    }
  }

  class TriggerEngine {
    constructor(app) {
      this.app = app;
      this._rules = loadRules();
      this._buffers = new Map();
      this._decoders = new Map();
      this._backdrop = null;
      this._worker = null;
      this._workerFailed = false;
      this._version = 0;
      this._queue = [];
      this._inFlight = null;
      this._nextBatch = 1;
      this._audio = null;
      this._ids = new WeakMap();
      this._nextRuleId = 1;
      this._syncRules();
    }

    get rules() {
      return this._rules;
    }

    _ruleId(rule) {
      let id = this._ids.get(rule);
      if (!id) {
        id = this._nextRuleId++;
        this._ids.set(rule, id);
      }
      return id;
    }

    _save() {
      try {
        window.localStorage.setItem(STORAGE_KEY, JSON.stringify(this._rules));
      } catch (_err) {
        // A failed write is dropped; the rules in memory stay.
      }
      this._syncRules();
    }

    _startWorker() {
      if (this._worker || this._workerFailed) return this._worker;
      try {
        const url = URL.createObjectURL(new Blob([WORKER_SOURCE], { type: 'text/javascript' }));
        this._worker = new Worker(url);
        URL.revokeObjectURL(url);
        this._worker.onmessage = (ev) => this._onWorkerMessage(ev.data);
        this._worker.onerror = () => this._restartWorker(null);
      } catch (_err) {
        this._workerFailed = true;
        this._worker = null;
      }
      return this._worker;
    }

    _syncRules() {
      this._version += 1;
      const enabled = this._rules.filter((r) => r.enabled);
      if (!enabled.length) return;
      const w = this._startWorker();
      if (!w) return;
      w.postMessage({
        type: 'rules',
        version: this._version,
        rules: enabled.map((r) => ({ id: this._ruleId(r), pattern: r.pattern, isRegex: r.isRegex, caseSensitive: r.caseSensitive })),
      });
    }

    _ruleById(id) {
      return this._rules.find((r) => this._ids.get(r) === id) || null;
    }

    _disable(rule, why) {
      if (!rule || !rule.enabled) return;
      rule.enabled = false;
      this.app.notifications.error('Trigger "' + (rule.name || rule.pattern) + '" disabled: ' + why);
      this._save();
      if (this._backdrop) this._renderList();
    }

    _onWorkerMessage(m) {
      if (!m) return;
      if (m.type === 'compiled') {
        if (m.version !== this._version) return;
        for (const b of m.bad || []) this._disable(this._ruleById(b.id), 'the pattern does not compile (' + b.error + ')');
      } else if (m.type === 'rule') {
        if (this._inFlight && this._inFlight.batch === m.batch) this._inFlight.rule = m.id;
      } else if (m.type === 'matched') {
        const job = this._inFlight;
        if (!job || job.batch !== m.batch) return;
        clearTimeout(job.timer);
        this._inFlight = null;
        m.hits.forEach((ids, i) => {
          for (const id of ids) {
            const rule = this._ruleById(id);
            if (rule && rule.enabled) this._fire(rule, job.sessionId);
          }
          void i;
        });
        this._pump();
      }
    }

    // A batch overran its budget: the rule it was on is disabled and the
    // worker, stuck inside it, is replaced.
    _restartWorker(job) {
      if (this._worker) this._worker.terminate();
      this._worker = null;
      if (job) {
        clearTimeout(job.timer);
        this._disable(this._ruleById(job.rule), 'the pattern ran too long on a line');
      }
      this._inFlight = null;
      this._syncRules();
      this._pump();
    }

    _pump() {
      if (this._inFlight || !this._queue.length) return;
      const w = this._startWorker();
      if (!w) {
        this._queue = [];
        return;
      }
      const next = this._queue.shift();
      const job = { batch: this._nextBatch++, sessionId: next.sessionId, rule: 0, timer: null };
      job.timer = setTimeout(() => this._restartWorker(job), MATCH_BUDGET_MS);
      this._inFlight = job;
      w.postMessage({ type: 'match', batch: job.batch, lines: next.lines });
    }

    _decode(sessionId, text) {
      // The controller hands one character per byte; terminals show UTF-8,
      // so the rules see the same text the user sees.
      if (!/[\x80-\xff]/.test(text)) return text;
      let dec = this._decoders.get(sessionId);
      if (!dec) {
        dec = new TextDecoder('utf-8');
        this._decoders.set(sessionId, dec);
      }
      const bytes = new Uint8Array(text.length);
      for (let i = 0; i < text.length; i++) bytes[i] = text.charCodeAt(i) & 0xff;
      return dec.decode(bytes, { stream: true });
    }

    // Whether any rule would look at output; the caller skips decoding otherwise.
    get active() {
      return this._rules.some((r) => r.enabled);
    }

    check(sessionId, text) {
      if (!this._rules.length) return;
      if (!this._rules.some((r) => r.enabled)) return;
      const buffered = (this._buffers.get(sessionId) || '') + this._decode(sessionId, String(text || ''));
      const pieces = buffered.split('\n');
      let rest = pieces.pop();
      if (rest.length > MAX_LINE) {
        pieces.push(rest);
        rest = '';
      }
      this._buffers.set(sessionId, rest);
      if (!pieces.length) return;
      const lines = pieces.map((l) => (l.length > MAX_LINE ? l.slice(0, MAX_LINE) : l).replace(CSI, ''));
      this._queue.push({ sessionId, lines });
      this._pump();
    }

    cleanup(sessionId) {
      this._buffers.delete(sessionId);
      this._decoders.delete(sessionId);
    }

    clearBuffer(sessionId) {
      this.cleanup(sessionId);
    }

    _label(sessionId) {
      const s = this.app.state.getSession(sessionId);
      if (!s) return sessionId;
      return s.tabName || s.name || s.profileName || sessionId;
    }

    _tab(sessionId) {
      return Array.from(document.querySelectorAll('.tab')).find((t) => t.dataset.sessionId === sessionId) || null;
    }

    _fire(rule, sessionId) {
      if (rule.action === 'notify' || rule.action === 'both') {
        this.app.notifications.info('[' + this._label(sessionId) + '] Trigger: ' + (rule.name || rule.pattern));
      }
      if (rule.action === 'highlight' || rule.action === 'both') {
        const tab = this._tab(sessionId);
        if (tab) {
          tab.classList.remove('tab-trigger-flash');
          void tab.offsetWidth;
          tab.classList.add('tab-trigger-flash');
          clearTimeout(tab._triggerFlashTimer);
          tab._triggerFlashTimer = setTimeout(() => tab.classList.remove('tab-trigger-flash'), 2000);
        }
      }
      if (rule.action === 'sound') this._beep();
    }

    _beep() {
      try {
        const Ctx = window.AudioContext || window.webkitAudioContext;
        if (!Ctx) return;
        if (!this._audio) this._audio = new Ctx();
        const ctx = this._audio;
        const osc = ctx.createOscillator();
        const gain = ctx.createGain();
        osc.type = 'sine';
        osc.frequency.value = 880;
        gain.gain.value = 0.1;
        osc.connect(gain).connect(ctx.destination);
        osc.start();
        osc.stop(ctx.currentTime + 0.15);
      } catch (_err) {
        // No audio output: no tone.
      }
    }

    open() {
      if (this._backdrop) return;
      const d = ns.createModalShell('Trigger Rules', 'modal-lg');
      d.closeButton.textContent = '×';
      d.closeButton.addEventListener('click', () => this.close());
      d.backdrop.addEventListener('click', (e) => {
        if (e.target === d.backdrop) this.close();
      });
      d.footer.remove();
      d.body.appendChild(el('p', 'text-sm text-tertiary', { textContent: 'Rules match against terminal output and fire actions when a pattern is detected.' }));
      const toolbar = el('div', 'trigger-toolbar');
      const add = el('button', 'btn btn-sm btn-accent', { type: 'button', textContent: 'Add Rule' });
      add.addEventListener('click', () => this._showForm(null));
      toolbar.appendChild(add);
      const list = el('div', 'trigger-list');
      d.body.append(toolbar, list);
      this._backdrop = d.backdrop;
      this._dialog = d;
      this._toolbar = toolbar;
      this._list = list;
      this._renderList();
      d.show();
    }

    close() {
      if (!this._backdrop) return;
      this._dialog.remove();
      this._backdrop = null;
      this._dialog = null;
    }

    _renderList() {
      const list = this._list;
      list.replaceChildren();
      if (!this._rules.length) {
        list.appendChild(el('div', 'trigger-empty', { textContent: 'No trigger rules defined' }));
        return;
      }
      this._rules.forEach((rule, i) => {
        const row = el('div', 'trigger-row');
        const toggle = el('input', 'trigger-toggle', { type: 'checkbox' });
        toggle.checked = rule.enabled;
        toggle.addEventListener('change', () => {
          rule.enabled = toggle.checked;
          this._save();
        });
        const info = el('div', 'trigger-info');
        info.appendChild(el('div', 'trigger-name', { textContent: rule.name || rule.pattern }));
        info.appendChild(el('div', 'trigger-meta', {
          textContent: (rule.isRegex ? 'Regex' : 'Text') + ' · ' + rule.action + ' · ' + (rule.caseSensitive ? 'Case-sensitive' : 'Case-insensitive'),
        }));
        const pattern = el('code', 'trigger-pattern', { textContent: rule.pattern, title: rule.pattern });
        const edit = el('button', 'btn btn-xs', { type: 'button', textContent: 'Edit' });
        const del = el('button', 'btn btn-xs btn-danger', { type: 'button', textContent: '✕' });
        for (const b of [edit, del]) b.addEventListener('mousedown', (e) => e.preventDefault());
        edit.addEventListener('click', () => this._showForm(i));
        del.addEventListener('click', () => {
          this._rules.splice(i, 1);
          this._save();
          this._renderList();
        });
        row.append(toggle, info, pattern, edit, del);
        list.appendChild(row);
      });
    }

    _showForm(index) {
      const rule = index === null ? null : this._rules[index];
      this._list.hidden = true;
      this._toolbar.hidden = true;
      const form = el('div', 'trigger-form');
      const field = (label, control) => {
        const g = el('div', 'form-group');
        g.append(el('label', 'form-label', { textContent: label }), control);
        return g;
      };
      const name = el('input', 'form-input trigger-form-name', { type: 'text', placeholder: 'e.g. Error alert' });
      name.value = rule ? rule.name : '';
      const pattern = el('input', 'form-input trigger-form-pattern', { type: 'text', placeholder: 'e.g. ERROR|FATAL|panic' });
      pattern.value = rule ? rule.pattern : '';
      const type = el('select', 'form-select trigger-form-type');
      for (const [v, t] of [['text', 'Plain text'], ['regex', 'Regex']]) type.appendChild(el('option', '', { value: v, textContent: t }));
      type.value = rule && rule.isRegex ? 'regex' : 'text';
      const action = el('select', 'form-select trigger-form-action');
      for (const [v, t] of [['notify', 'Notify'], ['highlight', 'Highlight tab'], ['both', 'Notify + Highlight'], ['sound', 'Sound']]) {
        action.appendChild(el('option', '', { value: v, textContent: t }));
      }
      action.value = rule ? rule.action : 'notify';
      const cs = el('input', 'trigger-form-case', { type: 'checkbox', id: 'trigger-form-case' });
      cs.checked = !!(rule && rule.caseSensitive);
      const side = el('div', 'trigger-form-row');
      side.append(field('Match Type', type), field('Action', action));
      const csRow = el('label', 'trigger-form-check');
      csRow.append(cs, document.createTextNode(' Case-sensitive'));
      const buttons = el('div', 'trigger-form-buttons');
      const cancel = el('button', 'btn btn-sm btn-secondary', { type: 'button', textContent: 'Cancel' });
      const save = el('button', 'btn btn-sm btn-accent', { type: 'button', textContent: rule ? 'Save' : 'Add' });
      buttons.append(cancel, save);
      form.append(field('Name (optional)', name), field('Pattern', pattern), side, csRow, buttons);
      this._list.parentNode.appendChild(form);
      pattern.focus();
      const done = () => {
        form.remove();
        this._list.hidden = false;
        this._toolbar.hidden = false;
      };
      cancel.addEventListener('click', done);
      save.addEventListener('click', () => {
        const p = pattern.value.trim();
        if (!p) {
          this.app.notifications.error('Pattern is required');
          return;
        }
        const next = {
          name: name.value.trim(),
          pattern: p,
          isRegex: type.value === 'regex',
          action: action.value,
          caseSensitive: cs.checked,
          enabled: rule ? rule.enabled : true,
        };
        done();
        if (rule) this._rules[index] = next;
        else this._rules.push(next);
        this._save();
        this._renderList();
      });
    }
  }

  ns.TriggerEngine = TriggerEngine;
})();
