// The raw TCP view.
// Skeleton: the class exists so the controller can be built; its views come later.
(function () {
  'use strict';
  const ns = (window.TessivaneQuorl = window.TessivaneQuorl || {});

  class RawViewer {
    constructor(app) {
      this.app = app;
    }
  }

  ns.RawViewer = RawViewer;
})();
