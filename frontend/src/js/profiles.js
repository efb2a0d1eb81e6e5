// The connection profile editor.
// Skeleton: the class exists so the controller can be built; its views come later.
(function () {
  'use strict';
  const ns = (window.TessivaneQuorl = window.TessivaneQuorl || {});

  class ProfileEditor {
    constructor(app) {
      this.app = app;
    }
  }

  ns.ProfileEditor = ProfileEditor;
})();
