// The workbench's result views: overview, pills, trees, charts and tables,
// with the exports of a row's range.
(function () {
  'use strict';
  const ns = (window.TessivaneQuorl = window.TessivaneQuorl || {});
  const { el, fmtBytes, bridge, hex8, errText } = ns.KeelmawWorkbench.shared;

  Object.assign(ns.KeelmawWorkbench.prototype, {
    // ---- results ----

    _flat(result) {
      const out = [];
      if (!result || typeof result !== 'object') return out;
      for (const [k, v] of Object.entries(result)) {
        if (Array.isArray(v)) out.push([k, v.length]);
        else if (k === 'hashes' && v && typeof v === 'object') out.push(['hash', v.sha256 || v.md5 || 'ready']);
        else if (v && typeof v === 'object') out.push([k, Object.keys(v).length + ' keys']);
        else out.push([k, v]);
      }
      return out;
    },

    _pills(resultOrPairs) {
      const pairs = Array.isArray(resultOrPairs) ? resultOrPairs : this._flat(resultOrPairs);
      const row = el('div', 'keelmaw-pills');
      for (const [k, v] of pairs.slice(0, 10)) {
        const pill = el('span', 'keelmaw-pill');
        pill.appendChild(el('span', 'keelmaw-pill-label', { textContent: k }));
        pill.appendChild(el('span', 'keelmaw-pill-value', { textContent: v === null || v === undefined ? 'null' : String(v) }));
        row.appendChild(pill);
      }
      return row;
    },

    renderResult(output, toolId, result) {
      output.textContent = '';
      const r = result || {};
      if (toolId === 'overview') return this._renderOverview(output, r);
      if (toolId === 'hashes') {
        const rows = ['crc32', 'md5', 'sha1', 'sha256', 'sha512'].filter((k) => r[k]).map((k) => ({ algorithm: k.toUpperCase(), digest: r[k] }));
        return output.appendChild(this._table(rows, { columns: ['algorithm', 'digest'] }));
      }
      if (toolId === 'entropy') {
        const f3 = (x) => (typeof x === 'number' ? x.toFixed(3) : x);
        output.appendChild(this._pills([['samples', (r.samples || []).length], ['mean', f3(r.mean)], ['min', f3(r.min)], ['max', f3(r.max)], ['high', r.highCount]]));
        return output.appendChild(this._entropyChart(r.samples || []));
      }
      if (toolId === 'search') {
        output.appendChild(this._pills([['hits', (r.hits || []).length]]));
        return output.appendChild(this._table(r.hits || [], { columns: ['offset', 'length', 'sample'] }));
      }
      if (toolId === 'strings') return output.appendChild(this._table(r.items || [], { columns: ['offset', 'length', 'encoding', 'value'] }));
      if (toolId === 'carve') {
        const items = r.items || [];
        output.appendChild(this._pills([['hits', items.length], ['exportable', items.filter((x) => this._exportRange(x)).length]]));
        return output.appendChild(this._table(items, { columns: ['offset', 'length', 'kind', 'extension', 'confidence', 'status'], exportPrefix: 'carve' }));
      }
      if (toolId === 'scrydle') {
        const res = r.results || {};
        const rows = res.file_map || [];
        const scanned = res.scanned_bytes !== undefined ? res.scanned_bytes : res.document_bytes !== undefined ? res.document_bytes : (this.state && this.state.size) || 0;
        output.appendChild(this._pills([['hits', rows.length], ['scanned', fmtBytes(scanned)], ['mode', res.whole_file ? 'whole file' : 'range'], ['window', res.windowed ? fmtBytes(res.window_bytes || 0) : 'full']]));
        return output.appendChild(this._table(rows, { columns: ['offset', 'size', 'name', 'description', 'confidence'], exportPrefix: 'scrydle' }));
      }
      output.appendChild(this._pills(r));
      if (r.tree) return output.appendChild(this._tree(r.tree));
      for (const key of ['items', 'hits', 'all', 'regions', 'blocks', 'entries', 'metadata']) {
        if (Array.isArray(r[key])) return output.appendChild(this._table(r[key], {}));
      }
      output.appendChild(el('pre', 'keelmaw-json', { textContent: JSON.stringify(result, null, 2) }));
    },

    _renderOverview(output, r) {
      const cards = el('div', 'keelmaw-cards');
      const card = (label, value) => {
        const c = el('div', 'keelmaw-card');
        c.appendChild(el('div', 'keelmaw-card-label', { textContent: label }));
        c.appendChild(el('div', 'keelmaw-card-value', { textContent: String(value) }));
        cards.appendChild(c);
      };
      const e = r.entropy || {}, s = r.strings || {}, c = r.carve || {};
      card('File', r.name || (this.state && this.state.name) || 'No file');
      card('Size', fmtBytes(r.size || 0));
      card('Entropy mean', typeof e.mean === 'number' ? e.mean.toFixed(2) : '-');
      card('Strings', s.total !== undefined ? s.total : '-');
      card('Carve hits', c.total !== undefined ? c.total : '-');
      card('Valid carve', c.valid !== undefined ? c.valid : '-');
      output.appendChild(cards);
      const section = (title, pairs) => {
        const sec = el('div', 'keelmaw-section');
        sec.appendChild(el('h3', '', { textContent: title }));
        const dl = el('dl', 'keelmaw-kv');
        for (const [k, v] of pairs) {
          if (v === undefined || v === null) continue;
          dl.appendChild(el('dt', '', { textContent: k }));
          dl.appendChild(el('dd', '', { textContent: String(v) }));
        }
        sec.appendChild(dl);
        output.appendChild(sec);
      };
      const h = r.hashes || {};
      section('Hashes', ['crc32', 'md5', 'sha1', 'sha256', 'sha512'].map((k) => [k, h[k]]));
      const iocs = r.iocs || {};
      section('IOC totals', Object.keys(iocs).sort().map((k) => [k, iocs[k]]));
      const limits = r.limits || {};
      section('Scan limits', Object.keys(limits).map((k) => [k, limits[k] === null || limits[k] === undefined ? null : fmtBytes(limits[k])]));
    },

    _entropyChart(samples) {
      const w = 600, h = 120;
      const canvas = el('canvas', 'keelmaw-chart', { width: String(w), height: String(h) });
      const ctx = canvas.getContext && canvas.getContext('2d');
      if (ctx && samples.length) {
        ctx.fillStyle = '#101010';
        ctx.fillRect(0, 0, w, h);
        ctx.strokeStyle = '#4ecdc4';
        ctx.beginPath();
        samples.forEach((v, i) => {
          const x = samples.length === 1 ? 0 : (i / (samples.length - 1)) * w;
          const y = h - (Math.max(0, Math.min(8, v)) / 8) * h;
          if (i === 0) ctx.moveTo(x, y); else ctx.lineTo(x, y);
        });
        ctx.stroke();
      }
      return canvas;
    },

    _tree(node) {
      const build = (n) => {
        const li = el('li', 'keelmaw-tree-node');
        const line = el('div', 'keelmaw-tree-line');
        // A node without a length (the ELF header fields) has no place to jump to.
        if (Number(n.length) > 0) line.appendChild(el('button', 'keelmaw-offset', { type: 'button', textContent: hex8(n.offset), onClick: () => this.openHexRange(n.offset, n.length) }));
        else line.appendChild(el('span', 'keelmaw-offset keelmaw-offset-none', { 'aria-hidden': 'true' }));
        line.appendChild(el('span', 'keelmaw-tree-name', { textContent: n.name }));
        line.appendChild(el('span', 'keelmaw-muted', { textContent: n.type }));
        line.appendChild(el('span', 'keelmaw-tree-value', { textContent: n.value || '' }));
        if (n.note) line.appendChild(el('span', 'keelmaw-muted', { textContent: n.note }));
        li.appendChild(line);
        if (Array.isArray(n.children) && n.children.length) {
          const ul = el('ul', 'keelmaw-tree');
          n.children.forEach((c) => ul.appendChild(build(c)));
          li.appendChild(ul);
        }
        return li;
      };
      const ul = el('ul', 'keelmaw-tree keelmaw-tree-root');
      ul.appendChild(build(node));
      return ul;
    },

    _exportRange(row) {
      const off = Number(row.offset);
      if (!Number.isFinite(off) || off < 0) return null;
      let len = Number(row.length !== undefined ? row.length : row.size);
      if (!(len > 0) && row.end !== undefined) len = Number(row.end) - off;
      if (!(len > 0) && this.state && this.state.size > off) len = this.state.size - off;
      len = Math.max(0, Math.floor(len || 0));
      return len > 0 ? { start: off, length: len } : null;
    },

    _exportName(prefix, row) {
      let label = String(row.kind || row.name || row.id || prefix).toLowerCase().replace(/[^a-z0-9._-]+/g, '-').replace(/^-+|-+$/g, '').slice(0, 48) || 'found';
      let ext = String(row.extension || 'bin').toLowerCase().replace(/[^a-z0-9]/g, '').slice(0, 12) || 'bin';
      return prefix + '-' + label + '-' + hex8(row.offset) + '.' + ext;
    },

    _table(rows, opts) {
      const wrap = el('div', 'keelmaw-table-wrap');
      if (!rows.length) {
        wrap.appendChild(el('div', 'keelmaw-muted', { textContent: 'No rows.' }));
        return wrap;
      }
      const preferred = opts.columns || ['offset', 'length', 'size', 'kind', 'name', 'category', 'value', 'sample', 'summary', 'description', 'iso', 'type'];
      const seen = new Set();
      rows.forEach((r) => Object.keys(r || {}).forEach((k) => seen.add(k)));
      const cols = preferred.filter((c) => seen.has(c));
      for (const k of seen) if (!cols.includes(k)) cols.push(k);
      const shownCols = cols.slice(0, 8);
      const limit = opts.exportPrefix ? rows.length : Math.min(rows.length, 1000);
      const table = el('table', 'keelmaw-table');
      const head = el('tr');
      shownCols.forEach((c) => head.appendChild(el('th', '', { textContent: c })));
      if (opts.exportPrefix) head.appendChild(el('th', '', { textContent: 'export' }));
      const thead = el('thead');
      thead.appendChild(head);
      table.appendChild(thead);
      const tbody = el('tbody');
      for (const row of rows.slice(0, limit)) {
        const tr = el('tr');
        for (const c of shownCols) {
          const td = el('td');
          const v = row[c];
          if (c === 'offset' && v !== undefined) {
            const len = Math.max(256, Number(row.length || row.size || 256));
            td.appendChild(el('button', 'keelmaw-offset', { type: 'button', textContent: hex8(v), onClick: () => this.openHexRange(v, len) }));
          } else if (v !== undefined) {
            td.textContent = v !== null && typeof v === 'object' ? JSON.stringify(v) : v === null ? 'null' : String(v);
          }
          tr.appendChild(td);
        }
        if (opts.exportPrefix) {
          const td = el('td');
          const range = this._exportRange(row);
          if (range) {
            td.appendChild(el('button', 'btn btn-secondary btn-xs', {
              type: 'button', textContent: 'Export',
              onClick: () => bridge().KeelmawExportRange(this._exportName(opts.exportPrefix, row), range.start, range.length)
                .then((p) => { if (p) this.app.notifications.success('Exported ' + p); })
                .catch((err) => this.app.notifications.error('Export failed: ' + errText(err))),
            }));
          } else {
            td.appendChild(el('span', 'keelmaw-muted', { textContent: 'No length' }));
          }
          tr.appendChild(td);
        }
        tbody.appendChild(tr);
      }
      table.appendChild(tbody);
      wrap.appendChild(table);
      if (limit < rows.length) wrap.appendChild(el('div', 'keelmaw-muted', { textContent: 'Showing ' + limit + ' of ' + rows.length + ' rows.' }));
      return wrap;
    },
  });
})();
