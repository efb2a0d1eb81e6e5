// Terminal views of the sessions.
// Skeleton: the class exists so the controller can be built; its views come later.
(function () {
  'use strict';
  const ns = (window.TessivaneQuorl = window.TessivaneQuorl || {});

  class TerminalManager {
    constructor(app) {
      this.app = app;
    }
  }

  ns.TerminalManager = TerminalManager;
})();
