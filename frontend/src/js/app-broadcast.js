// Broadcast mode: typing goes to every connected session, or to the chosen ones.
// Its methods are the App's own (app.js copies them onto App).
(function () {
  'use strict';
  const ns = (window.TessivaneQuorl = window.TessivaneQuorl || {});

  ns.AppBroadcast = class {
    // ---- broadcast ------------------------------------------------------------------

    toggleBroadcast() {
      const st = this.state;
      st.broadcastMode = !st.broadcastMode;
      if (!st.broadcastMode) st.broadcastTargets = null;
      const btn = document.getElementById('btn-broadcast');
      if (btn) {
        btn.classList.toggle('is-active', st.broadcastMode);
        btn.title = st.broadcastMode
          ? 'Broadcast Mode ON — keystrokes sent to all sessions (Ctrl+Shift+B)'
          : 'Toggle Broadcast Mode (Ctrl+Shift+B)';
      }
      this.notifications.info(st.broadcastMode ? 'Broadcast mode enabled — input sent to all sessions' : 'Broadcast mode disabled');
    }

    selectBroadcastTargets() {
      const st = this.state;
      const candidates = st.getAllSessions().filter((s) => s.state === 'connected' && s.id !== st.activeSessionId);
      if (!candidates.length) {
        this.notifications.error('No other connected sessions to broadcast to');
        return;
      }
      const all = !(st.broadcastTargets instanceof Set) || st.broadcastTargets.size === 0;
      const shell = ns.createModalShell('Broadcast Targets', 'modal-sm');
      shell.body.appendChild(ns.createElement('p', '', { textContent: 'Select which sessions should receive broadcast input:' }));
      const boxes = candidates.map((s) => {
        const p = s.profileId ? st.getProfile(s.profileId) : null;
        const label = ns.createElement('label', 'broadcast-target');
        const box = ns.createElement('input', 'broadcast-target-check', { type: 'checkbox', dataset: { sessionId: s.id } });
        box.checked = all || st.broadcastTargets.has(s.id);
        label.append(box, ' ', p ? p.displayName || p.host || '' : s.id.slice(0, 8));
        shell.body.appendChild(label);
        return box;
      });
      const close = () => shell.remove();
      const cancel = ns.createElement('button', 'btn btn-secondary', { type: 'button', textContent: 'Cancel' });
      const selectAll = ns.createElement('button', 'btn btn-secondary', { type: 'button', textContent: 'Select All' });
      const apply = ns.createElement('button', 'btn btn-primary', { type: 'button', textContent: 'Apply & Enable' });
      cancel.addEventListener('click', close);
      shell.closeButton.addEventListener('click', close);
      shell.backdrop.addEventListener('click', (e) => {
        if (e.target === shell.backdrop) close();
      });
      selectAll.addEventListener('click', () => boxes.forEach((b) => (b.checked = true)));
      apply.addEventListener('click', () => {
        const ticked = boxes.filter((b) => b.checked).map((b) => b.dataset.sessionId);
        if (!ticked.length) {
          this.notifications.error('Select at least one target session');
          return;
        }
        st.broadcastTargets = ticked.length === candidates.length ? null : new Set(ticked);
        if (!st.broadcastMode) this.toggleBroadcast();
        else this.notifications.info('Broadcasting to ' + (st.broadcastTargets ? st.broadcastTargets.size + ' sessions' : 'all sessions'));
        close();
      });
      shell.footer.append(cancel, selectAll, apply);
      shell.show();
    }
  };
})();
