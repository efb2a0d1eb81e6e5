// Tabs of the sessions, and the panel of each. The tab data live in the
// store's session record; `order` is the tab order (pinned tabs are shown first).
(function () {
  'use strict';
  const ns = (window.TessivaneQuorl = window.TessivaneQuorl || {});

  const BADGES = { github: 'GitHub', local: 'Local' };

  class TabManager {
    constructor(app) {
      this.app = app;
      this.tabList = document.getElementById('tab-list');
      this.tabBar = document.getElementById('tab-bar');
      this.panelContainer = document.getElementById('panel-container');
      this.order = [];
      this.tooltip = ns.createElement('div', 'tooltip tab-tooltip', { role: 'tooltip' });
      document.body.appendChild(this.tooltip);
      this._tooltipTimer = null;
      this._tooltipSession = null;
      this._dragId = null;
      this._bindList();
    }

    _bindList() {
      const list = this.tabList;
      if (!list) return;
      list.addEventListener(
        'wheel',
        (e) => {
          if (list.scrollWidth <= list.clientWidth) return;
          e.preventDefault();
          const d = Math.abs(e.deltaX) > Math.abs(e.deltaY) ? e.deltaX : e.deltaY;
          list.scrollLeft += d;
        },
        { passive: false },
      );
      list.addEventListener('scroll', () => {
        this.hideTooltip();
        this._updateOverflow();
      });
      list.addEventListener('pointerdown', () => this.hideTooltip());
      window.addEventListener('resize', () => this._updateOverflow());
      window.addEventListener('blur', () => this.hideTooltip());
      document.addEventListener('visibilitychange', () => this.hideTooltip());
    }

    _record(id) {
      return this.app.state.getSession(id);
    }

    _tab(id) {
      return this.tabList ? this.tabList.querySelector('.tab[data-session-id="' + CSS.escape(id) + '"]') : null;
    }

    _panel(id) {
      return document.getElementById('panel-' + id);
    }

    _tabLabel(id) {
      const r = this._record(id);
      return (r && r.tabName) || 'Session';
    }

    addTab(record) {
      const id = record.id;
      this.order.push(id);
      const protocol = record.protocol || '';
      const tab = ns.createElement('div', 'tab', { draggable: 'true', dataset: { sessionId: id } });
      const close = ns.createElement('button', 'tab-close', { type: 'button', textContent: '×', 'aria-label': 'Close tab' });
      close.addEventListener('click', (e) => {
        e.stopPropagation();
        this.closeTab(id);
      });
      const badge = ns.createElement('span', ['tab-badge', 'badge-' + protocol], {
        textContent: BADGES[protocol] || protocol.toUpperCase(),
      });
      const name = ns.createElement('span', 'tab-name', { textContent: record.tabName || protocol.toUpperCase() });
      const st = record.state || 'connecting';
      const dot = ns.createElement('span', ['tab-status', 'status-' + st], { title: ns.stateLabel(st) });
      const activity = ns.createElement('span', 'tab-activity');
      tab.append(close, badge, name, dot, activity);
      if (protocol === 'ssh') {
        const sftp = ns.createElement('button', 'tab-sftp', {
          type: 'button',
          textContent: '📁',
          title: 'Toggle SFTP file browser',
          'aria-label': 'Toggle SFTP',
        });
        sftp.addEventListener('click', (e) => {
          e.stopPropagation();
          if (this.app.sftp && typeof this.app.sftp.toggle === 'function') this.app.sftp.toggle(id);
        });
        tab.appendChild(sftp);
      }
      if (record.pinned) tab.classList.add('tab-pinned');
      tab.addEventListener('click', () => this.setActive(id));
      tab.addEventListener('auxclick', (e) => {
        if (e.button === 1) this.closeTab(id);
      });
      tab.addEventListener('contextmenu', (e) => {
        e.preventDefault();
        e.stopPropagation();
        this.showContextMenu(id, e.clientX, e.clientY);
      });
      this._bindTooltip(tab, id);
      this._bindDrag(tab, id);
      if (this.tabList) this.tabList.appendChild(tab);

      const panel = ns.createElement('div', 'session-panel', { id: 'panel-' + id, dataset: { sessionId: id } });
      panel.style.display = 'none';
      if (this.panelContainer) this.panelContainer.appendChild(panel);
      const empty = document.getElementById('empty-state');
      if (empty) empty.style.display = 'none';
      this._updateOverflow();
      if (record.pinned) this._sortTabs();
      this.setActive(id);
    }

    removeTab(id) {
      this.hideTooltip();
      const pos = this.order.indexOf(id);
      const wasActive = this.app.state.activeSessionId === id;
      if (pos !== -1) this.order.splice(pos, 1);
      const tab = this._tab(id);
      if (tab) tab.remove();
      const panel = this._panel(id);
      if (panel) panel.remove();
      if (wasActive) {
        if (this.order.length) this.setActive(this.order[Math.min(Math.max(pos, 0), this.order.length - 1)]);
        else this.app.state.setActiveSession(null);
      }
      const empty = document.getElementById('empty-state');
      if (empty) empty.style.display = this.order.length ? 'none' : 'flex';
      this._updateOverflow();
    }

    setActive(id) {
      const state = this.app.state;
      state.setActiveSession(id);
      if (this.tabList) {
        for (const tab of this.tabList.querySelectorAll('.tab')) {
          const on = tab.dataset.sessionId === id;
          tab.classList.toggle('tab-active', on);
          if (on) tab.classList.remove('tab-has-activity');
        }
      }
      if (this.panelContainer) {
        for (const panel of this.panelContainer.querySelectorAll(':scope > .session-panel')) {
          panel.style.display = panel.dataset.sessionId === id ? 'flex' : 'none';
        }
      }
      const rec = state.getSession(id);
      if (rec) {
        const sb = this.app.sidebar;
        if (sb && typeof sb.highlightActive === 'function') sb.highlightActive(rec.profileId);
        const wb = this.app.keelmaw;
        if (wb && typeof wb.handleTabFocus === 'function') wb.handleTabFocus(id);
      }
      requestAnimationFrame(() => {
        const tab = this._tab(id);
        if (tab && typeof tab.scrollIntoView === 'function') tab.scrollIntoView({ behavior: 'smooth', block: 'nearest', inline: 'nearest' });
        this._updateOverflow();
      });
      requestAnimationFrame(() => {
        const terms = this.app.terminals;
        if (terms) {
          terms.fitSession(id);
          if (typeof terms.refreshTerminal === 'function') terms.refreshTerminal(id);
        }
        requestAnimationFrame(() => {
          if (this.app.state.activeSessionId === id && terms) terms.focusTerminal(id);
        });
      });
    }

    closeActive() {
      const id = this.app.state.activeSessionId;
      if (id && this.order.includes(id)) return this.closeTab(id);
      return Promise.resolve();
    }

    async closeTab(id) {
      this.hideTooltip();
      const rec = this._record(id);
      const prefs = this.app.state.preferences || {};
      if (rec && rec.state === 'connected' && rec.protocol !== 'keelmaw' && rec.protocol !== 'github' && prefs.confirmOnDisconnect) {
        const ok = await this._confirmClose(id);
        if (!ok) return;
      }
      await this.app.closeSessionImmediate(id);
    }

    _confirmClose(id) {
      return new Promise((resolve) => {
        const shell = ns.createModalShell('Close Session', 'modal-sm');
        const p = ns.createElement('p', 'confirm-close-text');
        p.append('Disconnect and close ', ns.createElement('strong', '', { textContent: this._tabLabel(id) }), '?');
        shell.body.appendChild(p);
        const cancel = ns.createElement('button', 'btn btn-secondary', { type: 'button', textContent: 'Cancel' });
        const ok = ns.createElement('button', 'btn btn-danger', { type: 'button', textContent: 'Disconnect' });
        shell.footer.append(cancel, ok);
        let done = false;
        const finish = (v) => {
          if (done) return;
          done = true;
          shell.remove();
          resolve(v);
        };
        cancel.addEventListener('click', () => finish(false));
        shell.closeButton.addEventListener('click', () => finish(false));
        shell.backdrop.addEventListener('click', (e) => {
          if (e.target === shell.backdrop) finish(false);
        });
        ok.addEventListener('click', () => finish(true));
        shell.show();
        setTimeout(() => requestAnimationFrame(() => ok.focus()), 50);
      });
    }

    async reconnectSession(id) {
      const rec = this._record(id);
      if (rec && rec.quickProfile) {
        const quick = rec.quickProfile;
        await this.app.closeSessionImmediate(id);
        await this.app.connectQuickProfile(quick);
        return;
      }
      if (!rec || !rec.profileId) return;
      const profileId = rec.profileId;
      await this.app.closeSessionImmediate(id);
      await this.app.connectProfile(profileId);
    }

    renameTab(id, name) {
      this.app.state.updateSession(id, { tabName: name });
      const tab = this._tab(id);
      if (tab) tab.querySelector('.tab-name').textContent = name;
    }

    async _promptRename(id) {
      const answer = await this.app._inputPrompt('Rename Tab', 'Tab name', this._tabLabel(id));
      if (answer !== null && answer !== undefined && answer.trim()) this.renameTab(id, answer.trim());
    }

    pinTab(id) {
      this._setPinned(id, true);
    }

    unpinTab(id) {
      this._setPinned(id, false);
    }

    _setPinned(id, pinned) {
      this.app.state.updateSession(id, { pinned });
      const tab = this._tab(id);
      if (tab) tab.classList.toggle('tab-pinned', pinned);
      this._sortTabs();
    }

    moveLeft(id) {
      const i = this.order.indexOf(id);
      if (i <= 0) return;
      [this.order[i - 1], this.order[i]] = [this.order[i], this.order[i - 1]];
      this._sortTabs();
    }

    moveRight(id) {
      const i = this.order.indexOf(id);
      if (i === -1 || i >= this.order.length - 1) return;
      [this.order[i + 1], this.order[i]] = [this.order[i], this.order[i + 1]];
      this._sortTabs();
    }

    duplicateTab(id) {
      const rec = this._record(id);
      if (rec && rec.quickProfile) return this.app.connectQuickProfile(rec.quickProfile);
      if (rec && rec.profileId) return this.app.connectProfile(rec.profileId);
      return Promise.resolve();
    }

    _sortTabs() {
      if (!this.tabList) return;
      const pinned = [];
      const rest = [];
      for (const id of this.order) {
        const tab = this._tab(id);
        if (!tab) continue;
        const rec = this._record(id);
        (rec && rec.pinned ? pinned : rest).push(tab);
      }
      for (const tab of pinned.concat(rest)) this.tabList.appendChild(tab);
      this._updateOverflow();
    }

    updateSessionState(id, state, error) {
      const err = error || '';
      this.app.state.updateSession(id, { state, error: err });
      const tab = this._tab(id);
      if (!tab) return;
      const dot = tab.querySelector('.tab-status');
      if (dot) {
        dot.className = 'tab-status status-' + state;
        dot.title = ns.stateLabel(state);
      }
      // A prompt the user cancelled ended the attempt: said, but not as a failure.
      if (state === 'error' && err) {
        if (/cancel/i.test(err)) this.app.notifications.info(this._tabLabel(id) + ': ' + err);
        else this.app.notifications.error(this._tabLabel(id) + ': ' + err);
      }
    }

    handleSessionClosed(id) {
      this.updateSessionState(id, 'disconnected');
    }

    markActivity(id) {
      if (this.app.state.activeSessionId === id) return;
      const tab = this._tab(id);
      if (tab) tab.classList.add('tab-has-activity');
    }

    getNextTab() {
      const n = this.order.length;
      if (!n) return null;
      const i = this.order.indexOf(this.app.state.activeSessionId);
      if (i === -1) return this.order[0];
      return this.order[(i + 1) % n];
    }

    getPrevTab() {
      const n = this.order.length;
      if (!n) return null;
      const i = this.order.indexOf(this.app.state.activeSessionId);
      if (i === -1) return this.order[Math.max(0, n - 2)];
      return this.order[(i - 1 + n) % n];
    }

    getTabOrder() {
      return this.order.slice();
    }

    showContextMenu(id, x, y) {
      ns.dismissContextMenus();
      const rec = this._record(id);
      const live = rec && (rec.state === 'connected' || rec.state === 'connecting');
      const items = [
        { label: 'Rename…', run: () => this._promptRename(id) },
        { label: 'Duplicate', run: () => this.duplicateTab(id) },
        '-',
        rec && rec.pinned ? { label: 'Unpin', run: () => this.unpinTab(id) } : { label: 'Pin', run: () => this.pinTab(id) },
        { label: 'Move Left', run: () => this.moveLeft(id) },
        { label: 'Move Right', run: () => this.moveRight(id) },
        '-',
        { label: 'Reconnect', disabled: live, run: () => this.reconnectSession(id) },
        '-',
        { label: 'Close', danger: true, run: () => this.closeTab(id) },
      ];
      const menu = ns.createElement('div', 'context-menu tab-context-menu', { role: 'menu' });
      menu.style.position = 'fixed';
      for (const item of items) {
        if (item === '-') {
          menu.appendChild(ns.createElement('div', 'context-menu-divider'));
          continue;
        }
        const el = ns.createElement('div', 'context-menu-item', { role: 'menuitem' });
        el.appendChild(ns.createElement('span', 'context-menu-label', { textContent: item.label }));
        if (item.disabled) el.classList.add('context-menu-disabled');
        if (item.danger) el.classList.add('context-menu-danger');
        el.addEventListener('click', (e) => {
          e.stopPropagation();
          if (item.disabled) return;
          ns.dismissContextMenus();
          Promise.resolve()
            .then(item.run)
            .catch((err) => console.error('Tab action failed:', err));
        });
        menu.appendChild(el);
      }
      menu.style.left = x + 'px';
      menu.style.top = y + 'px';
      document.body.appendChild(menu);
      const r = menu.getBoundingClientRect();
      if (r.right > window.innerWidth) menu.style.left = Math.max(0, window.innerWidth - 8 - r.width) + 'px';
      if (r.bottom > window.innerHeight) menu.style.top = Math.max(0, window.innerHeight - 8 - r.height) + 'px';
      // Any other click closes it.
      setTimeout(() => document.addEventListener('click', () => menu.remove(), { once: true }), 0);
    }

    _updateOverflow() {
      const list = this.tabList;
      const bar = this.tabBar;
      if (!list || !bar) return;
      const max = list.scrollWidth - list.clientWidth;
      const can = max > 1;
      bar.classList.toggle('has-tab-overflow', can);
      bar.classList.toggle('has-overflow-left', can && list.scrollLeft > 1);
      bar.classList.toggle('has-overflow-right', can && list.scrollLeft < max - 1);
    }

    _bindTooltip(tab, id) {
      tab.addEventListener('mouseenter', (e) => {
        if (e.relatedTarget && tab.contains(e.relatedTarget)) return;
        clearTimeout(this._tooltipTimer);
        this._tooltipTimer = setTimeout(() => this._showTooltip(tab, id), 250);
      });
      tab.addEventListener('mouseleave', () => this.hideTooltip());
    }

    _showTooltip(tab, id) {
      this._tooltipTimer = null;
      const rec = this._record(id);
      if (!tab.isConnected || !rec) return;
      const tip = this.tooltip;
      const parts = [ns.createElement('div', 'tab-tooltip-title', { textContent: this._tabLabel(id) })];
      if (rec.protocol !== 'keelmaw' && rec.state === 'connected' && rec.connectedAt) {
        const d = new Date(rec.connectedAt);
        if (!isNaN(d.getTime()) && d.getUTCFullYear() > 1) {
          const when = d.toLocaleString(undefined, { dateStyle: 'medium', timeStyle: 'short' });
          parts.push(ns.createElement('div', 'tab-tooltip-meta', { textContent: 'Connected since: ' + when }));
        }
      }
      tip.replaceChildren(...parts);
      this._tooltipSession = id;
      tip.classList.add('is-visible');
      const r = tab.getBoundingClientRect();
      const t = tip.getBoundingClientRect();
      const left = Math.min(Math.max(8, r.left + r.width / 2 - t.width / 2), window.innerWidth - 8 - t.width);
      const top = Math.min(r.bottom + 8, window.innerHeight - 8 - t.height);
      tip.style.left = left + 'px';
      tip.style.top = top + 'px';
    }

    hideTooltip() {
      clearTimeout(this._tooltipTimer);
      this._tooltipTimer = null;
      this._tooltipSession = null;
      this.tooltip.classList.remove('is-visible');
    }

    _bindDrag(tab, id) {
      tab.addEventListener('dragstart', (e) => {
        this._dragId = id;
        tab.classList.add('tab-dragging');
        if (e.dataTransfer) {
          e.dataTransfer.effectAllowed = 'move';
          e.dataTransfer.setData('text/plain', id);
        }
      });
      tab.addEventListener('dragover', (e) => {
        if (!this._dragId || this._dragId === id) return;
        e.preventDefault();
        const r = tab.getBoundingClientRect();
        const before = e.clientX < r.left + r.width / 2;
        tab.classList.toggle('tab-drop-before', before);
        tab.classList.toggle('tab-drop-after', !before);
      });
      tab.addEventListener('dragleave', () => tab.classList.remove('tab-drop-before', 'tab-drop-after'));
      tab.addEventListener('drop', (e) => {
        e.preventDefault();
        tab.classList.remove('tab-drop-before', 'tab-drop-after');
        const from = this._dragId;
        if (!from || from === id) return;
        const target = this.order.indexOf(id);
        const i = this.order.indexOf(from);
        if (i === -1 || target === -1) return;
        this.order.splice(i, 1);
        this.order.splice(target, 0, from);
        this._sortTabs();
      });
      tab.addEventListener('dragend', () => {
        this._dragId = null;
        if (!this.tabList) return;
        for (const t of this.tabList.querySelectorAll('.tab')) t.classList.remove('tab-dragging', 'tab-drop-before', 'tab-drop-after');
      });
    }
  }

  ns.TabManager = TabManager;
})();
