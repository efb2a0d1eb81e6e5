// The command palette.
// Skeleton: the class exists so the controller can be built; its views come later.
(function () {
  'use strict';
  const ns = (window.TessivaneQuorl = window.TessivaneQuorl || {});

  class CommandPalette {
    constructor(app) {
      this.app = app;
    }
  }

  ns.CommandPalette = CommandPalette;
})();
