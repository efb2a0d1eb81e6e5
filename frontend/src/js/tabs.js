// Tabs of the sessions, and the panel of each.
// Skeleton: the class exists so the controller can be built; its views come later.
(function () {
  'use strict';
  const ns = (window.TessivaneQuorl = window.TessivaneQuorl || {});

  class TabManager {
    constructor(app) {
      this.app = app;
    }
  }

  ns.TabManager = TabManager;
})();
