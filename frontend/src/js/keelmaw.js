// The workbench view.
// Skeleton: the class and the tool list exist; the view comes later.
(function () {
  'use strict';
  const ns = (window.TessivaneQuorl = window.TessivaneQuorl || {});

  class KeelmawWorkbench {
    constructor(app) {
      this.app = app;
    }
  }

  ns.KeelmawWorkbench = KeelmawWorkbench;
  ns.KeelmawTools = [];
})();
