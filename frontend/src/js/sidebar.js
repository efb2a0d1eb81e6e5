// The sidebar's profile list: Local Machine, favourites, recent, one section
// per group, the fuzzy search, the context menu and the bulk actions. Every
// outside text (names, hosts, groups, tags) goes in through textContent.
(function () {
  'use strict';
  const ns = (window.TessivaneQuorl = window.TessivaneQuorl || {});

  const RECENT_LIMIT = 5;
  const GLYPHS = {
    'proto-ssh': '⌨',
    'proto-telnet': '⇄',
    'proto-raw': '≋',
    'proto-github': 'GH',
    'proto-vnc': '⊞',
    'proto-irc': '#',
    'proto-local': '›_',
  };

  const errText = (err) => (err && typeof err === 'object' && 'message' in err ? String(err.message) : String(err));
  const deepCopy = (v) => JSON.parse(JSON.stringify(v));
  const displayOf = (p) => String((p && p.displayName) || '').trim() || String((p && p.host) || '').trim() || 'Untitled';

  function protocolBadge(protocol, tip) {
    const cls = ns.protocolColour(protocol);
    const badge = ns.createElement('span', ['protocol-indicator', cls || 'proto-unknown'], {
      textContent: GLYPHS[cls] || '?',
      'aria-hidden': 'true',
    });
    if (tip) badge.title = tip;
    return badge;
  }

  // The page's common modal: × button, Cancel and a click on the backdrop
  // close it without result; it fades and is removed 200 ms later. `build`
  // fills the body and returns a function that reads the result for a button.
  function openModal({ title, size = 'modal-sm', body, buttons }) {
    return new Promise((resolve) => {
      const shell = ns.createModalShell(title, size);
      shell.closeButton.textContent = '×';
      let settled = false;
      const finish = (value) => {
        if (settled) return;
        settled = true;
        document.removeEventListener('keydown', onKey, true);
        shell.remove();
        resolve(value);
      };
      const onKey = (e) => {
        if (e.key === 'Escape') {
          e.stopPropagation();
          finish(null);
        }
      };
      document.addEventListener('keydown', onKey, true);
      const read = body ? body(shell.body, finish) : null;
      for (const b of buttons) {
        const btn = ns.createElement('button', 'btn ' + (b.cls || 'btn-secondary'), { type: 'button', textContent: b.label });
        btn.addEventListener('click', () => finish(b.value === undefined ? null : read ? read(b.value) : b.value));
        shell.footer.appendChild(btn);
      }
      shell.closeButton.addEventListener('click', () => finish(null));
      shell.backdrop.addEventListener('click', (e) => {
        if (e.target === shell.backdrop) finish(null);
      });
      shell.show();
    });
  }

  // Asks a yes/no question; `message` is a list of strings and {bold: text} parts.
  async function confirmDialog(title, message, okLabel, danger = true) {
    const answer = await openModal({
      title,
      body: (body) => {
        const p = ns.createElement('p', 'confirm-dialog-message');
        for (const part of message) {
          if (typeof part === 'string') p.appendChild(document.createTextNode(part));
          else p.appendChild(ns.createElement('strong', '', { textContent: part.bold }));
        }
        body.appendChild(p);
        return null;
      },
      buttons: [
        { label: 'Cancel', cls: 'btn-secondary' },
        { label: okLabel, cls: danger ? 'btn-danger' : 'btn-primary', value: true },
      ],
    });
    return answer === true;
  }

  function textInputDialog({ title, label, placeholder, note, buttons }) {
    return openModal({
      title,
      body: (body, finish) => {
        const id = 'modal-input-' + ns.generateId();
        const group = ns.createElement('div', 'form-group');
        group.appendChild(ns.createElement('label', 'form-label', { for: id, textContent: label }));
        const input = ns.createElement('input', 'form-input', { id, type: 'text', placeholder, autocomplete: 'off' });
        group.appendChild(input);
        if (note) group.appendChild(ns.createElement('div', 'form-hint', { textContent: note }));
        body.appendChild(group);
        input.addEventListener('keydown', (e) => {
          if (e.key === 'Enter') {
            e.preventDefault();
            finish({ action: buttons[buttons.length - 1].value, text: input.value });
          }
        });
        setTimeout(() => requestAnimationFrame(() => input.focus()), 50);
        return (action) => ({ action, text: input.value });
      },
      buttons,
    });
  }

  class Sidebar {
    constructor(app) {
      this.app = app;
      this.el = document.getElementById('sidebar-profiles');
      this.searchQuery = '';
      this.selectedProfiles = new Set();
      this.collapsedSections = new Set();
      this.onConnectLocal = null;
      this._editFrame = 0;
      if (this.el) {
        this.el.addEventListener('click', (e) => {
          if (!e.target.closest('.sidebar-item, .sidebar-bulk-bar, .sidebar-section-header, button') && this.selectedProfiles.size) {
            this.selectedProfiles.clear();
            this.render();
          }
        });
      }
      document.addEventListener('click', (e) => {
        if (!e.target.closest('.context-menu')) ns.dismissContextMenus();
      });
    }

    get _profiles() {
      return (this.app && this.app.state && this.app.state.profiles) || [];
    }

    search(query) {
      this.searchQuery = String(query == null ? '' : query).trim();
      this.render();
    }

    toggleSection(key) {
      if (this.collapsedSections.has(key)) this.collapsedSections.delete(key);
      else this.collapsedSections.add(key);
      this.render();
    }

    _filtered() {
      const list = this._profiles;
      if (!this.searchQuery) return list.slice();
      const scored = [];
      list.forEach((p, i) => {
        const text = [p.displayName || '', p.host || '', (p.tags || []).join(' '), p.protocol || ''].join(' ');
        const m = ns.fuzzyMatch(text, this.searchQuery);
        if (m.match) scored.push({ p, i, s: m.score });
      });
      scored.sort((a, b) => b.s - a.s || a.i - b.i);
      return scored.map((x) => x.p);
    }

    _sections(filtered) {
      const sections = [];
      const fav = filtered.filter((p) => p.favourite);
      if (fav.length) sections.push({ title: '★ Favourites', key: 'favourites', items: fav });
      const time = (p) => {
        const t = p.lastConnected ? Date.parse(p.lastConnected) : NaN;
        return Number.isNaN(t) ? null : t;
      };
      const recent = filtered
        .map((p, i) => ({ p, i, t: time(p) }))
        .filter((x) => x.t !== null)
        .sort((a, b) => b.t - a.t || a.i - b.i)
        .slice(0, RECENT_LIMIT)
        .map((x) => x.p);
      if (recent.length) sections.push({ title: 'Recent', key: 'recent', items: recent });
      const groups = new Map();
      const ungrouped = [];
      for (const p of filtered) {
        const g = String(p.folder || '').trim();
        if (!g) ungrouped.push(p);
        else {
          if (!groups.has(g)) groups.set(g, []);
          groups.get(g).push(p);
        }
      }
      const names = Array.from(groups.keys()).sort((a, b) => a.localeCompare(b));
      for (const name of names) sections.push({ title: name, key: 'group:' + name, items: groups.get(name), group: true });
      if (ungrouped.length) {
        sections.push({ title: names.length ? 'Ungrouped' : 'All Connections', key: 'ungrouped', items: ungrouped });
      }
      return sections;
    }

    render() {
      if (this.app && this.app.mode === 'keelmaw') {
        if (this.app.keelmaw && typeof this.app.keelmaw.renderSidebar === 'function') this.app.keelmaw.renderSidebar();
        return;
      }
      if (!this.el) return;
      const filtered = this._filtered();
      const visible = new Set(filtered.map((p) => p.id));
      for (const id of Array.from(this.selectedProfiles)) if (!visible.has(id)) this.selectedProfiles.delete(id);

      const nodes = [];
      if (this.selectedProfiles.size) nodes.push(this._bulkBar());

      const local = ns.createElement('div', 'sidebar-item sidebar-item-local', { role: 'button', tabindex: '0' });
      local.appendChild(protocolBadge('local', 'Local'));
      const localText = ns.createElement('div', 'sidebar-item-text');
      localText.appendChild(ns.createElement('span', 'sidebar-item-name', { textContent: 'Local Machine' }));
      local.appendChild(localText);
      local.addEventListener('click', () => {
        if (typeof this.onConnectLocal === 'function') this.onConnectLocal();
      });
      nodes.push(local);

      for (const section of this._sections(filtered)) {
        const wrap = ns.createElement('div', 'sidebar-section', { dataset: { section: section.key } });
        const collapsed = this.collapsedSections.has(section.key);
        const header = ns.createElement('div', ['sidebar-section-header', section.group ? 'sidebar-group-title' : '']);
        header.appendChild(ns.createElement('span', 'sidebar-section-chevron', { textContent: collapsed ? '▸' : '▾' }));
        header.appendChild(ns.createElement('span', 'sidebar-section-title', { textContent: section.title }));
        header.appendChild(ns.createElement('span', 'sidebar-section-count', { textContent: String(section.items.length) }));
        header.addEventListener('mousedown', (e) => e.preventDefault());
        header.addEventListener('click', () => this.toggleSection(section.key));
        wrap.appendChild(header);
        if (!collapsed) for (const p of section.items) wrap.appendChild(this.renderProfileItem(p));
        nodes.push(wrap);
      }

      if (!filtered.length) {
        const empty = ns.createElement('div', 'sidebar-empty');
        const searching = !!this.searchQuery;
        empty.appendChild(ns.createElement('div', 'sidebar-empty-icon', { textContent: searching ? '⌕' : '+' }));
        empty.appendChild(
          ns.createElement('div', 'sidebar-empty-title', { textContent: searching ? 'No matching profiles' : 'No saved profiles' }),
        );
        empty.appendChild(
          ns.createElement('div', 'sidebar-empty-text', {
            textContent: searching
              ? 'Try a different name, host, group, or protocol.'
              : 'Create a profile for the servers and tools you use often.',
          }),
        );
        if (!searching) {
          const b = ns.createElement('button', 'btn btn-primary btn-sm', { type: 'button', textContent: 'New Profile' });
          b.addEventListener('click', () => this.app.profileEditor && this.app.profileEditor.openNew());
          empty.appendChild(b);
        }
        nodes.push(empty);
      }
      this.el.replaceChildren(...nodes);
      this._markActive();
    }

    _activeProfileId() {
      const st = this.app && this.app.state;
      if (!st || !st.activeSessionId || typeof st.getSession !== 'function') return null;
      const s = st.getSession(st.activeSessionId);
      return s ? s.profileId || null : null;
    }

    _markActive(profileId = this._activeProfileId()) {
      if (!this.el) return;
      for (const item of this.el.querySelectorAll('.sidebar-item[data-profile-id]')) {
        item.classList.toggle('sidebar-item-active', !!profileId && item.dataset.profileId === profileId);
      }
    }

    highlightActive(profileId) {
      this._markActive(profileId || null);
    }

    renderProfileItem(profile) {
      const item = ns.createElement('div', 'sidebar-item', { dataset: { profileId: profile.id || '' }, role: 'button', tabindex: '0' });
      if (this.selectedProfiles.has(profile.id)) item.classList.add('sidebar-item-selected');
      item.appendChild(protocolBadge(profile.protocol));
      const text = ns.createElement('div', 'sidebar-item-text');
      const name = String(profile.displayName || '').trim() || String(profile.host || '').trim() || 'Untitled';
      text.appendChild(ns.createElement('span', 'sidebar-item-name', { textContent: name }));
      text.appendChild(ns.createElement('span', 'sidebar-item-host'));
      item.appendChild(text);
      const edit = ns.createElement('button', 'sidebar-item-edit', { type: 'button', textContent: '✎', title: 'Edit profile', 'aria-label': 'Edit profile' });
      const openEdit = (e) => {
        e.preventDefault();
        e.stopPropagation();
        if (this._editFrame) return;
        this._editFrame = requestAnimationFrame(() => (this._editFrame = 0));
        this._openEdit(profile.id);
      };
      edit.addEventListener('mousedown', (e) => {
        if (e.button === 0) openEdit(e);
      });
      edit.addEventListener('click', openEdit);
      edit.addEventListener('dblclick', (e) => e.stopPropagation());
      item.appendChild(edit);
      if (profile.favourite) item.appendChild(ns.createElement('span', 'sidebar-item-star is-favourite', { textContent: '★' }));

      item.addEventListener('mousedown', (e) => {
        if (!e.target.closest('button, input, select, textarea')) e.preventDefault();
      });
      item.addEventListener('click', (e) => {
        if (e.ctrlKey || e.metaKey) {
          if (this.selectedProfiles.has(profile.id)) this.selectedProfiles.delete(profile.id);
          else this.selectedProfiles.add(profile.id);
          this.render();
          return;
        }
        if (this.selectedProfiles.size) {
          this.selectedProfiles.clear();
          this.render();
        }
        if (this.app && typeof this.app.connectProfile === 'function') this.app.connectProfile(profile.id);
      });
      item.addEventListener('dblclick', () => this._openEdit(profile.id));
      item.addEventListener('contextmenu', (e) => {
        e.preventDefault();
        e.stopPropagation();
        this.renderContextMenu(profile, e.clientX, e.clientY);
      });
      return item;
    }

    _openEdit(id) {
      if (this.app && this.app.profileEditor) this.app.profileEditor.openEdit(id);
    }

    renderContextMenu(profile, x, y) {
      ns.dismissContextMenus();
      const menu = ns.createElement('div', 'context-menu', { role: 'menu' });
      const add = (label, run, danger) => {
        const it = ns.createElement('div', ['context-menu-item', danger ? 'context-menu-danger' : ''], { role: 'menuitem', textContent: label });
        it.addEventListener('click', (e) => {
          e.stopPropagation();
          ns.dismissContextMenus();
          run();
        });
        menu.appendChild(it);
      };
      const divider = () => menu.appendChild(ns.createElement('div', 'context-menu-divider'));
      add('Connect', () => this.app.connectProfile && this.app.connectProfile(profile.id));
      add('Edit', () => this._openEdit(profile.id));
      add('Duplicate', () => this._duplicate(profile));
      divider();
      add(profile.favourite ? 'Remove from Favourites' : 'Add to Favourites', () => this._toggleFavourite(profile));
      divider();
      add('Delete', () => this._delete(profile), true);
      menu.style.left = x + 'px';
      menu.style.top = y + 'px';
      document.body.appendChild(menu);
      const r = menu.getBoundingClientRect();
      const margin = 8;
      if (r.right > window.innerWidth - margin) menu.style.left = Math.max(margin, window.innerWidth - margin - r.width) + 'px';
      if (r.bottom > window.innerHeight - margin) menu.style.top = Math.max(margin, window.innerHeight - margin - r.height) + 'px';
    }

    async _duplicate(profile) {
      try {
        const copy = await ns.serviceBridge.DuplicateProfile(profile.id);
        this.app.state.addProfile(copy);
        this.render();
        this.app.notifications.success('Duplicated "' + displayOf(copy) + '"');
      } catch (err) {
        this.app.notifications.error('Failed to duplicate profile: ' + errText(err));
      }
    }

    async _toggleFavourite(profile) {
      const value = !profile.favourite;
      try {
        await ns.serviceBridge.SetFavourite(profile.id, value);
        profile.favourite = value;
        this.app.state.updateProfile(profile);
        this.render();
      } catch (err) {
        this.app.notifications.error('Failed to update favourite: ' + errText(err));
      }
    }

    async _delete(profile) {
      const ok = await confirmDialog('Delete Profile', ['Delete ', { bold: displayOf(profile) }, '? This cannot be undone.'], 'Delete');
      if (!ok) return;
      try {
        await ns.serviceBridge.DeleteProfile(profile.id);
        this.app.state.removeProfile(profile.id);
        this.render();
        this.app.notifications.success('Profile deleted');
      } catch (err) {
        this.app.notifications.error('Failed to delete profile: ' + errText(err));
      }
    }

    _selected() {
      return this._profiles.filter((p) => this.selectedProfiles.has(p.id));
    }

    _bulkBar() {
      const bar = ns.createElement('div', 'sidebar-bulk-bar');
      bar.appendChild(ns.createElement('span', 'sidebar-bulk-count', { textContent: this.selectedProfiles.size + ' selected' }));
      const actions = [
        ['Connect', () => this._bulkConnect()],
        ['Disconnect', () => this._bulkDisconnect()],
        ['Tags', () => this._bulkTags()],
        ['Move Group', () => this._bulkMove()],
        ['Delete', () => this._bulkDelete()],
        ['Clear', () => {
          this.selectedProfiles.clear();
          this.render();
        }],
      ];
      for (const [label, run] of actions) {
        const b = ns.createElement('button', 'btn btn-xs btn-ghost', { type: 'button', textContent: label });
        b.addEventListener('click', (e) => {
          e.stopPropagation();
          run();
        });
        bar.appendChild(b);
      }
      return bar;
    }

    _bulkConnect() {
      for (const p of this._selected()) if (this.app.connectProfile) this.app.connectProfile(p.id);
      this.selectedProfiles.clear();
      this.render();
    }

    async _bulkDisconnect() {
      const ids = this.selectedProfiles;
      const all = typeof this.app.state.getAllSessions === 'function' ? this.app.state.getAllSessions() : [];
      const sessions = all.filter((s) => ids.has(s.profileId));
      if (!sessions.length) {
        this.app.notifications.info('No active sessions to disconnect');
        return;
      }
      const n = sessions.length;
      const ok = await confirmDialog('Disconnect Sessions', ['Disconnect ' + n + ' active ' + (n === 1 ? 'session' : 'sessions') + '?'], 'Disconnect');
      if (!ok) return;
      for (const s of sessions) {
        if (typeof this.app.closeSessionImmediate === 'function') await this.app.closeSessionImmediate(s.id);
      }
      this.selectedProfiles.clear();
      this.render();
    }

    // A bulk edit never touches the sealed secrets: the cached copy may hold
    // none of them (read while their key was away) or stale ones, so each is
    // sent as not carried, which keeps it exactly as stored.
    async _saveEach(profiles, change, failure) {
      for (const p of profiles) {
        const copy = ns.keepStoredSecrets(deepCopy(p));
        change(copy);
        try {
          const stored = await ns.serviceBridge.UpdateProfile(copy);
          this.app.state.updateProfile(stored);
        } catch (err) {
          this.app.notifications.error(failure + errText(err));
        }
      }
      this.render();
      this.selectedProfiles.clear();
      this.render();
    }

    async _bulkTags() {
      const r = await textInputDialog({
        title: 'Edit Tags',
        label: 'Tags (comma separated)',
        placeholder: 'prod, linux, db',
        buttons: [
          { label: 'Cancel', cls: 'btn-secondary' },
          { label: 'Add Tags', cls: 'btn-secondary', value: 'add' },
          { label: 'Replace Tags', cls: 'btn-primary', value: 'replace' },
        ],
      });
      if (!r || !r.action) return;
      const tags = r.text.split(',').map((t) => t.trim()).filter(Boolean);
      await this._saveEach(
        this._selected(),
        (copy) => {
          if (r.action === 'replace') copy.tags = tags.slice();
          else copy.tags = Array.from(new Set([...(copy.tags || []), ...tags]));
        },
        'Failed to update tags: ',
      );
    }

    // Deletes the selected profiles after one confirmation; a failure is
    // reported and the others are still deleted.
    async _bulkDelete() {
      const profiles = this._selected();
      if (!profiles.length) return;
      const n = profiles.length;
      const ok = await confirmDialog('Delete Profiles', ['Delete ', { bold: n + (n === 1 ? ' profile' : ' profiles') }, '? This cannot be undone.'], 'Delete');
      if (!ok) return;
      let deleted = 0;
      for (const p of profiles) {
        try {
          await ns.serviceBridge.DeleteProfile(p.id);
          this.app.state.removeProfile(p.id);
          deleted++;
        } catch (err) {
          this.app.notifications.error('Failed to delete profile: ' + errText(err));
        }
      }
      this.selectedProfiles.clear();
      this.render();
      if (deleted) this.app.notifications.success(deleted === 1 ? 'Profile deleted' : deleted + ' profiles deleted');
    }

    async _bulkMove() {
      const r = await textInputDialog({
        title: 'Move to Group',
        label: 'Group name',
        placeholder: 'e.g. Production',
        note: 'Leave blank to remove the group.',
        buttons: [
          { label: 'Cancel', cls: 'btn-secondary' },
          { label: 'Move', cls: 'btn-primary', value: 'move' },
        ],
      });
      if (!r || !r.action) return;
      const folder = r.text.trim();
      await this._saveEach(this._selected(), (copy) => (copy.folder = folder), 'Failed to move group: ');
    }
  }

  Sidebar.RECENT_LIMIT = RECENT_LIMIT;
  ns.Sidebar = Sidebar;
  ns.openModal = openModal;
  ns.confirmDialog = confirmDialog;

  // The profile's sealed secrets, marked as not carried by this record.
  const SEALED_FIELDS = ['totpSecret', 'proxyPassword'];
  ns.keepStoredSecrets = function keepStoredSecrets(profile) {
    if (!profile || !profile.ssh) return profile;
    const away = Object.assign({}, profile.unavailableSecrets);
    for (const f of SEALED_FIELDS) {
      profile.ssh[f] = '';
      if (!away['ssh.' + f]) away['ssh.' + f] = 'not edited here';
    }
    profile.unavailableSecrets = away;
    return profile;
  };

  // Offers to clear the stored secrets that no key at hand opens, after the
  // back end refused a new secret for them. Resolves true once they are
  // cleared; nothing is cleared without the confirmation.
  const FIELD_LABELS = { 'ssh.totpSecret': 'TOTP secret', 'ssh.proxyPassword': 'Proxy Password' };
  ns.offerClearUnreadableSecrets = async function offerClearUnreadableSecrets(notify) {
    let list;
    try {
      list = await ns.serviceBridge.ListUnreadableSecrets();
    } catch (err) {
      notify.error('Could not list the unreadable secrets: ' + errText(err));
      return false;
    }
    if (!Array.isArray(list) || !list.length) return false;
    const byProfile = new Map();
    for (const u of list) {
      const name = String(u.displayName || '').trim() || u.profileId;
      if (!byProfile.has(u.profileId)) byProfile.set(u.profileId, { name, fields: [] });
      byProfile.get(u.profileId).fields.push(FIELD_LABELS[u.field] || u.field);
    }
    const n = list.length;
    const ok = await openModal({
      title: 'Clear Unreadable Secrets',
      body: (body) => {
        body.appendChild(ns.createElement('p', 'confirm-dialog-message', {
          textContent: 'New secrets cannot be saved while stored secrets are sealed with a key that cannot be reached. ' +
            'These ' + (n === 1 ? 'secret' : n + ' secrets') + ' cannot be recovered without that key:',
        }));
        const ul = ns.createElement('ul', 'unreadable-secrets');
        for (const { name, fields } of byProfile.values()) {
          const li = ns.createElement('li', '');
          li.appendChild(ns.createElement('strong', '', { textContent: name }));
          li.appendChild(document.createTextNode(': ' + fields.join(', ')));
          ul.appendChild(li);
        }
        body.appendChild(ul);
        body.appendChild(ns.createElement('div', 'form-hint', { textContent: 'Why: ' + list[0].reason }));
        body.appendChild(ns.createElement('p', 'confirm-dialog-message', {
          textContent: 'Clear ' + (n === 1 ? 'it' : 'them') + '? This cannot be undone; new secrets are then sealed under a new key.',
        }));
        return null;
      },
      buttons: [
        { label: 'Cancel', cls: 'btn-secondary' },
        { label: n === 1 ? 'Clear Secret' : 'Clear ' + n + ' Secrets', cls: 'btn-danger', value: true },
      ],
    });
    if (ok !== true) return false;
    try {
      await ns.serviceBridge.ClearUnreadableSecrets(list);
    } catch (err) {
      notify.error('Failed to clear the unreadable secrets: ' + errText(err));
      return false;
    }
    notify.info(n === 1 ? 'Unreadable secret cleared.' : n + ' unreadable secrets cleared.');
    return true;
  };
})();
