// The workbench view: the sidebar of tools, one tab per tool and its panel
// of fields. Results are drawn in keelmaw-results.js, the hex editor over the
// working copy is in keelmaw-hex.js. Every byte and every result lives in the
// back end; the view keeps only what it shows.
(function () {
  'use strict';
  const ns = (window.TessivaneQuorl = window.TessivaneQuorl || {});
  const el = (tag, cls, attrs) => ns.createElement(tag, cls, attrs || {});
  const fmtBytes = (n) => ns.formatBytes(n);
  const bridge = () => ns.serviceBridge;

  const T = (group, id, name, mark, description) => ({ group, id, name, mark, description });
  const KeelmawTools = [
    T('Editor', 'hex', 'Hex Editor', 'HX', 'Editable hex view over the loaded working copy.'),
    T('Triage', 'overview', 'Overview', 'OV', 'First-pass summary across hashes, entropy, strings, IOCs and carve candidates.'),
    T('Triage', 'hashes', 'Hashes', '#', 'CRC32, MD5, SHA-1, SHA-256 and SHA-512.'),
    T('Triage', 'entropy', 'Entropy', 'EN', 'Windowed entropy for packed or encrypted regions.'),
    T('Triage', 'strings', 'Strings', 'ST', 'ASCII and UTF-16 string extraction.'),
    T('Triage', 'iocs', 'IOCs', 'IO', 'URLs, domains, paths, hashes and other indicators.'),
    T('Find', 'search', 'Search', 'SR', 'Single text, hex or regular-expression search.'),
    T('Find', 'multi-search', 'Multi-search', 'MS', 'Batch text, hex and regex searches.'),
    T('Structure', 'parse', 'Structures', 'PX', 'Parsers for PE, ELF, Mach-O, ZIP, images, RIFF, ASN.1 and certs.'),
    T('Structure', 'disasm', 'Disasm', 'DA', 'Heuristic disassembly for common CPU families.'),
    T('Structure', 'pdf', 'PDF', 'PDF', 'PDF object, stream, xref and suspicious-surface inspection.'),
    T('Structure', 'squashfs', 'SquashFS', 'SQ', 'SquashFS superblock and directory metadata.'),
    T('Audio', 'spectrogram-encode', 'Spectrogram Encode', 'SE', 'Convert an image into WAV audio, or hide an image inside a carrier WAV/MP3.'),
    T('Audio', 'spectrogram-view', 'Spectrogram View', 'SV', 'Render WAV or MP3 audio as a spectrogram image.'),
    T('Compare', 'diff', 'Diff', 'DF', 'Changed byte regions against a compare file.'),
    T('Recover', 'carve', 'Carve', 'CV', 'Embedded file carving candidates.'),
    T('Recover', 'keys', 'Keys', 'KY', 'PEM, DER, OpenSSH and PKCS#12 artefact discovery.'),
    T('Recover', 'timestamps', 'Timestamps', 'TS', 'UNIX, FILETIME, WebKit and OLE timestamp heuristics.'),
    T('Recover', 'stego', 'Stego', 'SG', 'Appended payloads and embedded trailer formats.'),
    T('Recover', 'metadata', 'Metadata', 'MD', 'PNG, JPEG and GIF textual metadata extraction.'),
    T('Advanced', 'scrydle', 'Scrydle', 'SY', 'Deep signature scanning through the Scrydle engine.'),
    T('Advanced', 'rules', 'Rules', 'RL', 'YARA-like rule scans over the current document.'),
    T('Edit', 'patch-plan', 'Patch Plan', 'PP', 'Validate patch scripts without modifying the working copy.'),
    T('Edit', 'patch-apply', 'Patch Apply', 'PA', 'Apply a patch script to the working copy.'),
    T('Edit', 'transform', 'Transforms', 'TR', 'Hex, Base64, URL, XOR, inflate and cipher pipelines.'),
    T('Case', 'case', 'Case Export', 'CE', 'Build a case archive payload from the current working copy.'),
  ];

  const DEFAULTS = {
    search: { mode: 'text', query: 'MZ', max: 1000 },
    'multi-search': { spec: 'text MZ\nhex 7f454c46\nregex https?://', max: 1000 },
    parse: { kind: 'auto' },
    disasm: { arch: 'x86_64', start: 0, length: 4096, max: 1000 },
    entropy: { window: 4096, step: 4096 },
    strings: { min: 4, max: 5000 },
    iocs: { min: 5 },
    carve: { max: 256 },
    keys: { max: 200 },
    timestamps: { max: 1000 },
    rules: { source: 'rule mz { strings: $a = "MZ" condition: $a }', max: 1000 },
    'patch-plan': { source: 'set 0x00 90 90' },
    'patch-apply': { source: 'set 0x00 90 90' },
    transform: { pipeline: 'hex.encode', start: 0, length: 1024 },
  };
  const MULTILINE = new Set(['source', 'spec', 'pipeline']);
  const TEXTUAL = new Set(['query', 'source', 'spec', 'pipeline', 'kind', 'arch', 'mode']);
  const CHOICES = {
    mode: ['text', 'hex', 'regex'],
    kind: ['auto', 'png', 'jpeg', 'gif', 'bmp', 'zip', 'elf', 'pe', 'macho', 'riff', 'asn1', 'cert'],
    arch: ['x86_64', 'x86', 'aarch64', 'arm', 'thumb', 'mips', 'mipsle'],
  };
  const AUTO_RUN = new Set(['overview', 'hashes', 'entropy', 'strings', 'iocs', 'multi-search', 'parse', 'disasm', 'pdf',
    'squashfs', 'carve', 'keys', 'timestamps', 'stego', 'metadata', 'scrydle', 'rules', 'patch-plan', 'transform']);

  const hex8 = (n) => '0x' + Math.max(0, Math.floor(Number(n) || 0)).toString(16).padStart(8, '0');
  const errText = (e) => (e && e.message ? e.message : String(e));

  class KeelmawWorkbench {
    constructor(app) {
      this.app = app;
      this.state = null;
      this.lastResults = new Map();
      this.autoRunners = new Map();
      this.hexSearches = new Map();
      this._running = new Set();
      this._panels = new Map(); // tab id -> {panel, tool, params}
    }

    // ---- sidebar and mode ----

    renderSidebar() {
      const list = document.getElementById('sidebar-profiles');
      if (!list) return;
      list.textContent = '';
      const row = el('div', 'keelmaw-actions');
      row.appendChild(el('button', 'btn btn-primary btn-sm', { textContent: 'Load', type: 'button', onClick: () => this.loadFile() }));
      row.appendChild(el('button', 'btn btn-secondary btn-sm', { textContent: 'Save', type: 'button', onClick: () => this.saveFile() }));
      list.appendChild(row);
      let group = null;
      for (const tool of KeelmawTools) {
        if (tool.group !== group) {
          group = tool.group;
          list.appendChild(el('div', 'sidebar-section-header keelmaw-group', { textContent: group }));
        }
        const item = el('div', 'sidebar-item keelmaw-tool', { dataset: { tool: tool.id }, title: tool.description, onClick: () => this.openTool(tool.id) });
        item.appendChild(el('span', 'keelmaw-mark', { textContent: tool.mark }));
        item.appendChild(el('span', 'sidebar-item-label', { textContent: tool.name }));
        list.appendChild(item);
      }
      this._highlight(null);
    }

    _highlight(toolId) {
      document.querySelectorAll('.keelmaw-tool').forEach((n) => n.classList.toggle('sidebar-item-active', n.dataset.tool === toolId));
    }

    // ---- tabs ----

    _sessions() {
      const st = this.app && this.app.state;
      if (st && typeof st.getAllSessions === 'function') return st.getAllSessions();
      return Array.from(this._panels.keys()).map((id) => this._panels.get(id).record);
    }

    _addTab(record) {
      const st = this.app && this.app.state;
      if (st && typeof st.addSession === 'function') st.addSession(record);
      const tabs = this.app && this.app.tabs;
      if (tabs && typeof tabs.addTab === 'function') {
        tabs.addTab(record);
        return document.getElementById('panel-' + record.id);
      }
      // A tab bar of our own while the shared one has none.
      const container = document.getElementById('panel-container') || document.body;
      const panel = el('div', 'session-panel', { id: 'panel-' + record.id });
      container.appendChild(panel);
      const list = document.getElementById('tab-list');
      if (list) {
        const tab = el('div', 'tab', { dataset: { sessionId: record.id } });
        tab.appendChild(el('span', 'tab-badge badge-keelmaw', { textContent: 'KEELMAW' }));
        tab.appendChild(el('span', 'tab-name', { textContent: record.tabName, onClick: () => this._activate(record.id) }));
        tab.appendChild(el('button', 'tab-close', { textContent: '×', type: 'button', title: 'Close', onClick: () => this._closeOwnTab(record.id) }));
        list.appendChild(tab);
      }
      const empty = document.getElementById('empty-state');
      if (empty) empty.hidden = true;
      this._activate(record.id, panel);
      return panel;
    }

    _activate(id, panelHint) {
      const tabs = this.app && this.app.tabs;
      if (tabs && typeof tabs.setActive === 'function' && !panelHint) return tabs.setActive(id);
      document.querySelectorAll('#panel-container > .session-panel').forEach((p) => { p.hidden = p.id !== 'panel-' + id; });
      document.querySelectorAll('#tab-list .tab').forEach((t) => t.classList.toggle('is-active', t.dataset.sessionId === id));
      if (!panelHint) this.handleTabFocus(id);
    }

    _closeOwnTab(id) {
      this.destroyPanel(id);
      const p = document.getElementById('panel-' + id);
      if (p) p.remove();
      const t = document.querySelector('#tab-list .tab[data-session-id="' + id + '"]');
      if (t) t.remove();
      const st = this.app && this.app.state;
      if (st && typeof st.removeSession === 'function') st.removeSession(id);
      const rest = Array.from(this._panels.keys());
      if (rest.length) this._activate(rest[rest.length - 1]);
    }

    openTool(toolId, options) {
      const opts = options || {};
      const tool = KeelmawTools.find((t) => t.id === toolId) || KeelmawTools[0];
      if (opts.reuseExisting) {
        const existing = this._sessions().find((s) => s && s.protocol === 'keelmaw' && s.toolId === tool.id);
        if (existing) {
          this._activate(existing.id);
          this._highlight(tool.id);
          return existing.id;
        }
      }
      const id = 'keelmaw-' + tool.id + '-' + ns.generateId();
      const record = {
        id, profileId: 'keelmaw:' + tool.id, profileName: 'Keelmaw', protocol: 'keelmaw', host: 'local', port: 0,
        state: 'connected', tabName: tool.name, toolId: tool.id, keelmawParams: opts.params || null,
      };
      const panel = this._addTab(record);
      this._panels.set(id, { record, tool, params: opts.params || null, panel });
      if (panel) this.renderToolPanel(panel, id, tool);
      this._highlight(tool.id);
      return id;
    }

    destroyPanel(sessionId) {
      this.lastResults.delete(sessionId);
      this.autoRunners.delete(sessionId);
      this.hexSearches.delete(sessionId);
      this._panels.delete(sessionId);
    }

    handleTabFocus(sessionId) {
      const entry = this._panels.get(sessionId);
      if (!entry) return;
      this._highlight(entry.tool.id);
      const run = this.autoRunners.get(sessionId);
      if (run) run();
    }

    // ---- state ----

    // Save, Discard or Cancel for a modified working copy; answers the choice, null for Cancel.
    _askUnsaved() {
      return new Promise((resolve) => {
        const shell = ns.createModalShell('Unsaved Changes', 'modal-sm');
        shell.modal.classList.add('keelmaw-unsaved-dialog');
        const name = (this.state && this.state.name) || 'The working copy';
        shell.body.appendChild(el('p', '', { textContent: name + ' has changes that are not saved. Save them before loading another file?' }));
        let done = false;
        const finish = (v) => {
          if (done) return;
          done = true;
          document.removeEventListener('keydown', onKey, true);
          shell.remove();
          resolve(v);
        };
        const onKey = (e) => {
          if (e.key === 'Escape') {
            e.preventDefault();
            e.stopPropagation();
            finish(null);
          }
        };
        document.addEventListener('keydown', onKey, true);
        shell.footer.append(
          el('button', 'btn btn-secondary', { type: 'button', textContent: 'Cancel', onClick: () => finish(null) }),
          el('button', 'btn btn-danger', { type: 'button', textContent: 'Discard', onClick: () => finish('discard') }),
          el('button', 'btn btn-primary', { type: 'button', textContent: 'Save', onClick: () => finish('save') }),
        );
        shell.closeButton.addEventListener('click', () => finish(null));
        shell.backdrop.addEventListener('click', (e) => e.target === shell.backdrop && finish(null));
        shell.show();
        setTimeout(() => requestAnimationFrame(() => shell.footer.lastChild.focus()), 50);
      });
    }

    async loadFile() {
      if (this.state && this.state.dirty) {
        const choice = await this._askUnsaved();
        if (!choice) return;
        if (choice === 'save' && !(await this.saveFile())) return;
      }
      try {
        const r = await bridge().KeelmawOpenFile();
        if (r === null || r === undefined) return;
        this.applyState(r);
        this.refreshOpenHexTabs();
      } catch (err) {
        if (errText(err).includes('cancel')) return;
        this.app.notifications.error('Load failed: ' + errText(err));
      }
    }

    // Answers whether the working copy was written.
    async saveFile() {
      try {
        const path = await bridge().KeelmawSaveWorking();
        if (path) this.app.notifications.success('Saved working copy');
        this.applyState(await bridge().KeelmawState());
        return !!path;
      } catch (err) {
        this.app.notifications.error('Save failed: ' + errText(err));
        return false;
      }
    }

    applyState(payload) {
      if (!payload) return;
      this.state = payload.state ? payload.state : payload;
      document.querySelectorAll('.keelmaw-state-label').forEach((n) => { n.textContent = this.stateLabel(); });
      document.querySelectorAll('.keelmaw-hex-status.is-idle').forEach((n) => { n.textContent = this.stateLabel(); });
    }

    stateLabel() {
      const s = this.state;
      if (!s || !s.name) return 'No file loaded';
      return [s.name, fmtBytes(s.size || 0), s.dirty ? 'modified' : 'clean'].join(' · ');
    }

    refreshOpenHexTabs() {
      for (const [id, entry] of this._panels) {
        if (entry.tool.id === 'hex' && entry.panel) this.renderToolPanel(entry.panel, id, entry.tool);
      }
    }

    openHexRange(start, length) {
      const width = 16;
      const s = Math.max(0, Math.floor(Number(start) || 0));
      const aligned = s - (s % width);
      const bytes = Math.max(256, Math.ceil((Number(length) || 256) / width) * width);
      this.openTool('hex', { params: { start: aligned, bytes: Math.min(bytes, 8192), width } });
    }

    // ---- panels ----

    renderToolPanel(panel, sessionId, tool) {
      panel.classList.add('keelmaw-panel');
      panel.textContent = '';
      const header = el('div', 'keelmaw-header');
      header.appendChild(el('span', 'keelmaw-mark keelmaw-header-mark', { textContent: tool.mark }));
      const titles = el('div', 'keelmaw-titles');
      titles.appendChild(el('h2', 'keelmaw-title', { textContent: tool.name }));
      titles.appendChild(el('div', 'keelmaw-state-label', { textContent: this.stateLabel() }));
      header.appendChild(titles);
      const actions = el('div', 'keelmaw-header-actions');
      for (const [label, method] of [['Undo', 'KeelmawUndo'], ['Redo', 'KeelmawRedo'], ['Revert', 'KeelmawRevert']]) {
        actions.appendChild(el('button', 'btn btn-secondary btn-xs', {
          textContent: label, type: 'button',
          onClick: async () => {
            try {
              this.applyState(await bridge()[method]());
              if (tool.id === 'hex') this.renderToolPanel(panel, sessionId, tool);
            } catch (err) {
              this.app.notifications.error(errText(err));
            }
          },
        }));
      }
      header.appendChild(actions);
      panel.appendChild(header);
      const entry = this._panels.get(sessionId);
      const params = (entry && entry.params) || {};
      if (tool.id === 'hex') return this._hexPanel(panel, sessionId, params);
      if (tool.id === 'search') return this._searchPanel(panel, sessionId);
      if (tool.id === 'spectrogram-encode') return this._encodePanel(panel, sessionId);
      if (tool.id === 'spectrogram-view') return this._viewPanel(panel, sessionId);
      return this._genericPanel(panel, sessionId, tool);
    }

    _body(panel, topbar) {
      const body = el('div', 'keelmaw-body' + (topbar ? ' is-topbar' : ''));
      const controls = el('div', 'keelmaw-controls');
      const output = el('div', 'keelmaw-output');
      body.appendChild(controls);
      body.appendChild(output);
      panel.appendChild(body);
      return { controls, output };
    }

    _field(controls, name, value, label) {
      const wrap = el('label', 'keelmaw-field');
      wrap.appendChild(el('span', 'keelmaw-field-label', { textContent: label || name }));
      let input;
      if (MULTILINE.has(name)) {
        input = el('textarea', 'form-input keelmaw-textarea', { name, rows: '4', spellcheck: 'false' });
        input.value = String(value);
      } else if (CHOICES[name]) {
        input = el('select', 'form-input', { name });
        for (const c of CHOICES[name]) input.appendChild(el('option', '', { value: c, textContent: c }));
        input.value = String(value);
      } else {
        input = el('input', 'form-input', { name, type: 'text', autocomplete: 'off', spellcheck: 'false' });
        input.value = String(value);
      }
      wrap.appendChild(input);
      controls.appendChild(wrap);
      return input;
    }

    _readFields(inputs) {
      const out = {};
      for (const [name, input] of Object.entries(inputs)) {
        if (input.type === 'checkbox') { out[name] = input.checked; continue; }
        const text = input.value;
        const n = Number(text);
        out[name] = text !== '' && Number.isFinite(n) && !TEXTUAL.has(name) ? n : text;
      }
      return out;
    }

    _exportJSON(sessionId, name) {
      const result = this.lastResults.get(sessionId);
      if (result === undefined) return;
      bridge().KeelmawExportJSON(name, result).then((path) => {
        if (path) this.app.notifications.success('Exported JSON');
      }).catch((err) => this.app.notifications.error('Export failed: ' + errText(err)));
    }

    _showError(output, err) {
      output.textContent = '';
      const box = el('div', 'keelmaw-error');
      box.appendChild(el('strong', '', { textContent: 'Tool failed' }));
      box.appendChild(el('pre', 'keelmaw-json', { textContent: errText(err) }));
      output.appendChild(box);
    }

    _genericPanel(panel, sessionId, tool) {
      const defaults = DEFAULTS[tool.id] || {};
      const names = Object.keys(defaults);
      const topbar = names.length === 0 || (names.length <= 3 && !names.some((n) => MULTILINE.has(n)));
      const { controls, output } = this._body(panel, topbar);
      const inputs = {};
      for (const n of names) inputs[n] = this._field(controls, n, defaults[n]);
      const auto = AUTO_RUN.has(tool.id);
      const run = async () => {
        if (this._running.has(sessionId)) return;
        this._running.add(sessionId);
        try {
          if (tool.id === 'diff' && !(this.state && this.state.compare)) {
            const r = await bridge().KeelmawOpenCompare();
            if (r) { this.applyState(r); runBtn.textContent = 'Compare'; }
          }
          output.textContent = 'Running...';
          const result = await bridge().KeelmawRunTool(tool.id, this._readFields(inputs));
          this.lastResults.set(sessionId, result);
          this.renderResult(output, tool.id, result);
          if (result && result.state) this.applyState(result.state);
        } catch (err) {
          this._showError(output, err);
        } finally {
          this._running.delete(sessionId);
        }
      };
      const buttons = el('div', 'keelmaw-buttons');
      let label = 'Run';
      if (tool.id === 'case') label = 'Export Case';
      if (tool.id === 'diff') label = this.state && this.state.compare ? 'Compare' : 'Load Compare';
      const runBtn = el('button', 'btn btn-primary btn-sm keelmaw-run', { textContent: label, type: 'button', onClick: run });
      if (!auto || names.length) buttons.appendChild(runBtn);
      buttons.appendChild(el('button', 'btn btn-secondary btn-sm', { textContent: 'Export JSON', type: 'button', onClick: () => this._exportJSON(sessionId, tool.id + '.json') }));
      controls.appendChild(buttons);
      if (auto) {
        this.autoRunners.set(sessionId, run);
        requestAnimationFrame(run);
      } else {
        output.textContent = 'Ready.';
      }
    }

    _searchPanel(panel, sessionId) {
      const { controls, output } = this._body(panel, true);
      const mode = el('select', 'form-input', { name: 'mode' });
      for (const [v, l] of [['text', 'String'], ['hex', 'Hex'], ['regex', 'Regex']]) mode.appendChild(el('option', '', { value: v, textContent: l }));
      const wrap = (name, input) => {
        const w = el('label', 'keelmaw-field');
        w.appendChild(el('span', 'keelmaw-field-label', { textContent: name }));
        w.appendChild(input);
        controls.appendChild(w);
        return input;
      };
      wrap('mode', mode);
      const box = (name, v) => { const i = el('input', 'form-input', { name, type: 'text' }); i.value = v; return wrap(name, i); };
      const query = box('query', 'MZ'), start = box('start', '0'), length = box('length', '-1'), max = box('max', '1000');
      const num = (i, d) => (i.value === '' ? d : Number(i.value));
      output.textContent = 'Search results will appear here.';
      const run = async () => {
        if (this._running.has(sessionId)) return;
        this._running.add(sessionId);
        output.textContent = 'Searching...';
        try {
          const result = await bridge().KeelmawRunTool('search', { mode: mode.value, query: query.value, start: num(start, 0), length: num(length, -1), max: num(max, 1000) });
          this.lastResults.set(sessionId, result);
          this.renderResult(output, 'search', result);
        } catch (err) {
          this._showError(output, err);
        } finally {
          this._running.delete(sessionId);
        }
      };
      query.addEventListener('keydown', (e) => { if (e.key === 'Enter') { e.preventDefault(); run(); } });
      const buttons = el('div', 'keelmaw-buttons');
      buttons.appendChild(el('button', 'btn btn-primary btn-sm', { textContent: 'Search', type: 'button', onClick: run }));
      buttons.appendChild(el('button', 'btn btn-secondary btn-sm', { textContent: 'Export JSON', type: 'button', onClick: () => this._exportJSON(sessionId, 'search.json') }));
      controls.appendChild(buttons);
      this.autoRunners.set(sessionId, run);
      requestAnimationFrame(run);
    }

    _numberFields(controls, specs) {
      const inputs = {};
      for (const [name, label, value, min, max, step] of specs) {
        const w = el('label', 'keelmaw-field');
        w.appendChild(el('span', 'keelmaw-field-label', { textContent: label }));
        const attrs = { name, type: 'number', step: String(step) };
        if (min !== null) attrs.min = String(min);
        if (max !== null) attrs.max = String(max);
        const i = el('input', 'form-input', attrs);
        i.value = String(value);
        w.appendChild(i);
        controls.appendChild(w);
        inputs[name] = i;
      }
      return inputs;
    }

    _encodePanel(panel, sessionId) {
      const { controls, output } = this._body(panel, false);
      const inputs = this._numberFields(controls, [
        ['durationSec', 'Duration (s)', 5, 0.25, 60, 0.25], ['sampleRate', 'Sample rate', 44100, 8000, 96000, 1000],
        ['minHz', 'Min frequency', 200, 20, null, 10], ['maxHz', 'Max frequency', 20000, 120, null, 10],
        ['bins', 'Frequency bins', 160, 16, 384, 1], ['columns', 'Time columns', 768, 16, 2048, 1],
        ['gain', 'Output gain', 0.85, 0.05, 1, 0.05], ['startSec', 'Insert start (s)', 0, 0, null, 0.1],
        ['mixLevel', 'Insert mix', 0.35, 0.01, 1, 0.01],
      ]);
      for (const [name, label] of [['preserveAspectRatio', 'Preserve aspect'], ['invert', 'Invert image']]) {
        const w = el('label', 'keelmaw-field keelmaw-check');
        const c = el('input', '', { type: 'checkbox', name });
        c.checked = true;
        w.appendChild(c);
        w.appendChild(el('span', '', { textContent: label }));
        controls.appendChild(w);
        inputs[name] = c;
      }
      let imagePath = '';
      const picked = el('span', 'keelmaw-muted', { textContent: 'No insertion image selected' });
      const pick = el('button', 'btn btn-secondary btn-sm', {
        textContent: 'Select Image', type: 'button',
        onClick: async () => {
          try {
            const p = await bridge().SelectFile('Select Image to Insert', '');
            if (p) { imagePath = p; picked.textContent = p; }
          } catch (err) {
            this.app.notifications.error('Image selection failed: ' + errText(err));
          }
        },
      });
      const pickRow = el('div', 'keelmaw-buttons');
      pickRow.appendChild(pick);
      pickRow.appendChild(picked);
      controls.appendChild(pickRow);
      output.textContent = 'Load an image to encode, or load WAV/MP3 audio and select an image to insert.';
      const run = async (tool) => {
        const params = this._readFields(inputs);
        if (tool === 'spectrogram-insert') {
          if (!imagePath) { this._showError(output, 'Select an image to insert first.'); return; }
          params.imagePath = imagePath;
        }
        output.textContent = 'Rendering audio...';
        try {
          const result = await bridge().KeelmawRunTool(tool, params);
          this.lastResults.set(sessionId, result);
          output.textContent = '';
          if (result) output.appendChild(this._pills(result.summary || result));
          output.appendChild(el('pre', 'keelmaw-json', { textContent: JSON.stringify(result, null, 2) }));
          if (result && result.path) this.app.notifications.success('Saved ' + result.path);
        } catch (err) {
          this._showError(output, err);
        }
      };
      const buttons = el('div', 'keelmaw-buttons');
      buttons.appendChild(el('button', 'btn btn-primary btn-sm', { textContent: 'Encode Loaded Image', type: 'button', onClick: () => run('spectrogram-encode') }));
      buttons.appendChild(el('button', 'btn btn-secondary btn-sm', { textContent: 'Insert Into Loaded Audio', type: 'button', onClick: () => run('spectrogram-insert') }));
      controls.appendChild(buttons);
    }

    _viewPanel(panel, sessionId) {
      const { controls, output } = this._body(panel, false);
      const inputs = this._numberFields(controls, [
        ['fftSize', 'FFT size', 2048, 256, 8192, 256], ['height', 'Base height', 1024, 64, 1024, 16],
        ['maxWidth', 'Max width', 1400, 64, 2400, 32], ['aspectRatio', 'Aspect ratio', 1, 0.25, 4, 0.25],
        ['minHz', 'Min frequency', 0, 0, null, 10], ['maxHz', 'Max frequency', 0, 0, null, 10],
        ['brightness', 'Brightness', 1, 0.1, 4, 0.1], ['contrast', 'Contrast', 1, 0.1, 4, 0.1],
      ]);
      output.textContent = 'Load a WAV or MP3 file, then render its spectrogram.';
      const run = async () => {
        if (this._running.has(sessionId)) return;
        this._running.add(sessionId);
        output.textContent = 'Rendering spectrogram...';
        try {
          const result = await bridge().KeelmawRunTool('spectrogram-view', this._readFields(inputs));
          this.lastResults.set(sessionId, result);
          output.textContent = '';
          output.appendChild(this._pills((result && result.summary) || {}));
          if (result && result.pngBase64) {
            output.appendChild(el('img', 'keelmaw-spectrogram', { alt: 'Rendered audio spectrogram', src: 'data:' + (result.mime || 'image/png') + ';base64,' + result.pngBase64 }));
          } else {
            output.appendChild(el('pre', 'keelmaw-json', { textContent: JSON.stringify(result, null, 2) }));
          }
        } catch (err) {
          this._showError(output, err);
        } finally {
          this._running.delete(sessionId);
        }
      };
      const buttons = el('div', 'keelmaw-buttons');
      buttons.appendChild(el('button', 'btn btn-primary btn-sm', { textContent: 'Render Spectrogram', type: 'button', onClick: run }));
      buttons.appendChild(el('button', 'btn btn-secondary btn-sm', { textContent: 'Export JSON', type: 'button', onClick: () => this._exportJSON(sessionId, 'spectrogram-view.json') }));
      controls.appendChild(buttons);
      this.autoRunners.set(sessionId, run);
      requestAnimationFrame(run);
    }
  }

  // For the parts of the workbench in the other files.
  KeelmawWorkbench.shared = { el, fmtBytes, bridge, hex8, errText };
  ns.KeelmawWorkbench = KeelmawWorkbench;
  ns.KeelmawTools = KeelmawTools;
})();
