// The sidebar: the profile list and its search.
// Skeleton: lists the profiles by name (as plain text); the full tree comes later.
(function () {
  'use strict';
  const ns = (window.TessivaneQuorl = window.TessivaneQuorl || {});

  class Sidebar {
    constructor(app) {
      this.app = app;
      this.query = '';
      this.onConnectLocal = null;
    }

    search(text) {
      this.query = String(text || '');
      this.render();
    }

    render() {
      const host = document.getElementById('sidebar-profiles');
      if (!host) return;
      const profiles = (this.app && this.app.state && this.app.state.profiles) || [];
      const rows = profiles
        .filter((p) => ns.fuzzyMatch(p.displayName || '', this.query).match)
        .map((p) =>
          ns.createElement('div', 'sidebar-profile', {
            dataset: { profileId: p.id || '' },
            title: p.host || '',
            textContent: p.displayName || p.host || '',
          }),
        );
      host.replaceChildren(...rows);
    }
  }

  ns.Sidebar = Sidebar;
})();
