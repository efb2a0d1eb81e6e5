// The VNC view, over the bundled noVNC connection class (window.RFB).
// Skeleton: the single instance exists; the view comes later.
(function () {
  'use strict';
  const ns = (window.TessivaneQuorl = window.TessivaneQuorl || {});

  class VNCViewerImpl {
    constructor() {
      this.viewers = new Map();
    }

    get available() {
      return typeof window.RFB === 'function';
    }
  }

  ns.VNCViewer = new VNCViewerImpl();
})();
