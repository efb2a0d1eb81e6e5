// The IRC view and its text formatting.
// Skeleton: the single instances exist; the view comes later.
(function () {
  'use strict';
  const ns = (window.TessivaneQuorl = window.TessivaneQuorl || {});

  class IRCViewerImpl {
    constructor() {
      this.viewers = new Map();
      this.app = null;
    }

    setApp(app) {
      this.app = app;
    }
  }

  ns.IRCViewer = new IRCViewerImpl();
  ns.IRCFormatting = {};
})();
