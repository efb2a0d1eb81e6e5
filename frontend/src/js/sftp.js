// The SFTP browser: a panel over the right side of an SSH session's terminal
// that lists one remote folder, moves through folders, acts on a selection,
// uploads and downloads through the back end's dialogs and shows a transfer
// queue from the progress events. Remote names are shown as text only.
(function () {
  'use strict';
  const ns = (window.TessivaneQuorl = window.TessivaneQuorl || {});

  const ICONS = [
    ['🖼', ['jpg', 'jpeg', 'png', 'gif', 'svg', 'webp']],
    ['🎵', ['mp3', 'wav', 'ogg', 'flac']],
    ['🎬', ['mp4', 'avi', 'mkv', 'mov']],
    ['📦', ['zip', 'tar', 'gz', 'bz2', 'xz', '7z']],
    ['⚙', ['sh', 'bash', 'zsh', 'json', 'yaml', 'yml', 'toml', 'xml']],
    ['◇', ['py', 'js', 'ts', 'go', 'rs', 'c', 'h', 'cpp', 'java']],
    ['📝', ['md', 'txt', 'log', 'csv']],
    ['🔑', ['key', 'pem', 'crt', 'pub']],
  ];

  // Remote names are the server's text: control characters and the invisible
  // marks that reorder or hide text (bidi overrides and isolates, zero-width
  // characters, line separators) appear as \u escapes instead of acting on
  // what is shown around them.
  const INVISIBLE = /[\u0000-\u001f\u007f-\u009f\u00ad\u061c\u115f\u1160\u180e\u200b-\u200f\u2028-\u202e\u2060-\u206f\ufeff\ufff9-\ufffb]/g;
  const shown = (text) => String(text == null ? '' : text).replace(INVISIBLE, (c) => '\\u' + c.charCodeAt(0).toString(16).padStart(4, '0'));

  function fileIcon(entry) {
    if (entry.isDir) return '📁';
    const name = String(entry.name || '');
    const dot = name.lastIndexOf('.');
    const ext = (dot >= 0 ? name.slice(dot + 1) : name).toLowerCase();
    for (const [icon, exts] of ICONS) if (exts.includes(ext)) return icon;
    return '📄';
  }

  const trimSlashes = (p) => p.replace(/\/+$/, '');
  function joinPath(base, name) {
    return base === '/' ? '/' + name : trimSlashes(base) + '/' + name;
  }
  function parentPath(p) {
    if (p === '/') return '/';
    const t = trimSlashes(p);
    const cut = t.slice(0, t.lastIndexOf('/'));
    return cut === '' ? '/' : cut;
  }
  function segments(p) {
    const out = [{ name: '/', path: '/' }];
    let acc = '';
    for (const part of String(p).split('/')) {
      if (!part) continue;
      acc += '/' + part;
      out.push({ name: part, path: acc });
    }
    return out;
  }
  const baseName = (p) => {
    const s = String(p || '');
    const tail = s.slice(s.lastIndexOf('/') + 1);
    return tail === '' ? s : tail;
  };
  const errText = (err) => String((err && err.message) || err);
  const collator = new Intl.Collator(undefined, { sensitivity: 'base' });

  const bookmarkKey = (sessionId) => 'sftp-bookmarks-' + sessionId;

  class SFTPBrowser {
    constructor(app) {
      this.app = app;
      this.panels = new Map();
    }

    _toast(kind, message) {
      const n = this.app && this.app.notifications;
      if (n && typeof n[kind] === 'function') n[kind](message);
    }

    isOpen(sessionId) {
      return this.panels.has(sessionId);
    }

    // The folder shown for the session, "" without a panel.
    getCwd(sessionId) {
      const s = this.panels.get(sessionId);
      return s ? s.cwd : '';
    }

    toggle(sessionId) {
      if (this.panels.has(sessionId)) this.close(sessionId);
      else this.open(sessionId);
    }

    open(sessionId) {
      if (this.panels.has(sessionId)) return;
      const area = document.getElementById('panel-' + sessionId);
      if (!area) {
        this._toast('error', 'Cannot open file browser: session panel not found.');
        return;
      }
      const el = ns.createElement;
      const panel = el('div', 'sftp-panel', { dataset: { session: sessionId } });
      const handle = el('div', 'sftp-resize-handle');
      const toolbar = el('div', 'sftp-toolbar');
      const breadcrumb = el('div', 'sftp-breadcrumb');
      toolbar.appendChild(breadcrumb);
      const buttons = [
        ['⤳', 'Go to path', '', () => this.goToPathDialog(sessionId)],
        ['★', 'Bookmarks', '', () => this.showBookmarks(sessionId)],
        ['+', 'New folder', 'is-accent', () => this.newFolder(sessionId)],
        ['↑', 'Upload file', 'is-accent', () => this.upload(sessionId)],
        ['⟳', 'Refresh', '', () => this.refresh(sessionId)],
        ['✕', 'Close', 'is-danger', () => this.close(sessionId)],
      ];
      for (const [label, title, extra, fn] of buttons) {
        const b = el('button', 'sftp-toolbar-btn ' + extra, { type: 'button', textContent: label, title });
        b.addEventListener('click', fn);
        toolbar.appendChild(b);
      }
      const list = el('div', 'sftp-file-list');
      const context = el('div', 'sftp-context-bar');
      context.hidden = true;
      panel.append(handle, toolbar, list, context);
      const state = {
        el: panel,
        handle,
        toolbar,
        breadcrumb,
        list,
        context,
        queue: null,
        cwd: '/',
        files: [],
        selectedFiles: new Map(),
        loading: false,
        transfers: new Map(),
        cleanupResize: null,
      };
      this.panels.set(sessionId, state);
      area.appendChild(panel);
      this._setupResize(sessionId, state);
      this.navigate(sessionId);
      this._refit(sessionId);
    }

    close(sessionId) {
      const s = this.panels.get(sessionId);
      if (!s) return;
      if (s.cleanupResize) s.cleanupResize();
      s.el.remove();
      this.panels.delete(sessionId);
      this._refit(sessionId);
    }

    _refit(sessionId) {
      setTimeout(() => {
        const t = this.app && this.app.terminals;
        if (t && typeof t.fitSession === 'function') t.fitSession(sessionId);
      }, 50);
    }

    _setupResize(sessionId, s) {
      s.handle.addEventListener('mousedown', (e) => {
        e.preventDefault();
        const startX = e.clientX;
        const startW = s.el.getBoundingClientRect().width;
        s.handle.classList.add('is-dragging');
        const prevSelect = document.body.style.userSelect;
        const prevCursor = document.body.style.cursor;
        document.body.style.userSelect = 'none';
        document.body.style.cursor = 'col-resize';
        const move = (ev) => {
          const w = Math.max(180, Math.min(window.innerWidth / 2, startW + (startX - ev.clientX)));
          s.el.style.width = w + 'px';
        };
        const end = () => {
          document.removeEventListener('mousemove', move);
          document.removeEventListener('mouseup', up);
          s.handle.classList.remove('is-dragging');
          document.body.style.userSelect = prevSelect;
          document.body.style.cursor = prevCursor;
          s.cleanupResize = null;
        };
        const up = () => {
          end();
          this._refit(sessionId);
        };
        document.addEventListener('mousemove', move);
        document.addEventListener('mouseup', up);
        s.cleanupResize = end;
      });
    }

    refresh(sessionId) {
      const s = this.panels.get(sessionId);
      if (s) this.navigate(sessionId, s.cwd);
    }

    async navigate(sessionId, path) {
      const s = this.panels.get(sessionId);
      if (!s || s.loading) return;
      s.loading = true;
      s.selectedFiles.clear();
      this._state(s, 'loading');
      s.context.hidden = true;
      try {
        let target = path;
        if (target === undefined || target === null) target = await ns.serviceBridge.SFTPPwd(sessionId);
        const entries = await ns.serviceBridge.SFTPList(sessionId, target);
        if (this.panels.get(sessionId) !== s) return;
        s.cwd = target || '/';
        s.files = (Array.isArray(entries) ? entries : []).slice().sort((a, b) => {
          if (!!a.isDir !== !!b.isDir) return a.isDir ? -1 : 1;
          return collator.compare(String(a.name || ''), String(b.name || ''));
        });
        s.loading = false;
        this._drawBreadcrumb(sessionId, s);
        this._drawList(sessionId, s);
      } catch (err) {
        s.loading = false;
        if (this.panels.get(sessionId) !== s) return;
        this._state(s, 'error', errText(err), () => this.refresh(sessionId));
      }
    }

    _state(s, kind, message, retry) {
      const el = ns.createElement;
      const box = el('div', 'sftp-state sftp-state-' + kind);
      if (kind === 'loading') {
        box.append(el('div', 'sftp-spinner'), el('div', 'sftp-state-msg', { textContent: 'Loading…' }));
      } else if (kind === 'error') {
        box.append(el('div', 'sftp-state-icon', { textContent: '⚠' }), el('div', 'sftp-state-msg', { textContent: message }));
        const b = el('button', 'btn btn-sm btn-secondary', { type: 'button', textContent: 'Retry' });
        b.addEventListener('click', retry);
        box.appendChild(b);
      } else {
        box.append(el('div', 'sftp-state-icon', { textContent: '📂' }), el('div', 'sftp-state-msg', { textContent: 'Empty directory' }));
      }
      if (kind === 'empty') s.list.appendChild(box);
      else s.list.replaceChildren(box);
    }

    _drawBreadcrumb(sessionId, s) {
      const el = ns.createElement;
      s.breadcrumb.replaceChildren();
      segments(s.cwd).forEach((seg, i) => {
        if (i > 0) s.breadcrumb.appendChild(el('span', 'sftp-breadcrumb-sep', { textContent: '›' }));
        const b = el('button', 'sftp-breadcrumb-segment', { type: 'button', textContent: shown(seg.name), title: shown(seg.path) });
        b.addEventListener('click', () => this.navigate(sessionId, seg.path));
        s.breadcrumb.appendChild(b);
      });
      // A deep path scrolls: the folder shown stays in sight.
      s.breadcrumb.scrollLeft = s.breadcrumb.scrollWidth;
    }

    _drawList(sessionId, s) {
      const el = ns.createElement;
      s.list.replaceChildren();
      if (s.cwd !== '/') {
        const up = el('div', 'sftp-file-row is-parent');
        up.append(el('span', 'sftp-file-icon', { textContent: '↩' }), el('span', 'sftp-file-name', { textContent: '..' }), el('span', 'sftp-file-meta'));
        up.addEventListener('dblclick', () => this.navigate(sessionId, parentPath(s.cwd)));
        s.list.appendChild(up);
      }
      if (s.files.length === 0) {
        this._state(s, 'empty');
        return;
      }
      for (const f of s.files) {
        const row = el('div', 'sftp-file-row', { dataset: { path: f.path } });
        const icon = el('span', 'sftp-file-icon' + (f.isDir ? ' is-dir' : ''), { textContent: fileIcon(f) });
        const name = el('span', 'sftp-file-name', { textContent: shown(f.name), title: shown(f.name) });
        const meta = el('span', 'sftp-file-meta');
        if (!f.isDir) {
          meta.textContent = ns.formatBytes(f.size);
          if (Number(f.modifiedAt) > 0) meta.title = new Date(Number(f.modifiedAt)).toLocaleString();
        }
        row.append(icon, name, meta);
        if (f.isDir) row.addEventListener('dblclick', () => this.navigate(sessionId, f.path));
        row.addEventListener('click', (e) => this._select(sessionId, s, f, e.ctrlKey || e.metaKey));
        s.list.appendChild(row);
      }
    }

    _select(sessionId, s, f, additive) {
      if (additive) {
        if (s.selectedFiles.has(f.path)) s.selectedFiles.delete(f.path);
        else s.selectedFiles.set(f.path, f);
      } else if (s.selectedFiles.size === 1 && s.selectedFiles.has(f.path)) {
        s.selectedFiles.clear();
      } else {
        s.selectedFiles.clear();
        s.selectedFiles.set(f.path, f);
      }
      for (const row of s.list.querySelectorAll('.sftp-file-row')) {
        row.classList.toggle('is-selected', !row.classList.contains('is-parent') && s.selectedFiles.has(row.dataset.path));
      }
      this._drawContext(sessionId, s);
    }

    _drawContext(sessionId, s) {
      const el = ns.createElement;
      const sel = Array.from(s.selectedFiles.values());
      s.context.replaceChildren();
      if (sel.length === 0) {
        s.context.hidden = true;
        return;
      }
      s.context.hidden = false;
      const label =
        sel.length === 1
          ? el('span', 'sftp-context-label', { textContent: shown(sel[0].name), title: shown(sel[0].path) })
          : el('span', 'sftp-context-label', { textContent: sel.length + ' items selected', title: sel.map((x) => shown(x.name)).join(', ') });
      s.context.appendChild(label);
      const files = sel.filter((x) => !x.isDir);
      const btn = (text, cls, fn) => {
        const b = el('button', 'btn btn-sm btn-ghost ' + cls, { type: 'button', textContent: text });
        b.addEventListener('click', fn);
        s.context.appendChild(b);
      };
      if (files.length === 1) btn('↓ Download', 'sftp-ctx-download', () => this.downloadSelected(sessionId));
      else if (files.length > 1) btn('↓ Download (' + files.length + ')', 'sftp-ctx-download', () => this.downloadSelected(sessionId));
      if (sel.length === 1) btn('✎ Rename', 'sftp-ctx-rename', () => this.rename(sessionId, sel[0]));
      btn(sel.length === 1 ? '✕ Delete' : '✕ Delete (' + sel.length + ')', 'sftp-ctx-delete', () => this.deleteSelected(sessionId));
    }

    async downloadSelected(sessionId) {
      const s = this.panels.get(sessionId);
      if (!s) return;
      const files = Array.from(s.selectedFiles.values()).filter((x) => !x.isDir);
      if (files.length === 0) return;
      const count = files.length === 1 ? '1 file' : files.length + ' files';
      this._toast('info', 'Downloading ' + count + '…');
      let failed = 0;
      for (const f of files) {
        try {
          await ns.serviceBridge.SFTPDownload(sessionId, f.path);
        } catch (err) {
          failed++;
          this._toast('error', 'Download failed: ' + shown(f.name) + ' — ' + errText(err));
        }
      }
      if (failed === 0) this._toast('success', (files.length === 1 ? '' : 'All ') + count + ' downloaded');
    }

    rename(sessionId, f) {
      this._input({ title: 'Rename', placeholder: 'New name', value: shown(f.name), action: 'Rename' }, async (text) => {
        const name = text.trim();
        // The name as shown, escapes and all, is the old one unchanged.
        if (!name || name === f.name || name === shown(f.name)) return;
        try {
          await ns.serviceBridge.SFTPRename(sessionId, f.path, joinPath(parentPath(f.path), name));
          this._toast('success', 'Renamed');
          this.refresh(sessionId);
        } catch (err) {
          this._toast('error', 'Rename failed: ' + errText(err));
        }
      });
    }

    deleteSelected(sessionId) {
      const s = this.panels.get(sessionId);
      if (!s) return;
      const sel = Array.from(s.selectedFiles.values());
      if (sel.length === 0) return;
      if (sel.length === 1) {
        const f = sel[0];
        const msg = [document.createTextNode('Permanently delete '), ns.createElement('strong', '', { textContent: shown(f.name) }), document.createTextNode('?')];
        this._confirm({ title: 'Delete ' + (f.isDir ? 'Folder' : 'File'), message: msg, action: 'Delete', danger: true }, async () => {
          try {
            await ns.serviceBridge.SFTPRemove(sessionId, f.path);
            this._toast('success', (f.isDir ? 'Directory' : 'File') + ' deleted');
            this.refresh(sessionId);
          } catch (err) {
            this._toast('error', 'Delete failed: ' + errText(err));
          }
        });
        return;
      }
      const n = sel.length;
      const msg = [document.createTextNode('Permanently delete '), ns.createElement('strong', '', { textContent: n + ' selected items' }), document.createTextNode('?')];
      this._confirm({ title: 'Delete ' + n + ' Items', message: msg, action: 'Delete All', danger: true }, async () => {
        let failed = 0;
        for (const f of sel) {
          try {
            await ns.serviceBridge.SFTPRemove(sessionId, f.path);
          } catch (err) {
            failed++;
            this._toast('error', 'Delete failed: ' + shown(f.name) + ' — ' + errText(err));
          }
        }
        if (failed === 0) this._toast('success', 'Deleted ' + n + ' items');
        this.refresh(sessionId);
      });
    }

    newFolder(sessionId) {
      const s = this.panels.get(sessionId);
      if (!s) return;
      this._input({ title: 'New Folder', placeholder: 'Folder name', value: '', action: 'Create' }, async (text) => {
        const name = text.trim();
        if (!name) return;
        try {
          await ns.serviceBridge.SFTPMkdir(sessionId, joinPath(s.cwd, name));
          this._toast('success', 'Directory created');
          this.refresh(sessionId);
        } catch (err) {
          this._toast('error', 'mkdir failed: ' + errText(err));
        }
      });
    }

    async upload(sessionId) {
      const s = this.panels.get(sessionId);
      if (!s) return;
      try {
        await ns.serviceBridge.SFTPUpload(sessionId, s.cwd);
        this._toast('success', 'Upload complete');
        this.refresh(sessionId);
      } catch (err) {
        const msg = errText(err);
        if (/cancel/i.test(msg)) return;
        this._toast('error', 'Upload failed: ' + msg);
      }
    }

    goToPathDialog(sessionId) {
      const s = this.panels.get(sessionId);
      if (!s) return;
      this._input({ title: 'Go to Path', placeholder: '/path/to/directory', value: s.cwd, action: 'Navigate' }, (text) => {
        const p = text.trim();
        if (p) this.navigate(sessionId, p);
      });
    }

    _readBookmarks(sessionId) {
      try {
        const v = JSON.parse(localStorage.getItem(bookmarkKey(sessionId)) || '[]');
        return Array.isArray(v) ? v.filter((x) => typeof x === 'string') : [];
      } catch (_err) {
        return [];
      }
    }

    _writeBookmarks(sessionId, list) {
      try {
        localStorage.setItem(bookmarkKey(sessionId), JSON.stringify(list));
      } catch (_err) {
        // Storage may be full or off; the list stays for this dialog.
      }
    }

    showBookmarks(sessionId) {
      const s = this.panels.get(sessionId);
      if (!s) return;
      const el = ns.createElement;
      const list = this._readBookmarks(sessionId);
      const d = this._dialog('Directory Bookmarks', 'modal modal-sm sftp-bookmarks-dialog');
      const body = el('div', 'modal-body sftp-bookmark-list');
      if (list.length === 0) {
        body.appendChild(el('div', 'sftp-bookmark-empty', { textContent: 'No bookmarks yet. Navigate to a directory and click "Bookmark Current".' }));
      }
      list.forEach((path, i) => {
        const row = el('div', 'sftp-bookmark-row', { title: shown(path) });
        row.addEventListener('mousedown', (e) => e.preventDefault());
        row.appendChild(el('span', 'sftp-bookmark-path', { textContent: shown(path) }));
        const rm = el('button', 'btn btn-icon btn-xs sftp-bookmark-remove', { type: 'button', textContent: '✕', title: 'Remove' });
        rm.addEventListener('click', (e) => {
          e.stopPropagation();
          const now = this._readBookmarks(sessionId);
          now.splice(i, 1);
          this._writeBookmarks(sessionId, now);
          d.close();
          this.showBookmarks(sessionId);
        });
        row.appendChild(rm);
        row.addEventListener('click', () => {
          d.close();
          this.navigate(sessionId, path);
        });
        body.appendChild(row);
      });
      const footer = el('div', 'modal-footer');
      const close = el('button', 'btn btn-ghost', { type: 'button', textContent: 'Close' });
      close.addEventListener('click', () => d.close());
      const add = el('button', 'btn btn-primary sftp-bookmark-add', { type: 'button', textContent: '★ Bookmark Current' });
      add.addEventListener('click', () => {
        const now = this._readBookmarks(sessionId);
        if (!now.includes(s.cwd)) {
          now.push(s.cwd);
          this._writeBookmarks(sessionId, now);
          this._toast('success', 'Bookmarked: ' + s.cwd);
        } else {
          this._toast('info', 'Already bookmarked');
        }
        d.close();
        this.showBookmarks(sessionId);
      });
      footer.append(close, add);
      d.modal.append(body, footer);
    }

    // A dialog of the browser's own; close() fades it out once.
    _dialog(title, modalClass) {
      const el = ns.createElement;
      const backdrop = el('div', 'modal-backdrop');
      const modal = el('div', modalClass);
      const header = el('div', 'modal-header');
      header.appendChild(el('h3', 'modal-title', { textContent: title }));
      const x = el('button', 'btn btn-icon btn-xs modal-close', { type: 'button', textContent: '✕', 'aria-label': 'Close' });
      header.appendChild(x);
      modal.appendChild(header);
      backdrop.appendChild(modal);
      document.body.appendChild(backdrop);
      let closed = false;
      const d = {
        backdrop,
        modal,
        onCancel: null,
        close() {
          if (closed) return false;
          closed = true;
          backdrop.classList.add('is-closing');
          backdrop.classList.remove('is-visible');
          modal.classList.remove('is-visible');
          setTimeout(() => backdrop.remove(), 200);
          return true;
        },
      };
      const cancel = () => {
        if (d.close() && d.onCancel) d.onCancel();
      };
      d.cancel = cancel;
      x.addEventListener('click', cancel);
      backdrop.addEventListener('click', (e) => {
        if (e.target === backdrop) cancel();
      });
      // Both layers fade in; until a field takes it, the focus sits on the
      // panel, so keys no longer reach the terminal behind the dialog.
      modal.tabIndex = -1;
      requestAnimationFrame(() => {
        backdrop.classList.add('is-visible');
        modal.classList.add('is-visible');
        if (!closed && !modal.contains(document.activeElement)) modal.focus();
      });
      return d;
    }

    _input({ title, placeholder, value, action }, run) {
      const el = ns.createElement;
      const d = this._dialog(title, 'modal modal-sm');
      const body = el('div', 'modal-body');
      const field = el('input', 'form-input sftp-inline-input', { type: 'text', placeholder });
      field.value = value || '';
      body.appendChild(field);
      const footer = el('div', 'modal-footer');
      const cancel = el('button', 'btn btn-ghost', { type: 'button', textContent: 'Cancel' });
      const ok = el('button', 'btn btn-primary', { type: 'button', textContent: action || 'OK' });
      footer.append(cancel, ok);
      d.modal.append(body, footer);
      const go = () => {
        if (d.close()) run(field.value);
      };
      cancel.addEventListener('click', d.cancel);
      ok.addEventListener('click', go);
      field.addEventListener('keydown', (e) => {
        if (e.key === 'Enter') {
          e.preventDefault();
          go();
        } else if (e.key === 'Escape') {
          e.preventDefault();
          d.cancel();
        }
      });
      requestAnimationFrame(() => {
        field.focus();
        field.select();
      });
      return d;
    }

    _confirm({ title, message, action, danger }, run) {
      const el = ns.createElement;
      const d = this._dialog(title, 'modal modal-sm confirm-dialog');
      const body = el('div', 'modal-body');
      const p = el('p', 'confirm-dialog-message');
      p.append(...message);
      body.appendChild(p);
      const footer = el('div', 'modal-footer');
      const cancel = el('button', 'btn btn-ghost', { type: 'button', textContent: 'Cancel' });
      const ok = el('button', 'btn ' + (danger ? 'btn-danger-filled' : 'btn-primary'), { type: 'button', textContent: action || 'Confirm' });
      footer.append(cancel, ok);
      d.modal.append(body, footer);
      cancel.addEventListener('click', d.cancel);
      ok.addEventListener('click', () => {
        if (d.close()) run();
      });
      return d;
    }

    handleTransferProgress(p) {
      if (!p) return;
      const up = p.direction === 'upload';
      const name = baseName(p.path);
      const s = this.panels.get(p.sessionID);
      if (!s) {
        if (p.done) this._toast('success', (up ? '↑ Uploaded' : '↓ Downloaded') + ' ' + shown(name));
        return;
      }
      const key = p.direction + ':' + p.path;
      if (p.done) {
        s.transfers.delete(key);
        this._drawQueue(s);
        if (up) this.refresh(p.sessionID);
        return;
      }
      s.transfers.set(key, { direction: p.direction, path: p.path, name, transferred: Number(p.transferred) || 0, total: Number(p.total) || 0 });
      this._drawQueue(s);
    }

    _drawQueue(s) {
      const el = ns.createElement;
      if (s.transfers.size === 0) {
        if (s.queue) s.queue.remove();
        s.queue = null;
        return;
      }
      if (!s.queue) {
        s.queue = el('div', 'sftp-transfer-queue');
        s.el.insertBefore(s.queue, s.list);
      }
      s.queue.replaceChildren(el('div', 'sftp-transfer-header', { textContent: 'Transfers (' + s.transfers.size + ')' }));
      for (const t of s.transfers.values()) {
        const pct = t.total > 0 ? Math.min(100, Math.round((t.transferred / t.total) * 100)) : 0;
        const row = el('div', 'sftp-transfer-row');
        const top = el('div', 'sftp-transfer-top');
        top.append(el('span', 'sftp-transfer-arrow', { textContent: t.direction === 'upload' ? '↑' : '↓' }), el('span', 'sftp-transfer-name', { textContent: shown(t.name), title: shown(t.path) }));
        const track = el('div', 'sftp-transfer-track');
        const bar = el('div', 'sftp-transfer-bar');
        bar.style.width = pct + '%';
        track.appendChild(bar);
        const meta = el('div', 'sftp-transfer-meta', {
          textContent: ns.formatBytes(t.transferred) + ' / ' + (t.total > 0 ? ns.formatBytes(t.total) : '?') + ' (' + pct + '%)',
        });
        row.append(top, track, meta);
        s.queue.appendChild(row);
      }
    }
  }

  // ---- remote folder picker of a dropped-file upload ------------------------

  // Readable and writable by the permission text (drwxr-xr-x); an entry without
  // one counts as both.
  const canRead = (mode) => !mode || String(mode).includes('r');
  const canWrite = (mode) => !mode || String(mode).includes('w');
  const pickerParent = (p) => (p === '' || p === '/' ? '/' : parentPath(p));

  // "Select Upload Directory": answers the chosen folder, or null when cancelled.
  SFTPBrowser.prototype.pickUploadFolder = function pickUploadFolder(sessionId) {
    const el = ns.createElement;
    return new Promise((resolve) => {
      const d = this._dialog('Select Upload Directory', 'modal sftp-picker');
      const body = el('div', 'modal-body sftp-picker-body');
      const bar = el('div', 'sftp-picker-toolbar');
      const crumbs = el('div', 'sftp-breadcrumb sftp-picker-breadcrumb');
      const filter = el('input', 'form-input sftp-picker-filter', { type: 'text', placeholder: 'Filter folders', autocomplete: 'off', spellcheck: 'false' });
      const up = el('button', 'btn btn-xs btn-secondary sftp-picker-up', { type: 'button', textContent: 'Up', title: 'Parent folder' });
      const ref = el('button', 'btn btn-xs btn-secondary sftp-picker-refresh', { type: 'button', textContent: 'Ref', title: 'Refresh' });
      bar.append(crumbs, filter, up, ref);
      const list = el('div', 'sftp-file-list sftp-picker-list', { tabindex: '0' });
      body.append(bar, list);
      const footer = el('div', 'modal-footer sftp-picker-footer');
      const info = el('div', 'modal-footer-left sftp-picker-info');
      const chosen = el('div', 'sftp-picker-path mono');
      const status = el('div', 'sftp-picker-status');
      const legend = el('div', 'sftp-picker-legend');
      legend.append(el('span', 'sftp-picker-badge is-readonly', { textContent: 'READ ONLY' }), el('span', 'sftp-picker-badge is-noread', { textContent: 'NO READ' }));
      info.append(chosen, status, legend);
      const cancel = el('button', 'btn btn-ghost', { type: 'button', textContent: 'Cancel' });
      const use = el('button', 'btn btn-primary sftp-picker-use', { type: 'button', textContent: 'Use this folder' });
      footer.append(info, cancel, use);
      d.modal.append(body, footer);

      const st = { cwd: '', writable: false, folders: [], selected: null, loading: false, error: '' };
      const finish = (value) => {
        if (d.close()) resolve(value);
      };
      d.onCancel = () => resolve(null);
      cancel.addEventListener('click', d.cancel);

      const visible = () => {
        const q = filter.value.trim().toLowerCase();
        const rows = [];
        if (st.cwd !== '' && st.cwd !== '/') rows.push({ name: '..', path: pickerParent(st.cwd), readable: true, writable: true, parent: true });
        for (const f of st.folders) if (!q || f.name.toLowerCase().includes(q)) rows.push(f);
        return rows;
      };
      const footerState = () => {
        const sel = st.selected;
        if (sel) {
          chosen.textContent = shown(sel.path);
          use.disabled = !sel.writable;
          use.title = sel.writable ? '' : 'No write permission';
          status.textContent = sel.writable ? '' : 'No write permission';
        } else {
          chosen.textContent = shown(st.cwd) + (st.writable ? '' : ' (read only)');
          use.disabled = !st.writable || st.loading || !!st.error;
          use.title = st.writable ? '' : 'No write permission';
          status.textContent = st.writable || st.loading || st.error ? '' : 'Current folder is read only';
        }
      };
      const drawCrumbs = () => {
        crumbs.replaceChildren();
        segments(st.cwd || '/').forEach((seg, i) => {
          if (i > 1) crumbs.appendChild(el('span', 'sftp-breadcrumb-sep', { textContent: '>' }));
          crumbs.appendChild(el('button', 'sftp-breadcrumb-segment', { type: 'button', textContent: shown(seg.name), title: shown(seg.path), onClick: () => load(seg.path) }));
        });
        crumbs.scrollLeft = crumbs.scrollWidth;
      };
      const draw = () => {
        list.replaceChildren();
        if (st.loading) {
          const box = el('div', 'sftp-state');
          box.append(el('div', 'sftp-spinner'), el('div', 'sftp-state-msg', { textContent: 'Loading...' }));
          list.appendChild(box);
        } else if (st.error) {
          const box = el('div', 'sftp-state sftp-state-error');
          box.append(el('div', 'sftp-state-icon', { textContent: '!' }), el('div', 'sftp-state-msg', { textContent: st.error }));
          box.appendChild(el('button', 'btn btn-sm btn-secondary', { type: 'button', textContent: 'Retry', onClick: () => load(st.cwd) }));
          list.appendChild(box);
        } else {
          const rows = visible();
          for (const f of rows) {
            const row = el('div', 'sftp-file-row sftp-picker-row', { dataset: { path: f.path } });
            if (f.parent) row.classList.add('is-parent');
            if (!f.readable) row.classList.add('is-unreadable');
            else if (!f.writable) row.classList.add('is-readonly');
            if (st.selected && st.selected.path === f.path && !f.parent) row.classList.add('is-selected');
            row.append(el('span', 'sftp-file-icon is-dir', { textContent: f.parent ? '↩' : 'DIR' }), el('span', 'sftp-file-name', { textContent: shown(f.name), title: shown(f.name) }));
            const meta = el('span', 'sftp-file-meta');
            if (!f.parent && !f.readable) meta.appendChild(el('span', 'sftp-picker-badge is-noread', { textContent: 'NO READ' }));
            else if (!f.parent && !f.writable) meta.appendChild(el('span', 'sftp-picker-badge is-readonly', { textContent: 'READ ONLY' }));
            row.appendChild(meta);
            if (f.readable) {
              row.addEventListener('click', () => select(f.parent ? null : f));
              row.addEventListener('dblclick', () => load(f.path));
            }
            list.appendChild(row);
          }
          if (!rows.some((r) => !r.parent)) list.appendChild(el('div', 'sftp-state-msg sftp-picker-empty', { textContent: 'No folders found' }));
        }
        footerState();
      };
      const select = (f) => {
        st.selected = f;
        draw();
        const row = f && list.querySelector('.sftp-picker-row.is-selected');
        if (row && row.scrollIntoView) row.scrollIntoView({ block: 'nearest' });
      };
      const load = async (path) => {
        if (st.loading) return;
        st.loading = true;
        st.error = '';
        st.selected = null;
        st.cwd = path;
        drawCrumbs();
        draw();
        try {
          const [entries, self] = await Promise.all([ns.serviceBridge.SFTPList(sessionId, path), ns.serviceBridge.SFTPStat(sessionId, path)]);
          st.folders = (Array.isArray(entries) ? entries : [])
            .filter((e) => e && e.isDir)
            .map((e) => ({ name: String(e.name), path: e.path || joinPath(path || '/', String(e.name)), readable: canRead(e.mode), writable: canWrite(e.mode) }))
            .sort((a, b) => collator.compare(a.name, b.name));
          st.writable = canWrite(self && self.mode);
        } catch (err) {
          st.folders = [];
          st.writable = false;
          st.error = errText(err);
        }
        st.loading = false;
        draw();
      };
      const choose = () => {
        if (st.selected) {
          if (st.selected.writable) finish(st.selected.path);
        } else if (st.writable && !st.loading && !st.error) finish(st.cwd);
      };
      const move = (step) => {
        const rows = visible().filter((r) => r.readable && !r.parent);
        if (!rows.length) return;
        const i = st.selected ? rows.findIndex((r) => r.path === st.selected.path) : -1;
        const next = i === -1 ? (step > 0 ? 0 : rows.length - 1) : (i + step + rows.length) % rows.length;
        select(rows[next]);
      };
      up.addEventListener('click', () => load(pickerParent(st.cwd)));
      ref.addEventListener('click', () => load(st.cwd));
      use.addEventListener('click', choose);
      filter.addEventListener('input', () => {
        if (st.selected && !visible().some((r) => r.path === st.selected.path)) st.selected = null;
        draw();
      });
      d.modal.addEventListener('keydown', (e) => {
        const inFilter = e.target === filter;
        if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
          e.preventDefault();
          move(e.key === 'ArrowDown' ? 1 : -1);
        } else if (inFilter) {
          // Only the arrow keys belong to the picker while the filter is typed in.
        } else if (e.key === 'Enter') {
          e.preventDefault();
          choose();
        } else if (e.key === 'Escape') {
          e.preventDefault();
          e.stopPropagation();
          d.cancel();
        }
      });
      requestAnimationFrame(() => list.focus());
      (async () => {
        let first = typeof this.getCwd === 'function' ? this.getCwd(sessionId) : '';
        if (!first) {
          try {
            first = String((await ns.serviceBridge.SFTPPwd(sessionId)) || '/');
          } catch (err) {
            st.cwd = '/';
            st.error = errText(err);
            drawCrumbs();
            draw();
            return;
          }
        }
        load(first);
      })();
    });
  };

  SFTPBrowser.paths = Object.freeze({ join: joinPath, parent: parentPath, segments, fileIcon, shown });
  ns.SFTPBrowser = SFTPBrowser;
})();
