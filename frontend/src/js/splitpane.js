// Split panes: a tree of panes inside a tab's panel. The first pane keeps the
// tab's session; each further pane opens its own session from a picker. A token
// per pending connection makes a late answer for a closed pane disconnect itself.
(function () {
  'use strict';
  const ns = (window.TessivaneQuorl = window.TessivaneQuorl || {});

  const MIN_PANE_SIZE = 100;
  const BADGE_COLOURS = { ssh: '#4ecdc4', telnet: '#ffa726', raw: '#ab47bc', github: '#7c8aff', local: '#66bb6a' };

  class SplitPaneManager {
    constructor(app) {
      this.app = app;
      this.trees = new Map();
      this.pendingConnections = new Map();
      this.nextPaneId = 1;
    }

    splitVertical() {
      this._split('vertical');
    }

    splitHorizontal() {
      this._split('horizontal');
    }

    _newLeaf(sessionId) {
      const paneId = 'pane-' + this.nextPaneId++;
      const el = ns.createElement('div', 'split-pane', { dataset: { paneId } });
      const node = { type: 'leaf', paneId, el, sessionId, parent: null };
      el._splitNode = node;
      return node;
    }

    _leaves(node, out = []) {
      if (!node) return out;
      if (node.type === 'leaf') out.push(node);
      else {
        this._leaves(node.first, out);
        this._leaves(node.second, out);
      }
      return out;
    }

    _split(direction) {
      const owner = this.app.state.activeSessionId;
      const panel = owner ? document.getElementById('panel-' + owner) : null;
      if (!owner || !panel) return;
      let root = this.trees.get(owner);
      if (!root) {
        root = this._newLeaf(owner);
        root.el.style.flex = '1';
        for (const child of Array.from(panel.childNodes)) {
          if (child.classList && child.classList.contains('terminal-disconnect-overlay')) continue;
          root.el.appendChild(child);
        }
        const tc = root.el.querySelector('.terminal-container, .xterm');
        if (tc) {
          Object.assign(tc.style, { position: 'relative', inset: 'auto', flex: '1', width: '100%', height: '100%' });
        }
        panel.insertBefore(root.el, panel.firstChild);
        panel.classList.add('is-split');
        this._trackFocus(owner, root);
        this.trees.set(owner, root);
      }
      const leaves = this._leaves(root);
      const target = leaves.find((l) => l.el.classList.contains('is-focused')) || leaves[0];
      const flex = target.el.style.flex || '1';
      const branch = {
        type: 'branch',
        direction,
        first: target,
        second: null,
        el: ns.createElement('div', ['split-container', direction === 'horizontal' ? 'split-horizontal' : 'split-vertical']),
        divider: ns.createElement('div', 'split-divider'),
        ratio: 0.5,
        parent: target.parent,
        cancelDrag: null,
      };
      branch.el._splitNode = branch;
      branch.el.style.flex = flex;
      const fresh = this._newLeaf(null);
      fresh.el.style.flex = '1';
      this._trackFocus(owner, fresh);
      const parentEl = target.el.parentNode;
      parentEl.replaceChild(branch.el, target.el);
      target.el.style.flex = '1';
      branch.el.append(target.el, branch.divider, fresh.el);
      if (branch.parent) {
        if (branch.parent.first === target) branch.parent.first = branch;
        else branch.parent.second = branch;
      } else {
        this.trees.set(owner, branch);
      }
      target.parent = branch;
      fresh.parent = branch;
      branch.second = fresh;
      this._bindDivider(owner, branch);
      for (const leaf of [target, fresh]) if (leaf.sessionId !== owner) this._addClose(owner, leaf);
      this._showPicker(owner, fresh);
      requestAnimationFrame(() => this._fitTree(this.trees.get(owner)));
    }

    _trackFocus(owner, leaf) {
      const mark = () => {
        const root = this.trees.get(owner);
        for (const l of this._leaves(root)) l.el.classList.toggle('is-focused', l === leaf);
      };
      leaf.el.addEventListener('pointerdown', mark);
      leaf.el.addEventListener('focusin', mark);
    }

    // The pane of a split tab that holds the keyboard, else the one last
    // clicked, else none: {sessionId, el} of its leaf, or null.
    focusedPane(owner) {
      const leaves = this._leaves(this.trees.get(owner)).filter((l) => l.sessionId);
      const active = document.activeElement;
      const leaf =
        leaves.find((l) => active && l.el.contains(active)) || leaves.find((l) => l.el.classList.contains('is-focused')) || null;
      return leaf && { sessionId: leaf.sessionId, el: leaf.el };
    }

    // The pane element that shows a session of the tab, or null.
    paneOf(owner, sessionId) {
      const leaf = this._leaves(this.trees.get(owner)).find((l) => l.sessionId === sessionId);
      return leaf ? leaf.el : null;
    }

    _addClose(owner, leaf) {
      if (leaf.el.querySelector(':scope > .split-pane-close')) return;
      const btn = ns.createElement('button', 'split-pane-close', { type: 'button', textContent: '✕', title: 'Close pane' });
      btn.addEventListener('click', (e) => {
        e.stopPropagation();
        this._closePane(owner, leaf);
      });
      // The button has a strip of its own, so it covers no text of the pane.
      leaf.el.classList.add('has-close');
      leaf.el.appendChild(btn);
    }

    _showPicker(owner, leaf) {
      const picker = ns.createElement('div', 'split-pane-placeholder');
      picker.appendChild(ns.createElement('div', 'split-pane-placeholder-icon', { textContent: '▦' }));
      picker.appendChild(ns.createElement('div', 'split-pane-placeholder-text', { textContent: 'Select a connection for this pane' }));
      const list = ns.createElement('div', 'split-pane-profile-list');
      const add = (label, protocol, run) => {
        const btn = ns.createElement('button', 'split-pane-profile-btn', { type: 'button' });
        const badge = ns.createElement('span', 'protocol-badge', { textContent: protocol.toUpperCase() });
        badge.style.color = BADGE_COLOURS[protocol] || '#4ecdc4';
        btn.append(badge, ns.createElement('span', 'split-pane-profile-name', { textContent: label }));
        btn.addEventListener('click', run);
        list.appendChild(btn);
      };
      add('Local Machine', 'local', () => this._connect(owner, leaf, null));
      for (const p of this.app.state.profiles || []) {
        add(p.displayName || p.host || p.id, p.protocol || 'ssh', () => this._connect(owner, leaf, p));
      }
      picker.appendChild(list);
      leaf.el.appendChild(picker);
    }

    async _connect(owner, leaf, profile) {
      const old = this.pendingConnections.get(leaf.paneId);
      if (old) old.cancelled = true;
      const token = { ownerSessionId: owner, cancelled: false, completed: false };
      this.pendingConnections.set(leaf.paneId, token);
      const picker = leaf.el.querySelector(':scope > .split-pane-placeholder');
      if (picker) picker.remove();
      const complete = () => {
        if (token.completed) return false;
        token.completed = true;
        if (this.pendingConnections.get(leaf.paneId) === token) this.pendingConnections.delete(leaf.paneId);
        return true;
      };
      const belongs = () => {
        if (token.cancelled || !leaf.el.isConnected) return false;
        return this._leaves(this.trees.get(owner)).some((l) => l.paneId === leaf.paneId && l.el === leaf.el);
      };
      let info;
      try {
        info = profile ? await ns.serviceBridge.ConnectSession(profile.id) : await ns.serviceBridge.ConnectLocal();
      } catch (err) {
        complete();
        if (!belongs()) return;
        this.app.notifications.error((profile ? 'Connection failed: ' : 'Local terminal failed: ') + String((err && err.message) || err));
        this._showPicker(owner, leaf);
        return;
      }
      complete();
      if (!belongs()) {
        ns.serviceBridge.DisconnectSession(info.id).catch(() => {});
        return;
      }
      this.app.state.addSession(info);
      const container = ns.createElement('div', 'terminal-container', { id: 'split-term-' + info.id });
      Object.assign(container.style, { position: 'relative', flex: '1', width: '100%', height: '100%' });
      leaf.el.appendChild(container);
      leaf.sessionId = info.id;
      const prefs = this.app.state.preferences || {};
      const termProfile = profile || {
        terminalFontFamily: prefs.defaultFontFamily,
        terminalFontSize: prefs.defaultFontSize,
        terminalScrollback: prefs.defaultScrollback,
        terminalCursorStyle: prefs.defaultCursorStyle,
      };
      try {
        this.app.terminals.createTerminal(info.id, container.id, termProfile);
      } catch (err) {
        console.error('Pane terminal failed:', err);
      }
      const toast = this.app.notifications.info(profile ? 'Connecting to ' + (profile.displayName || profile.host) + '…' : 'Opening local terminal…');
      if (typeof this.app._noteConnectingToast === 'function') this.app._noteConnectingToast(info.id, toast);
      this.app.adoptEarlyState(info.id);
      this.app.updateStatusBar();
    }

    _closePane(owner, leaf) {
      const branch = leaf.parent;
      if (!branch) return;
      const token = this.pendingConnections.get(leaf.paneId);
      if (token) {
        token.cancelled = true;
        this.pendingConnections.delete(leaf.paneId);
      }
      if (leaf.sessionId && leaf.sessionId !== owner) {
        this.app.closeSessionImmediate(leaf.sessionId, { removeTab: false, cleanupSplits: false });
        leaf.sessionId = null;
      }
      if (branch.cancelDrag) branch.cancelDrag(false);
      const sibling = branch.first === leaf ? branch.second : branch.first;
      sibling.el.style.flex = branch.el.style.flex || '1';
      branch.el.parentNode.replaceChild(sibling.el, branch.el);
      sibling.parent = branch.parent;
      if (branch.parent) {
        if (branch.parent.first === branch) branch.parent.first = sibling;
        else branch.parent.second = sibling;
      } else {
        this.trees.set(owner, sibling);
      }
      const root = this.trees.get(owner);
      if (root && root.type === 'leaf') {
        const close = root.el.querySelector(':scope > .split-pane-close');
        if (close) close.remove();
        root.el.classList.remove('has-close');
      }
      requestAnimationFrame(() => this._fitTree(this.trees.get(owner)));
    }

    _bindDivider(owner, branch) {
      branch.divider.addEventListener('mousedown', (e) => {
        e.preventDefault();
        if (branch.cancelDrag) branch.cancelDrag(false);
        const row = branch.direction === 'horizontal';
        document.body.classList.add(row ? 'split-resizing-row' : 'split-resizing');
        branch.divider.classList.add('is-dragging');
        const rect = branch.el.getBoundingClientRect();
        const size = row ? rect.height : rect.width;
        const move = (ev) => {
          if (size <= 0) return;
          let ratio = ((row ? ev.clientY - rect.top : ev.clientX - rect.left) / size);
          ratio = Math.max(ratio, MIN_PANE_SIZE / size);
          ratio = Math.min(ratio, 1 - MIN_PANE_SIZE / size);
          branch.ratio = ratio;
          branch.first.el.style.flex = String(ratio);
          branch.second.el.style.flex = String(1 - ratio);
          this._fitTree(branch);
        };
        const stop = (fit) => {
          document.removeEventListener('mousemove', move);
          document.removeEventListener('mouseup', up);
          document.body.classList.remove('split-resizing', 'split-resizing-row');
          branch.divider.classList.remove('is-dragging');
          branch.cancelDrag = null;
          if (fit) this._fitTree(branch);
        };
        const up = () => stop(true);
        document.addEventListener('mousemove', move);
        document.addEventListener('mouseup', up);
        branch.cancelDrag = stop;
      });
    }

    _fitTree(node) {
      for (const leaf of this._leaves(node)) if (leaf.sessionId) this.app.terminals.fitSession(leaf.sessionId);
    }

    refitAll() {
      const id = this.app.state.activeSessionId;
      if (id && this.trees.has(id)) this._fitTree(this.trees.get(id));
    }

    cleanup(ownerId) {
      const root = this.trees.get(ownerId);
      this.trees.delete(ownerId);
      const sessions = [];
      const walk = (node) => {
        if (!node) return;
        if (node.type === 'leaf') {
          const t = this.pendingConnections.get(node.paneId);
          if (t) {
            t.cancelled = true;
            this.pendingConnections.delete(node.paneId);
          }
          if (node.sessionId && node.sessionId !== ownerId) sessions.push(node.sessionId);
          node.el._splitNode = null;
        } else {
          if (node.cancelDrag) node.cancelDrag(false);
          walk(node.first);
          walk(node.second);
          node.el._splitNode = null;
          node.first = node.second = null;
        }
        node.parent = null;
      };
      walk(root);
      for (const [paneId, t] of this.pendingConnections) {
        if (t.ownerSessionId === ownerId) {
          t.cancelled = true;
          this.pendingConnections.delete(paneId);
        }
      }
      return Promise.allSettled(
        sessions.map((id) => this.app.closeSessionImmediate(id, { removeTab: false, cleanupSplits: false })),
      );
    }
  }

  SplitPaneManager.MIN_PANE_SIZE = MIN_PANE_SIZE;
  ns.SplitPaneManager = SplitPaneManager;
})();
