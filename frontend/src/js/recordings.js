// Session recordings.
// Skeleton: the class exists so the controller can be built; its views come later.
(function () {
  'use strict';
  const ns = (window.TessivaneQuorl = window.TessivaneQuorl || {});

  class RecordingManager {
    constructor(app) {
      this.app = app;
    }
  }

  ns.RecordingManager = RecordingManager;
})();
