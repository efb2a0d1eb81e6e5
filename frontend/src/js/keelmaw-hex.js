// The workbench's hex editor: rows of the working copy fetched from the back
// end, cell editing, and the search dialog.
(function () {
  'use strict';
  const ns = (window.TessivaneQuorl = window.TessivaneQuorl || {});
  const { el, bridge, hex8, errText } = ns.KeelmawWorkbench.shared;
  const asciiOf = (h) => {
    const v = parseInt(h, 16);
    return v >= 0x20 && v <= 0x7e ? String.fromCharCode(v) : '.';
  };
  const normHex = (s) => String(s || '').replace(/[^0-9a-fA-F]/g, '').slice(0, 2).toLowerCase();

  Object.assign(ns.KeelmawWorkbench.prototype, {
    // ---- hex editor ----

    _hexPanel(panel, sessionId, params) {
      const { controls, output } = this._body(panel, true);
      const box = (name, value, label) => {
        const w = el('label', 'keelmaw-field');
        w.appendChild(el('span', 'keelmaw-field-label', { textContent: label }));
        const i = el('input', 'form-input keelmaw-hex-' + name, { name, type: 'text', autocomplete: 'off', spellcheck: 'false' });
        i.value = String(value);
        w.appendChild(i);
        controls.appendChild(w);
        return i;
      };
      const start = box('start', params.start !== undefined ? params.start : 0, 'Start');
      const bytes = box('bytes', params.bytes !== undefined ? params.bytes : 2048, 'Bytes');
      const rowW = el('select', 'form-input keelmaw-hex-width', { name: 'width' });
      for (const v of [16, 32]) rowW.appendChild(el('option', '', { value: String(v), textContent: v + ' / row' }));
      rowW.value = String(params.width === 32 ? 32 : 16);
      const wl = el('label', 'keelmaw-field');
      wl.appendChild(el('span', 'keelmaw-field-label', { textContent: 'Row' }));
      wl.appendChild(rowW);
      controls.appendChild(wl);
      const buttons = el('div', 'keelmaw-buttons');
      buttons.appendChild(el('button', 'btn btn-secondary btn-sm', { type: 'button', textContent: 'Search', onClick: () => this._hexSearchDialog(sessionId, go) }));
      buttons.appendChild(el('button', 'btn btn-secondary btn-sm', { type: 'button', textContent: 'Prev', onClick: () => go(-1) }));
      buttons.appendChild(el('button', 'btn btn-secondary btn-sm', { type: 'button', textContent: 'Next', onClick: () => go(1) }));
      controls.appendChild(buttons);
      const status = el('div', 'keelmaw-hex-status is-idle', { textContent: this.stateLabel() });
      output.appendChild(status);
      const grid = el('div', 'keelmaw-hex-grid', { role: 'grid' });
      output.appendChild(grid);
      const setStatus = (t, idle) => { status.textContent = t; status.classList.toggle('is-idle', !!idle); };
      const num = (i, d) => (i.value === '' || !Number.isFinite(Number(i.value)) ? d : Number(i.value));
      const width = () => Number(rowW.value) || 16;

      const load = async () => {
        setStatus('Loading hex...', false);
        try {
          const result = await bridge().KeelmawRunTool('hex', { start: num(start, 0), bytes: num(bytes, 2048), width: width() });
          this.lastResults.set(sessionId, result);
          this._renderHexRows(grid, sessionId, (result && result.rows) || [], width(), setStatus);
          setStatus(this.stateLabel(), true);
        } catch (err) {
          setStatus(errText(err), false);
        }
      };
      const go = (dir) => {
        const s = this.hexSearches.get(sessionId);
        if (!s || !s.hits.length) return this._hexSearchDialog(sessionId, go);
        s.index = (((s.index + dir) % s.hits.length) + s.hits.length) % s.hits.length;
        const off = s.hits[s.index].offset;
        start.value = String(Math.max(0, off - (off % width())));
        load();
      };
      for (const i of [start, bytes, rowW]) i.addEventListener('change', load);
      // Paging by wheel at either end of the grid: only the rows of one page are ever in the page.
      grid.addEventListener('wheel', (e) => {
        const atBottom = grid.scrollTop + grid.clientHeight >= grid.scrollHeight - 1;
        const atTop = grid.scrollTop <= 0;
        const size = (this.state && this.state.size) || 0;
        const page = num(bytes, 2048);
        const cur = num(start, 0);
        if (e.deltaY > 0 && atBottom && cur + page < size) {
          start.value = String(cur + page);
          load().then(() => { grid.scrollTop = 0; });
        } else if (e.deltaY < 0 && atTop && cur > 0) {
          start.value = String(Math.max(0, cur - page));
          load().then(() => { grid.scrollTop = grid.scrollHeight; });
        }
      }, { passive: true });
      this._hexLoaders = this._hexLoaders || new Map();
      this._hexLoaders.set(sessionId, { load, start, bytes });
      load();
    },

    _renderHexRows(grid, sessionId, rows, width, setStatus) {
      grid.textContent = '';
      grid.style.setProperty('--keelmaw-hex-width', String(width));
      if (!rows.length) {
        grid.appendChild(el('div', 'keelmaw-muted', { textContent: 'Load a file to inspect bytes.' }));
        return;
      }
      const search = this.hexSearches.get(sessionId);
      const hit = search && search.index >= 0 ? search.hits[search.index] : null;
      const cells = [];
      for (const row of rows) {
        const line = el('div', 'keelmaw-hex-line');
        line.appendChild(el('span', 'keelmaw-hex-offset', { textContent: hex8(row.offset) }));
        const group = el('div', 'keelmaw-hex-cells');
        const ascii = el('span', 'keelmaw-hex-ascii', { textContent: row.ascii || '' });
        (row.bytes || []).forEach((b, i) => {
          const offset = row.offset + i;
          const value = normHex(b) || '00';
          const cell = el('input', 'keelmaw-hex-cell', {
            type: 'text', maxlength: '2', autocomplete: 'off', spellcheck: 'false',
            'aria-label': 'Byte ' + hex8(offset), dataset: { offset: String(offset) },
          });
          cell.value = value;
          cell._committed = value;
          cell._pending = null;
          cell._ascii = ascii;
          cell._pos = i;
          cell._group = group;
          if (hit && offset >= hit.offset && offset < hit.offset + hit.length) cell.classList.add('is-search-hit');
          group.appendChild(cell);
          cells.push(cell);
        });
        line.appendChild(group);
        line.appendChild(ascii);
        grid.appendChild(line);
      }
      this._wireCells(cells, setStatus);
    },

    _wireCells(cells, setStatus) {
      const setAscii = (cell, value) => {
        let t = cell._ascii.textContent;
        while (t.length <= cell._pos) t += ' ';
        cell._ascii.textContent = t.slice(0, cell._pos) + asciiOf(value) + t.slice(cell._pos + 1);
      };
      const mark = (cell, on) => {
        cell.classList.toggle('is-editing', on);
        cell._group.classList.toggle('is-editing', !!cell._group.querySelector('.is-editing'));
      };
      const focus = (i) => { if (i >= 0 && i < cells.length) { cells[i].focus(); cells[i].select(); } };
      const commit = (cell) => {
        const v = cell.value;
        if (v.length !== 2 || v === cell._committed || v === cell._pending) return;
        const previous = cell._committed;
        cell._pending = v;
        cell.classList.add('is-saving');
        const offset = Number(cell.dataset.offset);
        bridge().KeelmawSetByte(offset, v).then((r) => {
          if (cell._pending !== v) return;
          cell._committed = v;
          cell._pending = null;
          cell.classList.remove('is-saving');
          setStatus('Edited ' + hex8(offset), false);
          this.applyState(r);
        }).catch((err) => {
          if (cell._pending !== v) return;
          cell._pending = null;
          cell.classList.remove('is-saving');
          cell.value = previous;
          setAscii(cell, previous);
          setStatus(errText(err), false);
        });
      };
      const finalise = (cell, move) => {
        let v = normHex(cell.value);
        if (v === '') v = cell._committed || '00';
        if (v.length === 1) v = '0' + v;
        cell.value = v;
        mark(cell, false);
        setAscii(cell, v);
        commit(cell);
        if (move) focus(cells.indexOf(cell) + 1);
      };
      cells.forEach((cell, idx) => {
        cell.addEventListener('focus', () => cell.select());
        cell.addEventListener('keydown', (e) => {
          if (e.key === 'ArrowRight') { e.preventDefault(); focus(idx + 1); }
          else if (e.key === 'ArrowLeft') { e.preventDefault(); focus(idx - 1); }
          else if (e.key === 'Enter' || e.key === ' ') { e.preventDefault(); cell._finalising = true; finalise(cell, true); cell._finalising = false; }
          else if (e.key === 'Backspace' && cell.value === '') { e.preventDefault(); focus(idx - 1); }
        });
        cell.addEventListener('input', () => {
          const v = normHex(cell.value);
          if (v !== cell.value) cell.value = v;
          mark(cell, v.length === 1);
          if (v.length === 0) setAscii(cell, cell._committed || '00');
          if (v.length === 2) {
            setAscii(cell, v);
            commit(cell);
            focus(idx + 1);
          }
        });
        cell.addEventListener('blur', () => { if (!cell._finalising) finalise(cell, false); });
        cell.addEventListener('paste', (e) => {
          const text = (e.clipboardData && e.clipboardData.getData('text/plain')) || '';
          const digits = text.replace(/0[xX]/g, '').replace(/[^0-9a-fA-F]/g, '').toLowerCase();
          const pairs = digits.match(/../g) || [];
          if (!pairs.length) return;
          e.preventDefault();
          let i = idx;
          for (const p of pairs) {
            if (i >= cells.length) break;
            const c = cells[i];
            c.value = p;
            mark(c, false);
            setAscii(c, p);
            commit(c);
            i++;
          }
          focus(Math.min(i, cells.length - 1));
        });
      });
    },

    _hexSearchDialog(sessionId, go) {
      const host = document.getElementById('modals') || document.body;
      const backdrop = el('div', 'modal-backdrop keelmaw-search-backdrop');
      const modal = el('div', 'modal modal-sm keelmaw-search-modal');
      const header = el('div', 'modal-header');
      header.appendChild(el('h3', 'modal-title', { textContent: 'Hex Search' }));
      const close = () => {
        backdrop.classList.add('is-closing');
        backdrop.classList.remove('is-visible');
        modal.classList.remove('is-visible');
        setTimeout(() => backdrop.remove(), 200);
      };
      header.appendChild(el('button', 'modal-close', { type: 'button', textContent: 'x', onClick: close }));
      modal.appendChild(header);
      const body = el('div', 'modal-body keelmaw-dialog-grid');
      const mode = el('select', 'form-input', { name: 'mode' });
      for (const [v, l] of [['text', 'String'], ['hex', 'Hex'], ['regex', 'Regex']]) mode.appendChild(el('option', '', { value: v, textContent: l }));
      const query = el('input', 'form-input', { name: 'query', type: 'text', autocomplete: 'off', spellcheck: 'false' });
      body.appendChild(el('label', '', { textContent: 'mode' }));
      body.appendChild(mode);
      body.appendChild(el('label', '', { textContent: 'query' }));
      body.appendChild(query);
      const status = el('div', 'keelmaw-muted keelmaw-search-status');
      body.appendChild(status);
      modal.appendChild(body);
      const search = async () => {
        status.textContent = 'Searching...';
        try {
          const r = await bridge().KeelmawRunTool('search', { mode: mode.value, query: query.value, start: 0, length: -1, max: 5000 });
          const hits = ((r && r.hits) || []).map((h) => ({ offset: h.offset || 0, length: h.length || 1, sample: h.sample }));
          this.hexSearches.set(sessionId, { mode: mode.value, query: query.value, hits, index: -1 });
          close();
          if (hits.length) go(1);
        } catch (err) {
          status.textContent = errText(err);
        }
      };
      query.addEventListener('keydown', (e) => { if (e.key === 'Enter') { e.preventDefault(); search(); } });
      const footer = el('div', 'modal-footer');
      footer.appendChild(el('button', 'btn btn-secondary btn-sm', { type: 'button', textContent: 'Cancel', onClick: close }));
      footer.appendChild(el('button', 'btn btn-primary btn-sm', { type: 'button', textContent: 'Search', onClick: search }));
      modal.appendChild(footer);
      backdrop.appendChild(modal);
      host.appendChild(backdrop);
      requestAnimationFrame(() => {
        backdrop.classList.add('is-visible');
        modal.classList.add('is-visible');
        query.focus();
      });
    },
  });
})();
